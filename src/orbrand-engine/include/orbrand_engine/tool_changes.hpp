#pragma once
// Telling a bot's agent at the start of a turn that its tools are new, changed or gone since
// its last turn, so that it stops trusting what it found out about them before.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_gateway/tool_list.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine::tool_changes {

// The setting that keeps the catalog a bot's last turn saw: this prefix and the bot's id.
inline constexpr std::string_view setting_prefix = "tools_seen:";

// The note for a bot's turn, given its tool catalog now; none when nothing is worth telling.
// Stores the catalog for the next turn first, under the store's lock held from the read of the
// old one on, so two turns that start together tell one change once. Never fails.
std::optional<std::string> note(orbrand_store::SharedStore& store, std::string_view bot,
                                const std::vector<orbrand_gateway::CatalogEntry>& catalog);

}  // namespace orbrand_engine::tool_changes
