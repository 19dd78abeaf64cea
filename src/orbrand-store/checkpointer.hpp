#pragma once
// The background checkpoints of a store opened read-write.
//
// SQLite's own automatic checkpoint runs inside a commit, on the committing thread, once the
// write-ahead log holds 1000 pages or more; with synchronous = NORMAL that checkpoint is the only
// place a write waits for the disk, and it waits while the daemon holds its store lock. Instead,
// the store's connection gets a commit hook (which also turns SQLite's automatic checkpoint off)
// that, at the same threshold, only wakes a thread of its own. That thread, started at the first
// wake, opens a connection of its own on the same file and runs the PASSIVE checkpoint the
// automatic one would have run. A checkpoint that fails (SQLITE_BUSY, say) is left for the next
// wake; no store call ever sees it.
//
// The log starts again from its beginning only when a write begins with every page of it in the
// database. So every commit that leaves the log past the threshold wakes the checkpointer again
// (wakes while it runs make one more checkpoint after it), and the first checkpoint that ends
// before the next commit lets that commit start the log again. Commits that follow each other
// without any pause (a start that expires thousands of proposals, say) keep adding pages while
// each checkpoint runs, so none ends with the whole log and the log would grow without end. Past
// ten times the threshold the commit hook therefore waits for one checkpoint begun after that
// commit: with no write in between it takes the whole log, and the next write starts the log
// again. Writes with pauses between them do not reach that size.
//
// A log past the threshold is written over from its beginning once a checkpoint has taken all of
// it, but its file keeps the size it reached; the first commit after such a new beginning cuts the
// file to the threshold's size (SQLite's journal_size_limit on the store's connection), so a burst
// leaves no log of tens of MiB behind.
//
// Destroying the checkpointer stops and joins the thread, which closes its connection first, so
// the store's own connection, closed after it, is the file's last and checkpoints and removes the
// -wal file as it always did.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orbrand_store {

class Checkpointer {
 public:
  // The log size, in pages, at or past which a commit wakes the checkpointer: SQLite's own
  // automatic checkpoint's.
  static constexpr int threshold = 1000;
  // The log size at or past which a commit waits for a checkpoint of the whole log.
  static constexpr int limit = 10 * threshold;
  // What the log file keeps of its size once it starts again: the threshold's pages of 4 KiB.
  static constexpr long long kept_log_bytes = threshold * 4096LL;

  // Takes over the checkpoints of `db`, an open read-write connection, until destroyed. None
  // (SQLite's own automatic checkpoint stays) for a database without a file of its own.
  static std::unique_ptr<Checkpointer> take_over(sqlite3* db);

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer();

  // For tests: whether the thread was started, the checkpoints it ran and that failed, and the
  // commits that waited for one.
  bool started() const { return started_.load(std::memory_order_acquire); }
  std::uint64_t checkpoints() const { return checkpoints_.load(std::memory_order_acquire); }
  std::uint64_t failures() const { return failures_.load(std::memory_order_acquire); }
  std::uint64_t waits() const { return waits_.load(std::memory_order_acquire); }

 private:
  Checkpointer(sqlite3* db, std::string file);

  // SQLite's wal hook, on the committing thread after each commit of `db`.
  static int after_commit(void* self, sqlite3* db, const char* schema, int pages);
  bool start();
  void wake();
  void catch_up();
  void run();
  void checkpoint(sqlite3*& own);

  sqlite3* const db_;
  const std::string file_;

  std::mutex mutex_;
  std::condition_variable woken_;
  std::condition_variable finished_;
  // Checkpoints are numbered: `asked_` is the number of the latest one asked for, `done_` that
  // of the latest one finished. A checkpoint takes the number asked for when it begins, so it
  // covers every commit that asked before.
  std::uint64_t asked_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;

  // Touched only by the thread using the store (the hook runs on it, as does the destructor).
  std::thread thread_;

  std::atomic<bool> started_ = false;
  std::atomic<std::uint64_t> checkpoints_ = 0;
  std::atomic<std::uint64_t> failures_ = 0;
  std::atomic<std::uint64_t> waits_ = 0;
};

}  // namespace orbrand_store
