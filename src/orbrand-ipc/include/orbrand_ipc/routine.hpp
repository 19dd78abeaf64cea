#pragma once
// A routine: a standing order for one bot, given its prompt whenever its schedule comes due and,
// with a condition, only when the condition has news. Every member is always written, an absent
// condition or time as null.

#include <optional>
#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/condition.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace orbrand_ipc {

struct Routine {
  std::string id;  // a version-7 UUID in its 36-character hyphenated form, made by the store
  std::string bot;  // the bot that owns the routine and is given its prompt
  std::string name;
  std::string prompt;
  tavik_core::orchestration::Schedule schedule;  // with a condition: when the condition is looked at
  std::optional<Condition> condition;            // none: runs whenever it is due
  bool enabled = true;
  std::optional<base::Instant> next_run_at;  // none when the schedule has no further time
  std::optional<base::Instant> last_run_at;  // none before the first run
  std::string created_by;                    // "user" (a request) or "bot" (the bot's routines tool)
  base::Instant created_at;

  friend bool operator==(const Routine&, const Routine&) = default;
};

// A routine inside a message (the daemon's replies and events). Its condition may give the kind
// as its position, as conditions inside messages may.
base::Result<Routine> read_routine(const base::json::Value& value);

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Routine> = base::json::record(
    "Routine",
    base::json::field("id", &orbrand_ipc::Routine::id),
    base::json::field("bot", &orbrand_ipc::Routine::bot),
    base::json::field("name", &orbrand_ipc::Routine::name),
    base::json::field("prompt", &orbrand_ipc::Routine::prompt),
    base::json::field("schedule", &orbrand_ipc::Routine::schedule),
    base::json::field("condition", &orbrand_ipc::Routine::condition),
    base::json::field("enabled", &orbrand_ipc::Routine::enabled),
    base::json::field("next_run_at", &orbrand_ipc::Routine::next_run_at),
    base::json::field("last_run_at", &orbrand_ipc::Routine::last_run_at),
    base::json::field("created_by", &orbrand_ipc::Routine::created_by),
    base::json::field("created_at", &orbrand_ipc::Routine::created_at));

// Compiled once, in routine.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Routine);
