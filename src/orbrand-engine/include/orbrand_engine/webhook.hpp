#pragma once
// The local webhook server's address, known before the server binds it so that the engine can
// bar it to the bots' browsers from the start.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orbrand_engine::webhook {

inline constexpr std::uint16_t default_port = 47811;

// ORBRAND_WEBHOOK_PORT as a port number (decimal digits, 1 to 65535); 47811 when it is unset or
// does not read as one.
std::uint16_t port();

// The port a text names, as `port` reads the variable; none when it does not read.
std::optional<std::uint16_t> read_port(std::string_view text);

}  // namespace orbrand_engine::webhook
