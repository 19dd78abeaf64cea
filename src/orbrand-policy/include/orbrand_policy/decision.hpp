#pragma once
// What happens to one tool call, ordered by strictness: a later value is stricter, so
// `std::max` of several decisions is the strictest of them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace orbrand_policy {

enum class Decision : std::uint8_t {
  Allow,        // runs at once
  AllowLogged,  // runs at once, logged in the bot's thread and undoable for a short time
  Propose,      // waits for the user as a proposal
};

inline constexpr std::array<Decision, 3> all_decisions = {Decision::Allow, Decision::AllowLogged,
                                                          Decision::Propose};

// "allow", "allow_logged", "propose".
std::string_view wire_name(Decision decision) noexcept;
// The exact wire name (case matters), or nothing.
std::optional<Decision> decision_from_wire(std::string_view text) noexcept;

// "Allow", "AllowLogged", "Propose": what `why` prints when the rules changed since.
std::string_view display_name(Decision decision) noexcept;

}  // namespace orbrand_policy

template <>
inline constexpr auto base::json::describe<orbrand_policy::Decision> =
    base::json::enumeration<orbrand_policy::Decision>("allow", "allow_logged", "propose");
