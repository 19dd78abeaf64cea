// The audit log: appending, the readers, and the walks over the hash chain.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audit_fields.hpp"
#include "base/start_thread.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

// Shared by every reader of whole rows; `audit_record_row` reads it by position.
constexpr std::string_view audit_columns =
    "SELECT id, at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash ";

base::Result<AuditRecord> audit_record_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(AuditRecord{
      .id = read.get<std::int64_t>(0),
      .at = read.get<std::string>(1),
      .kind = read.get<std::string>(2),
      .bot = read.get<std::optional<std::string>>(3),
      .run = read.get<std::optional<std::string>>(4),
      .tool = read.get<std::optional<std::string>>(5),
      .klass = read.get<std::optional<std::string>>(6),
      .decision = read.get<std::optional<std::string>>(7),
      .detail = read.get<std::string>(8),
      .ok = read.get<bool>(9),
      .prev_hash = read.get<std::string>(10),
      .hash = read.get<std::string>(11),
  });
}

// An optional text column as a view; NULL is the empty text, as the hash takes it.
base::Result<std::string_view> optional_text(const sql::Row& row, int index) {
  if (row.is_null(index)) return std::string_view();
  return row.text(index);
}

// The same row read column by column through `sql::Row`: the failure of the first column, in the
// order the hash takes them, that does not have its storage class.
base::Result<void> read_checked(const sql::Row& row) {
  TRY(row.get<std::int64_t>(0));
  sql::RowReader read(row);
  TRY(read.finish(AuditFields{
      .prev_hash = read.take(row.text(10)),
      .at = read.take(row.text(1)),
      .kind = read.take(row.text(2)),
      .bot_id = read.take(optional_text(row, 3)),
      .run_id = read.take(optional_text(row, 4)),
      .tool = read.take(optional_text(row, 5)),
      .klass = read.take(optional_text(row, 6)),
      .decision = read.take(optional_text(row, 7)),
      .detail = read.take(row.text(8)),
      .ok = read.get<bool>(9),
  }));
  TRY(row.text(11));
  return {};
}

// The rows of a long walk are hashed on a second thread while the walk reads on: each row's hash
// depends on its own fields only (the links between rows the walk checks as it reads). Rows go
// over in batches of their laid-out inputs, whose buffers are kept, so nothing is allocated per
// row. When the thread falls behind (hashing a row costs nearly as much as reading it, and the
// thread may get less of a core than the walk), the walk hashes the oldest waiting batch itself
// instead of waiting. A short walk (the checks after a checkpoint) hashes its few rows on its
// own thread and starts none.
class RowHasher {
 public:
  RowHasher() = default;
  RowHasher(const RowHasher&) = delete;
  RowHasher& operator=(const RowHasher&) = delete;
  ~RowHasher() { stop(); }

  // Takes a row to check; false once a row whose hash does not match was found, so the walk can
  // stop reading.
  bool add(std::int64_t id, const AuditFields& fields, std::string_view stored) {
    Batch& batch = batches_[filling_];
    const std::size_t size = audit_input_size(fields);
    Row row{batch.used, size, id, {}, stored.size() == sizeof row.hash};
    audit_input(fields, batch.extend(size));
    if (row.well_formed) std::memcpy(row.hash, stored.data(), sizeof row.hash);
    batch.rows.push_back(row);
    if (batch.rows.size() == rows_per_batch) hand_over();
    return first_mismatch_.load(std::memory_order_relaxed) == none;
  }

  // Checks what is left, waits for the thread; the first row whose hash did not match, if any.
  std::optional<std::int64_t> finish() {
    Batch& batch = batches_[filling_];
    if (!thread_.joinable()) {
      check(batch);
    } else {
      std::unique_lock lock(mutex_);
      if (!batch.rows.empty()) full_.push_back(filling_);
      changed_.notify_all();
      while (!full_.empty()) check_one_waiting(lock);
      lock.unlock();
      stop();
    }
    const std::int64_t first = first_mismatch_.load();
    if (first == none) return std::nullopt;
    return first;
  }

 private:
  static constexpr std::size_t rows_per_batch = 256;
  static constexpr std::size_t batch_count = 8;
  static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();

  struct Row {
    std::size_t offset;
    std::size_t size;
    std::int64_t id;
    char hash[64];
    bool well_formed;
  };
  struct Batch {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::vector<Row> rows;

    // Room for `size` more bytes at the end, the buffer grown (never zero-filled) when short.
    unsigned char* extend(std::size_t size) {
      if (used + size > capacity) {
        const std::size_t grown = std::max({2 * capacity, used + size, std::size_t{64} * 1024});
        auto larger = std::make_unique_for_overwrite<unsigned char[]>(grown);
        if (used > 0) std::memcpy(larger.get(), bytes.get(), used);
        bytes = std::move(larger);
        capacity = grown;
      }
      unsigned char* at = bytes.get() + used;
      used += size;
      return at;
    }
  };

  // Hashes a batch's rows in id order up to the first that does not match, or up to a row after
  // the first mismatch found so far (two batches may be checked at once, the later one first).
  void check(Batch& batch) {
    for (const Row& row : batch.rows) {
      std::int64_t first = first_mismatch_.load(std::memory_order_relaxed);
      if (row.id > first) break;
      char computed[64];
      sha256_hex(batch.bytes.get() + row.offset, row.size, computed);
      if (row.well_formed && std::memcmp(computed, row.hash, sizeof computed) == 0) continue;
      while (row.id < first && !first_mismatch_.compare_exchange_weak(first, row.id)) {
      }
      break;
    }
    batch.used = 0;
    batch.rows.clear();
  }

  // Takes the oldest full batch, checks it with the lock let go, and frees it.
  void check_one_waiting(std::unique_lock<std::mutex>& lock) {
    const std::size_t index = full_.front();
    full_.pop_front();
    lock.unlock();
    // Only the one who took a batch from `full_` touches it until it is back in `free_`.
    check(batches_[index]);
    lock.lock();
    free_.push_back(index);
    changed_.notify_all();
  }

  // Gives the full batch to the thread (starting it the first time) and takes a free one.
  void hand_over() {
    if (!thread_.joinable()) {
      for (std::size_t i = 0; i < batch_count; ++i)
        if (i != filling_) free_.push_back(i);
      auto started = base::start_thread([this] { hash_batches(); });
      if (!started) {
        // No thread now (the user out of processes): this batch is checked here instead, and
        // the next one tries again.
        free_.clear();
        check(batches_[filling_]);
        return;
      }
      thread_ = std::move(*started);
    }
    std::unique_lock lock(mutex_);
    full_.push_back(filling_);
    changed_.notify_all();
    while (free_.empty()) {
      if (full_.empty()) {
        changed_.wait(lock);
      } else {
        check_one_waiting(lock);
      }
    }
    filling_ = free_.front();
    free_.pop_front();
  }

  void hash_batches() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !full_.empty() || done_; });
      if (full_.empty()) return;
      check_one_waiting(lock);
    }
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  std::array<Batch, batch_count> batches_;
  std::size_t filling_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> full_;  // in the order they were filled
  std::deque<std::size_t> free_;
  bool done_ = false;
  // The lowest id found not matching so far, `none` while there is none.
  std::atomic<std::int64_t> first_mismatch_ = none;
  std::thread thread_;
};

// One walk from a starting point, which SQLite feeds a row at a time in ascending id order: each
// row's link to the one before it is checked here, its own hash by the hasher.
struct ChainWalk {
  ChainWalk(std::int64_t id, std::string_view hash) : expected(hash), id_before(id), remembered_id(id) {}

  void take(std::int64_t id, const AuditFields& fields, std::string_view hash) {
    if (fields.prev_hash != expected) {
      unlinked = id;
      done = true;
      return;
    }
    if (!hasher.add(id, fields, hash)) {
      done = true;
      return;
    }
    remembered_id = id_before;
    remembered_hash.swap(expected);
    expected.assign(hash);
    id_before = id;
    ++count;
  }

  std::string expected;
  std::int64_t id_before;
  // The pair before the newest row walked, so the next walk from it looks at that row again.
  std::int64_t remembered_id;
  std::string remembered_hash;
  std::uint64_t count = 0;
  // The first row that does not link to the one before it; the hasher finds those whose own
  // hash does not match. The lower of the two is where the log breaks.
  std::optional<std::int64_t> unlinked;
  // A row with a value of the wrong storage class, read again for the failure.
  std::optional<std::int64_t> unreadable;
  bool done = false;
  RowHasher hasher;
};

constexpr const char* chain_walk_type = "orbrand_store::ChainWalk";

// audit_walk_row(walk, id, prev_hash, at, kind, bot_id, run_id, tool, class, decision, detail, ok,
// hash): gives one row to the walk bound as its first argument. The values come as SQLite holds
// them for the row, so a walk reads each row once and copies its texts only into the hasher's
// batch; read through sqlite3_column_* instead, the reading alone costs more than the hashing.
void audit_walk_row(sqlite3_context* context, int, sqlite3_value** values) {
  auto* walk = static_cast<ChainWalk*>(sqlite3_value_pointer(values[0], chain_walk_type));
  if (walk == nullptr) return sqlite3_result_error(context, "audit_walk_row without a walk", -1);
  const auto text = [values](int index, std::string_view& out) {
    if (sqlite3_value_type(values[index]) != SQLITE_TEXT) return false;
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(values[index]));
    out = std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(values[index])));
    return true;
  };
  const auto text_or_null = [values, &text](int index, std::string_view& out) {
    if (sqlite3_value_type(values[index]) != SQLITE_NULL) return text(index, out);
    out = {};
    return true;
  };
  const std::int64_t id = sqlite3_value_int64(values[1]);
  AuditFields fields;
  std::string_view hash;
  if (sqlite3_value_type(values[1]) != SQLITE_INTEGER || sqlite3_value_type(values[11]) != SQLITE_INTEGER ||
      !(text(2, fields.prev_hash) && text(3, fields.at) && text(4, fields.kind) && text_or_null(5, fields.bot_id) &&
        text_or_null(6, fields.run_id) && text_or_null(7, fields.tool) && text_or_null(8, fields.klass) &&
        text_or_null(9, fields.decision) && text(10, fields.detail) && text(12, hash))) {
    walk->unreadable = id;
    walk->done = true;
    return;
  }
  fields.ok = sqlite3_value_int64(values[11]) != 0;
  // Nothing may unwind through SQLite: a failure to grow a batch or start the thread fails the step.
  try {
    walk->take(id, fields, hash);
  } catch (const std::exception& error) {
    sqlite3_result_error(context, error.what(), -1);
  }
}

// The failure that made `audit_walk_row` set the row aside, read through `sql::Row`.
base::Error unreadable_row(sqlite3* db, std::int64_t id) {
  auto statement = sql::Statement::prepare(db, std::string(audit_columns) + "FROM audit_log WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(id); !bound) return std::move(bound).error();
  auto stepped = statement->step();
  if (!stepped) return std::move(stepped).error();
  if (*stepped)
    if (auto read = read_checked(statement->row()); !read) return std::move(read).error();
  return base::fail("audit entry " + std::to_string(id) + " could not be read");
}


}  // namespace

base::Result<void> Store::audit(const AuditEntry& entry) {
  sqlite3* db = impl_->db();
  // Immediate, so no other connection writes between reading the newest hash and the insert.
  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(db));
  const auto newest = TRY(sql::query_value<std::string>(db, "SELECT hash FROM audit_log ORDER BY id DESC LIMIT 1"));
  const std::string prev_hash = newest.value_or(std::string(audit_start_hash));
  const std::string at = time_text(now());
  const std::string hash = audit_hash(prev_hash, at, entry);
  const auto insert = [&] {
    return sql::execute(db,
                        "INSERT INTO audit_log (at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, "
                        "hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                        at, entry.kind, entry.bot_id, entry.run_id, entry.tool, entry.klass, entry.decision,
                        entry.detail, entry.ok, prev_hash, hash);
  };
  // A call let go counts in its hour's calls, kept with its entry.
  if (entry.kind == "tool_call" && entry.ok && entry.tool &&
      (entry.decision == "allow" || entry.decision == "allow_logged")) {
    TRY(impl_->moving([&](Shares* shares) -> base::Result<std::int64_t> {
      TRY(insert());
      if (shares != nullptr) {
        shares->let_go_tool = *entry.tool;
        shares->let_go_at = at;
      }
      return 1;
    }));
  } else {
    TRY(insert());
  }
  return transaction.commit();
}

base::Result<std::optional<AuditPoint>> Store::audit_head() {
  return sql::query_row(impl_->db(), "SELECT id, hash FROM audit_log ORDER BY id DESC LIMIT 1",
                        [](const sql::Row& row) -> base::Result<AuditPoint> {
                          sql::RowReader read(row);
                          return read.finish(AuditPoint{read.get<std::int64_t>(0), read.get<std::string>(1)});
                        });
}

base::Result<std::optional<AuditRecord>> Store::audit_record(std::int64_t id) {
  return sql::query_row(impl_->db(), std::string(audit_columns) + "FROM audit_log WHERE id = ?1", audit_record_row,
                        id);
}

base::Result<std::vector<AuditRecord>> Store::audit_records(std::string_view run_id) {
  return sql::query_rows(impl_->db(), std::string(audit_columns) + "FROM audit_log WHERE run_id = ?1 ORDER BY id",
                         audit_record_row, run_id);
}

base::Result<std::uint64_t> Store::verify_audit() { return verify_audit_from(0, audit_start_hash); }

base::Result<std::uint64_t> Store::verify_audit_from(std::int64_t id, std::string_view hash) {
  sqlite3* db = impl_->db();
  if (!impl_->audit_walk_function) {
    if (sqlite3_create_function_v2(db, "audit_walk_row", 13, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, audit_walk_row,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
      return sql::last_error(db);
    impl_->audit_walk_function = true;
  }
  auto statement = TRY(sql::Statement::prepare(
      db,
      "SELECT audit_walk_row(?2, id, prev_hash, at, kind, bot_id, run_id, tool, class, decision, detail, ok, hash) "
      "FROM audit_log WHERE id > ?1 ORDER BY id"));
  const sql::SmallCacheWhileWalking small_cache(db);
  ChainWalk walk(id, hash);
  TRY(statement.bind_all(id));
  TRY(statement.bind_pointer(2, &walk, chain_walk_type));
  const auto read = [&]() -> base::Result<void> {
    while (!walk.done && TRY(statement.step())) {
    }
    if (walk.unreadable) return unreadable_row(db, *walk.unreadable);
    return {};
  };
  const base::Result<void> walked = read();
  const std::optional<std::int64_t> mismatch = walk.hasher.finish();
  std::optional<std::int64_t> broken = mismatch;
  if (walk.unlinked && (!broken || *walk.unlinked < *broken)) broken = walk.unlinked;
  // A row found broken before a read failed is where the log breaks; the walk never got past it.
  if (broken && (walked.ok() || mismatch)) {
    impl_->audit_checkpoint.reset();
    return base::fail("the audit log is broken at entry " + std::to_string(*broken));
  }
  TRY(walked);
  if (walk.count > 0) impl_->audit_checkpoint = AuditPoint{walk.remembered_id, std::move(walk.remembered_hash)};
  return walk.count;
}

bool Store::audit_intact() {
  const std::optional<AuditPoint> checkpoint = impl_->audit_checkpoint;
  if (!checkpoint) return verify_audit_from(0, audit_start_hash).ok();
  if (checkpoint->id == 0) return verify_audit_from(0, checkpoint->hash).ok();
  const auto stored = sql::query_value<std::string>(impl_->db(), "SELECT hash FROM audit_log WHERE id = ?1",
                                                    checkpoint->id);
  if (!stored.ok() || !stored.value() || *stored.value() != checkpoint->hash) return false;
  return verify_audit_from(checkpoint->id, checkpoint->hash).ok();
}

}  // namespace orbrand_store
