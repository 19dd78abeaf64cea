#pragma once
// A bot's rules, as the user edits them.

#include <optional>
#include <string>
#include <vector>

#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"

namespace orbrand_policy {

// A class rule when `recipient_domain` is absent; otherwise a domain rule, which applies only
// when every recipient of the call is at that domain ("*.example.com" covers sub-domains too).
struct Rule {
  ActionClass klass = ActionClass::Read;
  std::optional<std::string> recipient_domain;
  Decision decision = Decision::Allow;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The order of the rules matters only to break ties between domain rules: the earlier wins.
struct Policy {
  std::vector<Rule> rules;

  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace orbrand_policy
