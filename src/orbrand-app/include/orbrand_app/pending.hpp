#pragma once
// The waiting proposals as the tray counts them, from a daemon connection of their own: after
// `hello`, `subscribe` and one `actions` request for every bot's waiting proposals; then the
// reply replaces the set, and each `action` event adds or removes its proposal.

#include <cstddef>
#include <string>
#include <unordered_set>

#include "orbrand_app/client.hpp"

namespace orbrand::pending {

// Sends `subscribe`, then `actions` with no bot and "all" false.
void ask(client::Client& client);

// The ids of the proposals that wait for the user, on one connection.
class Waiting {
 public:
  enum class Seen {
    Count,    // an `actions` reply or an `action` event: show the count, changed or not
    Nothing,  // anything else: nothing to show
    Closed,   // the connection's reading ended
  };

  Seen apply(const client::Incoming& item);
  std::size_t count() const noexcept { return ids_.size(); }

 private:
  std::unordered_set<std::string> ids_;
};

}  // namespace orbrand::pending
