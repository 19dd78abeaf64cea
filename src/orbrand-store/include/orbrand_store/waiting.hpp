#pragma once
// What waits for the user, as the spoken status tells it, read without the proposals' lists: the
// exact number of pending proposals, the titles of the newest few, and the bots at work.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orbrand_store {

class Store;

struct Waiting {
  std::int64_t count = 0;                  // every bot's pending proposals, however many
  std::vector<std::string> newest_titles;  // of the newest `titles` of them, newest first

  friend bool operator==(const Waiting&, const Waiting&) = default;
};

// Only the cards of the titles are read.
base::Result<Waiting> waiting(Store& store, std::size_t titles);

// The names of the listed bots (not archived) whose status is running, in the bot list's order;
// nothing else of them is read.
base::Result<std::vector<std::string>> running_bot_names(Store& store);

}  // namespace orbrand_store
