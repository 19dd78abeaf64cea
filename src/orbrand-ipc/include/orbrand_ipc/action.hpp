#pragma once
// One outward step of a bot (a mail sent, a meeting booked, a comment posted) with its approval
// state. While it waits for the user it is a proposal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_ipc {

enum class ActionStatus : std::uint8_t {
  Pending,    // waiting for the user's decision
  Scheduled,  // approved (or let go by a rule), waiting for `execute_at`; can still be taken back
  Simulated,  // recorded in rehearsal; never carried out
  Executing,
  Done,
  Failed,     // `result` says why
  Rejected,   // by the user, or taken back before its time
  Uncertain,  // it was being carried out when the daemon stopped
  Expired,    // set aside unanswered when its waiting time ran out
};

// Where a decision was made.
enum class DecidedVia : std::uint8_t {
  App,
  Chat,  // the confirmation card in the bot's chat
  Phone,
  Terminal,
  Rule,        // the user's own rule let it go, logged, with time to undo
  Unanswered,  // nobody: set aside when its waiting time ran out
  Vendra,      // `decided_by` names the person
};

enum class RejectReason : std::uint8_t {
  NotToAnswer,     // the mail is not one to answer
  WrongRecipient,  // it goes to the wrong recipient
  HandledByMe,     // the user handles it personally
};

struct Action {
  std::string id;                  // a version-7 UUID made by the store
  std::string bot;                 // the id of the bot that asked for it
  std::optional<std::string> run;  // none for an action made outside a run
  std::string tool;                // the connector's word, an underscore and the tool's verb
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Read;
  base::json::Value payload;  // the call's arguments (the user's edited ones once approved so)
  Proposal proposal;
  ActionStatus status = ActionStatus::Pending;
  std::optional<std::string> result;  // the connector's answer or error, or why it was taken back
  base::Instant created_at;
  std::optional<base::Instant> decided_at;
  std::optional<base::Instant> executed_at;
  std::optional<base::Instant> execute_at;  // when an approved action is to be carried out
  std::optional<DecidedVia> decided_via;
  std::optional<std::string> decided_by;  // only a decision made in Vendra names a person
  std::optional<std::string> case_id;     // `case` on the wire
  std::optional<RejectReason> reject_reason;

  friend bool operator==(const Action&, const Action&) = default;
};

// "pending", "scheduled", "simulated", "executing", "done", "failed", "rejected", "uncertain",
// "expired".
std::string_view wire_name(ActionStatus status) noexcept;
// The exact wire value, or the reader's "unknown variant" error.
base::Result<ActionStatus> action_status_from_wire(std::string_view text);
// "Pending", "Scheduled", … in upper camel case; for people, never read back.
std::string_view display_name(ActionStatus status) noexcept;

// "app", "chat", "phone", "terminal", "rule", "unanswered", "vendra".
std::string_view wire_name(DecidedVia via) noexcept;
base::Result<DecidedVia> decided_via_from_wire(std::string_view text);

// "not_to_answer", "wrong_recipient", "handled_by_me".
std::string_view wire_name(RejectReason reason) noexcept;
base::Result<RejectReason> reject_reason_from_wire(std::string_view text);

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::ActionStatus> = base::json::enumeration<
    orbrand_ipc::ActionStatus>("pending", "scheduled", "simulated", "executing", "done", "failed", "rejected",
                               "uncertain", "expired");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::DecidedVia> = base::json::enumeration<orbrand_ipc::DecidedVia>(
    "app", "chat", "phone", "terminal", "rule", "unanswered", "vendra");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::RejectReason> =
    base::json::enumeration<orbrand_ipc::RejectReason>("not_to_answer", "wrong_recipient", "handled_by_me");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Action> = base::json::record(
    "Action",
    base::json::field("id", &orbrand_ipc::Action::id),
    base::json::field("bot", &orbrand_ipc::Action::bot),
    base::json::field("run", &orbrand_ipc::Action::run),
    base::json::field("tool", &orbrand_ipc::Action::tool),
    base::json::field("class", &orbrand_ipc::Action::klass),
    base::json::field("payload", &orbrand_ipc::Action::payload),
    base::json::field("proposal", &orbrand_ipc::Action::proposal),
    base::json::field("status", &orbrand_ipc::Action::status),
    base::json::field("result", &orbrand_ipc::Action::result),
    base::json::field("created_at", &orbrand_ipc::Action::created_at),
    base::json::field("decided_at", &orbrand_ipc::Action::decided_at),
    base::json::field("executed_at", &orbrand_ipc::Action::executed_at),
    base::json::field("execute_at", &orbrand_ipc::Action::execute_at),
    base::json::field("decided_via", &orbrand_ipc::Action::decided_via, base::json::omit_when_absent),
    base::json::field("decided_by", &orbrand_ipc::Action::decided_by, base::json::omit_when_absent),
    base::json::field("case", &orbrand_ipc::Action::case_id, base::json::omit_when_absent),
    base::json::field("reject_reason", &orbrand_ipc::Action::reject_reason, base::json::omit_when_absent))
    .array_minimum(12);

// Compiled once, in action.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Action);
