#pragma once
// Keeping the summary tables of a read-write handle without triggers.
//
// SQLite compiles every trigger a statement may fire into that statement each time it is
// prepared, and the store prepares its statements afresh at each call: triggers that kept the
// tables cost each decision and each run's start and end several times the write itself. A
// pre-update hook on the handle's connection notes instead, with no SQL, the hours a change of
// `runs` or `actions` touches (and the runs whose proposals or hour it touches), and those hours
// are added up again from the rows, as a span of the fill does, before this handle reads the
// tables, and at its close. A change that cannot move a figure (a new waiting proposal, a run's
// tokens) notes nothing.
//
// While the handle is open its row in `summary_writers` stands in the file, so every other
// handle reads the rows instead of tables that may lag behind them. A process killed with hours
// not added up leaves its row behind; the next read-write open finds its process gone, removes it
// and fills the tables afresh in the background (summary_filler.hpp).

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "summary_filler.hpp"

namespace orbrand_store {

class SummaryUpkeep {
 public:
  // A new writer of this process, not yet in the file nor on a connection.
  SummaryUpkeep();
  SummaryUpkeep(const SummaryUpkeep&) = delete;
  SummaryUpkeep& operator=(const SummaryUpkeep&) = delete;
  // Leaves the hook and the row in the file as they are (`close` removes both).
  ~SummaryUpkeep();

  // Inside the open's transaction: removes the rows of writers whose process is gone, whether
  // there were any, and puts this writer's row in.
  base::Result<bool> enter(sqlite3* db);
  // From here on the connection's changes of runs and proposals are noted.
  base::Result<void> watch(sqlite3* db);
  // From here on they are not (for benchmarks).
  void unwatch();

  // Adds up the hours noted since the last time in one transaction of its own; false when the
  // connection is inside a transaction of its own, which may still be rolled back.
  base::Result<bool> add_up(sqlite3* db);
  // Adds up what is left and takes this writer's row out, in one transaction.
  base::Result<void> close(sqlite3* db);

  const std::string& writer() const { return writer_; }
  // Since when the noted hours wait to be added up; none when nothing waits.
  std::optional<std::chrono::steady_clock::time_point> waiting_since() const;

 private:
  // What a noted hour is added up again in: the runs per bot and per agent and model, only the
  // runs per agent and model (whether they are untouched), or the decided proposals.
  enum class Noted { runs = 0, untouched = 1, proposals = 2 };

  static void noted(void* self, sqlite3* db, int op, const char* schema, const char* table, sqlite3_int64,
                    sqlite3_int64);
  void note_run(sqlite3* db, int op);
  void note_proposal(sqlite3* db, int op);
  void note_hour(Noted which, sqlite3_value* time);
  static void note_run_id(std::set<std::string>& runs, sqlite3_value* id);
  std::size_t noted_count() const;
  void forget();
  base::Result<void> add_up_noted(sqlite3* db);
  static base::Result<void> add_up_hours(sqlite3* db, const std::set<std::string>& hours, SummaryTables tables);

  const std::string writer_;
  sqlite3* watched_ = nullptr;
  // Column numbers of the tables' columns the figures depend on.
  struct RunColumns {
    int id = -1, bot_id = -1, started_at = -1, agent = -1, model = -1, status = -1, cost_usd = -1;
  } runs_;
  struct ProposalColumns {
    int run_id = -1, created_at = -1, status = -1, edited = -1;
  } proposals_;
  // The hours (the first 13 characters of a stored time) to add up again, by what in them; the
  // runs whose proposals' hours to add up again, and those whose own hour's untouched runs; and
  // whether everything is (too many to keep apart).
  std::set<std::string> hours_[3];
  std::set<std::string> proposals_of_;
  std::set<std::string> untouched_of_;
  bool everything_ = false;
  std::chrono::steady_clock::time_point first_noted_{};
};

}  // namespace orbrand_store
