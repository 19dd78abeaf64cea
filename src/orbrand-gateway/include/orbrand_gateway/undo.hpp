#pragma once
// The undo window: how long an action a rule lets go without asking waits before it is carried
// out, so the user can still take it back.

#include <chrono>
#include <optional>
#include <string_view>

#include "base/instant.hpp"

namespace orbrand_gateway {

inline constexpr std::chrono::seconds default_undo_window{30};

// The window `ORBRAND_UNDO_SECONDS` asks for, given its value (none when unset) and the time now.
// A whole number (an optional sign, then decimal digits, nothing else) of 1 or more is that many
// seconds; 0 or below is no window. Anything else, and a window that would end beyond the last
// instant the system can write, is the default.
std::optional<std::chrono::seconds> undo_window_from(std::optional<std::string_view> text, base::Instant now);

}  // namespace orbrand_gateway
