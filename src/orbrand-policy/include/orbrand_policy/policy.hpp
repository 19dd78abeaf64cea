#pragma once
// A bot's rules, as the user edits them.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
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

template <>
inline constexpr auto base::json::describe<orbrand_policy::Rule> = base::json::record(
    "Rule",
    base::json::field("class", &orbrand_policy::Rule::klass),
    base::json::field("recipient_domain", &orbrand_policy::Rule::recipient_domain, base::json::omit_when_absent),
    base::json::field("decision", &orbrand_policy::Rule::decision));

// "{}" is a valid, empty policy: the store's default for a bot.
template <>
inline constexpr auto base::json::describe<orbrand_policy::Policy> = base::json::record(
    "Policy", base::json::field("rules", &orbrand_policy::Policy::rules, base::json::default_when_missing));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_policy::Rule);
BASE_JSON_EXTERN(orbrand_policy::Policy);
