#pragma once
// The report of what each bot did while the user was away: one entry per bot with something to
// report, needs_you first.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace orbrand_ipc {

// In the order the report lists them.
enum class AwayState : std::uint8_t {
  NeedsYou,  // proposals of the bot wait for the user
  Failed,    // nothing waits, not running, and a run since then failed or was interrupted
  Working,   // nothing waits and the bot is running now
  Finished,  // nothing waits, not running, and its runs since then ended without failure
};

struct AwayEntry {
  std::string bot;
  AwayState state = AwayState::Finished;
  // The first line that is not blank of the bot's latest answer since then, trimmed and cut to
  // 140 characters; none when it wrote none.
  std::optional<std::string> line;
  std::uint32_t runs = 0;
  double cost_usd = 0;
  std::uint32_t pending = 0;  // proposals waiting for the user's decision

  friend bool operator==(const AwayEntry&, const AwayEntry&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::AwayState> =
    base::json::enumeration<orbrand_ipc::AwayState>("needs_you", "failed", "working", "finished");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::AwayEntry> = base::json::record(
    "AwayEntry",
    base::json::field("bot", &orbrand_ipc::AwayEntry::bot),
    base::json::field("state", &orbrand_ipc::AwayEntry::state),
    base::json::field("line", &orbrand_ipc::AwayEntry::line),
    base::json::field("runs", &orbrand_ipc::AwayEntry::runs),
    base::json::field("cost_usd", &orbrand_ipc::AwayEntry::cost_usd),
    base::json::field("pending", &orbrand_ipc::AwayEntry::pending));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::AwayEntry);
