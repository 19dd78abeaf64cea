#include "sqlite.hpp"

#include "orbrand_store/sqlite_process.hpp"

#include <limits>

namespace orbrand_store::sql {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

base::Error last_error(sqlite3* db) { return base::fail(sqlite3_errmsg(db)); }

base::Error Row::invalid_type(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return base::fail(std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, index)) +
                    " at index: " + std::to_string(index) + ", name: " + (name != nullptr ? name : ""));
}

base::Result<std::string_view> Row::text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return invalid_type(index);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

base::Result<std::int64_t> Row::integer(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return invalid_type(index);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

base::Result<double> Row::real(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return invalid_type(index);
  return sqlite3_column_double(stmt_, index);
}

base::Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return base::fail("statement too long");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return last_error(db);
  }
  if (stmt == nullptr) return base::fail("empty statement");
  return Statement(db, stmt);
}

base::Result<void> Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return last_error(db_);
  return {};
}

base::Result<void> Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return last_error(db_);
  return {};
}

base::Result<void> Statement::bind_integer(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return last_error(db_);
  return {};
}

base::Result<void> Statement::bind_pointer(int index, void* pointer, const char* type) {
  if (sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr) != SQLITE_OK) return last_error(db_);
  return {};
}

base::Result<void> Statement::bind_real(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return last_error(db_);
  return {};
}

base::Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return last_error(db_);
  }
}

base::Result<void> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK || sqlite3_clear_bindings(stmt_) != SQLITE_OK) return last_error(db_);
  return {};
}

base::Result<void> execute_batch(sqlite3* db, std::string_view sql) {
  // sqlite3_exec wants a terminated text.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    base::Error error = base::fail(message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return error;
  }
  return {};
}

base::Result<Transaction> Transaction::begin(sqlite3* db, const char* sql) {
  TRY(execute_batch(db, sql));
  return Transaction(db);
}

base::Result<Transaction> Transaction::immediate_or_savepoint(sqlite3* db) {
  if (sqlite3_get_autocommit(db) != 0) return immediate(db);
  TRY(execute_batch(db, "SAVEPOINT whole_write"));
  return Transaction(db, true);
}

base::Result<void> Transaction::commit() {
  TRY(execute_batch(db_, savepoint_ ? "RELEASE whole_write" : "COMMIT"));
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // A failed statement may already have ended the transaction.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
    sqlite3_exec(db_, savepoint_ ? "ROLLBACK TO whole_write; RELEASE whole_write" : "ROLLBACK", nullptr, nullptr,
                 nullptr);
  db_ = nullptr;
}

}  // namespace orbrand_store::sql

namespace orbrand_store {

void leave_sqlite_memory_statistics_off() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

}  // namespace orbrand_store
