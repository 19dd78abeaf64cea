/*
 * Defines the data of fourteen kinds of conversation item and the rules by which each becomes JSON
 * and is read back. Small value types and tagged variants come first, the item structs built from
 * them follow, and the second half describes the same members for JSON. ItemContent joins the item
 * structs with the other kinds in one union. A member added to a struct must also be added to its
 * description, or it is not written, and a variant's alternatives must stay in the order of its
 * tag words. Equality compares all members throughout.
 */
#pragma once
// The kinds of conversation item that belong to the maker's coding workspace: fixed errors,
// rewritten instructions, page snapshots, proposed automations, pull-request news, undos,
// bisections, journeys, a stuck agent, invariants, a mutation gate, a cross-examination and a
// command check. This system never writes them; it reads, keeps and writes them back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/uuid.hpp"
#include "tavik_agent_types/provider_kind.hpp"
#include "tavik_core/orchestration/automation.hpp"

namespace tavik_core::model {

// A test kept to guard a fixed error, by how far it got.
namespace kept_test {
// Has no members, so the tag alone carries it and any two values are equal. The comparison is
// still declared because a variant can be compared only if every alternative can.
struct Writing {
  friend bool operator==(const Writing&, const Writing&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct Guards {
  // The description gives no rule for leaving this out, so an empty list is written as well.
  std::vector<std::string> files{};
  friend bool operator==(const Guards&, const Guards&) = default;
};
struct PassesWithoutFix {
  // Holds the same data as Guards but is a type of its own, which is what lets the variant and its
  // tag keep the two results apart.
  std::vector<std::string> files{};
  friend bool operator==(const PassesWithoutFix&, const PassesWithoutFix&) = default;
};
struct FailsWithFix {
  std::vector<std::string> files{};
  // Only this alternative carries output next to its files.
  std::string output{};
  friend bool operator==(const FailsWithFix&, const FailsWithFix&) = default;
};
struct NotVerified {
  // There is no file list here, so code that wants the files must first check which alternative is
  // held.
  std::string reason{};
  friend bool operator==(const NotVerified&, const NotVerified&) = default;
};
}  // namespace kept_test

// Tag member `state`: "writing", "checking", "guards", "passes_without_fix", "fails_with_fix",
// "not_verified".
struct KeptTest : std::variant<kept_test::Writing, kept_test::Checking, kept_test::Guards, kept_test::PassesWithoutFix,
                               kept_test::FailsWithFix, kept_test::NotVerified> {
  using Variant = std::variant<kept_test::Writing, kept_test::Checking, kept_test::Guards, kept_test::PassesWithoutFix,
                               kept_test::FailsWithFix, kept_test::NotVerified>;
  using Writing = kept_test::Writing;
  using Checking = kept_test::Checking;
  using Guards = kept_test::Guards;
  using PassesWithoutFix = kept_test::PassesWithoutFix;
  using FailsWithFix = kept_test::FailsWithFix;
  using NotVerified = kept_test::NotVerified;
  using Variant::Variant;
  // Compares which alternative is held and then its members, so Guards and PassesWithoutFix with
  // the same files are unequal. A default-made value holds Writing, the first alternative.
  friend bool operator==(const KeptTest&, const KeptTest&) = default;
};

// What a bisection over the thread's history found.
namespace bisect_verdict {
struct Found {
  // Thread and item are identifiers only; nothing here checks that they still name something. The
  // text members below are copies and do not follow later changes to what they were taken from.
  base::Uuid thread{};
  base::Uuid item{};
  std::string instruction{};
  std::string thread_title{};
  std::string agent{};
  base::Instant at{};
  std::string output{};
  // Set to zero explicitly because an integer without an initialiser could be left indeterminate,
  // and the comparison reads it.
  std::uint64_t runs = 0;
  friend bool operator==(const Found&, const Found&) = default;
};
struct AlreadyFailing {
  // Gives a time but, unlike Found, names no thread or item.
  base::Instant since{};
  std::uint64_t runs = 0;
  friend bool operator==(const AlreadyFailing&, const AlreadyFailing&) = default;
};
struct Passes {
  std::uint64_t runs = 0;
  friend bool operator==(const Passes&, const Passes&) = default;
};
struct NoHistory {
  // Carried by its tag alone, without even the run count the three alternatives above it have.
  friend bool operator==(const NoHistory&, const NoHistory&) = default;
};
struct Failed {
  // Called `error` here and `reason` in the Failed types of the two unions below. The member name
  // is part of the JSON, so these types cannot simply be merged.
  std::string error{};
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace bisect_verdict

// Tag member `kind`: "found", "already_failing", "passes", "no_history", "failed".
struct BisectVerdict : std::variant<bisect_verdict::Found, bisect_verdict::AlreadyFailing, bisect_verdict::Passes,
                                    bisect_verdict::NoHistory, bisect_verdict::Failed> {
  using Variant = std::variant<bisect_verdict::Found, bisect_verdict::AlreadyFailing, bisect_verdict::Passes,
                               bisect_verdict::NoHistory, bisect_verdict::Failed>;
  using Found = bisect_verdict::Found;
  using AlreadyFailing = bisect_verdict::AlreadyFailing;
  using Passes = bisect_verdict::Passes;
  using NoHistory = bisect_verdict::NoHistory;
  using Failed = bisect_verdict::Failed;
  using Variant::Variant;
  // A default-made verdict holds Found with empty members, not NoHistory, so it must be assigned
  // before it is taken for a result.
  friend bool operator==(const BisectVerdict&, const BisectVerdict&) = default;
};

namespace gate_state {
struct Running {
  // First in the variant, and therefore the state of a gate that has not been given another.
  friend bool operator==(const Running&, const Running&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Failed {
  // The one piece of data in this union; the other three states are told by their tags alone.
  std::string reason{};
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace gate_state

// Tag member `state`: "running", "done", "stopped", "failed".
struct GateState : std::variant<gate_state::Running, gate_state::Done, gate_state::Stopped, gate_state::Failed> {
  using Variant = std::variant<gate_state::Running, gate_state::Done, gate_state::Stopped, gate_state::Failed>;
  using Running = gate_state::Running;
  using Done = gate_state::Done;
  using Stopped = gate_state::Stopped;
  using Failed = gate_state::Failed;
  using Variant::Variant;
  // Two failed states are equal only if their reasons are equal too.
  friend bool operator==(const GateState&, const GateState&) = default;
};

namespace exam_state {
struct Running {
  // Separate from gate_state::Running although both are empty, so a state of one union cannot be
  // assigned to the other by mistake.
  friend bool operator==(const Running&, const Running&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
  std::string reason{};
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Sent {
  // Has no counterpart in GateState, just as Stopped there has none here.
  friend bool operator==(const Sent&, const Sent&) = default;
};
}  // namespace exam_state

// Tag member `state`: "running", "done", "failed", "sent".
struct ExamState : std::variant<exam_state::Running, exam_state::Done, exam_state::Failed, exam_state::Sent> {
  using Variant = std::variant<exam_state::Running, exam_state::Done, exam_state::Failed, exam_state::Sent>;
  using Running = exam_state::Running;
  using Done = exam_state::Done;
  using Failed = exam_state::Failed;
  using Sent = exam_state::Sent;
  using Variant::Variant;
  // As with GateState, a default-made value is Running.
  friend bool operator==(const ExamState&, const ExamState&) = default;
};

// The JSON words are given further down in this same order and are paired by position, so a new
// enumerator has to go to the same place in both lists.
enum class ProposalOutcome {
  Created,
  Dismissed,
};

// Used as an optional in Stuck, which is why there is no enumerator for an undecided case.
enum class StuckOutcome {
  StartedOver,
  Stopped,
  LetRun,
};

// One entry of the list in Rewrote. It refers to its source by thread and item identifier and
// keeps the instruction, title and agent as text of its own.
struct RewrittenIntent {
  base::Uuid thread{};
  base::Uuid item{};
  std::string instruction{};
  std::string title{};
  std::string agent{};
  std::vector<std::string> files{};
  std::vector<std::string> lines{};
  // Stored separately; nothing ties it to the sizes of `files` or `lines`, so it must not be
  // recomputed from them when an item is passed on.
  std::uint64_t count = 0;
  // Absent is different from an identifier of all zeros, which would be written.
  std::optional<base::Uuid> asked{};
  friend bool operator==(const RewrittenIntent&, const RewrittenIntent&) = default;
};

// `kind` here is plain text, not a tag.
struct LayoutProblem {
  // Step number and step text are independent members, and nothing here checks that they agree.
  std::uint64_t step = 0;
  std::string step_text{};
  std::string kind{};
  std::string element{};
  std::string detail{};
  std::string key{};
  // Written only when true; a missing member reads back as false.
  bool phone = false;
  friend bool operator==(const LayoutProblem&, const LayoutProblem&) = default;
};

struct QueryJump {
  std::uint64_t step = 0;
  std::string step_text{};
  // Both counts are unsigned, so take care when subtracting: an `after` smaller than `before`
  // would wrap around to a huge number.
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  // Absent and empty are different values here: an empty text is still written.
  std::optional<std::string> repeated{};
  // May be missing from the JSON even when `repeated` is present, and is then 0.
  std::uint64_t times = 0;
  friend bool operator==(const QueryJump&, const QueryJump&) = default;
};

struct Invariant {
  std::string name{};
  // One text, not a list; an empty one is left out of the JSON.
  std::string paths{};
  // This and the two members after it are independent: the type allows none, one or several to be
  // present, so readers must test each.
  std::optional<std::string> require{};
  std::optional<std::string> forbid{};
  std::optional<std::string> command{};
  std::string why{};
  friend bool operator==(const Invariant&, const Invariant&) = default;
};

struct BrokenInvariant {
  std::string name{};
  // Path and line are optional separately, so a line can be present without a path and the other
  // way round.
  std::optional<std::string> path{};
  std::optional<std::uint64_t> line{};
  std::string detail{};
  std::string why{};
  friend bool operator==(const BrokenInvariant&, const BrokenInvariant&) = default;
};

struct MutantResult {
  std::string path{};
  std::uint64_t line = 0;
  std::string code{};
  std::string change{};
  // Three states: absent means that no result is recorded, while false is a result and is written.
  std::optional<bool> caught{};
  friend bool operator==(const MutantResult&, const MutantResult&) = default;
};

struct Objection {
  std::string point{};
  std::string why{};
  std::string instead{};
  // Absent is not the same as false, so test has_value before reading it as a plain yes or no.
  std::optional<bool> taken{};
  friend bool operator==(const Objection&, const Objection&) = default;
};

// The fourteen workspace kinds.

struct ErrorFixed {
  // ItemContent writes its tag as the member `kind` of the item's own object, so none of the item
  // structs here may have a member of that name. Nested types such as LayoutProblem may, being
  // objects of their own.
  std::vector<std::string> errors{};
  std::string detail{};
  std::string before{};
  // Absent means there is no kept test at all, which differs from a test in the state Writing.
  std::optional<KeptTest> test{};
  friend bool operator==(const ErrorFixed&, const ErrorFixed&) = default;
};

struct Rewrote {
  std::string before{};
  std::string after{};
  // Each entry is held by value, so copying the item copies the whole list with its nested texts.
  std::vector<RewrittenIntent> instructions{};
  friend bool operator==(const Rewrote&, const Rewrote&) = default;
};

struct PageSnapshot {
  std::string url{};
  // Optional while `after` is not, so a snapshot may have nothing to compare against.
  std::optional<std::string> before{};
  std::string after{};
  friend bool operator==(const PageSnapshot&, const PageSnapshot&) = default;
};

struct AutomationProposal {
  // The only member whose type comes from the orchestration code, so a change to the JSON of an
  // automation changes stored items of this kind as well.
  orchestration::Automation automation{};
  // Absent while neither outcome has been recorded.
  std::optional<ProposalOutcome> outcome{};
  friend bool operator==(const AutomationProposal&, const AutomationProposal&) = default;
};

// News of a pull request.
struct PrUpdate {
  std::string repo{};
  std::uint64_t number = 0;
  std::string title{};
  std::string url{};
  // A count, not a list of commits; the pull request itself is identified by `repo` and `number`.
  std::uint64_t commits = 0;
  bool requested = false;
  std::string from{};
  std::string to{};
  // May be missing from the JSON, unlike `requested`, and is then false.
  bool handled = false;
  friend bool operator==(const PrUpdate&, const PrUpdate&) = default;
};

struct Undo {
  // Identifies another item; it is not the identifier of the item that holds this content.
  base::Uuid item{};
  std::string instruction{};
  std::vector<std::string> reverted{};
  std::vector<std::string> kept{};
  // A separate text for each side of the undo, kept along with the lists of what was reverted and
  // what was kept.
  std::string before_undo{};
  std::string after_undo{};
  // Like `handled` in PrUpdate, false when the JSON does not have it.
  bool put_back = false;
  friend bool operator==(const Undo&, const Undo&) = default;
};

struct Bisect {
  std::string command{};
  // Starts as an empty Found, the variant's first alternative.
  BisectVerdict verdict{};
  friend bool operator==(const Bisect&, const Bisect&) = default;
};

// A run of a named sequence of steps.
struct Journey {
  std::string name{};
  bool passed = false;
  // Not checked against `total_steps`, so code computing a share must allow for a total of 0.
  std::uint64_t steps_run = 0;
  std::uint64_t total_steps = 0;
  // Independent of `passed`; nothing here forces a failed run to have a text or a passed one to
  // lack it.
  std::optional<std::string> failure{};
  std::uint64_t duration_ms = 0;
  std::vector<LayoutProblem> layout{};
  // Absent and 0 are different: a count of 0 is written, an absent one is left out.
  std::optional<std::uint64_t> layout_saved{};
  bool layout_accepted = false;
  // Empty is the usual way to say that there were none, and the member is then left out of the
  // JSON.
  std::vector<QueryJump> queries{};
  friend bool operator==(const Journey&, const Journey&) = default;
};

struct Stuck {
  std::string reason{};
  std::string detail{};
  // Absent until one of the three outcomes has been recorded.
  std::optional<StuckOutcome> outcome{};
  friend bool operator==(const Stuck&, const Stuck&) = default;
};

struct Invariants {
  // Names only, while `broken` holds full entries. Nothing requires a broken entry's name to
  // appear here.
  std::vector<std::string> checked{};
  std::vector<BrokenInvariant> broken{};
  friend bool operator==(const Invariants&, const Invariants&) = default;
};

// `holds` absent and `holds` empty are different things and are written differently.
struct InvariantProposal {
  Invariant invariant{};
  // Test for presence before looking at the size: treating an absent list as an empty one would
  // lose the difference when the item is written back.
  std::optional<std::vector<BrokenInvariant>> holds{};
  std::optional<ProposalOutcome> outcome{};
  friend bool operator==(const InvariantProposal&, const InvariantProposal&) = default;
};

struct MutationGate {
  std::string command{};
  std::vector<MutantResult> mutants{};
  // Starts as Running, so an item built in memory needs its final state set explicitly.
  GateState state{};
  // Written only when true, so an item where it is false has no such member.
  bool asked = false;
  friend bool operator==(const MutationGate&, const MutationGate&) = default;
};

// Objections raised by a second agent program, the examiner.
struct CrossExamination {
  std::string request_id{};
  // An enum needs a starting value to be well defined before it is assigned; the value is no sign
  // that an examiner was chosen.
  tavik_agent_types::ProviderKind examiner = tavik_agent_types::ProviderKind::Claude;
  base::Uuid chat{};
  std::vector<Objection> objections{};
  // Holds its own `state` tag inside the member `state`, so the JSON has one object nested in the
  // other.
  ExamState state{};
  friend bool operator==(const CrossExamination&, const CrossExamination&) = default;
};

// One run of a command.
struct Check {
  std::string command{};
  bool passed = false;
  // Signed and optional: 0 is a real exit code and is written, while absent says that there is no
  // code to report.
  std::optional<std::int32_t> exit_code{};
  std::uint64_t duration_ms = 0;
  std::string output{};
  friend bool operator==(const Check&, const Check&) = default;
};

}  // namespace tavik_core::model

// JSON descriptions. The nested unions also take their tag as the variant's number when read
// from an already parsed value; the item kinds do not.

template <>
inline constexpr auto base::json::describe<tavik_core::model::kept_test::Guards> = [] {
  using namespace base::json;
  using T = tavik_core::model::kept_test::Guards;
  // The member is tied to its JSON name by a pointer to member, so renaming it in C++ leaves the
  // stored form alone, while changing the quoted name makes stored items unreadable under it.
  return record("Guards", field("files", &T::files)).without_array_form();
}();

// The lambda is called on the spot, which keeps the using-directive and the short alias out of the
// header's wider scope.
template <>
inline constexpr auto base::json::describe<tavik_core::model::kept_test::PassesWithoutFix> = [] {
  using namespace base::json;
  using T = tavik_core::model::kept_test::PassesWithoutFix;
  return record("PassesWithoutFix", field("files", &T::files)).without_array_form();
}();

// Comes before the description of KeptTest: a specialisation must be declared before its first
// use, and the union's description may use those of its alternatives.
template <>
inline constexpr auto base::json::describe<tavik_core::model::kept_test::FailsWithFix> = [] {
  using namespace base::json;
  using T = tavik_core::model::kept_test::FailsWithFix;
  return record("FailsWithFix", field("files", &T::files), field("output", &T::output)).without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::kept_test::NotVerified> = [] {
  using namespace base::json;
  using T = tavik_core::model::kept_test::NotVerified;
  return record("NotVerified", field("reason", &T::reason)).without_array_form();
}();

// The tag words are matched to the alternatives by position, with "writing" for the first and
// "not_verified" for the sixth. Because the number is accepted as well, reordering the variant
// would change the meaning of both forms.
template <>
inline constexpr auto base::json::describe<tavik_core::model::KeptTest> =
    base::json::tagged_union<tavik_core::model::KeptTest>("KeptTest", "state", "writing", "checking", "guards",
                                                          "passes_without_fix", "fails_with_fix", "not_verified")
        .without_array_form()
        .accepts_position();

// NoHistory has no such description in this group, as it has no members to list.
template <>
inline constexpr auto base::json::describe<tavik_core::model::bisect_verdict::Found> = [] {
  using namespace base::json;
  using T = tavik_core::model::bisect_verdict::Found;
  // None of these members has a rule for being left out, so empty texts and a run count of 0 are
  // written too.
  return record("Found", field("thread", &T::thread), field("item", &T::item), field("instruction", &T::instruction),
                field("thread_title", &T::thread_title), field("agent", &T::agent), field("at", &T::at),
                field("output", &T::output), field("runs", &T::runs))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::bisect_verdict::AlreadyFailing> = [] {
  using namespace base::json;
  using T = tavik_core::model::bisect_verdict::AlreadyFailing;
  return record("AlreadyFailing", field("since", &T::since), field("runs", &T::runs)).without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::bisect_verdict::Passes> = [] {
  using namespace base::json;
  using T = tavik_core::model::bisect_verdict::Passes;
  return record("Passes", field("runs", &T::runs)).without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::bisect_verdict::Failed> = [] {
  using namespace base::json;
  using T = tavik_core::model::bisect_verdict::Failed;
  return record("Failed", field("error", &T::error)).without_array_form();
}();

// The tag is called `kind` like that of the item around it. They do not collide, because the
// verdict is a nested object under `verdict`.
template <>
inline constexpr auto base::json::describe<tavik_core::model::BisectVerdict> =
    base::json::tagged_union<tavik_core::model::BisectVerdict>("BisectVerdict", "kind", "found", "already_failing",
                                                               "passes", "no_history", "failed")
        .without_array_form()
        .accepts_position();

// Only Failed needs a description in this union; the other three states have no members.
template <>
inline constexpr auto base::json::describe<tavik_core::model::gate_state::Failed> = [] {
  using namespace base::json;
  using T = tavik_core::model::gate_state::Failed;
  return record("Failed", field("reason", &T::reason)).without_array_form();
}();

// A failed gate is written with the members `state`, "failed", and `reason`; a running one has the
// tag alone.
template <>
inline constexpr auto base::json::describe<tavik_core::model::GateState> =
    base::json::tagged_union<tavik_core::model::GateState>("GateState", "state", "running", "done", "stopped", "failed")
        .without_array_form()
        .accepts_position();

template <>
inline constexpr auto base::json::describe<tavik_core::model::exam_state::Failed> = [] {
  using namespace base::json;
  using T = tavik_core::model::exam_state::Failed;
  return record("Failed", field("reason", &T::reason)).without_array_form();
}();

// "failed" is third here but fourth in GateState, so a state given as a number cannot be carried
// from one union to the other.
template <>
inline constexpr auto base::json::describe<tavik_core::model::ExamState> =
    base::json::tagged_union<tavik_core::model::ExamState>("ExamState", "state", "running", "done", "failed", "sent")
        .without_array_form()
        .accepts_position();

// The words are stored in items, so changing one would leave older text that no longer reads.
template <>
inline constexpr auto base::json::describe<tavik_core::model::ProposalOutcome> =
    base::json::enumeration<tavik_core::model::ProposalOutcome>("created", "dismissed").without_object_form();

// Paired by position with the enumerators: StartedOver is "started_over", Stopped is "stopped" and
// LetRun is "let_run".
template <>
inline constexpr auto base::json::describe<tavik_core::model::StuckOutcome> =
    base::json::enumeration<tavik_core::model::StuckOutcome>("started_over", "stopped", "let_run")
        .without_object_form();

template <>
inline constexpr auto base::json::describe<tavik_core::model::RewrittenIntent> = [] {
  using namespace base::json;
  using T = tavik_core::model::RewrittenIntent;
  // Both lists are written even when empty; only `asked` may be left out.
  return record("RewrittenIntent", field("thread", &T::thread), field("item", &T::item),
                field("instruction", &T::instruction), field("title", &T::title), field("agent", &T::agent),
                field("files", &T::files), field("lines", &T::lines), field("count", &T::count),
                field("asked", &T::asked, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::LayoutProblem> = [] {
  using namespace base::json;
  using T = tavik_core::model::LayoutProblem;
  // `step` and the texts are written whatever they hold, so a problem with `phone` false has six
  // members and one with it true has seven.
  return record("LayoutProblem", field("step", &T::step), field("step_text", &T::step_text), field("kind", &T::kind),
                field("element", &T::element), field("detail", &T::detail), field("key", &T::key),
                field("phone", &T::phone, only_when_true))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::QueryJump> = [] {
  using namespace base::json;
  using T = tavik_core::model::QueryJump;
  // `times` and `repeated` follow different rules: `repeated` is left out when absent, while
  // `times` only has a default for text that lacks it.
  return record("QueryJump", field("step", &T::step), field("step_text", &T::step_text), field("before", &T::before),
                field("after", &T::after), field("repeated", &T::repeated, omit_when_absent),
                field("times", &T::times, default_when_missing))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Invariant> = [] {
  using namespace base::json;
  using T = tavik_core::model::Invariant;
  // An invariant with just a name is written with that one member, since all the others are left
  // out when absent or empty.
  return record("Invariant", field("name", &T::name), field("paths", &T::paths, omit_when_empty),
                field("require", &T::require, omit_when_absent), field("forbid", &T::forbid, omit_when_absent),
                field("command", &T::command, omit_when_absent), field("why", &T::why, omit_when_empty))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::BrokenInvariant> = [] {
  using namespace base::json;
  using T = tavik_core::model::BrokenInvariant;
  // `detail` is written even when empty, whereas an empty `why` is left out.
  return record("BrokenInvariant", field("name", &T::name), field("path", &T::path, omit_when_absent),
                field("line", &T::line, omit_when_absent), field("detail", &T::detail),
                field("why", &T::why, omit_when_empty))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::MutantResult> = [] {
  using namespace base::json;
  using T = tavik_core::model::MutantResult;
  // `caught` is left out only when absent; a false must stay in the text, or it would read back as
  // having no result.
  return record("MutantResult", field("path", &T::path), field("line", &T::line), field("code", &T::code),
                field("change", &T::change), field("caught", &T::caught, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Objection> = [] {
  using namespace base::json;
  using T = tavik_core::model::Objection;
  // `why` and `instead` may be missing when read and are then empty, so an objection can consist
  // of its point alone.
  return record("Objection", field("point", &T::point), field("why", &T::why, default_when_missing),
                field("instead", &T::instead, default_when_missing), field("taken", &T::taken, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::ErrorFixed> = [] {
  using namespace base::json;
  using T = tavik_core::model::ErrorFixed;
  // When present, `test` is a nested object with its own `state` tag.
  return record("ErrorFixed", field("errors", &T::errors), field("detail", &T::detail), field("before", &T::before),
                field("test", &T::test, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Rewrote> = [] {
  using namespace base::json;
  using T = tavik_core::model::Rewrote;
  // The list has no rule for being left out, so a rewrite without instructions is written with an
  // empty one.
  return record("Rewrote", field("before", &T::before), field("after", &T::after),
                field("instructions", &T::instructions))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::PageSnapshot> = [] {
  using namespace base::json;
  using T = tavik_core::model::PageSnapshot;
  // An absent `before` leaves two members, `url` and `after`.
  return record("PageSnapshot", field("url", &T::url), field("before", &T::before, omit_when_absent),
                field("after", &T::after))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::AutomationProposal> = [] {
  using namespace base::json;
  using T = tavik_core::model::AutomationProposal;
  // The automation is written by its own description, which must be visible here through the
  // included header.
  return record("AutomationProposal", field("automation", &T::automation),
                field("outcome", &T::outcome, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::PrUpdate> = [] {
  using namespace base::json;
  using T = tavik_core::model::PrUpdate;
  // Only `handled` has a default for a missing member; the other two numbers and `requested` have
  // no such rule.
  return record("PrUpdate", field("repo", &T::repo), field("number", &T::number), field("title", &T::title),
                field("url", &T::url), field("commits", &T::commits), field("requested", &T::requested),
                field("from", &T::from), field("to", &T::to), field("handled", &T::handled, default_when_missing))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Undo> = [] {
  using namespace base::json;
  using T = tavik_core::model::Undo;
  // Both lists are written even if empty, so a reader can see that nothing was kept or nothing
  // reverted.
  return record("Undo", field("item", &T::item), field("instruction", &T::instruction), field("reverted", &T::reverted),
                field("kept", &T::kept), field("before_undo", &T::before_undo), field("after_undo", &T::after_undo),
                field("put_back", &T::put_back, default_when_missing))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Bisect> = [] {
  using namespace base::json;
  using T = tavik_core::model::Bisect;
  return record("Bisect", field("command", &T::command), field("verdict", &T::verdict)).without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Journey> = [] {
  using namespace base::json;
  using T = tavik_core::model::Journey;
  // A run that passed with nothing to report is written with five of the ten members: name,
  // passed, steps_run, total_steps and duration_ms. The rest are left out and read back as absent,
  // empty or false.
  return record("Journey", field("name", &T::name), field("passed", &T::passed), field("steps_run", &T::steps_run),
                field("total_steps", &T::total_steps), field("failure", &T::failure, omit_when_absent),
                field("duration_ms", &T::duration_ms), field("layout", &T::layout, omit_when_empty),
                field("layout_saved", &T::layout_saved, omit_when_absent),
                field("layout_accepted", &T::layout_accepted, only_when_true),
                field("queries", &T::queries, omit_when_empty))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Stuck> = [] {
  using namespace base::json;
  using T = tavik_core::model::Stuck;
  return record("Stuck", field("reason", &T::reason), field("detail", &T::detail),
                field("outcome", &T::outcome, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Invariants> = [] {
  using namespace base::json;
  using T = tavik_core::model::Invariants;
  // An empty `broken` is left out, so here, unlike in InvariantProposal, a missing list and an
  // empty one mean the same.
  return record("Invariants", field("checked", &T::checked), field("broken", &T::broken, omit_when_empty))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::InvariantProposal> = [] {
  using namespace base::json;
  using T = tavik_core::model::InvariantProposal;
  // Must stay omit_when_absent: omit_when_empty, as used for `broken` above, would make an empty
  // list and an absent one look alike in the JSON.
  return record("InvariantProposal", field("invariant", &T::invariant), field("holds", &T::holds, omit_when_absent),
                field("outcome", &T::outcome, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::MutationGate> = [] {
  using namespace base::json;
  using T = tavik_core::model::MutationGate;
  // A fresh gate gives an empty command, an empty list of mutants and a `state` object tagged
  // "running", with no `asked` member.
  return record("MutationGate", field("command", &T::command), field("mutants", &T::mutants), field("state", &T::state),
                field("asked", &T::asked, only_when_true))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::CrossExamination> = [] {
  using namespace base::json;
  using T = tavik_core::model::CrossExamination;
  // `state` is written in every case, but an examination without objections has no `objections`
  // member.
  return record("CrossExamination", field("request_id", &T::request_id), field("examiner", &T::examiner),
                field("chat", &T::chat), field("objections", &T::objections, omit_when_empty),
                field("state", &T::state))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Check> = [] {
  using namespace base::json;
  using T = tavik_core::model::Check;
  // The result is carried by both `passed` and `exit_code`; as the code may be left out, readers
  // should rely on `passed`.
  return record("Check", field("command", &T::command), field("passed", &T::passed),
                field("exit_code", &T::exit_code, omit_when_absent), field("duration_ms", &T::duration_ms),
                field("output", &T::output))
      .without_array_form();
}();
