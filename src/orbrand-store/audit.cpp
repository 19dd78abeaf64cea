// The audit log: appending, the readers, and the walks over the hash chain.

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
  while (TRY(statement.step())) {
    const sql::Row row = statement.row();
    const std::int64_t row_id = TRY(row.get<std::int64_t>(0));
    sql::RowReader read(row);
    const AuditFields fields = TRY(read.finish(AuditFields{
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
    const std::string_view row_hash = TRY(row.text(11));
    char computed[64];
    audit_hash_hex(fields, computed);
    if (fields.prev_hash != expected || row_hash != std::string_view(computed, sizeof computed)) {
      impl_->audit_checkpoint.reset();
      return base::fail("the audit log is broken at entry " + std::to_string(row_id));
    }
    remembered_id = id_before;
    remembered_hash.swap(expected);
    expected.assign(row_hash);
    id_before = row_id;
    ++count;
  }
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
