#pragma once
// A bot proposed from the user's own description, with an optional routine to make with it.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/condition.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace orbrand_ipc {

struct SuggestedRoutine {
  std::string name;
  std::string prompt;  // what the bot is told when the routine runs
  tavik_core::orchestration::Schedule schedule;
  std::optional<Condition> condition;  // the daemon suggests none or new_mail

  friend bool operator==(const SuggestedRoutine&, const SuggestedRoutine&) = default;
};

struct Suggestion {
  NewBot bot;
  std::optional<SuggestedRoutine> routine;  // none when no routine is proposed

  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::SuggestedRoutine> = base::json::record(
    "SuggestedRoutine",
    base::json::field("name", &orbrand_ipc::SuggestedRoutine::name),
    base::json::field("prompt", &orbrand_ipc::SuggestedRoutine::prompt),
    base::json::field("schedule", &orbrand_ipc::SuggestedRoutine::schedule),
    base::json::field("condition", &orbrand_ipc::SuggestedRoutine::condition));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Suggestion> = base::json::record(
    "Suggestion",
    base::json::field("bot", &orbrand_ipc::Suggestion::bot),
    base::json::field("routine", &orbrand_ipc::Suggestion::routine));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::SuggestedRoutine);
BASE_JSON_EXTERN(orbrand_ipc::Suggestion);
