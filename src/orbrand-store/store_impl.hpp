#pragma once
// The inside of a `Store`, for the store's own sources.

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <optional>

#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "sqlite.hpp"
#include "summary_filler.hpp"
#include "summary_upkeep.hpp"

namespace orbrand_store {

// Runs the checkpoints of a store opened read-write on a thread of its own (checkpointer.hpp).
class Checkpointer;
struct StopCheckpointer {
  void operator()(Checkpointer* checkpointer) const;
};

// Fills the summary tables of a store opened read-write on a thread of its own, while they are
// not whole (summary_filler.hpp).
class SummaryFiller;
struct StopSummaryFiller {
  void operator()(SummaryFiller* filler) const;
};

// One read that may take whole hours from the summary tables: a savepoint holds the file as the
// check found it, so a table dropped by hand meanwhile cannot fail the read.
class SummaryRead {
 public:
  SummaryRead() = default;
  explicit SummaryRead(sqlite3* db);
  SummaryRead(SummaryRead&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), use_(other.use_) {}
  SummaryRead& operator=(SummaryRead&& other) noexcept;
  SummaryRead(const SummaryRead&) = delete;
  SummaryRead& operator=(const SummaryRead&) = delete;
  ~SummaryRead() { release(); }

  // Whether the read takes whole hours from the tables; otherwise it reads the rows.
  bool use() const { return use_; }
  void set_use(bool use) { use_ = use; }
  // Whether the savepoint was taken.
  bool held() const { return db_ != nullptr; }
  void release();

 private:
  sqlite3* db_ = nullptr;
  bool use_ = false;
};

// A period [from, to) as the reads that take whole hours, days and months from the summary
// tables bind it: the two ends (?1, ?2), their own hours (?3, ?4), and the ends of those hours
// (?5, ?6). No stored time holds the byte 0xFF, which UTF-8 never uses; a period without an end
// runs to it.
struct Period {
  std::string from, to, from_hour, to_hour, from_hour_end, to_hour_end;
};
inline Period period_of(base::Instant from, std::optional<base::Instant> to) {
  Period period{time_text(from), to ? time_text(*to) : "\xFF", {}, {}, {}, {}};
  period.from_hour = period.from.substr(0, 13);
  period.to_hour = period.to.substr(0, 13);
  period.from_hour_end = period.from_hour + '\xFF';
  period.to_hour_end = period.to_hour + '\xFF';
  return period;
}

// Of a summary table bound to a period, the rows of the whole hours, days and months strictly
// between the hours of its two ends: those of the first end's day and month after it, those of the
// last end's day and month before it, and the months between. "U" follows every hour of a day
// and every day of a month.
#define ORBRAND_WHOLE_UNITS                                                                                     \
  "((hour > ?3 AND hour < MIN(?4, substr(?1, 1, 10) || 'U')) OR (hour > MAX(substr(?2, 1, 10), "                 \
  "substr(?1, 1, 10) || 'U') AND hour < ?4) OR (hour > 'day:' || substr(?1, 1, 10) AND hour < MIN('day:' || "    \
  "substr(?2, 1, 10), 'day:' || substr(?1, 1, 7) || 'U')) OR (hour > MAX('day:' || substr(?2, 1, 7), 'day:' || " \
  "substr(?1, 1, 7) || 'U') AND hour < 'day:' || substr(?2, 1, 10)) OR (hour > 'month:' || substr(?1, 1, 7) AND " \
  "hour < 'month:' || substr(?2, 1, 7)))"

struct Store::Impl {
  Impl(sql::Connection connection, Clock clock, std::optional<AuditPoint> audit_checkpoint);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // A read of the summary tables: they are read when they are all there and no fill is under way.
  // A read-write handle that finds one missing (dropped by hand) makes it again and begins a fill.
  SummaryRead read_summaries();
  // Runs `write`, which gives the number of rows it changed and, when the handle keeps summaries,
  // finds the share it moves before and after it in `shares` (null otherwise), and adds the
  // difference to the summary tables; all in one transaction (a savepoint inside the caller's). A
  // write that changed nothing leaves the tables alone. A summary table missing is made again, and
  // a fill begun, in the same transaction.
  using SharesWrite = std::function<base::Result<std::int64_t>(Shares* shares)>;
  base::Result<std::int64_t> moving(const SharesWrite& write);
  // The same for `write`, a proposal's move from one status to another: the share `of` is read
  // before it (but a decision's, which follows from the share after) and after it, with the
  // proposal itself in the same read. The proposal as the write left it; none when it changed
  // nothing.
  base::Result<std::optional<orbrand_ipc::Action>> deciding(const ShareOf& of,
                                                          const std::function<base::Result<std::int64_t>()>& write);
  // Begins a fill of the summary tables on a thread unless one is under way.
  void fill_summaries();

  sql::Connection connection;
  Clock clock;
  std::optional<AuditPoint> audit_checkpoint;
  // The file is of this build's schema, so it may have this build's summary tables.
  bool summaries_possible = false;
  // The writes keep the summary tables: a read-write handle of this build's schema (benchmarks
  // turn it off for the floor under the upkeep).
  bool keep_summaries = false;
  SummaryFillPace fill_pace;
  // The function a walk of the audit chain reads its rows through is registered on the connection.
  bool audit_walk_function = false;
  // None for a store opened read-only. Declared after the connection, so it is stopped, and its
  // own connection closed, before that connection closes.
  std::unique_ptr<Checkpointer, StopCheckpointer> checkpointer = nullptr;
  // None unless the summary tables were being filled since the open or a table was made again.
  // Stopped before the checkpointer and the connection.
  std::unique_ptr<SummaryFiller, StopSummaryFiller> summary_filler = nullptr;

  sqlite3* db() const { return connection.get(); }
};

namespace detail {
// The connection under a handle, for tests that look at the file through it.
struct StoreAccess {
  static sqlite3* connection(Store& store) { return store.impl_->db(); }
  static const Checkpointer* checkpointer(Store& store) { return store.impl_->checkpointer.get(); }
  // Until a fill of the summary tables under way has ended; whether they are whole.
  static bool wait_for_summaries(Store& store);
  // For tests that write runs and proposals past the store: the summary tables added up again
  // from the rows at once, as a fill would.
  static void add_up_summaries(Store& store);
  // For benchmarks: the handle's writes no longer keep the summary tables (the floor under their
  // upkeep).
  static void stop_summary_upkeep(Store& store) { store.impl_->keep_summaries = false; }
  // For a benchmark that takes a write with the upkeep and without it in turn on one handle.
  static void keep_summaries(Store& store, bool keep) { store.impl_->keep_summaries = keep; }
};
}  // namespace detail

}  // namespace orbrand_store
