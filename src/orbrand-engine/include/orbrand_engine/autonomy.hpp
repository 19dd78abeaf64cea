#pragma once
// Rule suggestions: kinds of proposal the user keeps approving without a change, each offered as
// a rule that lets such proposals go without asking, logged. Computed from decided proposals.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_policy/policy.hpp"
#include "orbrand_store/decided_changes.hpp"
#include "orbrand_store/proposals.hpp"

namespace orbrand_engine::autonomy {

// The window of decisions that count.
inline constexpr std::int64_t window_seconds = 5'184'000;  // 60 days
// Unchanged approvals that make a suggestion.
inline constexpr std::uint32_t approvals_needed = 10;

// The key a decided proposal counts toward, with the class and, for "send:" keys, the domain;
// none for the classes that never get a suggestion and for mail to several domains.
struct Key {
  std::string key;
  orbrand_policy::ActionClass klass;
  std::optional<std::string> domain;
};
std::optional<Key> key_of(const orbrand_store::DecidedAction& row);

// What one decided proposal adds to its key: an unchanged approval, a change (an edit, whatever
// became of it, or a rejection), or nothing.
enum class Share { none, approved, changed };
Share share_of(const orbrand_store::DecidedAction& row);

// The counts of each key, ordered by key.
class Counts {
 public:
  // Adds (`sign` 1) or takes away (`sign` -1) one proposal's share; a key is kept while it has any.
  void add(const Key& key, Share share, int sign = 1);
  // At least ten unchanged approvals, no edit or rejection, not dismissed, and the policy would
  // still ask.
  std::vector<orbrand_ipc::RuleSuggestion> suggestions(const std::set<std::string>& dismissed,
                                                       const orbrand_policy::Policy& policy) const;

 private:
  struct Count {
    orbrand_policy::ActionClass klass;
    std::optional<std::string> domain;
    std::uint32_t approved = 0;
    std::uint32_t changed = 0;
  };
  std::map<std::string, Count> counts_;
};

// The suggestions, ordered by key, from all the decided proposals of the window at once.
std::vector<orbrand_ipc::RuleSuggestion> suggestions(const std::vector<orbrand_store::DecidedAction>& rows,
                                                     const std::set<std::string>& dismissed,
                                                     const orbrand_policy::Policy& policy);

// The counts of one bot's window kept from one decision to the next: it holds each proposal with a
// share, so a proposal written again replaces what it added, and one that leaves the window takes
// it away. What it counts equals a count of all the rows read at once, as long as it is given every
// proposal written since it last looked.
class Tally {
 public:
  Tally();
  ~Tally();
  Tally(Tally&&) noexcept;
  Tally& operator=(Tally&&) noexcept;

  // Whether the next look has to read the whole window: nothing was read yet, or the window's
  // start went back (the clock was set back), which would take in proposals it let go.
  bool needs_whole(std::string_view since) const { return !read_ || since < since_; }
  // Takes in what the store gives since the last look, then lets go of what left the window,
  // which starts at `since` (a time as the store writes it, compared as text as the store does).
  void take(const orbrand_store::DecidedChanges& changes, std::string_view since);
  const Counts& counts() const { return counts_; }

 private:
  // Each proposal it counts, in a form of some tens of bytes: a window holds tens of thousands,
  // kept for as long as the daemon runs.
  struct Rows;
  void put(const orbrand_store::CountedAction& row);
  void drop(std::string_view id);
  bool read_ = false;
  std::string since_;
  Counts counts_;
  std::unique_ptr<Rows> rows_;
};

// The notice that announces a suggestion in the bot's thread.
std::string announcement(const orbrand_ipc::RuleSuggestion& suggestion, orbrand_i18n::Lang lang);

}  // namespace orbrand_engine::autonomy
