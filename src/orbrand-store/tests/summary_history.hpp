#pragma once
// A random history of the store's own writes of runs and proposals, for the summary tests and
// their second process, and the summary tables' rows that differ from a plain recomputation.

#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_store/store.hpp"

namespace store_tests {

class SummaryHistory {
 public:
  explicit SummaryHistory(unsigned seed);

  // The clock the history's writes happen at; a store opened on it writes at the history's times.
  orbrand_store::Clock clock() const;
  // Sets the clock (the next write sets it again).
  void set_now(base::Instant now) { *now_ = now; }
  // Four bots with their threads and some assistant items (written past the store: no summary
  // follows them).
  base::Result<void> begin(orbrand_store::Store& store);
  // The runs and proposals already in the file, for a history that goes on in a new process.
  base::Result<void> resume(orbrand_store::Store& store);
  // `count` random writes, in one transaction of the caller's or each in its own.
  base::Result<void> write(orbrand_store::Store& store, int count, bool one_transaction);

 private:
  base::Result<void> write_one(orbrand_store::Store& store);
  template <class T>
  const T& pick(const std::vector<T>& list) {
    return list[random_() % list.size()];
  }
  std::optional<double> cost();

  std::mt19937 random_;
  std::shared_ptr<base::Instant> now_;
  std::vector<std::string> runs_;
  std::vector<std::string> proposals_;
  std::vector<std::string> approved_;  // approved to go at once: the ones a carrying out finds in hand
  int made_ = 0;
};

// The rows of the summary tables that a recomputation from the runs and proposals does not give
// ("stored|...") and those it gives that the tables lack ("recomputed|..."); rows of nothing but
// zeros count as absent. Empty when they agree.
std::string summary_drift(sqlite3* db);

}  // namespace store_tests
