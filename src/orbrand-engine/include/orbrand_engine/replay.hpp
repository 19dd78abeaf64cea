#pragma once
// The tool calls a bot made, as its thread recorded them: what replays answer from, what rule
// previews weigh and what audit records quote.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"

namespace orbrand_store {
class Store;
}

namespace orbrand_engine::replay {

// The newest thread items a recording looks at; nothing older is read.
inline constexpr std::uint32_t recording_items = 5000;

// One tool call the agent made itself (not one made inside a sub-task).
struct Call {
  base::Instant at;        // when the call's item was stored
  std::string tool;        // the name after the agent's last "__" (all of it without one)
  base::json::Value args;  // the call's input as the agent gave it
  std::string answer;      // the result's text; empty when no result came
  bool failed = true;      // the result was an error, or no result came

  friend bool operator==(const Call&, const Call&) = default;
};

// The calls made in the bot's thread from `from` to `until` (both included), in the order made,
// read from the newest 5000 items up to `until`. Called with the store's lock held.
base::Result<std::vector<Call>> calls_in(orbrand_store::Store& store, std::string_view bot, base::Instant from,
                                         base::Instant until);

// A span of time, both ends included.
struct Span {
  base::Instant from;
  base::Instant until;
};

// The calls of each span, one list per span in the spans' order, from one read of the thread:
// the newest 5000 items up to the latest end. Called with the store's lock held.
base::Result<std::vector<std::vector<Call>>> calls_in_spans(orbrand_store::Store& store, std::string_view bot,
                                                            std::span<const Span> spans);

// The gateway's name of a tool the agent called: the part after the last "__".
std::string_view tool_name(std::string_view agent_name);

}  // namespace orbrand_engine::replay
