#pragma once
// Why a decision was made: what the why card, the audit records and `why` show.

#include <string>
#include <variant>

#include "base/json.hpp"
#include "orbrand_policy/mandate.hpp"

namespace orbrand_policy {

namespace reason {

// The class is finance or destructive.
struct Locked {
  friend bool operator==(const Locked&, const Locked&) = default;
};
// No rule for the class applied; the class's default decided.
struct Default {
  friend bool operator==(const Default&, const Default&) = default;
};
// The strictest class rule for the class decided.
struct ClassRule {
  friend bool operator==(const ClassRule&, const ClassRule&) = default;
};
// A domain rule decided; `domain` is its recipient domain exactly as stored.
struct DomainRule {
  std::string domain;
  friend bool operator==(const DomainRule&, const DomainRule&) = default;
};
// The giving bot's own policy is stricter than the bot's.
struct Giver {
  friend bool operator==(const Giver&, const Giver&) = default;
};
// The task's mandate does not reach the class; only ever look or draft.
struct Mandate {
  orbrand_policy::Mandate mandate = orbrand_policy::Mandate::Look;
  friend bool operator==(const Mandate&, const Mandate&) = default;
};
// A mail goes outside the task's domain, or to nobody known; `domain` exactly as stored.
struct OnlyTo {
  std::string domain;
  friend bool operator==(const OnlyTo&, const OnlyTo&) = default;
};
// The tool asks every time, whatever the rules say (a change of the bot's own instructions or
// skills, a post); the rules would have let it go.
struct AlwaysAsks {
  friend bool operator==(const AlwaysAsks&, const AlwaysAsks&) = default;
};

}  // namespace reason

// Tagged by `kind` on the wire, in this order: "locked", "default", "class_rule",
// "domain_rule", "giver", "mandate", "only_to", "always_asks".
using Reason = std::variant<reason::Locked, reason::Default, reason::ClassRule, reason::DomainRule,
                            reason::Giver, reason::Mandate, reason::OnlyTo, reason::AlwaysAsks>;

}  // namespace orbrand_policy

template <>
inline constexpr auto base::json::describe<orbrand_policy::reason::DomainRule> =
    base::json::record("DomainRule", base::json::field("domain", &orbrand_policy::reason::DomainRule::domain));
template <>
inline constexpr auto base::json::describe<orbrand_policy::reason::Mandate> =
    base::json::record("Mandate", base::json::field("mandate", &orbrand_policy::reason::Mandate::mandate));
template <>
inline constexpr auto base::json::describe<orbrand_policy::reason::OnlyTo> =
    base::json::record("OnlyTo", base::json::field("domain", &orbrand_policy::reason::OnlyTo::domain));
template <>
inline constexpr auto base::json::describe<orbrand_policy::Reason> = base::json::tagged_union<orbrand_policy::Reason>(
    "Reason", "kind", "locked", "default", "class_rule", "domain_rule", "giver", "mandate", "only_to", "always_asks");

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_policy::reason::DomainRule);
BASE_JSON_EXTERN(orbrand_policy::reason::Mandate);
BASE_JSON_EXTERN(orbrand_policy::reason::OnlyTo);
BASE_JSON_EXTERN(orbrand_policy::Reason);
