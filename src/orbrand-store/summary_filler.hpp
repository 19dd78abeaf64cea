#pragma once
// Filling the summary tables from the rows in the background, for a file whose summaries are
// missing, dropped by hand, or kept by an earlier build.
//
// Filling a year of runs and proposals takes many seconds, too long for the open of the daemon,
// which listens only after it. The open therefore only makes the tables and marks the file as
// filling, with a progress mark in the table `summary_fill`: the hour below which the tables are
// whole. A thread with a connection of its own then takes the rows in spans of hours, each in one
// short immediate transaction that replaces the tables' rows of those hours by the sums of the
// rows and moves the mark past them. Every write of the store adds and takes away its rows'
// shares all along (summary_upkeep.hpp), so the hours below the mark stay right whoever writes;
// the hours above it hold what those added, which the span that reaches them replaces. A kill of
// the filling process leaves the mark of the last committed span, and the next read-write open
// goes on from there; a span that fails (a busy or full database) is tried again after a pause.
// Until the mark is gone, readers read the rows.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace orbrand_store {

struct SummaryFillPace {
  // Hours each transaction covers; 0 makes them as many as take about `target` each.
  std::int64_t hours = 0;
  std::chrono::milliseconds target{25};
  // The least pause between two spans (each pauses at least as long as it took).
  std::chrono::milliseconds pause{100};
  // Called inside each span's transaction, before its commit, with the hour it starts at (tests
  // stop a fill there), and after each span that failed.
  std::function<void(const std::string& from)> inside_span;
  std::function<void()> failed;
  // How long a span waits for another writer before it fails and is tried again later.
  std::chrono::milliseconds busy_timeout{5000};
};

// Every row of the tables replaced by the sums of the rows, in the caller's transaction.
base::Result<void> add_up_all_hours(sqlite3* db);

// One span of the fill from the mark, in its own immediate transaction: true once the tables are
// whole and the mark is gone (also when another connection finished them first).
base::Result<bool> fill_summary_span(sqlite3* db, std::int64_t hours,
                                     const std::function<void(const std::string& from)>& inside_span);

class SummaryFiller {
 public:
  // Starts the thread on `file`.
  static std::unique_ptr<SummaryFiller> start(std::string file, SummaryFillPace pace);

  SummaryFiller(const SummaryFiller&) = delete;
  SummaryFiller& operator=(const SummaryFiller&) = delete;
  // Stops after the span in hand and joins the thread; the next open goes on from the mark.
  ~SummaryFiller();

  // For tests: until the thread has ended, filled or stopped.
  void wait();
  // Whether the thread has ended: a fill asked for again then needs a new one.
  bool ended();

 private:
  SummaryFiller(std::string file, SummaryFillPace pace);
  void run();
  // Waits `pause` unless stopped; false when stopped.
  bool rest(std::chrono::steady_clock::duration pause);

  const std::string file_;
  const SummaryFillPace pace_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool ended_ = false;

  std::thread thread_;
};

}  // namespace orbrand_store
