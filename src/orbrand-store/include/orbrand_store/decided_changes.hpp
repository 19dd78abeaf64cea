#pragma once
// Following one bot's decided proposals on a store handle from one look to the next, for counts
// kept in memory between decisions (the rule suggestions).

#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_policy/policy.hpp"
#include "orbrand_store/proposals.hpp"

namespace orbrand_store {

class Store;

// A decided proposal with its id and its creation time as stored.
struct CountedAction {
  std::string id;
  std::string created_at;
  DecidedAction decided;

  friend bool operator==(const CountedAction&, const CountedAction&) = default;
};

// What became of a bot's decided proposals since the last look.
struct DecidedChanges {
  // The rows are the whole window: what was counted before is to be forgotten.
  bool whole = false;
  // The proposals written since the last look (none when whole).
  std::vector<std::string> written;
  // Those of them (or of the whole window) that count: the rows `Store::decided_actions` gives.
  std::vector<CountedAction> rows;
};

// The first call for a bot on this handle, and one asked for the `whole` window, give every row
// of the window and start noting the bot's writes on the handle (inserts but those of pending
// proposals, deletes, and changes of the columns the rows hold); a later call gives the ids noted since and those of them that are
// rows now, and forgets them. Writes made through another handle are not noted. One caller
// follows a bot on a handle: another one's whole read would start the notes afresh behind its back.
base::Result<DecidedChanges> decided_changes(Store& store, std::string_view bot, base::Instant since, bool whole);

// The bot's policy alone, without the figures a whole read of the bot adds up; an unknown bot
// fails as `Store::bot` does.
base::Result<orbrand_policy::Policy> bot_policy(Store& store, std::string_view bot);

}  // namespace orbrand_store
