#include "orbrand_engine/autonomy.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include <boost/unordered/unordered_flat_set.hpp>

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
  const auto& recipients = row.recipients;
  if (recipients.empty()) return std::nullopt;
  std::optional<std::string> domain;
  for (const auto& recipient : recipients) {
    const auto mailbox = orbrand_policy::Mailbox::parse(recipient);
    if (!mailbox) return std::nullopt;
    const auto at = mailbox->address.rfind('@');
    // Mail to one domain counts together however its recipients wrote it.
    std::string compared = orbrand_policy::comparable_domain(
        at == std::string::npos ? std::string_view{} : std::string_view(mailbox->address).substr(at + 1));
    if (compared.empty()) return std::nullopt;
    if (domain && *domain != compared) return std::nullopt;
    domain = std::move(compared);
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
  // A send key dismissed before its domain was compared in one form names the domain as its
  // recipients wrote it ("send:xn--…"); it still stands for the same suggestion.
  std::set<std::string> dismissed_keys;
  for (const auto& key : dismissed) {
    if (key.starts_with("send:")) dismissed_keys.insert("send:" + orbrand_policy::comparable_domain(key.substr(5)));
    else dismissed_keys.insert(key);
  }
  std::vector<orbrand_ipc::RuleSuggestion> out;
  for (const auto& [key, c] : counts_) {
    if (c.approved < approvals_needed || c.changed != 0 || dismissed_keys.contains(key)) continue;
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

// The proposals a tally counts. Each is a row of a few numbers; its creation time and id lie side by
// side in one text, found again through the ids' set and kept in time order by a list of row
// numbers, so that a window of 30,000 proposals takes some 3 MB rather than the 15 MB the same
// in strings, maps and sets of their own took.
struct Tally::Rows {
  struct Row {
    std::size_t text = 0;  // where the creation time, then the id, start in `texts`
    std::uint32_t created_size = 0;
    std::uint32_t id_size = 0;
    std::uint32_t key = 0;  // in `keys`
    Share share = Share::none;
  };

  // The set of rows by id hashes and compares the ids their texts hold.
  struct IdHash {
    using is_transparent = void;
    const Rows* rows;
    std::size_t operator()(std::uint32_t row) const { return (*this)(rows->id(row)); }
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  struct IdEqual {
    using is_transparent = void;
    const Rows* rows;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return rows->id(a) == rows->id(b); }
    bool operator()(std::string_view a, std::uint32_t b) const { return a == rows->id(b); }
    bool operator()(std::uint32_t a, std::string_view b) const { return rows->id(a) == b; }
  };

  Rows() : by_id(0, IdHash{this}, IdEqual{this}) {}
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  std::string_view created(std::uint32_t row) const {
    return std::string_view(texts).substr(rows[row].text, rows[row].created_size);
  }
  std::string_view id(std::uint32_t row) const {
    return std::string_view(texts).substr(rows[row].text + rows[row].created_size, rows[row].id_size);
  }
  // Time order, then id order, as the set of (creation time, id) pairs it stands for.
  bool earlier(std::uint32_t a, std::uint32_t b) const {
    const auto at = created(a), bt = created(b);
    return at != bt ? at < bt : id(a) < id(b);
  }

  std::uint32_t key_number(Key key) {
    const auto [found, fresh] = key_numbers.try_emplace(key.key, static_cast<std::uint32_t>(keys.size()));
    if (fresh) keys.push_back(std::move(key));
    return found->second;
  }

  void add(const orbrand_store::CountedAction& counted, std::uint32_t key, Share share) {
    std::uint32_t row;
    if (unused.empty()) {
      row = static_cast<std::uint32_t>(rows.size());
      rows.emplace_back();
    } else {
      row = unused.back();
      unused.pop_back();
    }
    rows[row] = Row{texts.size(), static_cast<std::uint32_t>(counted.created_at.size()),
                    static_cast<std::uint32_t>(counted.id.size()), key, share};
    texts += counted.created_at;
    texts += counted.id;
    by_id.insert(row);
    by_time.push_back(row);
  }

  // Where the row stands in `by_time`: in its ordered part by a binary search, else among the
  // rows put since (taken in order at the end of a look).
  std::vector<std::uint32_t>::iterator place(std::uint32_t row) {
    const auto ordered_end = by_time.begin() + static_cast<std::ptrdiff_t>(ordered);
    const auto at = std::lower_bound(by_time.begin(), ordered_end, row,
                                     [this](std::uint32_t a, std::uint32_t b) { return earlier(a, b); });
    if (at != ordered_end && *at == row) return at;
    return std::find(ordered_end, by_time.end(), row);
  }

  // The row's text and number, free for others; its place in `by_time` is the caller's.
  void forget(std::uint32_t row) {
    by_id.erase(row);
    dropped_text += rows[row].created_size + rows[row].id_size;
    unused.push_back(row);
  }

  // The rows put since the last look, in their places: sorted, then merged with the others.
  void order() {
    const auto ordered_end = by_time.begin() + static_cast<std::ptrdiff_t>(ordered);
    const auto less = [this](std::uint32_t a, std::uint32_t b) { return earlier(a, b); };
    std::sort(ordered_end, by_time.end(), less);
    std::inplace_merge(by_time.begin(), ordered_end, by_time.end(), less);
    ordered = by_time.size();
  }

  // The texts of the rows let go are written over once they are the larger part.
  void compact() {
    if (dropped_text < 65536 || dropped_text < texts.size() / 2) return;
    std::string kept;
    kept.reserve(texts.size() - dropped_text);
    for (const std::uint32_t row : by_time) {
      Row& r = rows[row];
      const std::size_t at = kept.size();
      kept.append(texts, r.text, r.created_size + r.id_size);
      r.text = at;
    }
    texts = std::move(kept);
    dropped_text = 0;
  }

  std::vector<Row> rows;
  std::vector<std::uint32_t> unused;  // rows let go, taken again first
  std::string texts;
  std::size_t dropped_text = 0;
  std::vector<std::uint32_t> by_time;  // the rows counted, earliest first
  std::size_t ordered = 0;             // how many of them stand in order
  boost::unordered_flat_set<std::uint32_t, IdHash, IdEqual> by_id;
  // The keys counted, each once: a window counts toward a handful.
  std::vector<Key> keys;
  std::map<std::string, std::uint32_t, std::less<>> key_numbers;
};

Tally::Tally() = default;
Tally::~Tally() = default;
Tally::Tally(Tally&&) noexcept = default;
Tally& Tally::operator=(Tally&&) noexcept = default;

void Tally::take(const orbrand_store::DecidedChanges& changes, std::string_view since) {
  // The first look is always a whole one: the rows are made there.
  if (changes.whole || !rows_) {
    counts_ = {};
    rows_ = std::make_unique<Rows>();
    std::size_t text = 0;
    for (const auto& row : changes.rows) text += row.created_at.size() + row.id.size();
    rows_->texts.reserve(text);
    rows_->rows.reserve(changes.rows.size());
    rows_->by_time.reserve(changes.rows.size());
    rows_->by_id.reserve(changes.rows.size());
  }
  for (const auto& id : changes.written) drop(id);
  for (const auto& row : changes.rows) put(row);
  Rows& rows = *rows_;
  rows.order();
  // What left the window: the earliest rows, let go together.
  const auto left = std::find_if(rows.by_time.begin(), rows.by_time.end(),
                                 [&](std::uint32_t row) { return !(rows.created(row) < since); });
  for (auto it = rows.by_time.begin(); it != left; ++it) {
    counts_.add(rows.keys[rows.rows[*it].key], rows.rows[*it].share, -1);
    rows.forget(*it);
  }
  rows.by_time.erase(rows.by_time.begin(), left);
  rows.ordered = rows.by_time.size();
  rows.compact();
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
  rows_->add(row, rows_->key_number(std::move(*key)), share);
}

void Tally::drop(std::string_view id) {
  Rows& rows = *rows_;
  const auto found = rows.by_id.find(id);
  if (found == rows.by_id.end()) return;
  const std::uint32_t row = *found;
  counts_.add(rows.keys[rows.rows[row].key], rows.rows[row].share, -1);
  const auto at = rows.place(row);
  if (at - rows.by_time.begin() < static_cast<std::ptrdiff_t>(rows.ordered)) --rows.ordered;
  rows.by_time.erase(at);
  rows.forget(row);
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
