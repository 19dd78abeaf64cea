/*
 * Converts a bot's status to and from its wire name, gives it an English display name, and
 * compiles the JSON code for the bot records.
 */
#include "orbrand_ipc/bot.hpp"

#include <array>

namespace orbrand_ipc {

std::string_view wire_name(BotStatus status) noexcept { return base::json::wire_name(status); }

base::Result<BotStatus> bot_status_from_wire(std::string_view text) {
  return base::json::from_wire_name<BotStatus>(text);
}

std::string_view display_name(BotStatus status) noexcept {
  static constexpr std::array<std::string_view, 5> names = {"Idle", "Running", "Waiting", "Failed", "Interrupted"};
  // The enum's value is the index, so names must keep the enum's order. A value outside the table
  // gives an empty view.
  const auto index = static_cast<std::size_t>(status);
  return index < names.size() ? names[index] : std::string_view{};
}

}  // namespace orbrand_ipc

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(orbrand_ipc::Bot);
BASE_JSON_COMPILE(orbrand_ipc::NewBot);
BASE_JSON_COMPILE(orbrand_ipc::BotPatch);
