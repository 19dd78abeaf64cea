// The audit log: appending, the readers, and the walks over the hash chain.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audit_fields.hpp"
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

// The rows of a long walk are hashed on a second thread while the walk reads on: each row's hash
// depends on its own fields only (the links between rows the walk checks as it reads), and
// hashing a million rows costs about half of reading them. Rows go over in batches of their
// laid-out inputs, whose buffers are kept, so nothing is allocated per row; a short walk (the
// checks after a checkpoint) hashes its few rows on its own thread and starts none.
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
    const std::size_t offset = batch.bytes.size();
    const std::size_t size = audit_input_size(fields);
    batch.bytes.resize(offset + size);
    audit_input(fields, batch.bytes.data() + offset);
    Row row{offset, size, id, {}, stored.size() == sizeof row.hash};
    if (row.well_formed) std::memcpy(row.hash, stored.data(), sizeof row.hash);
    batch.rows.push_back(row);
    if (batch.rows.size() == rows_per_batch) hand_over();
    return !mismatch_.load();
  }

  // Checks what is left, waits for the thread; the first row whose hash did not match, if any.
  std::optional<std::int64_t> finish() {
    Batch& batch = batches_[filling_];
    if (!thread_.joinable()) {
      check(batch);
    } else {
      if (!batch.rows.empty()) hand_over();
      stop();
    }
    return first_mismatch_;
  }

 private:
  static constexpr std::size_t rows_per_batch = 2048;
  static constexpr std::size_t batch_count = 3;

  struct Row {
    std::size_t offset;
    std::size_t size;
    std::int64_t id;
    char hash[64];
    bool well_formed;
  };
  struct Batch {
    std::vector<unsigned char> bytes;
    std::vector<Row> rows;
  };

  // Hashes a batch's rows in order up to the first that does not match.
  void check(Batch& batch) {
    for (const Row& row : batch.rows) {
      if (first_mismatch_) break;
      char computed[64];
      sha256_hex(batch.bytes.data() + row.offset, row.size, computed);
      if (!row.well_formed || std::memcmp(computed, row.hash, sizeof computed) != 0) {
        first_mismatch_ = row.id;
        mismatch_.store(true);
      }
    }
    batch.bytes.clear();
    batch.rows.clear();
  }

  // Gives the full batch to the thread (starting it the first time) and takes a free one.
  void hand_over() {
    if (!thread_.joinable()) {
      for (std::size_t i = 0; i < batch_count; ++i)
        if (i != filling_) free_.push_back(i);
      thread_ = std::thread([this] { hash_batches(); });
    }
    std::unique_lock lock(mutex_);
    full_.push_back(filling_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !free_.empty(); });
    filling_ = free_.front();
    free_.pop_front();
  }

  void hash_batches() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        index = full_.front();
        full_.pop_front();
      }
      // Only this thread touches a batch between its hand-over and its return.
      check(batches_[index]);
      std::lock_guard lock(mutex_);
      free_.push_back(index);
      changed_.notify_all();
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
  std::optional<std::int64_t> first_mismatch_;  // written by whoever checks, one at a time
  std::atomic<bool> mismatch_ = false;
  std::thread thread_;
};

}  // namespace

base::Result<void> Store::audit(const AuditEntry& entry) {
  sqlite3* db = impl_->db();
  // Immediate, so no other connection writes between reading the newest hash and the insert.
  auto transaction = TRY(sql::Transaction::immediate(db));
  const auto newest = TRY(sql::query_value<std::string>(db, "SELECT hash FROM audit_log ORDER BY id DESC LIMIT 1"));
  const std::string prev_hash = newest.value_or(std::string(audit_start_hash));
  const std::string at = time_text(now());
  const std::string hash = audit_hash(prev_hash, at, entry);
  TRY(sql::execute(db,
                   "INSERT INTO audit_log (at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                   at, entry.kind, entry.bot_id, entry.run_id, entry.tool, entry.klass, entry.decision, entry.detail,
                   entry.ok, prev_hash, hash));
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
  auto statement =
      TRY(sql::Statement::prepare(impl_->db(), std::string(audit_columns) + "FROM audit_log WHERE id > ?1 ORDER BY id"));
  TRY(statement.bind_all(id));

  std::string expected(hash);
  std::int64_t id_before = id;
  // The pair before the newest row walked, so the next walk from it looks at that row again.
  std::int64_t remembered_id = id;
  std::string remembered_hash;
  std::uint64_t count = 0;
  // The first row that does not link to the one before it; the hasher finds those whose own
  // hash does not match. The lower of the two is where the log breaks.
  std::optional<std::int64_t> unlinked;
  RowHasher hasher;
  const auto read = [&]() -> base::Result<void> {
    while (TRY(statement.step())) {
      const sql::Row row = statement.row();
      const std::int64_t row_id = TRY(row.get<std::int64_t>(0));
      sql::RowReader fields_read(row);
      const AuditFields fields = TRY(fields_read.finish(AuditFields{
          .prev_hash = fields_read.take(row.text(10)),
          .at = fields_read.take(row.text(1)),
          .kind = fields_read.take(row.text(2)),
          .bot_id = fields_read.take(optional_text(row, 3)),
          .run_id = fields_read.take(optional_text(row, 4)),
          .tool = fields_read.take(optional_text(row, 5)),
          .klass = fields_read.take(optional_text(row, 6)),
          .decision = fields_read.take(optional_text(row, 7)),
          .detail = fields_read.take(row.text(8)),
          .ok = fields_read.get<bool>(9),
      }));
      const std::string_view row_hash = TRY(row.text(11));
      if (fields.prev_hash != expected) {
        unlinked = row_id;
        return {};
      }
      if (!hasher.add(row_id, fields, row_hash)) return {};
      remembered_id = id_before;
      remembered_hash.swap(expected);
      expected.assign(row_hash);
      id_before = row_id;
      ++count;
    }
    return {};
  };
  const base::Result<void> walked = read();
  const std::optional<std::int64_t> mismatch = hasher.finish();
  std::optional<std::int64_t> broken = mismatch;
  if (unlinked && (!broken || *unlinked < *broken)) broken = unlinked;
  // A row found broken before a read failed is where the log breaks; the walk never got past it.
  if (broken && (walked.ok() || mismatch)) {
    impl_->audit_checkpoint.reset();
    return base::fail("the audit log is broken at entry " + std::to_string(*broken));
  }
  TRY(walked);
  if (count > 0) impl_->audit_checkpoint = AuditPoint{remembered_id, std::move(remembered_hash)};
  return count;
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
