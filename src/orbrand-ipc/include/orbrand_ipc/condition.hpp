#pragma once
// What, besides its schedule, decides whether a due routine runs. Written as one object whose
// "kind" comes first, followed by the variant's one member, if any; the store finds routines by
// those top-level members ("kind" with "token" or "bot"), so their names and places are fixed.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orbrand_ipc {

namespace condition {

// At the schedule's times, only when mail has come to the bot's mailbox since it last looked.
struct NewMail {
  friend bool operator==(const NewMail&, const NewMail&) = default;
};
// Right after another bot finishes a run.
struct RunFinished {
  std::string bot;  // the other bot's id
  friend bool operator==(const RunFinished&, const RunFinished&) = default;
};
// Right after something on this machine posts to the routine's local webhook address.
struct Webhook {
  std::string token;  // the address's last path segment; the store fills an empty one
  friend bool operator==(const Webhook&, const Webhook&) = default;
};
// At the schedule's times, only when files have come into the named folder.
struct NewFiles {
  std::string folder;
  friend bool operator==(const NewFiles&, const NewFiles&) = default;
};
// At the schedule's times, only when a meeting starts within this many minutes.
struct BeforeMeeting {
  std::uint32_t minutes = 0;
  friend bool operator==(const BeforeMeeting&, const BeforeMeeting&) = default;
};
// At the schedule's times, only when another bot or the user wrote in one of the bot's cases.
struct CaseChanged {
  friend bool operator==(const CaseChanged&, const CaseChanged&) = default;
};
// At the schedule's times, only when an open case of the bot has had nothing new for this many days.
struct CaseStalled {
  std::uint32_t days = 0;
  friend bool operator==(const CaseStalled&, const CaseStalled&) = default;
};

}  // namespace condition

// Kinds, in order (a message may give the kind as this position): "new_mail", "run_finished",
// "webhook", "new_files", "before_meeting", "case_changed", "case_stalled".
struct Condition : std::variant<condition::NewMail, condition::RunFinished, condition::Webhook, condition::NewFiles,
                                condition::BeforeMeeting, condition::CaseChanged, condition::CaseStalled> {
  using Variant = std::variant<condition::NewMail, condition::RunFinished, condition::Webhook, condition::NewFiles,
                               condition::BeforeMeeting, condition::CaseChanged, condition::CaseStalled>;
  using Variant::Variant;

  using NewMail = condition::NewMail;
  using RunFinished = condition::RunFinished;
  using Webhook = condition::Webhook;
  using NewFiles = condition::NewFiles;
  using BeforeMeeting = condition::BeforeMeeting;
  using CaseChanged = condition::CaseChanged;
  using CaseStalled = condition::CaseStalled;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// A condition inside a message (a reply, an event, the create-routine request, a recipe carried
// in a request, a suggested routine). The kind may also be given as its position, 0 to 6.
base::Result<Condition> read_condition(const base::json::Value& value);

// A condition as JSON text of its own (the store's condition column, a recipe's text): exactly
// one value with nothing but white space around it, the kind only as its name.
base::Result<Condition> read_condition_text(std::string_view text);

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::condition::RunFinished> =
    base::json::record("RunFinished", base::json::field("bot", &orbrand_ipc::condition::RunFinished::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::condition::Webhook> =
    base::json::record("Webhook", base::json::field("token", &orbrand_ipc::condition::Webhook::token));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::condition::NewFiles> =
    base::json::record("NewFiles", base::json::field("folder", &orbrand_ipc::condition::NewFiles::folder));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::condition::BeforeMeeting> =
    base::json::record("BeforeMeeting", base::json::field("minutes", &orbrand_ipc::condition::BeforeMeeting::minutes));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::condition::CaseStalled> =
    base::json::record("CaseStalled", base::json::field("days", &orbrand_ipc::condition::CaseStalled::days));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Condition> =
    base::json::tagged_union<orbrand_ipc::Condition>("Condition", "kind", "new_mail", "run_finished", "webhook",
                                                     "new_files", "before_meeting", "case_changed", "case_stalled")
        .accepts_position();

// Compiled once, in condition.cpp.
BASE_JSON_EXTERN(orbrand_ipc::condition::RunFinished);
BASE_JSON_EXTERN(orbrand_ipc::condition::Webhook);
BASE_JSON_EXTERN(orbrand_ipc::condition::NewFiles);
BASE_JSON_EXTERN(orbrand_ipc::condition::BeforeMeeting);
BASE_JSON_EXTERN(orbrand_ipc::condition::CaseStalled);
BASE_JSON_EXTERN(orbrand_ipc::Condition);
