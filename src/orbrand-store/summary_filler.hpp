#pragma once
// Filling the summary tables from the rows in the background, for a file whose summaries are
// missing, incomplete, kept by an earlier build's triggers, or left behind by a writer killed
// before it added up its changes (summary_upkeep.hpp).
//
// Filling a year of runs and proposals takes many seconds, too long for the open of the daemon,
// which listens only after it. The open therefore only makes the tables and marks the file as
// filling, with a progress mark in the table `summary_fill`: the hour below which the tables are
// whole. A thread with a connection of its own then takes the rows in spans of hours, each in one
// short immediate transaction that replaces the tables' rows of those hours by the sums of the
// rows and moves the mark past them. Every read-write handle adds up the hours its own changes
// touched all along, so the hours below the mark stay right whoever of them writes; the hours
// above it hold what those added up, which the span that reaches them replaces. A kill of the
// filling process leaves the mark of the last committed span, and since that process also held a
// read-write handle, the next read-write open starts the fill again from the first hour. Until
// the mark is gone, readers read the rows.

#include <sqlite3.h>

#include <atomic>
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
  // Called inside each span's transaction, before its commit (tests stop a fill there).
  std::function<void()> inside_span;
};

// The summary tables, as a set: the runs per bot (with their days), the runs per agent and
// model, the decided proposals per agent and model.
enum class SummaryTables { run_totals = 1, run_stats = 2, proposal_totals = 4, all = 7 };

// Replaces the rows of `tables` of the hours [from, to) by the sums of the runs and proposals of
// those hours, and then, with run_totals, the day rows of the days [from_day, to_day) by the sums
// of their hour rows (so those days' hours must be whole by then); no end means up to the end.
base::Result<void> add_up_span(sqlite3* db, const std::string& from, const std::optional<std::string>& to,
                               const std::string& from_day, const std::optional<std::string>& to_day,
                               SummaryTables tables = SummaryTables::all);

// One span of the fill from the mark, in its own immediate transaction: true once the tables are
// whole and the mark is gone (also when another connection finished them first).
base::Result<bool> fill_summary_span(sqlite3* db, std::int64_t hours, const std::function<void()>& inside_span);

class SummaryFiller {
 public:
  // Starts the thread on `file`; `whole` is set once the tables are whole.
  static std::unique_ptr<SummaryFiller> start(std::string file, std::atomic<bool>& whole, SummaryFillPace pace);

  SummaryFiller(const SummaryFiller&) = delete;
  SummaryFiller& operator=(const SummaryFiller&) = delete;
  // Stops after the span in hand and joins the thread; the next open goes on from the mark.
  ~SummaryFiller();

  // For tests: until the thread has ended, filled or failed.
  void wait();

 private:
  SummaryFiller(std::string file, std::atomic<bool>& whole, SummaryFillPace pace);
  void run();
  // Waits `pause` unless stopped; false when stopped.
  bool rest(std::chrono::steady_clock::duration pause);

  const std::string file_;
  std::atomic<bool>& whole_;
  const SummaryFillPace pace_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool ended_ = false;

  std::thread thread_;
};

}  // namespace orbrand_store
