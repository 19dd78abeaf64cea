#pragma once
// How far a delegated task reaches; each value allows the classes up to its highest class.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_policy {

enum class Mandate : std::uint8_t {
  Look,   // read only
  Draft,  // up to draft
  Own,    // every class
};

inline constexpr std::array<Mandate, 3> all_mandates = {Mandate::Look, Mandate::Draft, Mandate::Own};

// "look", "draft", "own".
std::string_view wire_name(Mandate mandate) noexcept;
// The exact wire name (case matters), or nothing.
std::optional<Mandate> mandate_from_wire(std::string_view text) noexcept;

constexpr ActionClass highest_class(Mandate mandate) noexcept {
  switch (mandate) {
    case Mandate::Look:
      return ActionClass::Read;
    case Mandate::Draft:
      return ActionClass::Draft;
    case Mandate::Own:
      break;
  }
  return ActionClass::Destructive;
}

}  // namespace orbrand_policy

template <>
inline constexpr auto base::json::describe<orbrand_policy::Mandate> =
    base::json::enumeration<orbrand_policy::Mandate>("look", "draft", "own");
