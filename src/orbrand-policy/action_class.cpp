#include "orbrand_policy/action_class.hpp"

namespace orbrand_policy {

namespace {
constexpr std::array<std::string_view, 6> wire_names = {"read", "draft",   "internal",
                                                        "send", "finance", "destructive"};
}  // namespace

std::string_view wire_name(ActionClass klass) noexcept {
  return wire_names[static_cast<std::size_t>(klass)];
}

std::optional<ActionClass> action_class_from_wire(std::string_view text) noexcept {
  for (ActionClass c : all_action_classes)
    if (wire_name(c) == text) return c;
  return std::nullopt;
}

}  // namespace orbrand_policy
