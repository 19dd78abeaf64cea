#pragma once
// The waiting proposals as the tray counts them, from a daemon connection of their own: after
// `hello`, `subscribe` and one `actions` request for every bot's waiting proposals; then the
// reply replaces the set, and each `action` event adds or removes its proposal.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/instant.hpp"
#include "orbrand_app/client.hpp"
#include "orbrand_ipc/action.hpp"

namespace orbrand::pending {

// Sends `subscribe`, then `actions` with no bot and "all" false.
void ask(client::Client& client);

// The waiting proposals that a list reply left out (it holds the newest 500 only), counted from
// the number the reply carries and the `action` events after it. An event names one of them
// when its proposal is no newer than the list's oldest entry and still waits or was decided
// after the reply; a decision older than the reply (a scheduled action carried out now) never
// was among them.
class Unlisted {
 public:
  // After a list reply: `pending` the reply's number of every waiting proposal (none from a
  // daemon that does not send it: then the list held them all), `listed` how many of the list
  // wait, `list` what it held.
  template <class Actions>
  void reset(std::optional<std::uint64_t> pending, std::size_t listed, const Actions& list) {
    start(pending, listed);
    for (const auto& action : list) oldest_ = std::min(oldest_, created_at(action));
  }
  // An event for a proposal that neither the list nor an earlier event named: true when it was
  // one of those left out, which are then one fewer.
  bool take(const orbrand_ipc::Action& action);
  std::size_t count() const noexcept { return count_; }

 private:
  void start(std::optional<std::uint64_t> pending, std::size_t listed);
  static base::Instant created_at(const orbrand_ipc::Action& action) { return action.created_at; }
  template <class Id>
  static base::Instant created_at(const std::pair<Id, orbrand_ipc::Action>& held) { return held.second.created_at; }

  std::size_t count_ = 0;
  base::Instant oldest_;   // the creation of the list's oldest entry
  base::Instant replied_;  // when the reply was read
};

// The ids of the proposals that wait for the user, on one connection.
class Waiting {
 public:
  enum class Seen {
    Count,    // an `actions` reply or an `action` event: show the count, changed or not
    Nothing,  // anything else: nothing to show
    Closed,   // the connection's reading ended
  };

  Seen apply(const client::Incoming& item);
  std::size_t count() const noexcept { return ids_.size() + unlisted_.count(); }

 private:
  std::unordered_set<std::string> ids_;
  Unlisted unlisted_;
  // While some are left out: the ids the list or an event named, whose later events are no news
  // about those left out.
  std::unordered_set<std::string> named_;
};

}  // namespace orbrand::pending
