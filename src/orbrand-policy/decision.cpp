#include "orbrand_policy/decision.hpp"

namespace orbrand_policy {

namespace {
constexpr std::array<std::string_view, 3> display_names = {"Allow", "AllowLogged", "Propose"};
}  // namespace

// The wire names live in the type's one JSON description.
std::string_view wire_name(Decision decision) noexcept { return base::json::wire_name(decision); }

std::optional<Decision> decision_from_wire(std::string_view text) noexcept {
  auto parsed = base::json::from_wire_name<Decision>(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

std::string_view display_name(Decision decision) noexcept {
  return display_names[static_cast<std::size_t>(decision)];
}

}  // namespace orbrand_policy
