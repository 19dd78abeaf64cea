/*
 * Runs explain_bounded over a table of calls and compares the whole outcome, decision and reason,
 * with the one wanted. Small builders make the rules, policies, bounds and outcomes, so a row
 * shows little more than what it is about. Rows without a bound are also put to explain, which
 * must agree. A second test goes through the action classes under a bound that should tighten
 * nothing. PrintTo stands in orbrand_policy because gtest finds it by argument-dependent lookup
 * when it prints a failure.
 */
#include "orbrand_policy/explain.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orbrand_policy {

// Readable failures: "propose because domain_rule `example.com`".
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << wire_name(outcome.decision) << " because ";
  // `r` arrives as a const reference, so its type is decayed first; without that the comparisons
  // would all be false and nothing would follow "because". The branches are separate tests and the
  // compiler asks for none that is missing, so a new kind of reason needs a line of its own to be
  // named.
  std::visit(
      [os](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, reason::Locked>) *os << "locked";
        if constexpr (std::is_same_v<R, reason::Default>) *os << "default";
        if constexpr (std::is_same_v<R, reason::ClassRule>) *os << "class_rule";
        // The backticks make blanks at either end visible, which matters because a rule's domain
        // is reported untrimmed, as in " *.Example.COM ".
        if constexpr (std::is_same_v<R, reason::DomainRule>) *os << "domain_rule `" << r.domain << "`";
        if constexpr (std::is_same_v<R, reason::Giver>) *os << "giver";
        if constexpr (std::is_same_v<R, reason::Mandate>) *os << "mandate " << wire_name(r.mandate);
        if constexpr (std::is_same_v<R, reason::OnlyTo>) *os << "only_to `" << r.domain << "`";
      },
      outcome.reason);
}

}  // namespace orbrand_policy

namespace {

using namespace orbrand_policy;
using A = ActionClass;
using D = Decision;

// The absent domain is what makes this a class rule. An empty string is something else: a domain
// rule that covers nobody.
Rule class_rule(ActionClass klass, Decision decision) { return {klass, std::nullopt, decision}; }
// Keeps the domain exactly as given, capitals and blanks included, because rows compare the
// reported text with it.
Rule domain_rule(ActionClass klass, std::string domain, Decision decision) {
  return {klass, std::move(domain), decision};
}

// One class rule for each class, so an unlocked call is decided by its class rule and not by the
// default: internal gives allow here where an empty policy gives allow_logged. Finance and
// destructive stay locked in spite of their rules.
Policy allow_all() {
  Policy p;
  for (ActionClass c : all_action_classes) p.rules.push_back(class_rule(c, D::Allow));
  return p;
}

// The parameters run opposite to the members of Bound, so that rows can leave out the giver. The
// default giver allows whatever is not locked and so never tightens a result. Passing `{}` as the
// giver is not that default but an empty policy, which proposes a send.
Bound bound(Mandate mandate, std::optional<std::string> only_to = std::nullopt,
            Policy giver = allow_all()) {
  return {std::move(giver), std::move(only_to), mandate};
}

// A locked call is wanted as propose whatever rules, recipients or bound its row has, so one
// constant serves them all.
const Outcome locked{D::Propose, reason::Locked{}};
// Takes the decision because the default depends on the class: allow for read and draft,
// allow_logged for internal, propose for send.
Outcome by_default(Decision d) { return {d, reason::Default{}}; }
Outcome by_class_rule(Decision d) { return {d, reason::ClassRule{}}; }
Outcome by_domain(Decision d, std::string domain) { return {d, reason::DomainRule{std::move(domain)}}; }

struct Case {
  std::string name;
  ActionClass klass;
  Policy policy;
  // `{}` in a row leaves this empty and means no bound at all, unlike a Bound whose giver is an
  // empty policy.
  std::optional<Bound> bound;
  // Raw recipient texts. One that does not parse is at no domain, so it keeps a domain rule from
  // covering the call.
  std::vector<std::string> recipients;
  Outcome want;
};

// The second has a display name and capitals, so a rule for example.com covers both only if the
// address is parsed and its host lowered. `*.example.com` covers them too, since the star form
// includes the bare domain.
const std::vector<std::string> at_example = {"ann@example.com", "Bob <bob@Example.COM>"};
// A domain rule must cover every recipient, so the one at elsewhere.org is enough to set aside a
// rule for example.com or to break an only_to.
const std::vector<std::string> one_elsewhere = {"ann@example.com", "eve@elsewhere.org"};

// The rows pin the order of the steps. A locked class ends in propose. Otherwise the strictest
// domain rule covering all recipients wins, the first among equals, then the strictest class rule,
// then the default. A bound can only tighten that: for a send only_to is tried first, then the
// mandate, then the giver, and a result that is already propose keeps its reason.
TEST(Explain, DecidesByRulesDefaultsAndBounds) {
  // Example: with send rules of propose for the class and allow for example.com, at_example gets
  // allow by the domain rule. With one_elsewhere that rule no longer covers everyone, which leaves
  // propose by the class rule.
  const Case cases[] = {
      // The class defaults and the locked classes.
      {"empty policy, read", A::Read, {}, {}, {}, by_default(D::Allow)},
      {"empty policy, draft allows like read", A::Draft, {}, {}, {}, by_default(D::Allow)},
      {"empty policy, internal", A::Internal, {}, {}, {}, by_default(D::AllowLogged)},
      {"empty policy, send", A::Send, {}, {}, at_example, by_default(D::Propose)},
      {"empty policy, finance", A::Finance, {}, {}, {}, locked},
      {"empty policy, destructive", A::Destructive, {}, {}, {}, locked},
      {"finance rule allow changes nothing", A::Finance, {{class_rule(A::Finance, D::Allow)}}, {}, {},
       locked},
      {"covering domain rule cannot unlock destructive", A::Destructive,
       {{domain_rule(A::Destructive, "example.com", D::Allow)}}, {}, at_example, locked},

      // Rules apply to their own class only.
      {"draft rule never affects read", A::Read, {{class_rule(A::Draft, D::Propose)}}, {}, {},
       by_default(D::Allow)},
      {"read rule never affects draft", A::Draft, {{class_rule(A::Read, D::Propose)}}, {}, {},
       by_default(D::Allow)},
      {"lower class rule never affects send", A::Send,
       {{class_rule(A::Internal, D::Allow), domain_rule(A::Draft, "example.com", D::Allow)}}, {},
       at_example, by_default(D::Propose)},

      // Class rules: the strictest wins, even when more lenient than the default.
      {"two send rules, lenient first", A::Send,
       {{class_rule(A::Send, D::AllowLogged), class_rule(A::Send, D::Propose)}}, {}, {},
       by_class_rule(D::Propose)},
      {"two send rules, strict first", A::Send,
       {{class_rule(A::Send, D::Propose), class_rule(A::Send, D::AllowLogged)}}, {}, {},
       by_class_rule(D::Propose)},
      {"class rule more lenient than the default", A::Internal, {{class_rule(A::Internal, D::Allow)}},
       {}, {}, by_class_rule(D::Allow)},

      // Domain rules.
      {"covering domain rule beats a stricter class rule", A::Send,
       {{class_rule(A::Send, D::Propose), domain_rule(A::Send, "example.com", D::Allow)}}, {},
       at_example, by_domain(D::Allow, "example.com")},
      {"one recipient elsewhere falls back to the class rule", A::Send,
       {{class_rule(A::Send, D::Propose), domain_rule(A::Send, "example.com", D::Allow)}}, {},
       one_elsewhere, by_class_rule(D::Propose)},
      {"covering domain rule beats a more lenient class rule", A::Internal,
       {{class_rule(A::Internal, D::Allow), domain_rule(A::Internal, "example.com", D::Propose)}}, {},
       at_example, by_domain(D::Propose, "example.com")},
      {"equal domain rules keep the first domain", A::Send,
       {{domain_rule(A::Send, "*.example.com", D::AllowLogged),
         domain_rule(A::Send, "example.com", D::AllowLogged)}},
       {}, at_example, by_domain(D::AllowLogged, "*.example.com")},
      {"a stricter second domain rule is reported", A::Send,
       {{domain_rule(A::Send, "*.example.com", D::AllowLogged),
         domain_rule(A::Send, "example.com", D::Propose)}},
       {}, at_example, by_domain(D::Propose, "example.com")},
      {"a more lenient second domain rule is not", A::Send,
       {{domain_rule(A::Send, "*.example.com", D::AllowLogged),
         domain_rule(A::Send, "example.com", D::Allow)}},
       {}, at_example, by_domain(D::AllowLogged, "*.example.com")},
      {"reported domain is exactly as stored", A::Send,
       {{domain_rule(A::Send, " *.Example.COM ", D::Allow)}}, {}, {"Ann <ann@mail.example.com>"},
       by_domain(D::Allow, " *.Example.COM ")},
      {"empty and blank domains cover nobody and are no class rules", A::Internal,
       {{domain_rule(A::Internal, "", D::Propose), domain_rule(A::Internal, " \t", D::Propose)}}, {},
       at_example, by_default(D::AllowLogged)},
      {"no recipients ignores domain rules", A::Send,
       {{domain_rule(A::Send, "example.com", D::Allow), domain_rule(A::Send, "*.example.com", D::Allow)}},
       {}, {}, by_default(D::Propose)},
      {"no recipients leaves the class rules", A::Send,
       {{domain_rule(A::Send, "example.com", D::Allow), class_rule(A::Send, D::AllowLogged)}}, {}, {},
       by_class_rule(D::AllowLogged)},
      {"an unparsable recipient is at no domain", A::Send,
       {{domain_rule(A::Send, "example.com", D::Allow)}}, {}, {"ann@example.com", "example.com"},
       by_default(D::Propose)},

      // Bounds: mandate.
      {"look does not limit read", A::Read, {}, bound(Mandate::Look), {}, by_default(D::Allow)},
      {"look limits an allowed draft", A::Draft, {}, bound(Mandate::Look), {},
       {D::Propose, reason::Mandate{Mandate::Look}}},
      {"draft does not limit draft", A::Draft, {}, bound(Mandate::Draft), {}, by_default(D::Allow)},
      {"draft limits internal", A::Internal, {}, bound(Mandate::Draft), {},
       {D::Propose, reason::Mandate{Mandate::Draft}}},
      {"own reaches internal", A::Internal, {}, bound(Mandate::Own), {}, by_default(D::AllowLogged)},
      {"own reaches send", A::Send, allow_all(), bound(Mandate::Own), at_example,
       by_class_rule(D::Allow)},
      {"own keeps a locked call locked", A::Finance, {}, bound(Mandate::Own), {}, locked},
      {"look keeps a locked call locked", A::Destructive, allow_all(), bound(Mandate::Look), {},
       locked},
      {"mandate is reported, not the giver", A::Draft, {},
       bound(Mandate::Look, std::nullopt, {{class_rule(A::Draft, D::Propose)}}), {},
       {D::Propose, reason::Mandate{Mandate::Look}}},

      // Bounds: only-to.
      {"only_to and a send to nobody", A::Send, allow_all(), bound(Mandate::Own, "example.com"), {},
       {D::Propose, reason::OnlyTo{"example.com"}}},
      {"only_to and a send outside", A::Send, allow_all(), bound(Mandate::Own, "example.com"),
       one_elsewhere, {D::Propose, reason::OnlyTo{"example.com"}}},
      {"only_to and a send to an unparsable recipient", A::Send, allow_all(),
       bound(Mandate::Own, "example.com"), {"ann@example.com", "ann at example.com"},
       {D::Propose, reason::OnlyTo{"example.com"}}},
      {"only_to as stored", A::Send, allow_all(), bound(Mandate::Own, " Example.com "), one_elsewhere,
       {D::Propose, reason::OnlyTo{" Example.com "}}},
      {"only_to satisfied", A::Send, allow_all(), bound(Mandate::Own, "*.example.com"),
       {"ann@example.com", "bob@mail.example.com"}, by_class_rule(D::Allow)},
      {"only_to does not limit internal", A::Internal, {}, bound(Mandate::Own, "example.com"),
       one_elsewhere, by_default(D::AllowLogged)},
      {"only_to is tried before the mandate", A::Send, allow_all(),
       bound(Mandate::Look, "example.com"), one_elsewhere, {D::Propose, reason::OnlyTo{"example.com"}}},
      {"the mandate follows a satisfied only_to", A::Send, allow_all(),
       bound(Mandate::Draft, "example.com"), at_example, {D::Propose, reason::Mandate{Mandate::Draft}}},

      // Bounds: giver.
      {"giver stricter gives allow_logged", A::Send, {{domain_rule(A::Send, "example.com", D::Allow)}},
       bound(Mandate::Own, std::nullopt, {{domain_rule(A::Send, "example.com", D::AllowLogged)}}),
       at_example, {D::AllowLogged, reason::Giver{}}},
      {"giver with an empty policy proposes a send", A::Send, allow_all(),
       bound(Mandate::Own, std::nullopt, {}), at_example, {D::Propose, reason::Giver{}}},
      {"giver more lenient keeps own reason", A::Internal, {{class_rule(A::Internal, D::AllowLogged)}},
       bound(Mandate::Own), {}, by_class_rule(D::AllowLogged)},

      // Already proposed keeps its reason under any bound.
      {"proposed by default stays so", A::Send, {}, bound(Mandate::Look, "example.com", {}), {},
       by_default(D::Propose)},
      {"proposed by a class rule stays so", A::Read, {{class_rule(A::Read, D::Propose)}},
       bound(Mandate::Look, "example.com", {}), one_elsewhere, by_class_rule(D::Propose)},
  };
  for (const auto& c : cases) {
    // Names the row, since failures in this loop share the same source lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explain_bounded(c.klass, c.policy, c.bound, c.recipients), c.want);
    // Without a bound the two functions agree.
    if (!c.bound) {
      EXPECT_EQ(explain(c.klass, c.policy, c.recipients), c.want);
    }
  }
}

TEST(Explain, BoundWithMandateOwnNeverReportsTheMandate) {
  // The empty policy leads to the defaults and allow_all to the class rules, so both sources of a
  // decision meet the bound.
  const Policy policies[] = {{}, allow_all()};
  for (const Policy& policy : policies) {
    for (ActionClass klass : all_action_classes) {
      SCOPED_TRACE(wire_name(klass));
      auto got = explain_bounded(klass, policy, bound(Mandate::Own), at_example);
      EXPECT_FALSE(std::holds_alternative<reason::Mandate>(got.reason));
      // Holds because nothing in this bound is stricter: own reaches every unlocked class, only_to
      // is absent and the giver is allow_all. Internal under the empty policy is allow_logged by
      // default; the giver's allow is more lenient, so the default stays the reason.
      EXPECT_EQ(got, explain(klass, policy, at_example));
    }
  }
}

}  // namespace
