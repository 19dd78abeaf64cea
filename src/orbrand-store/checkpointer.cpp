#include "checkpointer.hpp"

#include <pthread.h>

#include <system_error>

namespace orbrand_store {

std::unique_ptr<Checkpointer> Checkpointer::take_over(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  std::unique_ptr<Checkpointer> checkpointer(new Checkpointer(db, file));
  sqlite3_wal_hook(db, &Checkpointer::after_commit, checkpointer.get());
  // The log file keeps its size when it starts again from its beginning, so after a burst that
  // took it to the catch-up size it would stay there; a write that starts it again cuts it to this.
  (void)sqlite3_exec(db, ("PRAGMA journal_size_limit = " + std::to_string(kept_log_bytes)).c_str(), nullptr, nullptr,
                     nullptr);
  return checkpointer;
}

Checkpointer::Checkpointer(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}

Checkpointer::~Checkpointer() {
  sqlite3_wal_hook(db_, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int Checkpointer::after_commit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (pages >= limit)
    checkpointer->catch_up();
  else if (pages >= threshold)
    checkpointer->wake();
  // Anything but SQLITE_OK would fail the statement whose commit has already happened.
  return SQLITE_OK;
}

// Whether the thread runs, started now if it was not.
bool Checkpointer::start() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;  // No thread now; the next commit past the threshold tries again.
  }
  started_.store(true, std::memory_order_release);
  return true;
}

void Checkpointer::wake() {
  if (!start()) return;
  {
    std::lock_guard lock(mutex_);
    ++asked_;
  }
  woken_.notify_one();
}

void Checkpointer::catch_up() {
  if (!start()) return;
  waits_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = ++asked_;
  woken_.notify_one();
  finished_.wait(lock, [&] { return done_ >= mine || stopping_; });
}

void Checkpointer::run() {
  // Named so that its work can be told apart from the requests' (top -H, the load tool).
  ::pthread_setname_np(::pthread_self(), "checkpointer");
  sqlite3* own = nullptr;
  std::unique_lock lock(mutex_);
  for (;;) {
    woken_.wait(lock, [this] { return asked_ > done_ || stopping_; });
    // A checkpoint still asked for at the end is the closing connection's to do.
    if (stopping_) break;
    const std::uint64_t number = asked_;
    lock.unlock();
    checkpoint(own);
    lock.lock();
    done_ = number;
    finished_.notify_all();
  }
  lock.unlock();
  if (own != nullptr) sqlite3_close_v2(own);
}

// Opens the thread's own connection at its first checkpoint; a connection that cannot be opened
// is tried again at the next one.
void Checkpointer::checkpoint(sqlite3*& own) {
  if (own == nullptr) {
    sqlite3* opened = nullptr;
    int result = sqlite3_open_v2(file_.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A connection finds the file's write-ahead log at its first read; a checkpoint asked of one
    // that has not read yet does nothing.
    if (result == SQLITE_OK)
      result = sqlite3_exec(opened, "PRAGMA busy_timeout = 5000; PRAGMA schema_version;", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      sqlite3_close_v2(opened);
      failures_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    own = opened;
  }
  int log = -1;
  int done = -1;
  const int result = sqlite3_wal_checkpoint_v2(own, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  if (result == SQLITE_OK && log >= 0)
    checkpoints_.fetch_add(1, std::memory_order_acq_rel);
  else
    failures_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace orbrand_store
