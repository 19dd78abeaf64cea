#include "orbrand_policy/explain.hpp"

#include <algorithm>

#include "orbrand_policy/mailbox.hpp"

namespace orbrand_policy {

namespace {

// Tested in list order, stopping at the first recipient outside the domain.
bool all_at_domain(std::span<const std::string> recipients, std::string_view domain) {
  return std::all_of(recipients.begin(), recipients.end(),
                     [&](const std::string& r) { return at_domain(r, domain); });
}

}  // namespace

Outcome explain(ActionClass klass, const Policy& policy, std::span<const std::string> recipients) {
  if (is_locked(klass)) return {Decision::Propose, reason::Locked{}};

  std::optional<Decision> class_decision;
  const Rule* domain_rule = nullptr;
  for (const Rule& rule : policy.rules) {
    if (rule.klass != klass) continue;
    if (!rule.recipient_domain) {
      if (!class_decision || rule.decision > *class_decision) class_decision = rule.decision;
      continue;
    }
    // Without recipients there is nothing for a domain rule to cover.
    if (recipients.empty()) continue;
    // On equal strictness the earlier rule stays, so its domain is the one reported.
    if (domain_rule && rule.decision <= domain_rule->decision) continue;
    if (all_at_domain(recipients, *rule.recipient_domain)) domain_rule = &rule;
  }

  // A covering domain rule beats every class rule, stricter or more lenient.
  if (domain_rule) return {domain_rule->decision, reason::DomainRule{*domain_rule->recipient_domain}};
  if (class_decision) return {*class_decision, reason::ClassRule{}};
  return {default_decision(klass), reason::Default{}};
}

Outcome explain_bounded(ActionClass klass, const Policy& policy, const std::optional<Bound>& bound,
                        std::span<const std::string> recipients) {
  Outcome own = explain(klass, policy, recipients);
  if (!bound) return own;
  // A call already proposed keeps its own reason: no limit can make it stricter.
  if (own.decision == Decision::Propose) return own;

  if (klass == ActionClass::Send && bound->only_to) {
    // A mail to nobody known is outside the task's domain as well.
    if (recipients.empty() || !all_at_domain(recipients, *bound->only_to))
      return {Decision::Propose, reason::OnlyTo{*bound->only_to}};
  }
  if (highest_class(bound->mandate) < klass)
    return {Decision::Propose, reason::Mandate{bound->mandate}};

  Outcome giver = explain(klass, bound->giver_policy, recipients);
  if (giver.decision > own.decision) return {giver.decision, reason::Giver{}};
  return own;
}

}  // namespace orbrand_policy
