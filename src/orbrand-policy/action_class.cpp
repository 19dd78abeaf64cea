#include "orbrand_policy/action_class.hpp"

namespace orbrand_policy {

// The names live in the type's one JSON description.
std::string_view wire_name(ActionClass klass) noexcept { return base::json::wire_name(klass); }

std::optional<ActionClass> action_class_from_wire(std::string_view text) noexcept {
  auto parsed = base::json::from_wire_name<ActionClass>(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace orbrand_policy
