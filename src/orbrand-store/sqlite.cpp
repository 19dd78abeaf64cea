#include "sqlite.hpp"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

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

// The statements a caching connection keeps, idle and reset, by their text. A statement in use
// is not here, so two of the same text in use at once (a read inside another) are two.
struct Kept {
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle;
  std::size_t count = 0;
};

// Enough for every statement the store makes; past it a statement ended is finalized.
constexpr std::size_t most_kept = 256;

std::mutex kept_mutex;
std::unordered_map<sqlite3*, std::unique_ptr<Kept>>& kept_by_connection() {
  static std::unordered_map<sqlite3*, std::unique_ptr<Kept>> kept;
  return kept;
}

}  // namespace

void cache_statements(sqlite3* db) {
  std::lock_guard lock(kept_mutex);
  kept_by_connection().try_emplace(db, std::make_unique<Kept>());
}

void forget_statements(sqlite3* db) {
  std::unique_ptr<Kept> kept;
  {
    std::lock_guard lock(kept_mutex);
    auto found = kept_by_connection().find(db);
    if (found == kept_by_connection().end()) return;
    kept = std::move(found->second);
    kept_by_connection().erase(found);
  }
  for (auto& [text, statements] : kept->idle)
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (kept_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    std::lock_guard lock(kept_mutex);
    auto found = kept_by_connection().find(db_);
    if (found != kept_by_connection().end() && found->second->count < most_kept) {
      found->second->idle[sqlite3_sql(stmt_)].push_back(stmt_);
      ++found->second->count;
      return;
    }
  }
  sqlite3_finalize(stmt_);
}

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
  bool keep = false;
  {
    std::lock_guard lock(kept_mutex);
    auto found = kept_by_connection().find(db);
    if (found != kept_by_connection().end()) {
      keep = true;
      Kept& kept = *found->second;
      auto idle = kept.idle.find(sql);
      if (idle != kept.idle.end() && !idle->second.empty()) {
        sqlite3_stmt* stmt = idle->second.back();
        idle->second.pop_back();
        --kept.count;
        return Statement(db, stmt, true);
      }
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const unsigned flags = keep ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return last_error(db);
  }
  if (stmt == nullptr) return base::fail("empty statement");
  return Statement(db, stmt, keep);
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

base::Result<void> Transaction::commit() {
  TRY(execute_batch(db_, "COMMIT"));
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // A failed statement may already have ended the transaction.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  db_ = nullptr;
}

}  // namespace orbrand_store::sql
