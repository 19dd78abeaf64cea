#pragma once
// The tick's work that needs no agent: its period, the waiting times of proposals, setting aside
// the proposals that waited too long and reminding the user of the others, and the message that
// starts a task one bot gave another.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/status.hpp"

namespace orbrand_store {
class Store;
struct Delegation;
}  // namespace orbrand_store

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::waiting {

inline constexpr std::chrono::seconds default_period{20};
inline constexpr std::uint32_t default_remind_hours = 4;
inline constexpr std::uint32_t default_expire_hours = 72;
inline constexpr std::string_view remind_setting = "approval_remind_hours";
inline constexpr std::string_view expire_setting = "approval_expire_hours";

// The tick period from the text of ORBRAND_TICK_SECONDS (null: unset): an unsigned decimal with
// an optional leading "+"; anything else, 0 included, gives the default.
std::chrono::seconds tick_period(const char* value);
std::chrono::seconds tick_period_from_environment();

// An unsigned 32-bit decimal with an optional leading "+"; none for anything else.
std::optional<std::uint32_t> read_hours(std::string_view text);

// Both times as stored, each falling back to its default when missing, unreadable or when the
// store cannot be read. Both are present.
orbrand_ipc::WaitingTimes read_times(orbrand_store::Store& store);
// Stores the times given (remind first; a later failure keeps it stored), then reads both back.
base::Result<orbrand_ipc::WaitingTimes> change_times(orbrand_store::Store& store, const orbrand_ipc::WaitingTimes& change);

// `now` less the hours; the earliest instant when that falls before it.
base::Instant cutoff(base::Instant now, std::uint32_t hours);

// Sets the pending proposals of `ids` aside through the gateway, as one batch, and hands those set
// aside to `told`, in order (those decided meanwhile are skipped); an error ends it after the ones
// set aside before it were told.
using Told = std::function<void(std::span<const orbrand_ipc::Action>)>;
using Expire = std::function<base::Result<void>(std::span<const std::string> ids, const Told& told)>;

// Expiry, then reminders, both against `now`: expired proposals get a notice in their bot's
// thread, the others a notification whose mark is cleared again when it did not reach the user.
// A store or gateway error ends it; what was done before stays.
base::Result<void> tend(Shared& shared, const Expire& expire, const orbrand_ipc::WaitingTimes& times, base::Instant now);

// The message that gives the asked bot the task: who asks, how far it may go, and the task fenced
// as text from "bot {asker}".
std::string task_message(std::string_view asker, const orbrand_store::Delegation& task);

}  // namespace orbrand_engine::waiting
