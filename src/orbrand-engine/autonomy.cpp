#include "orbrand_engine/autonomy.hpp"

#include <map>

#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/explain.hpp"
#include "orbrand_policy/mailbox.hpp"

namespace orbrand_engine::autonomy {

using orbrand_ipc::ActionStatus;
using orbrand_policy::ActionClass;

std::optional<Key> key_of(const orbrand_store::DecidedAction& row) {
  switch (row.klass) {
    case ActionClass::Draft:
    case ActionClass::Internal:
      return Key{std::string(orbrand_policy::wire_name(row.klass)), row.klass, std::nullopt};
    case ActionClass::Send:
      break;
    default:
      return std::nullopt;
  }
  const auto& recipients = row.proposal.recipients;
  if (recipients.empty()) return std::nullopt;
  std::optional<std::string> domain;
  for (const auto& recipient : recipients) {
    const auto mailbox = orbrand_policy::Mailbox::parse(recipient);
    if (!mailbox) return std::nullopt;
    const auto at = mailbox->address.rfind('@');
    auto lower = base::utf8::lower_case(at == std::string::npos ? std::string_view{}
                                                                 : std::string_view(mailbox->address).substr(at + 1));
    if (!lower) return std::nullopt;
    if (domain && *domain != *lower) return std::nullopt;
    domain = std::move(*lower);
  }
  return Key{"send:" + *domain, ActionClass::Send, domain};
}

std::vector<orbrand_ipc::RuleSuggestion> suggestions(const std::vector<orbrand_store::DecidedAction>& rows,
                                                     const std::set<std::string>& dismissed,
                                                     const orbrand_policy::Policy& policy) {
  struct Count {
    ActionClass klass;
    std::optional<std::string> domain;
    std::uint32_t approved = 0;
    std::uint32_t changed = 0;
  };
  std::map<std::string, Count> counts;
  for (const auto& row : rows) {
    auto key = key_of(row);
    if (!key) continue;
    auto& c = counts.try_emplace(std::move(key->key), Count{key->klass, std::move(key->domain)}).first->second;
    if (row.status == ActionStatus::Done) {
      ++(row.edited ? c.changed : c.approved);
    } else if (row.status == ActionStatus::Rejected || row.edited) {
      ++c.changed;
    }
  }
  std::vector<orbrand_ipc::RuleSuggestion> out;
  for (auto& [key, c] : counts) {
    if (c.approved < approvals_needed || c.changed != 0 || dismissed.contains(key)) continue;
    std::vector<std::string> recipients;
    if (c.domain) recipients.push_back("x@" + *c.domain);
    if (orbrand_policy::explain(c.klass, policy, recipients).decision != orbrand_policy::Decision::Propose) continue;
    out.push_back({key, c.klass, std::move(c.domain), c.approved});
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
