#pragma once
// Why one proposal exists and why it was, or would now be, asked about: what started its run,
// what the user wrote, the tool calls before it with their decisions, the bot's last words,
// today's decision with its reason and whether the audit chain is whole.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_ipc/explain.hpp"

namespace orbrand_store {
class Store;
}

namespace orbrand_engine::explain {

// A quoted text keeps at most this many characters, so a card or an audit record stays small.
inline constexpr std::size_t quote_characters = 1200;
// The thread items an explanation looks at, the newest up to the proposal.
inline constexpr std::uint32_t thread_items = 400;
// The bot's replies an explanation keeps.
inline constexpr std::size_t replies_kept = 3;

// The text whole when it has at most 1200 characters, else its first 1200 and "…".
std::string cut(std::string_view text);

// The explanation of the proposal, read from one state of the store: the caller holds the
// store's lock for the whole call. `bound_of` gives the limits of a delegated run;
// `always_asks` tells whether the proposal's tool is asked every time, whatever the rules say.
base::Result<orbrand_ipc::Explanation> explain(orbrand_store::Store& store, std::string_view action,
                                               const BoundOf& bound_of, bool always_asks = false);

}  // namespace orbrand_engine::explain
