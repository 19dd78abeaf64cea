/*
 * Turns counts of approved proposals into suggested rules and words a suggestion for the user in a
 * given language. A count becomes a suggestion when it has reached approvals_needed with none
 * changed, its key was not dismissed, and the policy still answers Propose for it. The suggestions
 * keep the order of the counts, and nothing is stored here.
 */
#include "orbrand_engine/autonomy.hpp"

#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/explain.hpp"
#include "orbrand_policy/mailbox.hpp"

namespace orbrand_engine::autonomy {

std::vector<orbrand_ipc::RuleSuggestion> suggestions(const std::vector<orbrand_store::SuggestionCount>& counts,
                                                     const std::set<std::string>& dismissed,
                                                     const orbrand_policy::Policy& policy) {
  // A send key dismissed before its domain was compared in one form names the domain as its
  // recipients wrote it ("send:xn--…"); it still stands for the same suggestion.
  std::set<std::string> dismissed_keys;
  for (const auto& key : dismissed) {
    // The prefix is five characters, so substr(5) is the domain alone. Keys in `counts` are looked
    // up as they stand and must already hold the comparable form.
    if (key.starts_with("send:")) dismissed_keys.insert("send:" + orbrand_policy::comparable_domain(key.substr(5)));
    else dismissed_keys.insert(key);
  }
  std::vector<orbrand_ipc::RuleSuggestion> out;
  for (const auto& c : counts) {
    if (c.approved < approvals_needed || c.changed != 0 || dismissed_keys.contains(c.key)) continue;
    std::vector<std::string> recipients;
    if (c.domain) recipients.push_back("x@" + *c.domain);
    if (orbrand_policy::explain(c.klass, policy, recipients).decision != orbrand_policy::Decision::Propose) continue;
    out.push_back({c.key, c.klass, c.domain, c.approved});
  }
  return out;
}

std::string announcement(const orbrand_ipc::RuleSuggestion& suggestion, orbrand_i18n::Lang lang) {
  if (suggestion.domain) {
    return orbrand_i18n::format(lang, "daemon.autonomy.send",
                                {{"count", suggestion.approved}, {"domain", *suggestion.domain}});
  }
  return orbrand_i18n::format(lang, "daemon.autonomy.class",
                              {{"count", suggestion.approved}, {"class", orbrand_policy::label(suggestion.klass, lang)}});
}

}  // namespace orbrand_engine::autonomy
