// The descriptions of the daemon link's records, their readers and the request bodies. This is
// the one file that instantiates the JSON toolkit for them.

#include "orbrand_vendra/records.hpp"

#include <cmath>
#include <utility>

#include "base/json.hpp"
#include "base/json_answer.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"

namespace orbrand_vendra::wire {

// Bodies that exist only on the wire.
struct Capabilities {
  // register_body fills this with the fixed word "confined"; callers have no way to choose
  // another.
  std::string sandbox;
};
struct RegisterBody {
  // register_body sets these members by position, so their order here must stay in step with that
  // initialiser. The order of keys in the JSON comes from the field list in the description
  // further down.
  std::string daemon_id;
  std::string name;
  std::string version;
  std::vector<std::string> providers;
  Capabilities capabilities;
  std::vector<Actor> agents;
};
struct DaemonIdBody {
  std::string daemon_id;
};
struct MessagesBody {
  std::vector<Message> messages;
};
struct ResumeBody {
  std::string daemon_id;
  // Holds "runtime" or "vendra"; resume_body picks the word from its flag.
  std::string answered_via;
};
struct Usage {
  // Whole millionths of a US dollar as cost_micros computes them, so a cost of 0.5 is held as
  // 500000.
  std::uint64_t cost_micros = 0;
};
struct Outcome {
  std::string summary;
  // Absent when no usable cost is known, and then the key is left out of the body instead of being
  // written as null.
  std::optional<Usage> usage;
};
struct CompleteBody {
  Outcome result;
};
struct FailBody {
  std::string error;
  bool retryable = false;
};
struct WaitingBody {
  // waiting_body fills the four members by position, so moving one means changing that initialiser
  // too. Two neighbouring strings swapped by mistake would still compile.
  std::string waiting_for;
  std::string summary;
  std::optional<std::string> details;
  std::vector<std::string> options;
};

}  // namespace orbrand_vendra::wire

namespace j = base::json;
using namespace orbrand_vendra;

// Readers: "string or null" members are optionals (missing and null both absent); lists and
// records that may be missing read as empty but refuse null.
template <>
inline constexpr auto j::describe<Agent> = j::record("Agent", j::field("external_id", &Agent::external_id),
                                                     j::field("name", &Agent::name),
                                                     j::field("instructions", &Agent::instructions));
template <>
inline constexpr auto j::describe<Workspace> =
    j::record("Workspace", j::field("slug", &Workspace::slug), j::field("context", &Workspace::context));
// Only identifier and title must be present. A missing acceptance_criteria gives an empty list,
// while an explicit null there makes the whole issue unreadable.
template <>
inline constexpr auto j::describe<Issue> =
    j::record("Issue", j::field("identifier", &Issue::identifier), j::field("title", &Issue::title),
              j::field("description", &Issue::description),
              j::field("acceptance_criteria", &Issue::acceptance_criteria, j::default_when_missing),
              j::field("priority", &Issue::priority));
// agent and workspace are plain members and so required, which means a claimed task without either
// is an error. lease_token and issue may be missing or null.
template <>
inline constexpr auto j::describe<Task> =
    j::record("Task", j::field("id", &Task::id), j::field("lease_token", &Task::lease_token),
              j::field("agent", &Task::agent), j::field("workspace", &Task::workspace),
              j::field("issue", &Task::issue));
template <>
inline constexpr auto j::describe<WorkspaceRef> = j::record("WorkspaceRef", j::field("slug", &WorkspaceRef::slug));
template <>
inline constexpr auto j::describe<AgentRef> =
    j::record("AgentRef", j::field("external_id", &AgentRef::external_id), j::field("name", &AgentRef::name));
// The reply must name a workspace but may leave out agents, so {"workspace":{"slug":"ws"}} reads
// with an empty list.
template <>
inline constexpr auto j::describe<Registered> =
    j::record("Registered", j::field("workspace", &Registered::workspace),
              j::field("agents", &Registered::agents, j::default_when_missing));
namespace orbrand_vendra::wire {

// Whatever is not approve is written as "deny", so a third enumerator would need its own branch
// here and in verdict_from.
std::string verdict_text(const Verdict& verdict) { return verdict == Verdict::approve ? "approve" : "deny"; }

// The match is exact, including case: "Approve" or an empty text is an error. Inside an Answer
// such a word makes the whole record unreadable, and answers() then skips that entry.
base::Result<Verdict> verdict_from(std::string_view text) {
  if (text == "approve") return Verdict::approve;
  if (text == "deny") return Verdict::deny;
  return j::unknown_variant_of_two(text, "approve", "deny");
}

}  // namespace orbrand_vendra::wire

// A two-value choice, worded "expected `approve` or `deny`" when another word comes.
template <>
inline constexpr auto j::describe<Verdict> =
    j::text_scalar<Verdict>("`approve` or `deny`", &wire::verdict_text, &wire::verdict_from);
// A missing name reads as an empty string. Together with the same rule on Answer::answered_by, an
// answer that names nobody is still readable.
template <>
inline constexpr auto j::describe<AnsweredBy> =
    j::record("AnsweredBy", j::field("name", &AnsweredBy::name, j::default_when_missing));
// Only task and waiting_for are required, because they tie the answer to a question. An entry such
// as {"task":"U"} therefore fails to read.
template <>
inline constexpr auto j::describe<Answer> =
    j::record("Answer", j::field("task", &Answer::task), j::field("waiting_for", &Answer::waiting_for),
              j::field("decision", &Answer::decision), j::field("comment", &Answer::comment),
              j::field("text", &Answer::text),
              j::field("answered_by", &Answer::answered_by, j::default_when_missing),
              j::field("answered_at", &Answer::answered_at));
// The lease token is required: a resume reply without one is an error and does not become a record
// with an empty lease.
template <>
inline constexpr auto j::describe<Resumed> =
    j::record("Resumed", j::field("lease_token", &Resumed::lease_token),
              j::field("cancel_requested", &Resumed::cancel_requested, j::default_when_missing),
              j::field("answer", &Resumed::answer));
// An empty object reads as "no cancel requested", but a null in place of the object is refused.
template <>
inline constexpr auto j::describe<Ack> =
    j::record("Ack", j::field("cancel_requested", &Ack::cancel_requested, j::default_when_missing));

// Writers.
template <>
inline constexpr auto j::describe<Actor> =
    j::record("Actor", j::field("external_id", &Actor::external_id), j::field("name", &Actor::name),
              j::field("description", &Actor::description, j::omit_when_absent));
// tool and content vanish from the JSON when absent, while seq and type are written in any case,
// even as 0 and "".
template <>
inline constexpr auto j::describe<Message> =
    j::record("Message", j::field("seq", &Message::seq), j::field("type", &Message::type),
              j::field("tool", &Message::tool, j::omit_when_absent),
              j::field("content", &Message::content, j::omit_when_absent));
template <>
inline constexpr auto j::describe<wire::Capabilities> =
    j::record("Capabilities", j::field("sandbox", &wire::Capabilities::sandbox));
template <>
inline constexpr auto j::describe<wire::RegisterBody> =
    j::record("RegisterBody", j::field("daemon_id", &wire::RegisterBody::daemon_id),
              j::field("name", &wire::RegisterBody::name), j::field("version", &wire::RegisterBody::version),
              j::field("providers", &wire::RegisterBody::providers),
              j::field("capabilities", &wire::RegisterBody::capabilities),
              j::field("agents", &wire::RegisterBody::agents));
template <>
inline constexpr auto j::describe<wire::DaemonIdBody> =
    j::record("DaemonIdBody", j::field("daemon_id", &wire::DaemonIdBody::daemon_id));
template <>
inline constexpr auto j::describe<wire::MessagesBody> =
    j::record("MessagesBody", j::field("messages", &wire::MessagesBody::messages));
template <>
inline constexpr auto j::describe<wire::ResumeBody> =
    j::record("ResumeBody", j::field("daemon_id", &wire::ResumeBody::daemon_id),
              j::field("answered_via", &wire::ResumeBody::answered_via));
template <>
inline constexpr auto j::describe<wire::Usage> = j::record("Usage", j::field("cost_micros", &wire::Usage::cost_micros));
// With no usage the object holds the summary alone, so the reader sees a missing cost and not a
// cost of zero.
template <>
inline constexpr auto j::describe<wire::Outcome> =
    j::record("Outcome", j::field("summary", &wire::Outcome::summary),
              j::field("usage", &wire::Outcome::usage, j::omit_when_absent));
template <>
inline constexpr auto j::describe<wire::CompleteBody> =
    j::record("CompleteBody", j::field("result", &wire::CompleteBody::result));
template <>
inline constexpr auto j::describe<wire::FailBody> =
    j::record("FailBody", j::field("error", &wire::FailBody::error), j::field("retryable", &wire::FailBody::retryable));
// waiting_for and summary are written even when empty. An empty options list drops its key, so a
// question without choices carries no "options" at all.
template <>
inline constexpr auto j::describe<wire::WaitingBody> =
    j::record("WaitingBody", j::field("waiting_for", &wire::WaitingBody::waiting_for),
              j::field("summary", &wire::WaitingBody::summary),
              j::field("details", &wire::WaitingBody::details, j::omit_when_absent),
              j::field("options", &wire::WaitingBody::options, j::omit_when_empty));

namespace orbrand_vendra {
namespace {

// Null is named "null" in messages, as in the service's own texts, though the answer was parsed first.
constexpr j::ReadOptions reading{.null_wording = j::NullWording::null};

// The public readers below go through this one function, so they share the same options and word
// their errors alike.
template <class T>
base::Result<T> read_as(const j::Value& value) {
  return j::read_value<T>(value, reading);
}

// True for an empty text as well as for one made of white space only, since trimming leaves
// nothing in both cases.
bool blank(std::string_view text) { return base::utf8::trim_white_space(text).empty(); }

}  // namespace

base::Result<Task> read_task(const j::Value& value) { return read_as<Task>(value); }
base::Result<Registered> read_registered(const j::Value& value) { return read_as<Registered>(value); }
base::Result<Resumed> read_resumed(const j::Value& value) { return read_as<Resumed>(value); }
base::Result<Ack> read_ack(const j::Value& value) { return read_as<Ack>(value); }
base::Result<Answer> read_answer(const j::Value& value) { return read_as<Answer>(value); }

// Walks the raw JSON and reads entry by entry instead of describing the reply as one record,
// because a single malformed entry would then fail the whole list and lose the good answers beside
// it.
std::vector<Answer> answers(const j::Value& reply) {
  std::vector<Answer> out;
  const auto& json = j::raw(reply);
  if (!json.is_object()) return out;
  const auto found = json.find("answers");
  // The end check has to come first, since an iterator at the end must not be dereferenced. A
  // missing or non-list member counts as no answers.
  if (found == json.end() || !found->is_array()) return out;
  // An upper bound: skipped entries leave some of the room unused.
  out.reserve(found->size());
  for (const auto& entry : *found) {
    auto answer = read_as<Answer>(j::from_raw(entry));
    if (answer.ok()) out.push_back(std::move(answer).value());
  }
  return out;
}

// Text that is not JSON, a value that is no object and a message of another type all give nullopt.
// For {"message":5} the caller thus gets nothing, and the client tests expect the raw body to be
// shown instead.
std::optional<std::string> refusal_message(std::string_view text) {
  auto parsed = j::parse_last_value_wins(text);
  if (!parsed.ok()) return std::nullopt;
  const auto& json = j::raw(*parsed);
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find("message");
  if (found == json.end() || !found->is_string()) return std::nullopt;
  // The string is copied out here, because the parsed document is local and ends with this
  // function.
  return found->get<std::string>();
}

// A missing member and one that is null give the same null value, so a later read_task reports
// both as "invalid type: null, expected struct Task".
j::Value data_member(const j::Value& answer) {
  const auto& json = j::raw(answer);
  if (!json.is_object()) return {};
  const auto found = json.find("data");
  if (found == json.end()) return {};
  return j::from_raw(*found);
}

std::string cut(std::string_view text, std::size_t max) {
  // Walk at most `max` code points; the text fits when the walk reaches its end.
  std::size_t pos = 0;
  // This is a byte offset on a code point boundary, so a character of several bytes is not split.
  // Cutting "éab" to 2 notes offset 2, after the two bytes of "é", and gives "é…".
  std::size_t keep = 0;  // bytes of the first max - 1 code points
  for (std::size_t count = 0; pos < text.size(); ++count) {
    if (count == max) break;
    // Noted before the decode below moves pos, so it covers max - 1 code points and leaves room
    // for the ellipsis. With max 3, "abcd" notes 2 and becomes "ab…".
    if (count + 1 == max) keep = pos;
    (void)base::utf8::decode(text, pos);
  }
  // Reaching the end within max code points means the text fits: "abc" with max 3 comes back
  // unchanged, although keep was already set to 2.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, max == 0 ? 0 : keep));
  // One code point but three bytes in UTF-8, so the result can have more bytes than the input. The
  // limit counts code points, not bytes.
  out += "\u2026";
  return out;
}

namespace {

// Shared by await_body and Waiting::body, so the text that is sent and the JSON value agree on
// what was cut or left out. The limits belong here and not in either caller.
wire::WaitingBody waiting_body(const Waiting& waiting) {
  wire::WaitingBody body{waiting.waiting_for, cut(waiting.summary, 2000), std::nullopt, {}};
  // The blank test only decides whether details are kept. Kept details are cut but not trimmed, so
  // their outer white space stays.
  if (waiting.details && !blank(*waiting.details)) body.details = cut(*waiting.details, 8000);
  for (const auto& option : waiting.options) {
    // Counts the options already kept, not those looked at, so blank ones use up no place. Of
    // twelve options with two blank, the other ten all go out; an eleventh that is not blank is
    // dropped without an error.
    if (body.options.size() == 10) break;
    if (!blank(option)) body.options.push_back(cut(option, 200));
  }
  return body;
}

}  // namespace

std::string await_body(const Waiting& waiting) { return j::write(waiting_body(waiting)); }

j::Value Waiting::body() const { return j::to_value(waiting_body(*this)); }

std::optional<std::uint64_t> cost_micros(double dollars) {
  // NaN and the infinities fail the first test. Negative zero is not less than zero, so it passes
  // and ends as 0.
  if (!std::isfinite(dollars) || dollars < 0) return std::nullopt;
  const double micros = std::round(dollars * 1'000'000.0);  // halves away from zero
  // The bound is 2^64, which a double holds exactly, whereas the largest uint64 value is not
  // representable. Converting a double at or above it would be undefined behaviour. A finite cost
  // so large that the multiplication overflows to infinity stops here as well.
  if (micros >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(micros);
}

std::string register_body(std::string_view daemon_id, std::string_view name, std::string_view version,
                          const std::vector<Actor>& actors) {
  // The views are copied into owned strings because the body struct owns its members. The provider
  // list and the sandbox word are fixed here.
  return j::write(wire::RegisterBody{std::string(daemon_id), std::string(name), std::string(version), {"orbrand"},
                                     {"confined"}, actors});
}

std::string daemon_id_body(std::string_view daemon_id) { return j::write(wire::DaemonIdBody{std::string(daemon_id)}); }

std::string messages_body(const std::vector<Message>& messages) { return j::write(wire::MessagesBody{messages}); }

std::string resume_body(std::string_view daemon_id, bool in_runtime) {
  return j::write(wire::ResumeBody{std::string(daemon_id), in_runtime ? "runtime" : "vendra"});
}

// The cost is optional twice over: none given, or one that cost_micros refuses, such as NaN or -1.
// In both cases the completion is still written, only without usage. A cost of 0 is kept and
// written as 0.
std::string complete_body(std::string_view summary, std::optional<double> cost) {
  wire::CompleteBody body{{std::string(summary), std::nullopt}};
  if (cost) {
    if (auto micros = cost_micros(*cost)) body.result.usage = wire::Usage{*micros};
  }
  return j::write(body);
}

// The error text goes out at full length; unlike the waiting body, nothing is cut here.
std::string fail_body(std::string_view error, bool retryable) {
  return j::write(wire::FailBody{std::string(error), retryable});
}

}  // namespace orbrand_vendra
