// How the agent library's records recognise names, proved on their declarations: the accepted
// names in order, unlisted members dropped whatever their shape, unlisted variants refused with
// the accepted list, exact case, and the same outcome from text and from a parsed value. Then
// the transcript item as it goes into a daemon message, read back by Python.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "tavik_agent_types/approval_decision.hpp"
#include "tavik_agent_types/permission_mode.hpp"
#include "tavik_agent_types/provider_kind.hpp"
#include "tavik_agent_types/question.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "tavik_core/orchestration/automation.hpp"
#include "tavik_core/orchestration/schedule.hpp"
#include "testing/support.hpp"

namespace {

using namespace tavik_core::model;
using namespace tavik_core::orchestration;
namespace agent = tavik_agent_types;
using Names = std::vector<std::string_view>;

// The member names a record's declaration reads, in declaration order.
template <class T>
Names member_names() {
  // Gathers a declaration's names for the table test. The comma fold below runs left to right, so
  // the names come out in the order the fields are declared, and a reordered declaration shows up
  // as a mismatch.
  Names out;
  base::json::describe<T>.fields.apply([&](const auto&... field) { (out.push_back(field.name), ...); });
  return out;
}

// The names that select a variant: a tagged union's tags or an enumeration's names.
template <class T>
Names variant_names() {
  // The branch is chosen at compile time by whether the description has a `tags` member, and the
  // other branch is not instantiated. A description with no `tags` must therefore have `names`, or
  // the template fails to compile.
  const auto& description = base::json::describe<T>;
  if constexpr (requires { description.tags; }) {
    return Names(description.tags.begin(), description.tags.end());
  } else {
    return Names(description.names.begin(), description.names.end());
  }
}

// One row of the comparison between the hand-written table and the declarations. The defaulted
// equality covers the label, the kind and the names in order, so two lists holding the same names
// in a different order count as different.
struct Accepted {
  std::string_view record;
  std::string_view kind;  // "members" or "variants"
  Names names;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

// Lets a failed EXPECT_EQ print the row as text, for example "RunMode variants: new_thread
// same_thread", instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Accepted& a) {
  out << a.record << " " << a.kind << ":";
  for (auto name : a.names) out << " " << name;
  return out;
}

// Builds a row from a type's field declarations. The label is not derived from the type: the
// caller passes the text that stands in the matching table row, and a different spelling fails the
// comparison.
template <class T>
Accepted members(std::string_view record) {
  return {record, "members", member_names<T>()};
}
// The counterpart of `members` for types chosen by name. The word "variants" takes part in the
// comparison, so a row built with the wrong helper fails even if the names agree.
template <class T>
Accepted variants(std::string_view record) {
  return {record, "variants", variant_names<T>()};
}

// The members of each conversation item kind, by the kind's tag.
template <std::size_t... I>
std::map<std::string_view, Names> kind_members(std::index_sequence<I...>) {
  // Keyed by tag, so the caller can look up a kind without knowing its position in the variant. If
  // two tags were equal, the later alternative would replace the earlier one.
  std::map<std::string_view, Names> out;
  const auto& tags = base::json::describe<ItemContent>.tags;
  // The index is a template parameter because picking a variant alternative needs a compile-time
  // constant. The fold below calls this once per index.
  auto add = [&]<std::size_t K>() {
    using Kind = std::variant_alternative_t<K, ItemContentVariant>;
    // Tag K is paired with alternative K purely by position, so the tags must be declared in the
    // same order as the alternatives. Swapping two tags would file each one's members under the
    // other's name.
    out[tags[K]] = member_names<Kind>();
  };
  (add.template operator()<I>(), ...);
  return out;
}

// Holds two hand-written lists against what the types declare. Records and enumerations are
// compared row by row by index, while the conversation item kinds are looked up by tag. Adding,
// renaming or reordering a name in a declaration fails here until the written list is changed to
// match.
TEST(Recognition, TheAcceptedNamesOfEveryRecordInOrder) {
  // The two tables of accepted names, as the format gives them.
  const std::vector<Accepted> table = {
      {"TranscriptItem", "members", {"id", "thread_id", "seq", "content", "created_at"}},
      {"ItemContent", "variants",
       {"user", "assistant", "thinking", "tool_use", "tool_result", "approval", "question", "turn_summary", "notice",
        "error_fixed", "rewrote", "page_snapshot", "automation_proposal", "rule_proposal", "pr_update", "undo",
        "bisect", "journey", "stuck", "invariants", "invariant_proposal", "mutation_gate", "cross_examination",
        "check"}},
      {"Attachment", "members", {"name", "path", "media_type", "size"}},
      {"Invariant", "members", {"name", "paths", "require", "forbid", "command", "why"}},
      {"BrokenInvariant", "members", {"name", "path", "line", "detail", "why"}},
      {"MutantResult", "members", {"path", "line", "code", "change", "caught"}},
      {"Objection", "members", {"point", "why", "instead", "taken"}},
      {"RewrittenIntent", "members",
       {"thread", "item", "instruction", "title", "agent", "files", "lines", "count", "asked"}},
      {"LayoutProblem", "members", {"step", "step_text", "kind", "element", "detail", "key", "phone"}},
      {"QueryJump", "members", {"step", "step_text", "before", "after", "repeated", "times"}},
      {"BisectVerdict", "variants", {"found", "already_failing", "passes", "no_history", "failed"}},
      {"BisectVerdict found", "members",
       {"thread", "item", "instruction", "thread_title", "agent", "at", "output", "runs"}},
      {"KeptTest", "variants",
       {"writing", "checking", "guards", "passes_without_fix", "fails_with_fix", "not_verified"}},
      {"GateState", "variants", {"running", "done", "stopped", "failed"}},
      {"ExamState", "variants", {"running", "done", "failed", "sent"}},
      {"ProposalOutcome", "variants", {"created", "dismissed"}},
      {"RuleOutcome", "variants", {"file", "instructions", "dismissed"}},
      {"StuckOutcome", "variants", {"started_over", "stopped", "let_run"}},
      {"Schedule", "variants", {"once", "interval", "daily", "weekdays", "weekly", "cron", "on"}},
      {"Trigger", "variants", {"ci_failed", "pr_comment", "issue_opened", "app_error"}},
      {"RunMode", "variants", {"new_thread", "same_thread"}},
      {"FailurePolicy", "variants", {"pause", "continue", "retry_once"}},
      {"Automation", "members",
       {"id", "name", "project_id", "provider", "model", "permission_mode", "prompt", "schedule", "run_mode",
        "thread_id", "stop_phrase", "max_runs", "failure_policy", "enabled", "next_run_at", "runs", "created_at",
        "event_cursor", "follow_up_of"}},
      {"ProviderKind", "variants", {"claude", "tavik", "gemini", "cursor", "open_code", "pi", "custom_acp", "codex"}},
      {"PermissionMode", "variants", {"ask", "accept_edits", "plan", "full_access"}},
      {"ApprovalDecision", "variants", {"allowed", "allowed_for_session", "denied"}},
      {"QuestionRequest", "members", {"request_id", "kind", "title", "questions", "input"}},
      {"QuestionKind", "variants", {"choice", "confirm", "text"}},
      {"Question", "members", {"question", "header", "options", "multi_select", "prefill", "multiline"}},
      {"QuestionAnswer", "variants", {"answers", "confirmed", "cancelled"}},
  };
  // The members of conversation item kinds. The order of rows is free, since each is looked up by
  // its tag, but the order of names within a row counts. The final loop walks this list and not
  // the map, so a kind's members are compared only when it has a row here; its tag is covered by
  // the ItemContent row above.
  const std::vector<std::pair<std::string_view, Names>> kinds_table = {
      {"user", {"text", "checkpoint", "attachments"}},
      {"assistant", {"text", "parent_tool_use_id"}},
      {"tool_use", {"tool_use_id", "name", "input", "parent_tool_use_id"}},
      {"tool_result", {"tool_use_id", "content", "is_error"}},
      {"approval", {"request_id", "tool_name", "description", "input", "decision"}},
      {"turn_summary", {"duration_ms", "cost_usd", "is_error", "context_tokens", "context_window", "after"}},
      {"error_fixed", {"errors", "detail", "before", "test"}},
      {"rewrote", {"before", "after", "instructions"}},
      {"rule_proposal", {"rule", "reason", "paths", "outcome"}},
      {"pr_update", {"repo", "number", "title", "url", "commits", "requested", "from", "to", "handled"}},
      {"undo", {"item", "instruction", "reverted", "kept", "before_undo", "after_undo", "put_back"}},
      {"journey",
       {"name", "passed", "steps_run", "total_steps", "failure", "duration_ms", "layout", "layout_saved",
        "layout_accepted", "queries"}},
      {"stuck", {"reason", "detail", "outcome"}},
      {"invariant_proposal", {"invariant", "holds", "outcome"}},
      {"mutation_gate", {"command", "mutants", "state", "asked"}},
      {"cross_examination", {"request_id", "examiner", "chat", "objections", "state"}},
      {"check", {"command", "passed", "exit_code", "duration_ms", "output"}},
      // Named with the notice kind itself.
      {"notice", {"text", "is_error"}},
  };

  // Must stay in the same order as `table`, because the two are compared by index. A row added to
  // one goes at the same place in the other, or the rows after it are compared with the wrong
  // partners.
  const std::vector<Accepted> declared = {
      members<TranscriptItem>("TranscriptItem"),
      variants<ItemContent>("ItemContent"),
      members<Attachment>("Attachment"),
      members<Invariant>("Invariant"),
      members<BrokenInvariant>("BrokenInvariant"),
      members<MutantResult>("MutantResult"),
      members<Objection>("Objection"),
      members<RewrittenIntent>("RewrittenIntent"),
      members<LayoutProblem>("LayoutProblem"),
      members<QueryJump>("QueryJump"),
      variants<BisectVerdict>("BisectVerdict"),
      members<BisectVerdict::Found>("BisectVerdict found"),
      variants<KeptTest>("KeptTest"),
      variants<GateState>("GateState"),
      variants<ExamState>("ExamState"),
      variants<ProposalOutcome>("ProposalOutcome"),
      variants<RuleOutcome>("RuleOutcome"),
      variants<StuckOutcome>("StuckOutcome"),
      variants<Schedule>("Schedule"),
      variants<Trigger>("Trigger"),
      variants<RunMode>("RunMode"),
      variants<FailurePolicy>("FailurePolicy"),
      members<Automation>("Automation"),
      variants<agent::ProviderKind>("ProviderKind"),
      variants<agent::PermissionMode>("PermissionMode"),
      variants<agent::ApprovalDecision>("ApprovalDecision"),
      members<agent::QuestionRequest>("QuestionRequest"),
      variants<agent::QuestionKind>("QuestionKind"),
      members<agent::Question>("Question"),
      variants<agent::QuestionAnswer>("QuestionAnswer"),
  };
  // Stops the test on a length mismatch. The loop below indexes `declared` by the size of `table`,
  // so going on with a shorter list would read past its end.
  ASSERT_EQ(declared.size(), table.size());
  // An expectation and not an assertion, so one run reports each row that differs.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(declared[i], table[i]);

  // One index per alternative of the variant, so a newly added alternative enters the map without
  // a change here.
  const auto kinds = kind_members(std::make_index_sequence<std::variant_size_v<ItemContentVariant>>{});
  for (const auto& [kind, names] : kinds_table) {
    SCOPED_TRACE(kind);
    // Must come before `at`, which throws for a missing key. The assertion gives a readable
    // failure with the kind in its trace instead.
    ASSERT_TRUE(kinds.contains(kind));
    EXPECT_EQ(kinds.at(kind), names);
  }
}

// One reading, as text for comparing: the value written back compactly, or the error without
// its position (a parsed value has none).
struct Outcome {
  // Tells a value written back from an error message. Without it, an error whose text happened to
  // match a written value would compare equal.
  bool ok = false;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Used by failed comparisons and by the assertion that streams a sample's plain outcome, so the
// message says whether the text is a value or an error.
std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << (o.ok ? "read: " : "error: ") << o.text; }

// Reduces a reading to text, so results of unrelated record types can be held in one type and
// compared. A value is compared through its writer: a member that the reader lost or changed shows
// up as a difference in the written text.
template <class T>
Outcome outcome_of(const base::Result<T>& read) {
  if (read.ok()) return {true, base::json::write(*read)};
  static const std::regex position(" at line [0-9]+ column [0-9]+$");
  return {false, std::regex_replace(read.error().to_string(), position, "")};
}

// A record's two readers: from text, and from a value parsed first.
struct Readers {
  // A view, so the text passed to `readers_of` must outlive this object. The callers here pass
  // string literals.
  std::string_view record;
  // The std::function wrapper hides the record type, so readers of different records can share one
  // vector or array.
  std::function<Outcome(std::string_view)> from_text;
  std::function<Outcome(std::string_view)> from_value;
};

// Binds the record type into two lambdas that capture nothing, so the returned object may be
// copied and kept freely. Both take JSON text; the second parses it into a generic value first and
// then reads the record from that.
template <class T>
Readers readers_of(std::string_view record) {
  return {record, [](std::string_view text) { return outcome_of(base::json::read<T>(text)); },
          [](std::string_view text) {
            auto value = base::json::Value::parse(text);
            // A syntax error is wrapped as a failed reading of T, so it takes the same route
            // through `outcome_of` as an error from the record reader itself.
            if (!value.ok()) return outcome_of(base::Result<T>(value.error()));
            return outcome_of(base::json::read_value<T>(*value));
          }};
}

// The tail of the error for an unknown item kind, listing the names in the order of the
// ItemContent row in the table above. A new kind must be added in both places, at the same
// position. It is a std::string so that a literal can be joined in front of it with +.
const std::string kinds_24 =
    "expected one of `user`, `assistant`, `thinking`, `tool_use`, `tool_result`, `approval`, `question`, "
    "`turn_summary`, `notice`, `error_fixed`, `rewrote`, `page_snapshot`, `automation_proposal`, `rule_proposal`, "
    "`pr_update`, `undo`, `bisect`, `journey`, `stuck`, `invariants`, `invariant_proposal`, `mutation_gate`, "
    "`cross_examination`, `check`";
// The same kind of tail for schedules, in the order of the Schedule row in the table.
const std::string schedule_kinds =
    "expected one of `once`, `interval`, `daily`, `weekdays`, `weekly`, `cron`, `on`";

// One valid text per representative record, in the compact form its writer gives.
struct Sample {
  Readers readers;
  // Must be a JSON object with at least one member: the test below adds members straight after the
  // opening brace and just before the closing one, each joined with a comma.
  std::string text;
};

// Each text has to match its writer's output byte for byte, since the test checks that before
// altering it. Absent values follow the writer too: the user sample leaves out `checkpoint`
// altogether, while the automation spells out `"model":null`. The question's input has `b` before
// `a`, so a reader or writer that sorted free-form members would fail.
std::vector<Sample> samples() {
  // Spells out all 19 members of the Automation row in the table, in that order, with null for
  // those that have no value.
  const std::string automation =
      R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","name":"Nightly","project_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002",)"
      R"("provider":"gemini","model":null,"permission_mode":"plan","prompt":"Run it",)"
      R"("schedule":{"kind":"daily","time":"09:00","tz":"Europe/Oslo"},"run_mode":"same_thread",)"
      R"("thread_id":null,"stop_phrase":"done","max_runs":3,"failure_policy":"retry_once","enabled":true,)"
      R"("next_run_at":null,"runs":2,"created_at":"2025-03-01T08:30:00Z","event_cursor":null,"follow_up_of":null})";
  return {
      {readers_of<TranscriptItem>("TranscriptItem"),
       R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","thread_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002",)"
       R"("seq":7,"content":{"kind":"assistant","text":"hi"},"created_at":"2025-03-01T08:30:00.120Z"})"},
      {readers_of<ItemContent>("ItemContent user"),
       R"({"kind":"user","text":"Hello","attachments":[{"name":"a.pdf","path":"/f/a.pdf","media_type":"application/pdf","size":3}]})"},
      {readers_of<ItemContent>("ItemContent notice"), R"({"kind":"notice","text":"Stopped","is_error":true})"},
      {readers_of<Schedule>("Schedule"), R"({"kind":"weekly","weekday":4,"time":"17:30","tz":"Europe/Oslo"})"},
      {readers_of<agent::QuestionRequest>("QuestionRequest"),
       R"({"request_id":"q1","kind":"choice","title":"Which?","questions":[{"question":"Pick","header":"H",)"
       R"("options":[{"label":"A","description":"first"}],"multi_select":false,"prefill":"","multiline":false}],)"
       R"("input":{"b":1,"a":[2]}})"},
      {readers_of<KeptTest>("KeptTest"), R"({"state":"fails_with_fix","files":["t.rs"],"output":"1 failed"})"},
      {readers_of<Automation>("Automation"), automation},
  };
}

// Members no declaration lists, of every JSON shape. (Numbers no 64-bit integer or double can
// hold are refused by the parser itself, wherever they stand.)
const std::vector<std::string> unlisted_values = {
    "null",
    "true",
    "false",
    "0",
    "-12",
    "1.5e300",
    "18446744073709551615",
    "-9223372036854775808",
    R"("")",
    R"("Text \u0000 \ud83d\ude00")",
    "[]",
    R"([1,"a",null,[{}],{"kind":"User"}])",
    "{}",
    R"({"kind":"hourly","text":{"deep":[true,{"x":null}]}})",
};

// Reads each sample once unaltered, then again with extra members added, and expects the same
// outcome. With 7 samples, 14 values and 3 placements that makes 294 altered texts, each read by
// both readers. Since outcomes hold the written text, an extra member that was kept and written
// back would fail as well.
TEST(Recognition, UnlistedMembersOfAnyShapeAreReadAndDropped) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.readers.record);
    const Outcome plain = sample.readers.from_text(sample.text);
    // Without this, a sample that fails to read could pass the rest of the test, because the
    // altered texts might fail with the same error.
    ASSERT_TRUE(plain.ok) << plain;
    EXPECT_EQ(plain.text, sample.text) << "the sample is in its written form";
    // The sample without its opening brace, so that a new member can be put first: for the value
    // null the text starts {"added_later":null, and then goes on with the sample's own members.
    const std::string body = sample.text.substr(1);
    for (const std::string& value : unlisted_values) {
      // First, last, and a listed name in other cases.
      const std::string texts[] = {
          R"({"added_later":)" + value + "," + body,
          sample.text.substr(0, sample.text.size() - 1) + R"(,"zz":)" + value + "}",
          R"({"KIND":)" + value + R"(,"Kind":)" + value + R"(,"Text":)" + value + R"(,"Id":)" + value + "," + body,
      };
      // In the third text the names in other cases come before the real ones, so a reader that
      // ignored case would meet the wrong value first. The last value in the list also has its own
      // `kind` of "hourly" nested inside, which must not be taken for the record's tag.
      for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sample.readers.from_text(text), plain);
        EXPECT_EQ(sample.readers.from_value(text), plain);
      }
    }
  }
}

// A transcript item written by a later build, with members this build does not list in the
// item, in its content and in records nested in it, reads back with every listed member.
TEST(Recognition, AnItemFromALaterBuildReadsBackWhole) {
  // Carries five unlisted members at three depths: `pinned`, `reactions` and `edited_at` in the
  // item, `severity` in its content, and `flaky` in the kept test inside the content.
  const std::string later =
      R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","pinned":true,"thread_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002",)"
      R"("seq":3,"reactions":[{"emoji":"+1","by":"me"}],"content":{"kind":"error_fixed","severity":"high","errors":["E1"],)"
      R"("detail":"d","before":"b","test":{"state":"guards","files":["a"],"flaky":false}},)"
      R"("created_at":"2025-03-01T08:30:00Z","edited_at":"2025-03-02T08:30:00Z"})";
  // The text above less those five members, with the rest in the same order. An unlisted member at
  // one level must not disturb the listed ones after it or around it.
  const std::string want =
      R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","thread_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002",)"
      R"("seq":3,"content":{"kind":"error_fixed","errors":["E1"],"detail":"d","before":"b",)"
      R"("test":{"state":"guards","files":["a"]}},"created_at":"2025-03-01T08:30:00Z"})";
  const Readers readers = readers_of<TranscriptItem>("TranscriptItem");
  EXPECT_EQ(readers.from_text(later), (Outcome{true, want}));
  EXPECT_EQ(readers.from_value(later), (Outcome{true, want}));

  // Reads the text once more as a typed value, because an outcome holds only written text. This
  // shows that the content holds the ErrorFixed alternative and that its nested test holds Guards
  // with its file list.
  auto item = base::json::read<TranscriptItem>(later);
  ASSERT_TRUE(item.ok());
  const auto& fixed = std::get<ErrorFixed>(item->content);
  EXPECT_EQ(fixed.errors, std::vector<std::string>{"E1"});
  EXPECT_EQ(fixed.test, KeptTest(KeptTest::Guards{{"a"}}));
}

// Two kinds of error are told apart here. A wrong value for a tag or enumeration is an unknown
// variant, reported with the accepted names. A wrongly spelt member name is dropped as unlisted,
// so what gets reported is the listed member that is then missing.
TEST(Recognition, UnlistedVariantsFailWithTheAcceptedNames) {
  // These readers are named variables because the cases below hold references to them; a temporary
  // in their place would be gone before the loop runs.
  const Readers content = readers_of<ItemContent>("ItemContent");
  const Readers schedule = readers_of<Schedule>("Schedule");
  const Readers item = readers_of<TranscriptItem>("TranscriptItem");
  const Readers kept = readers_of<KeptTest>("KeptTest");
  const Readers question = readers_of<agent::QuestionRequest>("QuestionRequest");
  const Readers automation = readers_of<Automation>("Automation");
  // Ends in a comma, so each case supplies the remaining members and the closing brace. The cases
  // about other members give the listed provider `pi`, so that the name under test is the one
  // refused.
  const std::string automation_head =
      R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","name":"n","project_id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f",)"
      R"("prompt":"p","schedule":{"kind":"interval","minutes":5},"enabled":true,"created_at":"2025-03-01T08:30:00Z",)";
  struct Case {
    std::string name;
    // Borrowed from the variables above, which live until the end of the test. It also means
    // several cases can share one reader without copying its two functions.
    const Readers& readers;
    std::string text;
    // Written without a position, because `outcome_of` cuts it off.
    std::string error;
  };
  // For a nested name the error lists the names accepted at that spot: an `on` schedule with the
  // event `push` is answered with the four trigger names and not the schedule kinds. The message
  // carries no path either, so a bad kind inside an item reads the same as one in bare content.
  const Case cases[] = {
      {"\"User\" is no kind", content, R"({"kind":"User","text":"x"})", "unknown variant `User`, " + kinds_24},
      {"nor \"USER\"", content, R"({"kind":"USER","text":"x"})", "unknown variant `USER`, " + kinds_24},
      {"nor \"user \"", content, R"({"kind":"user ","text":"x"})", "unknown variant `user `, " + kinds_24},
      {"nor \"\"", content, R"({"kind":"","text":"x"})", "unknown variant ``, " + kinds_24},
      {"\"Kind\" is not the tag", content, R"({"Kind":"user","text":"x"})", "missing field `kind`"},
      {"nor \"KIND\"", content, R"({"KIND":"user","text":"x"})", "missing field `kind`"},
      {"\"Text\" is not \"text\"", content, R"({"kind":"user","Text":"x"})", "missing field `text`"},
      {"a kind inside an item", item,
       R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","thread_id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f",)"
       R"("seq":1,"content":{"kind":"Notice","text":"x","is_error":false},"created_at":"2025-03-01T08:30:00Z"})",
       "unknown variant `Notice`, " + kinds_24},
      {"an approval decision of another dialect", content,
       R"({"kind":"approval","request_id":"r","tool_name":"t","input":{},"decision":"approved"})",
       "unknown variant `approved`, expected one of `allowed`, `allowed_for_session`, `denied`"},
      {"an hourly schedule", schedule, R"({"kind":"hourly","minutes":60})", "unknown variant `hourly`, " + schedule_kinds},
      {"\"Daily\"", schedule, R"({"kind":"Daily","time":"09:00","tz":"UTC"})",
       "unknown variant `Daily`, " + schedule_kinds},
      {"an event of no kind", schedule, R"({"kind":"on","event":{"kind":"push"}})",
       "unknown variant `push`, expected one of `ci_failed`, `pr_comment`, `issue_opened`, `app_error`"},
      {"\"Writing\"", kept, R"({"state":"Writing"})",
       "unknown variant `Writing`, expected one of `writing`, `checking`, `guards`, `passes_without_fix`, "
       "`fails_with_fix`, `not_verified`"},
      {"\"State\" is not the tag", kept, R"({"State":"writing"})", "missing field `state`"},
      {"a question kind in capitals", question, R"({"request_id":"q","kind":"Choice","questions":[]})",
       "unknown variant `Choice`, expected one of `choice`, `confirm`, `text`"},
      {"a provider in capitals", automation, automation_head + R"("provider":"Claude"})",
       "unknown variant `Claude`, expected one of `claude`, `tavik`, `gemini`, `cursor`, `open_code`, `pi`, "
       "`custom_acp`, `codex`"},
      {"a permission mode in camel case", automation,
       automation_head + R"("provider":"pi","permission_mode":"acceptEdits"})",
       "unknown variant `acceptEdits`, expected one of `ask`, `accept_edits`, `plan`, `full_access`"},
      {"a run mode", automation, automation_head + R"("provider":"pi","run_mode":"new"})",
       "unknown variant `new`, expected one of `new_thread`, `same_thread`"},
      {"a failure policy", automation, automation_head + R"("provider":"pi","failure_policy":"retry"})",
       "unknown variant `retry`, expected one of `pause`, `continue`, `retry_once`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One expected text serves both readers, so their wording has to agree as well as their
    // verdict.
    EXPECT_EQ(c.readers.from_text(c.text), (Outcome{false, c.error}));
    EXPECT_EQ(c.readers.from_value(c.text), (Outcome{false, c.error}));
  }
}

// A name handed over as bytes that are not UTF-8 is refused like any unlisted name, and shown
// with U+FFFD in place of the bad bytes.
TEST(Recognition, NamesAsRawBytes) {
  // The fallback differs from the expected value on purpose: if the name were refused, Allowed
  // would come back and the comparison would fail.
  EXPECT_EQ(base::json::from_wire_name<agent::ApprovalDecision>("denied").value_or(agent::ApprovalDecision::Allowed),
            agent::ApprovalDecision::Denied);
  // The byte FF cannot occur in UTF-8. The escape ends before `i` because that is not a
  // hexadecimal digit; a letter from a to f in its place would be read as part of the escape.
  auto bad = base::json::from_wire_name<agent::ApprovalDecision>("den\xffied");
  ASSERT_FALSE(bad.ok());
  // The single bad byte becomes a single U+FFFD, and the good letters on either side are kept.
  EXPECT_EQ(bad.error().to_string(),
            "unknown variant `den\uFFFDied`, expected one of `allowed`, `allowed_for_session`, `denied`");
  auto other_case = base::json::from_wire_name<agent::ProviderKind>(std::string_view("Codex"));
  ASSERT_FALSE(other_case.ok());
}

// Only the sequence number and the fraction of the second vary, so the tests below can write out
// the rest of the message as fixed text. The time is dereferenced without a check, so `nanos` must
// be a value that `from_unix` accepts. The text has a non-ASCII letter and quotation marks to
// bring escaping into play, and `checkpoint` is left unset.
TranscriptItem fixture_item(std::int64_t seq, std::int64_t nanos) {
  return TranscriptItem{
      .id = base::Uuid::parse("0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f").value(),
      .thread_id = base::Uuid::parse("0190a5c2-7b1e-7c3d-8e4f-000000000002").value(),
      .seq = seq,
      .content = User{.text = "Hei på deg \"quoted\"", .attachments = {{.name = "a", .path = "/a", .media_type = "t", .size = 1}}},
      .created_at = *base::Instant::from_unix(1740817800, nanos),  // 2025-03-01T08:30:00Z
  };
}

// Pins the daemon message byte for byte, including member order, spacing and escaping: å goes out
// as it is, the quotation marks get a backslash, and the unset `checkpoint` does not appear.
TEST(TranscriptItemMessage, ExactTextAndFractionDigits) {
  struct Case {
    std::string name;
    std::int64_t seq;
    std::int64_t nanos;
    std::string seq_text;
    std::string time;
  };
  // The fraction is written in groups of three digits, as few as hold the value exactly: none for
  // a whole second, .120 for 120 ms, .000005 for 5 µs and .000000007 for 7 ns. Trailing zeros
  // within a group stay, so 120 ms is not shortened to .12.
  const Case cases[] = {
      {"whole second", 1, 0, "1", "2025-03-01T08:30:00Z"},
      {"120 ms", 2, 120'000'000, "2", "2025-03-01T08:30:00.120Z"},
      {"5 µs", 3, 5'000, "3", "2025-03-01T08:30:00.000005Z"},
      {"7 ns", 4, 7, "4", "2025-03-01T08:30:00.000000007Z"},
      {"seq 0", 0, 0, "0", "2025-03-01T08:30:00Z"},
      {"seq -5", -5, 0, "-5", "2025-03-01T08:30:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case starts from an empty string and nothing from the
    // previous message can be left in it.
    std::string message;
    ASSERT_TRUE(fixture_item(c.seq, c.nanos).serialize(message).ok());
    EXPECT_EQ(message, R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","thread_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002",)"
                       R"("seq":)" + c.seq_text +
                           R"(,"content":{"kind":"user","text":"Hei på deg \"quoted\"","attachments":)"
                           R"([{"name":"a","path":"/a","media_type":"t","size":1}]},"created_at":")" +
                           c.time + R"("})");
  }
}

// Python's json module sees the five members in order, the content as an object, the sequence
// number as a plain integer, and datetime reads the time as the same instant.
TEST(TranscriptItemMessage, PythonReadsIt) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // Pairs of sequence number and nanoseconds. They cover a positive, a zero and a negative number,
  // and times with no fraction and with three, six and nine digits.
  const std::pair<std::int64_t, std::int64_t> items[] = {{1, 0}, {0, 120'000'000}, {-5, 5'000}, {9, 7}};
  std::string input;
  std::string want;
  for (const auto& [seq, nanos] : items) {
    std::string line;
    ASSERT_TRUE(fixture_item(seq, nanos).serialize(line).ok());
    // One message per line works because JSON escapes line breaks inside strings, so a message
    // written without layout has none of its own.
    input += line + "\n";
    // Python keeps microseconds: 7 ns reads as 0.
    want += "id,thread_id,seq,content,created_at " + std::to_string(seq) + " user " +
            std::to_string(1740817800LL * 1'000'000 + nanos / 1'000) + "\n";
  }
  // The pairs hook makes Python return each object as a list of name and value pairs, which keeps
  // the member order; that is why the script checks for a list and calls dict before looking up
  // names. The time is computed in whole days, seconds and microseconds, because going through a
  // floating-point timestamp could round the last digit. For 120 ms it prints 1740817800120000.
  const auto out = testing_support::python(
      "import sys, json, datetime\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    pairs = json.loads(line, object_pairs_hook=lambda p: p)\n"
      "    names = [k for k, v in pairs]\n"
      "    item = dict(pairs)\n"
      "    content = dict(item['content'])\n"
      "    assert isinstance(item['seq'], int) and isinstance(item['content'], list)\n"
      "    at = datetime.datetime.fromisoformat(item['created_at'])\n"
      "    assert at.utcoffset() == datetime.timedelta(0)\n"
      "    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
      "    d = at - epoch\n"
      "    print(','.join(names), item['seq'], content['kind'], (d.days * 86400 + d.seconds) * 1000000 + d.microseconds)\n",
      {}, input);
  // A failed Python assertion ends the script with a nonzero code, so the checks inside it count
  // as test failures, and its traceback is shown here.
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Compares the whole output at once, so a missing, extra or reordered line fails too. Each
  // expected line ends in the newline that print adds.
  EXPECT_EQ(out.out, want);
}

}  // namespace
