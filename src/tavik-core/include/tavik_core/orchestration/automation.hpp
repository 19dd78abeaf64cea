/*
 * Defines a plain value for an automation and describes its JSON form at compile time. The struct
 * does no checking of its own: combinations of run mode, thread, limits and schedule are held as
 * given. The `describe` specializations below map it and its two enums to JSON, so a new member
 * has to be added to the record as well as to the struct to be carried in that form. Each
 * specialization must be declared before any code that would instantiate `describe` for its type.
 */
#pragma once
// An automation: a prompt an agent program runs on a schedule in a project, with its own run
// settings. This system only carries it (inside an automation-proposal item), never runs it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/uuid.hpp"
#include "tavik_agent_types/permission_mode.hpp"
#include "tavik_agent_types/provider_kind.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace tavik_core::orchestration {

// The JSON names are matched to these by position, so the order here and in the enum's `describe`
// must change together.
enum class RunMode {
  NewThread,
  SameThread,
};

// What a failed run does to the automation.
enum class FailurePolicy {
  Pause,
  Continue,
  RetryOnce,
};

struct Automation {
  base::Uuid id{};
  std::string name{};
  base::Uuid project_id{};
  tavik_agent_types::ProviderKind provider = tavik_agent_types::ProviderKind::Claude;
  std::optional<std::string> model{};
  tavik_agent_types::PermissionMode permission_mode = tavik_agent_types::PermissionMode::Ask;
  std::string prompt{};
  Schedule schedule{};
  RunMode run_mode = RunMode::NewThread;
  // Independent of `run_mode` as far as this type goes: neither member is adjusted when the other
  // is set.
  std::optional<base::Uuid> thread_id{};
  std::optional<std::string> stop_phrase{};
  // Empty and 0 are distinct values: empty is no number at all, 0 is a stored limit.
  std::optional<std::uint32_t> max_runs{};
  FailurePolicy failure_policy = FailurePolicy::Pause;
  bool enabled = false;
  std::optional<base::Instant> next_run_at{};
  std::uint32_t runs = 0;
  base::Instant created_at{};
  std::optional<std::string> event_cursor{};
  std::optional<base::Uuid> follow_up_of{};
  // Compares all members, run state such as `runs` and `next_run_at` included, so two copies with
  // the same `id` are unequal once one of them has advanced. Compare `id` to ask whether they are
  // the same automation.
  friend bool operator==(const Automation&, const Automation&) = default;
};

}  // namespace tavik_core::orchestration

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::RunMode> =
    base::json::enumeration<tavik_core::orchestration::RunMode>("new_thread", "same_thread").without_object_form();

// Names go by position: `RetryOnce` is the third enumerator and so takes the third string,
// "retry_once".
template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::FailurePolicy> =
    base::json::enumeration<tavik_core::orchestration::FailurePolicy>("pause", "continue", "retry_once")
        .without_object_form();

// The lambda is called on the spot, which keeps its using-directive out of the header's global
// scope.
template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Automation> = [] {
  using tavik_core::orchestration::Automation;
  using namespace base::json;
  // The values given to `default_to` repeat the struct's initializers and must stay equal to them.
  // `provider` and `enabled` have initializers too, but no default is declared for them here.
  return record(
             "Automation", field("id", &Automation::id), field("name", &Automation::name),
             field("project_id", &Automation::project_id), field("provider", &Automation::provider),
             field("model", &Automation::model, null_when_absent),
             field("permission_mode", &Automation::permission_mode, default_to(tavik_agent_types::PermissionMode::Ask)),
             field("prompt", &Automation::prompt), field("schedule", &Automation::schedule),
             field("run_mode", &Automation::run_mode, default_to(tavik_core::orchestration::RunMode::NewThread)),
             field("thread_id", &Automation::thread_id, null_when_absent),
             field("stop_phrase", &Automation::stop_phrase, null_when_absent),
             field("max_runs", &Automation::max_runs, null_when_absent),
             field("failure_policy", &Automation::failure_policy,
                   default_to(tavik_core::orchestration::FailurePolicy::Pause)),
             field("enabled", &Automation::enabled), field("next_run_at", &Automation::next_run_at, null_when_absent),
             field("runs", &Automation::runs, default_when_missing), field("created_at", &Automation::created_at),
             field("event_cursor", &Automation::event_cursor, null_when_absent),
             field("follow_up_of", &Automation::follow_up_of, null_when_absent))
      .without_array_form();
}();
