#include "orbrand_policy/mandate.hpp"

namespace orbrand_policy {

namespace {
constexpr std::array<std::string_view, 3> wire_names = {"look", "draft", "own"};
}  // namespace

std::string_view wire_name(Mandate mandate) noexcept {
  return wire_names[static_cast<std::size_t>(mandate)];
}

std::optional<Mandate> mandate_from_wire(std::string_view text) noexcept {
  for (Mandate m : all_mandates)
    if (wire_name(m) == text) return m;
  return std::nullopt;
}

}  // namespace orbrand_policy
