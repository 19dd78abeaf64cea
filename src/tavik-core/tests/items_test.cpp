/*
 * Checks that transcript items survive the trip from JSON text to value and back, and that bad
 * texts are refused with an exact message. Corpus lines must come back byte for byte, and
 * hand-written tables cover what the corpus cannot show: defaults, dropped members, errors,
 * repaired UTF-8 and values no reader would produce. Content takes two routes in, directly from
 * text or through an already parsed `Value`, and the two differ in error positions and in whether
 * a nested tag may be a number. The tests share only the small helpers at the top and keep no
 * state between them, so they can run in any order.
 */
#include "tavik_core/model/transcript_item.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "items_corpus.hpp"
#include "testing/must.hpp"

namespace {

using namespace tavik_core::model;
using base::json::describe;
using base::json::wire_name;

// A failed write is recorded with EXPECT, which lets the test go on, and the empty string returned
// then also fails the caller's comparison. The error is only touched when `ok()` is false, because
// gtest evaluates the streamed part on failure alone.
std::string written(const ItemContent& content) {
  auto text = write_content(content);
  EXPECT_TRUE(text.ok()) << text.error().to_string();
  return text.ok() ? *text : std::string();
}

// The members of every object in reverse order, except inside free-form values, whose order is
// part of the value.
nlohmann::ordered_json reversed(const nlohmann::ordered_json& json) {
  // Arrays keep their order, since that is part of their value, but objects inside them are still
  // reversed.
  if (json.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : json) out.push_back(reversed(item));
    return out;
  }
  if (!json.is_object()) return json;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The keys are gathered first so that they can be walked from the back. The result must be an
  // `ordered_json`, which keeps insertion order; a plain `nlohmann::json` sorts its keys and would
  // undo the reversal. `{"kind":"user","text":"x"}` becomes `{"text":"x","kind":"user"}`.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    // The test is on the member name alone, at any depth, so the `input` of a tool use, an
    // approval and a question's request are all copied as they stand. Reversing them would make a
    // different value and fail the equality check in the corpus test.
    out[*key] = *key == "input" ? json.at(*key) : reversed(json.at(*key));
  }
  return out;
}

// The tags and enumeration values a content shows, as "Type.tag".
void note_variants(const ItemContent& content, std::set<std::string>& seen) {
  // The type name is part of the entry because tags repeat between unions: `GateState.failed` and
  // `ExamState.failed` must be counted apart.
  auto note = [&](std::string_view type, std::string_view tag) { seen.insert(std::string(type) + "." + std::string(tag)); };
  note("ItemContent", describe<ItemContent>.tag_of(content));
  // A content holds one kind, so at most one branch runs. Optional members are tested in the
  // condition: an error without a `test` falls through the remaining branches, where each `get_if`
  // gives null, and only its kind is noted.
  if (const auto* item = std::get_if<ErrorFixed>(&content); item && item->test) {
    note("KeptTest", describe<KeptTest>.tag_of(*item->test));
  } else if (const auto* item = std::get_if<Bisect>(&content)) {
    note("BisectVerdict", describe<BisectVerdict>.tag_of(item->verdict));
  } else if (const auto* item = std::get_if<MutationGate>(&content)) {
    note("GateState", describe<GateState>.tag_of(item->state));
  } else if (const auto* item = std::get_if<CrossExamination>(&content)) {
    note("ExamState", describe<ExamState>.tag_of(item->state));
  } else if (const auto* item = std::get_if<Question>(&content)) {
    // Plain enumerations give their text through `wire_name`, tagged unions through `tag_of`. A
    // question can add two entries, one for the kind of the request and one for the answer if
    // there is one.
    note("QuestionKind", wire_name(item->request.kind));
    if (item->answer) note("QuestionAnswer", describe<tavik_agent_types::QuestionAnswer>.tag_of(*item->answer));
  } else if (const auto* item = std::get_if<Approval>(&content); item && item->decision) {
    note("ApprovalDecision", wire_name(*item->decision));
  } else if (const auto* item = std::get_if<RuleProposal>(&content); item && item->outcome) {
    note("RuleOutcome", wire_name(*item->outcome));
  } else if (const auto* item = std::get_if<Stuck>(&content); item && item->outcome) {
    note("StuckOutcome", wire_name(*item->outcome));
  } else if (const auto* item = std::get_if<AutomationProposal>(&content); item && item->outcome) {
    // Automation and invariant proposals share one outcome type, so a value seen on either of them
    // counts as covered for both.
    note("ProposalOutcome", wire_name(*item->outcome));
  } else if (const auto* item = std::get_if<InvariantProposal>(&content); item && item->outcome) {
    note("ProposalOutcome", wire_name(*item->outcome));
  }
}

// Runs each corpus line through reading, writing and reading again in another member order, and
// collects the variants met on the way. The coverage check at the end compares that collection
// with the full lists in the type descriptions.
TEST(ItemCorpus, EveryLineReadsAndWritesBackByteForByte) {
  const auto lines = corpus::lines();
  // With no lines the loop below would check nothing.
  ASSERT_FALSE(lines.empty());
  std::set<std::string> seen;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto content = read_content(line);
    ASSERT_TRUE(content.ok()) << content.error().to_string();
    EXPECT_EQ(written(*content), line);
    note_variants(*content, seen);

    // The same members in another order read to the same value.
    const std::string shuffled = reversed(nlohmann::ordered_json::parse(line)).dump();
    // Guards the check that follows: if the reversal changed nothing, reading the text again would
    // prove nothing about order. A corpus line therefore needs at least one object with two or
    // more members outside `input`.
    ASSERT_NE(shuffled, line);
    auto again = read_content(shuffled);
    ASSERT_TRUE(again.ok()) << shuffled << "\n  " << again.error().to_string();
    EXPECT_TRUE(*again == *content) << shuffled;
  }

  // One line at least for every kind, every variant of the nested unions and every value of the
  // items' own enumerations.
  std::set<std::string> want;
  // The names come from the type descriptions, so a new variant or enumeration value fails the
  // test until a corpus line shows it. A whole new union needs both an `add` here and a branch in
  // `note_variants`, with the same type name in both: without the branch its names are all
  // reported missing, and without the `add` its coverage goes unchecked.
  auto add = [&](std::string_view type, const auto& names) {
    for (std::string_view name : names) want.insert(std::string(type) + "." + std::string(name));
  };
  add("ItemContent", describe<ItemContent>.tags);
  add("KeptTest", describe<KeptTest>.tags);
  add("BisectVerdict", describe<BisectVerdict>.tags);
  add("GateState", describe<GateState>.tags);
  add("ExamState", describe<ExamState>.tags);
  add("QuestionAnswer", describe<tavik_agent_types::QuestionAnswer>.tags);
  add("QuestionKind", describe<tavik_agent_types::QuestionKind>.names);
  add("ApprovalDecision", describe<tavik_agent_types::ApprovalDecision>.names);
  add("RuleOutcome", describe<RuleOutcome>.names);
  add("StuckOutcome", describe<StuckOutcome>.names);
  add("ProposalOutcome", describe<ProposalOutcome>.names);
  std::vector<std::string> missing;
  for (const auto& name : want) {
    // Only the direction from wanted to seen is checked. An entry noted under a type that was
    // never added is ignored without a message.
    if (!seen.contains(name)) missing.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << "no corpus line for " << ::testing::PrintToString(missing);
}

// The prefix is 19 characters long and ends with the closing quote of the tag, so a kind whose
// name merely began with `assistant` would not match. It holds only while `kind` is written first
// and without white space.
TEST(ItemCorpus, TheStoresPrefixMarksExactlyTheAssistantItems) {
  for (const auto& line : corpus::lines()) {
    const ItemContent content = MUST(read_content(line));
    const std::string text = written(content);
    // Equality checks both directions: an assistant item must have the prefix, and an item of
    // another kind must not.
    EXPECT_EQ(text.starts_with(R"({"kind":"assistant")"), std::holds_alternative<Assistant>(content)) << text;
  }
}

// Texts that read, and how they are written again: defaults filled in, members the kind does not
// have dropped, `kind` moved to the front.
TEST(ItemContentReading, DefaultsAndNormalForm) {
  // `text` is what is read, `want` the exact text written afterwards, and `name` shows up in the
  // trace when a case fails.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  // Absent members do not follow one rule, so each kind needs its own cases. Unset `duration_ms`,
  // `description` and `decision` are written as null, while an unset `outcome` or `reason` is left
  // out. A false `asked`, `phone` or `layout_accepted` is left out, but a false `handled`,
  // `put_back` or `multi_select` is written. Free-form `input` keeps its member order, so
  // `{"b":1,"a":2}` is not sorted. Times move to UTC: 09:30 at +01:00 becomes 08:30Z.
  const Case cases[] = {
      {"kind last, white space around", " \n{ \"text\" : \"hi\", \"kind\" : \"assistant\" }\t\r\n ",
       R"({"kind":"assistant","text":"hi"})"},
      {"null optional reads as absent", R"({"kind":"assistant","text":"x","parent_tool_use_id":null})",
       R"({"kind":"assistant","text":"x"})"},
      {"members a kind does not have are dropped",
       R"({"kind":"notice","later":{"x":[1,{"y":null}]},"text":"t","is_error":false,"Text":"other"})",
       R"({"kind":"notice","text":"t","is_error":false})"},
      {"user without attachments", R"({"kind":"user","text":"x","attachments":[]})", R"({"kind":"user","text":"x"})"},
      {"turn summary with only is_error", R"({"kind":"turn_summary","is_error":false})",
       R"({"kind":"turn_summary","duration_ms":null,"cost_usd":null,"is_error":false})"},
      {"an integer cost reads as a double", R"({"kind":"turn_summary","is_error":false,"cost_usd":3})",
       R"({"kind":"turn_summary","duration_ms":null,"cost_usd":3.0,"is_error":false})"},
      {"approval without description or decision",
       R"({"kind":"approval","request_id":"r","tool_name":"t","input":{"b":1,"a":2}})",
       R"({"kind":"approval","request_id":"r","tool_name":"t","description":null,"input":{"b":1,"a":2},"decision":null})"},
      {"null input is the JSON value null", R"({"kind":"tool_use","tool_use_id":"i","name":"n","input":null})",
       R"({"kind":"tool_use","tool_use_id":"i","name":"n","input":null})"},
      {"question without answer, request and question with only the required members",
       R"({"kind":"question","request":{"request_id":"q","kind":"text","questions":[{"question":"Why?"}]}})",
       R"({"kind":"question","request":{"request_id":"q","kind":"text","title":"","questions":[{"question":"Why?","header":"","options":[],"multi_select":false,"prefill":"","multiline":false}],"input":null},"answer":null})"},
      {"cancelled answer ignores other members",
       R"({"kind":"question","answer":{"answers":5,"kind":"cancelled"},"request":{"request_id":"q","kind":"text","questions":[]}})",
       R"({"kind":"question","request":{"request_id":"q","kind":"text","title":"","questions":[],"input":null},"answer":{"kind":"cancelled"}})"},
      {"rule proposal without reason", R"({"kind":"rule_proposal","rule":"r","reason":""})",
       R"({"kind":"rule_proposal","rule":"r"})"},
      {"objection with only point",
       R"({"kind":"cross_examination","request_id":"x","examiner":"claude","chat":"0190A5C2-7B1E-7C3D-8E4F-5A6B7C8D9E0F","objections":[{"point":"p"}],"state":{"state":"done"}})",
       R"({"kind":"cross_examination","request_id":"x","examiner":"claude","chat":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","objections":[{"point":"p","why":"","instead":""}],"state":{"state":"done"}})"},
      {"query jump without times, layout problem phone false",
       R"({"kind":"journey","name":"j","passed":true,"steps_run":1,"total_steps":1,"duration_ms":5,"layout_accepted":false,"layout":[{"step":1,"step_text":"s","kind":"k","element":"e","detail":"d","key":"y","phone":false}],"queries":[{"step":1,"step_text":"s","before":1,"after":2}]})",
       R"({"kind":"journey","name":"j","passed":true,"steps_run":1,"total_steps":1,"duration_ms":5,"layout":[{"step":1,"step_text":"s","kind":"k","element":"e","detail":"d","key":"y"}],"queries":[{"step":1,"step_text":"s","before":1,"after":2,"times":0}]})"},
      {"pr update without handled",
       R"({"kind":"pr_update","repo":"r","number":1,"title":"t","url":"u","commits":1,"requested":false,"from":"f","to":"t"})",
       R"({"kind":"pr_update","repo":"r","number":1,"title":"t","url":"u","commits":1,"requested":false,"from":"f","to":"t","handled":false})"},
      {"undo without put_back",
       R"({"kind":"undo","item":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","instruction":"i","reverted":[],"kept":[],"before_undo":"b","after_undo":"a"})",
       R"({"kind":"undo","item":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","instruction":"i","reverted":[],"kept":[],"before_undo":"b","after_undo":"a","put_back":false})"},
      {"writing test with a stray files member",
       R"({"kind":"error_fixed","errors":[],"detail":"d","before":"b","test":{"files":["x"],"state":"writing"}})",
       R"({"kind":"error_fixed","errors":[],"detail":"d","before":"b","test":{"state":"writing"}})"},
      {"no-history verdict with stray members",
       R"({"kind":"bisect","command":"c","verdict":{"runs":3,"kind":"no_history"}})",
       R"({"kind":"bisect","command":"c","verdict":{"kind":"no_history"}})"},
      {"times with an offset are written in UTC",
       R"({"kind":"bisect","command":"c","verdict":{"kind":"already_failing","since":"2025-03-01T09:30:00.100+01:00","runs":0}})",
       R"({"kind":"bisect","command":"c","verdict":{"kind":"already_failing","since":"2025-03-01T08:30:00.100Z","runs":0}})"},
      {"null outcome reads as absent", R"({"kind":"stuck","reason":"r","detail":"d","outcome":null})",
       R"({"kind":"stuck","reason":"r","detail":"d"})"},
      {"gate asked false is left out",
       R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":"running"},"asked":false})",
       R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":"running"}})"},
      {"invariant with empty paths and why",
       R"({"kind":"invariant_proposal","invariant":{"name":"n","paths":"","why":"","require":null},"holds":null})",
       R"({"kind":"invariant_proposal","invariant":{"name":"n"}})"},
      {"escapes only what JSON needs", R"({"kind":"thinking","text":"\u00e6\u00f8\u00e5 \ud83c\udf89 \/ \u001f"})",
       "{\"kind\":\"thinking\",\"text\":\"æøå 🎉 / \\u001f\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(MUST(read_content(c.text))), c.want);
  }
}

// Looks at the values themselves, because the written text cannot always tell: a user with no
// `attachments` member and one with an empty list are written the same. `std::get` throws if the
// reader picked another kind, which fails the test.
TEST(ItemContentReading, FilledValues) {
  const auto user = std::get<User>(MUST(read_content(R"({"kind":"user","text":"x"})")));
  EXPECT_TRUE(user.attachments.empty());
  EXPECT_FALSE(user.checkpoint);

  const auto summary = std::get<TurnSummary>(MUST(read_content(R"({"is_error":true,"kind":"turn_summary"})")));
  // Comparing the whole struct checks every member the text left out against the struct's own
  // default, also members added later, provided its equality covers them.
  EXPECT_EQ(summary, (TurnSummary{.is_error = true}));

  const auto journey = std::get<Journey>(
      MUST(read_content(R"({"kind":"journey","name":"j","passed":true,"steps_run":1,"total_steps":1,"duration_ms":5})")));
  EXPECT_TRUE(journey.layout.empty() && journey.queries.empty());
  EXPECT_FALSE(journey.layout_saved);
  EXPECT_FALSE(journey.layout_accepted);

  // Absent and empty `holds` are different values.
  const auto absent = std::get<InvariantProposal>(MUST(read_content(R"({"kind":"invariant_proposal","invariant":{"name":"n"}})")));
  const auto empty =
      std::get<InvariantProposal>(MUST(read_content(R"({"kind":"invariant_proposal","invariant":{"name":"n"},"holds":[]})")));
  // `holds` is an optional list, so three texts lead to two values: no member and a null both give
  // no list, and `[]` gives a list with nothing in it. Code that only asks whether the list is
  // empty would lose the difference.
  EXPECT_FALSE(absent.holds.has_value());
  ASSERT_TRUE(empty.holds.has_value());
  EXPECT_TRUE(empty.holds->empty());

  const auto check = std::get<Check>(
      MUST(read_content(R"({"kind":"check","command":"c","passed":false,"exit_code":-1,"duration_ms":1,"output":""})")));
  // Exit codes are signed. The limits of the 32-bit range are tried in `BadInput`.
  EXPECT_EQ(check.exit_code, -1);
}

// Every refusal names what was wrong; text readers add the position.
TEST(ItemContentReading, BadInput) {
  // The list follows the order in which the reader names the kinds, so a kind added or moved has
  // to be added or moved here too.
  const std::string all_kinds =
      "expected one of `user`, `assistant`, `thinking`, `tool_use`, `tool_result`, `approval`, `question`, "
      "`turn_summary`, `notice`, `error_fixed`, `rewrote`, `page_snapshot`, `automation_proposal`, `rule_proposal`, "
      "`pr_update`, `undo`, `bisect`, `journey`, `stuck`, `invariants`, `invariant_proposal`, `mutation_gate`, "
      "`cross_examination`, `check`";
  // Ends in a comma so that a case can add its own `exit_code` and the closing brace. It is 73
  // characters long; with the 12 of `"exit_code":` and the 10 digits of 2147483648 the error falls
  // on column 95, and the minus sign in the other case makes it 96. Changing the prefix shifts
  // both columns.
  const std::string check_prefix = R"({"kind":"check","command":"c","passed":true,"duration_ms":1,"output":"o",)";
  // A complete automation except for its last member, again ending in a comma, so that the bad
  // `failure_policy` is the one thing wrong with it.
  const std::string automation =
      R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","name":"n","project_id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","provider":"claude","prompt":"p","schedule":{"kind":"interval","minutes":5},"enabled":true,"created_at":"2025-03-01T08:30:00Z",)";
  // `text` and `want` are owned strings here, not views, because some cases are put together from
  // the pieces above and a view of such a temporary would dangle.
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // Columns count from 1 and name the last character read when the error was found. A bad value is
  // reported at its end: in `{"kind":"User"` the closing quote is character 14. A missing member
  // is only known at the closing brace of its own object, so a gate state without its tag is
  // reported at column 73, where the inner object ends. A wrong array or object is reported at its
  // opening bracket, a repeated member at the end of the second key, and empty text at column 0.
  const Case cases[] = {
      {"capitalised kind", R"({"kind":"User","text":"x"})", "unknown variant `User`, " + all_kinds + " at line 1 column 14"},
      {"no kind", R"({"text":"x"})", "missing field `kind` at line 1 column 12"},
      {"kind given twice", R"({"kind":"user","kind":"user","text":"x"})", "duplicate field `kind` at line 1 column 21"},
      {"a field given twice", R"({"kind":"user","text":"a","text":"b"})", "duplicate field `text` at line 1 column 32"},
      {"number as kind", R"({"kind":0,"text":"x"})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {"a string, not an object", R"("user")",
       "invalid type: string \"user\", expected internally tagged enum ItemContent at line 1 column 6"},
      {"an array, not an object", R"(["user","x"])",
       "invalid type: sequence, expected internally tagged enum ItemContent at line 1 column 1"},
      {"null, not an object", "null", "invalid type: null, expected internally tagged enum ItemContent at line 1 column 4"},
      {"text after the value", R"({"kind":"thinking","text":"x"} x)", "trailing characters at line 1 column 32"},
      {"a second value", R"({"kind":"thinking","text":"x"}{})", "trailing characters at line 1 column 31"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"tool result without is_error", R"({"kind":"tool_result","tool_use_id":"t","content":"c"})",
       "missing field `is_error` at line 1 column 54"},
      {"turn summary without is_error", R"({"kind":"turn_summary","duration_ms":1,"cost_usd":0.5})",
       "missing field `is_error` at line 1 column 54"},
      {"tool use without input", R"({"kind":"tool_use","tool_use_id":"t","name":"n"})",
       "missing field `input` at line 1 column 48"},
      {"null for a text", R"({"kind":"notice","text":null,"is_error":false})",
       "invalid type: null, expected a string at line 1 column 28"},
      {"exit code beyond 32 bits", check_prefix + R"("exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 95"},
      {"exit code below 32 bits", check_prefix + R"("exit_code":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 96"},
      {"fraction in a whole number", R"({"kind":"check","command":"c","passed":true,"duration_ms":1.0,"output":"o"})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 61"},
      {"negative size",
       R"({"kind":"user","text":"x","attachments":[{"name":"a","path":"p","media_type":"m","size":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 90"},
      {"beyond 64 bits", R"({"kind":"pr_update","number":18446744073709551616})", "number out of range at line 1 column 49"},
      {"approved is no decision",
       R"({"kind":"approval","request_id":"r","tool_name":"t","input":{},"decision":"approved"})",
       "unknown variant `approved`, expected one of `allowed`, `allowed_for_session`, `denied` at line 1 column 84"},
      {"decision in the object form",
       R"({"kind":"approval","request_id":"r","tool_name":"t","input":{},"decision":{"allowed":null}})",
       "invalid type: map, expected a string at line 1 column 75"},
      {"retry is no failure policy",
       R"({"kind":"automation_proposal","automation":)" + automation + R"("failure_policy":"retry"}})",
       "unknown variant `retry`, expected one of `pause`, `continue`, `retry_once` at line 1 column 302"},
      {"automation with only an id", R"({"kind":"automation_proposal","automation":{"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f"}})",
       "missing field `name` at line 1 column 88"},
      {"mutation gate without mutants", R"({"kind":"mutation_gate","command":"c","state":{"state":"done"}})",
       "missing field `mutants` at line 1 column 63"},
      {"gate state without its tag", R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"reason":"r"}})",
       "missing field `state` at line 1 column 73"},
      {"failed gate without reason", R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":"failed"}})",
       "missing field `reason` at line 1 column 77"},
      {"gate state as a number from text", R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":3}})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 69"},
      {"unknown exam state", R"({"kind":"cross_examination","request_id":"x","examiner":"claude","chat":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","state":{"state":"stopped"}})",
       "unknown variant `stopped`, expected one of `running`, `done`, `failed`, `sent` at line 1 column 137"},
      {"fails_with_fix without output",
       R"({"kind":"error_fixed","errors":[],"detail":"d","before":"b","test":{"state":"fails_with_fix","files":[]}})",
       "missing field `output` at line 1 column 104"},
      {"confirmed answer without confirmed",
       R"({"kind":"question","request":{"request_id":"q","kind":"confirm","questions":[]},"answer":{"kind":"confirmed"}})",
       "missing field `confirmed` at line 1 column 109"},
      {"answer as a string",
       R"({"kind":"question","request":{"request_id":"q","kind":"confirm","questions":[]},"answer":"cancelled"})",
       "invalid type: string \"cancelled\", expected internally tagged enum QuestionAnswer at line 1 column 100"},
      {"request as an array", R"({"kind":"question","request":["q","text",""]})",
       "invalid type: sequence, expected struct QuestionRequest at line 1 column 30"},
      {"unknown question kind", R"({"kind":"question","request":{"request_id":"q","kind":"Text","questions":[]}})",
       "unknown variant `Text`, expected one of `choice`, `confirm`, `text` at line 1 column 60"},
      {"no verdict", R"({"kind":"bisect","command":"c"})", "missing field `verdict` at line 1 column 31"},
      {"bad UUID", R"({"kind":"undo","item":"not-a-uuid"})", "invalid UUID: expected 36 characters (8-4-4-4-12 with hyphens) or 32 hexadecimal digits, found 10 at line 1 column 34"},
      {"bad time", R"({"kind":"bisect","command":"c","verdict":{"kind":"already_failing","runs":1,"since":"2025-13-01T00:00:00Z"}})",
       "invalid RFC 3339 time: month 13 out of range at line 1 column 106"},
      {"invalid UTF-8 in the text", "{\"kind\":\"thinking\",\"text\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = read_content(c.text);
    // ASSERT leaves the whole test, so the cases after it do not run, and `error()` below is only
    // reached when there is one. The streamed `*content` is evaluated only when the read
    // succeeded, which is when it holds a value.
    ASSERT_FALSE(content.ok()) << written(*content);
    EXPECT_EQ(content.error().to_string(), c.want);
  }
}

// Text nested too deeply must come back as an error, since a reader that recursed without a limit
// could exhaust the stack.
TEST(ItemContentReading, NestingStopsAtTheDepthCap) {
  // Depth 2 gives `"input":[[]]`. The brackets balance and the other members are complete, so
  // depth is the one reason left to refuse the text.
  auto nested = [](int depth) {
    return R"({"kind":"tool_use","tool_use_id":"t","name":"n","input":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_content(nested(100)).ok());
  auto deep = read_content(nested(100000));
  ASSERT_FALSE(deep.ok());
  // The column is left open, so the cap may lie anywhere from what 100 arrays inside the item's
  // object need up to below 100000 without breaking the test.
  EXPECT_TRUE(deep.error().to_string().starts_with("recursion limit exceeded at line 1 column "))
      << deep.error().to_string();
}

// Starts from values built in code, which can hold what no JSON text gives: numbers that are not
// finite, and strings that are not UTF-8.
TEST(ItemContentWriting, Rules) {
  struct Case {
    std::string_view name;
    ItemContent content;
    std::string_view want;
  };
  // JSON has no way to write these two, so they are written as null and read back as an absent
  // cost.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An optional that is set is written even when it is zero, as with `context_tokens`; only an
  // unset one is left out. The cost 0.1 + 0.2 is written with the fewest digits that read back to
  // the same double, and 0.3 would be a different one. In repaired text `\xff\xfe` gives two
  // U+FFFD, one for each byte that can start nothing, while `\xe2\x82`, the cut-off start of one
  // character, gives a single one.
  const Case cases[] = {
      {"bare user", User{.text = "hi"}, R"({"kind":"user","text":"hi"})"},
      {"turn summary, nothing known", TurnSummary{}, R"({"kind":"turn_summary","duration_ms":null,"cost_usd":null,"is_error":false})"},
      {"cost not a number", TurnSummary{.duration_ms = 5, .cost_usd = nan},
       R"({"kind":"turn_summary","duration_ms":5,"cost_usd":null,"is_error":false})"},
      {"cost infinite", TurnSummary{.cost_usd = -inf, .is_error = true},
       R"({"kind":"turn_summary","duration_ms":null,"cost_usd":null,"is_error":true})"},
      {"shortest double", TurnSummary{.cost_usd = 0.1 + 0.2},
       R"({"kind":"turn_summary","duration_ms":null,"cost_usd":0.30000000000000004,"is_error":false})"},
      {"context tokens zero is written", TurnSummary{.context_tokens = 0},
       R"({"kind":"turn_summary","duration_ms":null,"cost_usd":null,"is_error":false,"context_tokens":0})"},
      {"approval, nothing known", Approval{.request_id = "r", .tool_name = "t"},
       R"({"kind":"approval","request_id":"r","tool_name":"t","description":null,"input":null,"decision":null})"},
      {"rule proposal with empty reason", RuleProposal{.rule = "r"}, R"({"kind":"rule_proposal","rule":"r"})"},
      {"failed gate, tag one level down",
       MutationGate{.command = "c", .state = GateState::Failed{"boom"}, .asked = true},
       R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":"failed","reason":"boom"},"asked":true})"},
      {"failed examination", CrossExamination{.request_id = "x", .state = ExamState::Failed{"r"}},
       R"({"kind":"cross_examination","request_id":"x","examiner":"claude","chat":"00000000-0000-0000-0000-000000000000","state":{"state":"failed","reason":"r"}})"},
      {"invariants with nothing broken", Invariants{.checked = {}, .broken = {}}, R"({"kind":"invariants","checked":[]})"},
      {"invalid UTF-8 in texts becomes U+FFFD",
       ToolResult{.tool_use_id = "t\xc3", .content = "ok \xff\xfe end", .is_error = false},
       "{\"kind\":\"tool_result\",\"tool_use_id\":\"t\xef\xbf\xbd\",\"content\":\"ok \xef\xbf\xbd\xef\xbf\xbd end\","
       "\"is_error\":false}"},
      {"invalid UTF-8 in an attachment's name is repaired",
       User{.text = "x", .attachments = {{.name = "\xe2\x82", .path = "/p", .media_type = "m", .size = 1}}},
       "{\"kind\":\"user\",\"text\":\"x\",\"attachments\":[{\"name\":\"\xef\xbf\xbd\",\"path\":\"/p\",\"media_type\":"
       "\"m\",\"size\":1}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = written(c.content);
    EXPECT_EQ(text, c.want);
    EXPECT_TRUE(base::utf8::is_valid(text));
    // Only success is asked for, not an equal value: a repaired string or a cost turned into null
    // no longer equals what was written.
    EXPECT_TRUE(read_content(text).ok());
  }
}

// Names and texts are repaired, but a path is refused, because a path with a replaced byte would
// point to another file.
TEST(ItemContentWriting, AnAttachmentPathThatIsNotUtf8CannotBeWritten) {
  // The first attachment is fine and the second is not, so the failure comes when part of the list
  // has already been gone through.
  const ItemContent content = User{.text = "x",
                                   .attachments = {{.name = "ok", .path = "/ok", .media_type = "m", .size = 1},
                                                   {.name = "b", .path = "/bad\xff", .media_type = "m", .size = 2}}};
  auto text = write_content(content);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");

  const TranscriptItem item{.seq = 1, .content = content};
  // The message already holds the start of an event, as it would for a caller that builds the text
  // around the item. A failed `serialize` must leave that start exactly as it was, so that the
  // caller does not go on with half an item.
  std::string message = R"({"event":"item","item":)";
  const std::string before = message;
  auto serialized = item.serialize(message);
  ASSERT_FALSE(serialized.ok());
  EXPECT_EQ(serialized.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(message, before);
}

// `repair_text` changes the content in place, so that the value in memory equals the one read back
// from its written form.
TEST(ItemContent, RepairWhereTextEntersAnItem) {
  ItemContent result = ToolResult{.tool_use_id = "t", .content = "out \xff\xfe put", .is_error = false};
  repair_text(result);
  EXPECT_EQ(std::get<ToolResult>(result).content, "out \xef\xbf\xbd\xef\xbf\xbd put");
  // Without the repair this would fail: writing replaces the bad bytes, and the text read back
  // would differ from the original value.
  EXPECT_TRUE(*read_content(written(result)) == result);

  // The bad strings sit at two depths, in the request itself and in an option of a question, to
  // show that the repair goes all the way down.
  ItemContent question = Question{.request = {.request_id = "q\xc3",
                                              .questions = {{.question = "ok", .options = {{.label = "\xe2\x82"}}}},
                                              .input = *base::json::Value::parse(R"({"a":"x"})")}};
  repair_text(question);
  const auto& request = std::get<Question>(question).request;
  EXPECT_EQ(request.request_id, "q\xef\xbf\xbd");
  EXPECT_EQ(request.questions[0].options[0].label, "\xef\xbf\xbd");

  // Attachment paths stay as they are, and still refuse to be written.
  ItemContent user = User{.text = "\xff", .attachments = {{.name = "\xff", .path = "/bad\xff", .media_type = "m"}}};
  repair_text(user);
  EXPECT_EQ(std::get<User>(user).text, "\xef\xbf\xbd");
  EXPECT_EQ(std::get<User>(user).attachments[0].name, "\xef\xbf\xbd");
  EXPECT_EQ(std::get<User>(user).attachments[0].path, "/bad\xff");
  // Repairing is no promise that the content can be written; callers still have to look at the
  // result of `write_content`.
  EXPECT_FALSE(write_content(user).ok());
}

// Changing a copy must not reach the original, neither through a free-form JSON value nor through
// a list inside an optional.
TEST(ItemContent, CopiesAreDeep) {
  ToolUse original{.tool_use_id = "t", .name = "n", .input = *base::json::Value::parse(R"({"b":[1],"a":2})")};
  ItemContent copy = original;
  // `raw` must give access to the value itself: the 3 has to turn up in the copy's `b`, giving
  // `[1,3]`, while the original keeps `[1]`.
  base::json::raw(std::get<ToolUse>(copy).input)["b"].push_back(3);
  EXPECT_EQ(original.input.dump(), R"({"b":[1],"a":2})");
  EXPECT_EQ(std::get<ToolUse>(copy).input.dump(), R"({"b":[1,3],"a":2})");

  InvariantProposal proposal{.invariant = {.name = "n"}, .holds = std::vector<BrokenInvariant>{{.name = "x"}}};
  TranscriptItem item{.content = proposal};
  // Here the whole item is copied, so the copy has to go through the item, its content and the
  // optional list.
  TranscriptItem other = item;
  std::get<InvariantProposal>(other.content).holds->front().name = "changed";
  EXPECT_EQ(std::get<InvariantProposal>(item.content).holds->front().name, "x");
}

// Both helpers take the parse result without checking it, so they are only for literals known to
// be well formed.
base::Instant instant(std::string_view text) { return *base::Instant::parse_rfc3339(text); }
base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text); }

// Checks the exact text of a whole item and then reads it back. The ids are the same in every
// case; the sequence number and the time vary.
TEST(TranscriptItemWriting, MembersInOrderAppendedToTheMessage) {
  struct Case {
    std::string_view name;
    std::int64_t seq;
    std::string_view created_at;
    std::string_view want_tail;  // from "seq" on
  };
  // Fractions of a second are written with no digits, or with 3, 6 or 9, the fewest that lose
  // nothing: `.12` becomes `.120` and 5 microseconds become `.000005`. Sequence numbers may be
  // zero or negative, and the last one is the largest signed 64-bit integer, which a detour
  // through a double would round.
  const Case cases[] = {
      {"whole second", 1, "2025-03-01T08:30:00Z", R"("seq":1,"content":{"kind":"assistant","text":"hi"},"created_at":"2025-03-01T08:30:00Z"})"},
      {"milliseconds", 0, "2025-03-01T08:30:00.12Z", R"("seq":0,"content":{"kind":"assistant","text":"hi"},"created_at":"2025-03-01T08:30:00.120Z"})"},
      {"microseconds", -5, "2025-03-01T08:30:00.000005Z", R"("seq":-5,"content":{"kind":"assistant","text":"hi"},"created_at":"2025-03-01T08:30:00.000005Z"})"},
      {"nanoseconds, read with an offset", 9223372036854775807, "2025-03-01T09:30:00.000000007+01:00",
       R"("seq":9223372036854775807,"content":{"kind":"assistant","text":"hi"},"created_at":"2025-03-01T08:30:00.000000007Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is given in capitals and expected in lower case below.
    const TranscriptItem item{.id = uuid("0190A5C2-7B1E-7C3D-8E4F-5A6B7C8D9E0F"),
                              .thread_id = uuid("0190a5c2-7b1e-7c3d-8e4f-000000000002"),
                              .seq = c.seq,
                              .content = Assistant{.text = "hi"},
                              .created_at = instant(c.created_at)};
    // `serialize` appends, so this start has to be there unchanged in the result. The same 10
    // characters are cut off again before the text is parsed back, which leaves one complete
    // object; the two literals must stay the same.
    std::string message = R"({"items":[)";
    ASSERT_TRUE(item.serialize(message).ok());
    EXPECT_EQ(message, std::string(R"({"items":[{"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f",)"
                                   R"("thread_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002",)") +
                           std::string(c.want_tail));

    // Read back from the parsed message member.
    auto value = base::json::Value::parse(message.substr(std::string_view(R"({"items":[)").size()));
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    auto back = TranscriptItem::deserialize(*value);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Equality of the whole item also shows that the time keeps its nanoseconds and that the
    // offset it was read with does not count.
    EXPECT_TRUE(*back == item);
  }
}

// Reading from a `Value` has no text behind it, so these messages carry no line or column.
TEST(TranscriptItemReading, FromAnAlreadyParsedValue) {
  // The 3 stands for `failed`, the fourth gate state counted from zero, which is why a `reason`
  // goes with it.
  const std::string content = R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":3,"reason":"r"}})";
  const std::string good = R"({"created_at":"2025-03-01T10:30:00+02:00","seq":7,"extra":[1],"content":)" + content +
                           R"(,"thread_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002","id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f"})";
  // If the text does not parse, the failure is recorded and an empty `Value` is read instead, so
  // that a result is still returned and no missing value is dereferenced.
  auto read = [](const std::string& text) {
    auto value = base::json::Value::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    return TranscriptItem::deserialize(value.ok() ? *value : base::json::Value());
  };

  // Members in any order, unknown ones ignored, any offset, and a nested union's tag as its number.
  auto item = read(good);
  ASSERT_TRUE(item.ok()) << item.error().to_string();
  EXPECT_EQ(item->seq, 7);
  EXPECT_EQ(item->created_at.to_rfc3339(), "2025-03-01T08:30:00Z");
  EXPECT_EQ(std::get<MutationGate>(item->content).state, GateState{GateState::Failed{"r"}});
  std::string again;
  ASSERT_TRUE(item->serialize(again).ok());
  // The number is accepted on reading only; the state is written by its name again.
  EXPECT_NE(again.find(R"("state":{"state":"failed","reason":"r"})"), std::string::npos) << again;

  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // Members are read before missing ones are looked for. That is why a text with only a bad
  // `content` reports the bad value and not the absent `id`, and why the fraction in `seq` is
  // found although `content` is missing. The tag of the item's own kind must be text on this route
  // too. Gate states run from 0 to 3, so 4 is the first number refused.
  const Case cases[] = {
      {"all five required, the first missing named", R"({"seq":1,"content":{"kind":"thinking","text":"t"}})",
       "missing field `id`"},
      {"created_at required",
       R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","thread_id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","seq":1,"content":{"kind":"thinking","text":"t"}})",
       "missing field `created_at`"},
      {"not an object", "[]", "invalid type: sequence, expected struct TranscriptItem"},
      {"content kind as a number is refused", R"({"content":{"kind":2,"text":"t"}})",
       "invalid type: integer `2`, expected variant identifier"},
      {"nested tag number past the last variant",
       R"({"content":{"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":4}}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"null named as unit value from a parsed value", R"({"id":null})",
       "invalid type: unit value, expected a UUID string"},
      {"seq fraction", R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","thread_id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","seq":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = read(c.text);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), c.want);
  }
}

// From an already parsed value the four nested unions also take their tag as the variant's
// number; from text they never do.
TEST(ItemContentReading, NestedTagsAsNumbersFromParsedValues) {
  // `text` is read twice, once through a parsed value, where it must succeed, and once directly,
  // where it must fail.
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Numbers count the variants from zero in their declared order: 0 is `running` for a gate and 3
  // is `sent` for an examination. Reordering the variants of a union would therefore change what a
  // number means, though not what is written, since that uses names.
  const Case cases[] = {
      {R"({"kind":"error_fixed","errors":[],"detail":"d","before":"b","test":{"state":4,"files":["f"],"output":"o"}})",
       R"({"kind":"error_fixed","errors":[],"detail":"d","before":"b","test":{"state":"fails_with_fix","files":["f"],"output":"o"}})"},
      {R"({"kind":"bisect","command":"c","verdict":{"kind":3}})",
       R"({"kind":"bisect","command":"c","verdict":{"kind":"no_history"}})"},
      {R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":0}})",
       R"({"kind":"mutation_gate","command":"c","mutants":[],"state":{"state":"running"}})"},
      {R"({"kind":"cross_examination","request_id":"x","examiner":"codex","chat":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","state":{"state":3}})",
       R"({"kind":"cross_examination","request_id":"x","examiner":"codex","chat":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","state":{"state":"sent"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = base::json::Value::parse(c.text);
    ASSERT_TRUE(value.ok());
    auto content = base::json::read_value<ItemContent>(*value);
    ASSERT_TRUE(content.ok()) << content.error().to_string();
    EXPECT_EQ(written(*content), c.want);
    auto from_text = read_content(c.text);
    ASSERT_FALSE(from_text.ok());
    // Only a part of the message is compared, because the number and the column differ from case
    // to case. It shows that the number was refused as a tag and that nothing else in the text was
    // at fault.
    EXPECT_NE(from_text.error().to_string().find("expected variant identifier"), std::string::npos);
  }
}

}  // namespace
