#pragma once
// The app's logger: lines to standard error, the level from SPDLOG_LEVEL (default info), colour
// from ORBRAND_LOG_STYLE. Each part of the app writes under its own target ("orbrand::client",
// "orbrand::view", …), a logger found by that name, so a test can register a capture first.

#include <memory>
#include <optional>
#include <string_view>

namespace spdlog {
class logger;
}

namespace orbrand::log {

enum class Style { Automatic, Never, Always };

// "never" and "always" as written; anything else, or nothing, is automatic.
Style style_from(std::optional<std::string_view> value) noexcept;

// Makes the default logger (target "orbrand") write to standard error in the style of
// ORBRAND_LOG_STYLE, and applies SPDLOG_LEVEL to it and to every target made later. Called once,
// first thing in the program.
void setup();

// The logger of a target: the one registered under that name, else a new one made like the
// default logger and registered.
std::shared_ptr<spdlog::logger> target(std::string_view name);

}  // namespace orbrand::log
