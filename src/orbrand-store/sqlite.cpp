#include "sqlite.hpp"

#include "orbrand_store/sqlite_process.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// The statements each connection keeps while they are not in use, by their text. Connections are
// few (the store's handles, a filler's, a command's) and each is used by one thread at a time, so
// one lock over all of them is never waited on for long: it is held to find or file a statement,
// never while one is compiled, reset or finalized.
struct KeptText {
  std::vector<sqlite3_stmt*> idle;
  std::uint64_t used = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

struct Kept {
  std::unordered_map<std::string, KeptText, TextHash, std::equal_to<>> texts;
  std::size_t idle = 0;
  std::uint64_t clock = 0;
};

// A connection keeps at most this many idle statements: more than the store's texts a daemon runs
// in a day, so only texts built with changing content are ever dropped (the least recently used).
constexpr std::size_t most_kept = 256;
// Two of one text cover a query run inside the loop over its own rows.
constexpr std::size_t most_kept_of_one_text = 2;

std::mutex kept_lock;
std::unordered_map<sqlite3*, Kept>& kept_by_connection() {
  static auto* const kept = new std::unordered_map<sqlite3*, Kept>();
  return *kept;
}

void finalize_all(const std::vector<sqlite3_stmt*>& statements) {
  for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
}

// A kept statement of that text, taken out of the idle ones; null when there is none. `keeps`
// tells whether the connection keeps statements at all.
sqlite3_stmt* take_kept(sqlite3* db, std::string_view sql, bool& keeps) {
  const std::lock_guard lock(kept_lock);
  auto& all = kept_by_connection();
  const auto connection = all.find(db);
  keeps = connection != all.end();
  if (!keeps) return nullptr;
  Kept& kept = connection->second;
  const auto text = kept.texts.find(sql);
  if (text == kept.texts.end() || text->second.idle.empty()) return nullptr;
  sqlite3_stmt* statement = text->second.idle.back();
  text->second.idle.pop_back();
  text->second.used = ++kept.clock;
  --kept.idle;
  return statement;
}

// Files a statement that is done with among its connection's idle ones, or finalizes it when the
// connection no longer keeps statements or has enough of that text.
void give_back(sqlite3* db, sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  std::vector<sqlite3_stmt*> finished;
  {
    const std::lock_guard lock(kept_lock);
    auto& all = kept_by_connection();
    const auto connection = all.find(db);
    if (connection == all.end()) {
      finished.push_back(statement);
    } else {
      Kept& kept = connection->second;
      const char* saved = sqlite3_sql(statement);
      const std::string_view sql = saved != nullptr ? saved : "";
      // Found by its view first: the key is copied only for a text filed the first time.
      auto text = kept.texts.find(sql);
      if (text == kept.texts.end()) text = kept.texts.try_emplace(std::string(sql)).first;
      if (text->second.idle.size() >= most_kept_of_one_text) {
        finished.push_back(statement);
      } else {
        text->second.idle.push_back(statement);
        text->second.used = ++kept.clock;
        ++kept.idle;
      }
      if (kept.idle > most_kept) {
        auto oldest = kept.texts.end();
        for (auto it = kept.texts.begin(); it != kept.texts.end(); ++it)
          if (!it->second.idle.empty() && (oldest == kept.texts.end() || it->second.used < oldest->second.used))
            oldest = it;
        kept.idle -= oldest->second.idle.size();
        finished.insert(finished.end(), oldest->second.idle.begin(), oldest->second.idle.end());
        kept.texts.erase(oldest);
      }
    }
  }
  finalize_all(finished);
}

// Takes every idle statement of the connection out; `still_keeps` leaves it keeping statements.
std::vector<sqlite3_stmt*> take_all_kept(sqlite3* db, bool still_keeps) {
  std::vector<sqlite3_stmt*> taken;
  const std::lock_guard lock(kept_lock);
  auto& all = kept_by_connection();
  const auto connection = all.find(db);
  if (connection == all.end()) return taken;
  for (auto& [sql, text] : connection->second.texts) taken.insert(taken.end(), text.idle.begin(), text.idle.end());
  if (still_keeps)
    connection->second = Kept{};
  else
    all.erase(connection);
  return taken;
}

}  // namespace

Connection::Connection(sqlite3* db) : db_(db) {
  if (db_ == nullptr) return;
  const std::lock_guard lock(kept_lock);
  kept_by_connection().try_emplace(db_);
}

void Connection::close() {
  if (db_ == nullptr) return;
  finalize_all(take_all_kept(db_, false));
  // A statement still in use is finalized when given back; the connection closes then.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void forget_kept_statements(sqlite3* db) { finalize_all(take_all_kept(db, true)); }

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (kept_)
    give_back(db_, stmt_);
  else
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
  std::string_view rest;
  auto statement = TRY(prepare_first(db, sql, rest));
  if (!statement) return base::fail("empty statement");
  return std::move(*statement);
}

base::Result<std::optional<Statement>> Statement::prepare_first(sqlite3* db, std::string_view sql,
                                                                std::string_view& rest) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return base::fail("statement too long");
  bool keeps = false;
  rest = {};
  if (sqlite3_stmt* kept = take_kept(db, sql, keeps)) return std::optional<Statement>(Statement(db, kept, true));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), keeps ? SQLITE_PREPARE_PERSISTENT : 0, &stmt,
                         &tail) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return last_error(db);
  }
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) rest = std::string_view(tail, static_cast<std::size_t>(end - tail));
  if (stmt == nullptr) return std::optional<Statement>();
  // Kept by its text as SQLite saved it, which is the caller's whole text only when nothing
  // followed the statement.
  return std::optional<Statement>(Statement(db, stmt, keeps && rest.empty()));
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
  // Statement by statement, so that a batch of one (a transaction's begin and end, a savepoint)
  // runs the connection's kept statement like any other.
  while (!sql.empty()) {
    std::string_view rest;
    auto statement = TRY(Statement::prepare_first(db, sql, rest));
    if (statement)
      while (TRY(statement->step())) {
      }
    if (rest.size() >= sql.size()) break;  // nothing consumed: only what SQLite does not read is left
    sql = rest;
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
