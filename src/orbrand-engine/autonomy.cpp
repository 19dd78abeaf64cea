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

Share share_of(const orbrand_store::DecidedAction& row) {
  if (row.status == ActionStatus::Done) return row.edited ? Share::changed : Share::approved;
  if (row.status == ActionStatus::Rejected || row.edited) return Share::changed;
  return Share::none;
}

void Counts::add(const Key& key, Share share, int sign) {
  if (share == Share::none) return;
  auto found = counts_.find(key.key);
  if (found == counts_.end()) {
    if (sign < 0) return;
    found = counts_.emplace(key.key, Count{key.klass, key.domain}).first;
  }
  auto& count = share == Share::approved ? found->second.approved : found->second.changed;
  count += static_cast<std::uint32_t>(sign);
  if (found->second.approved == 0 && found->second.changed == 0) counts_.erase(found);
}

std::vector<orbrand_ipc::RuleSuggestion> Counts::suggestions(const std::set<std::string>& dismissed,
                                                             const orbrand_policy::Policy& policy) const {
  std::vector<orbrand_ipc::RuleSuggestion> out;
  for (const auto& [key, c] : counts_) {
    if (c.approved < approvals_needed || c.changed != 0 || dismissed.contains(key)) continue;
    std::vector<std::string> recipients;
    if (c.domain) recipients.push_back("x@" + *c.domain);
    if (orbrand_policy::explain(c.klass, policy, recipients).decision != orbrand_policy::Decision::Propose) continue;
    out.push_back({key, c.klass, c.domain, c.approved});
  }
  return out;
}

std::vector<orbrand_ipc::RuleSuggestion> suggestions(const std::vector<orbrand_store::DecidedAction>& rows,
                                                     const std::set<std::string>& dismissed,
                                                     const orbrand_policy::Policy& policy) {
  Counts counts;
  for (const auto& row : rows) {
    if (const auto key = key_of(row)) counts.add(*key, share_of(row));
  }
  return counts.suggestions(dismissed, policy);
}

void Tally::take(const orbrand_store::DecidedChanges& changes, std::string_view since) {
  if (changes.whole) {
    counts_ = {};
    rows_.clear();
    by_time_.clear();
  }
  for (const auto& id : changes.written) drop(id);
  for (const auto& row : changes.rows) put(row);
  while (!by_time_.empty() && by_time_.begin()->first < since) {
    const std::string id = by_time_.begin()->second;
    drop(id);
  }
  read_ = true;
  since_ = since;
}

void Tally::put(const orbrand_store::CountedAction& row) {
  drop(row.id);
  const Share share = share_of(row.decided);
  if (share == Share::none) return;
  auto key = key_of(row.decided);
  if (!key) return;
  counts_.add(*key, share);
  by_time_.emplace(row.created_at, row.id);
  rows_.emplace(row.id, Counted{row.created_at, std::move(*key), share});
}

void Tally::drop(const std::string& id) {
  const auto found = rows_.find(id);
  if (found == rows_.end()) return;
  counts_.add(found->second.key, found->second.share, -1);
  by_time_.erase({found->second.created_at, id});
  rows_.erase(found);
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
