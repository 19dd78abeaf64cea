#pragma once
// The inside of a `Store`, for the store's own sources.

#include <atomic>
#include <memory>
#include <optional>

#include "orbrand_store/store.hpp"
#include "sqlite.hpp"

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

// Keeps the summary tables of a store opened read-write (summary_upkeep.hpp).
class SummaryUpkeep;

struct Store::Impl {
  Impl(sql::Connection connection, Clock clock, std::optional<AuditPoint> audit_checkpoint);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // Whether a read may take whole hours from the summary tables now: this handle's own changes
  // are added up first, and no other writer with changes it may not have added up is open and no
  // fill is under way. A handle inside a transaction of its own reads the rows. A read of today
  // (`today_only`), which follows nearly every write, adds up only changes that have waited a
  // while, and reads today's rows instead of adding up each write on its own.
  bool summaries_readable(bool today_only = false);

  sql::Connection connection;
  Clock clock;
  std::optional<AuditPoint> audit_checkpoint;
  // The summary tables are in the file and no fill of them begun at the open is under way. Set by
  // the filler's thread when it finishes them.
  std::atomic<bool> summaries = false;
  // The function a walk of the audit chain reads its rows through is registered on the connection.
  bool audit_walk_function = false;
  // None for a store opened read-only. Declared after the connection, so it is stopped, and its
  // own connection closed, before that connection closes.
  std::unique_ptr<Checkpointer, StopCheckpointer> checkpointer = nullptr;
  // None unless the summary tables were being filled at the open. Stopped before the
  // checkpointer and the connection.
  std::unique_ptr<SummaryFiller, StopSummaryFiller> summary_filler = nullptr;
  // None for a store opened read-only.
  std::unique_ptr<SummaryUpkeep> upkeep;

  sqlite3* db() const { return connection.get(); }
};

namespace detail {
// The connection under a handle, for tests that look at the file through it.
struct StoreAccess {
  static sqlite3* connection(Store& store) { return store.impl_->db(); }
  static const Checkpointer* checkpointer(Store& store) { return store.impl_->checkpointer.get(); }
  // Until a fill of the summary tables begun at the open has ended; whether they are whole.
  static bool wait_for_summaries(Store& store);
  // For benchmarks: adds up the hours the handle's changes touched, as a read of the summaries
  // does first; whether they may be read.
  static bool add_up_summaries(Store& store) { return store.impl_->summaries_readable(); }
  // For benchmarks: the handle's changes are no longer noted (the floor under their upkeep).
  static void stop_summary_upkeep(Store& store);
};
}  // namespace detail

}  // namespace orbrand_store
