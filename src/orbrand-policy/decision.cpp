#include "orbrand_policy/decision.hpp"

namespace orbrand_policy {

namespace {
constexpr std::array<std::string_view, 3> wire_names = {"allow", "allow_logged", "propose"};
constexpr std::array<std::string_view, 3> display_names = {"Allow", "AllowLogged", "Propose"};
}  // namespace

std::string_view wire_name(Decision decision) noexcept {
  return wire_names[static_cast<std::size_t>(decision)];
}

std::optional<Decision> decision_from_wire(std::string_view text) noexcept {
  for (Decision d : all_decisions)
    if (wire_name(d) == text) return d;
  return std::nullopt;
}

std::string_view display_name(Decision decision) noexcept {
  return display_names[static_cast<std::size_t>(decision)];
}

}  // namespace orbrand_policy
