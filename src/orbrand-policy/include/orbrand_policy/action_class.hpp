#pragma once
// What kind of thing a tool does, from least to most consequential: a later class is higher,
// so `std::max` of two classes is the higher one.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_policy/decision.hpp"

namespace orbrand_policy {

enum class ActionClass : std::uint8_t {
  Read,
  Draft,
  Internal,
  Send,
  Finance,      // locked
  Destructive,  // locked
};

inline constexpr std::array<ActionClass, 6> all_action_classes = {
    ActionClass::Read, ActionClass::Draft,   ActionClass::Internal,
    ActionClass::Send, ActionClass::Finance, ActionClass::Destructive};

// "read", "draft", "internal", "send", "finance", "destructive".
std::string_view wire_name(ActionClass klass) noexcept;
// The exact wire name (case matters), or nothing.
std::optional<ActionClass> action_class_from_wire(std::string_view text) noexcept;

// The class's name for people, from the catalogue key "daemon.class.<wire name>". Each language's
// six texts are looked up once, on its first call; afterwards the held text is returned without
// allocating. It lives as long as the process. Any thread.
std::string_view label(ActionClass klass, orbrand_i18n::Lang lang);

// Finance and destructive calls always wait for the user: no rule, bound or default changes them.
constexpr bool is_locked(ActionClass klass) noexcept {
  return klass == ActionClass::Finance || klass == ActionClass::Destructive;
}

// What a class gets when no rule for it applies. Draft allows, like read.
constexpr Decision default_decision(ActionClass klass) noexcept {
  switch (klass) {
    case ActionClass::Read:
    case ActionClass::Draft:
      return Decision::Allow;
    case ActionClass::Internal:
      return Decision::AllowLogged;
    case ActionClass::Send:
    case ActionClass::Finance:
    case ActionClass::Destructive:
      break;
  }
  return Decision::Propose;
}

}  // namespace orbrand_policy

template <>
inline constexpr auto base::json::describe<orbrand_policy::ActionClass> = base::json::enumeration<
    orbrand_policy::ActionClass>("read", "draft", "internal", "send", "finance", "destructive");
