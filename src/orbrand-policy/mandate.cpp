#include "orbrand_policy/mandate.hpp"

namespace orbrand_policy {

// The names live in the type's one JSON description.
std::string_view wire_name(Mandate mandate) noexcept { return base::json::wire_name(mandate); }

std::optional<Mandate> mandate_from_wire(std::string_view text) noexcept {
  auto parsed = base::json::from_wire_name<Mandate>(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace orbrand_policy
