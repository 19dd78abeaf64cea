#pragma once
// SQLite for the store's own sources (and its tests): connections, statements, typed rows and
// transactions, with failures as values carrying SQLite's own message. A connection opened through
// `Connection` keeps the statements it prepared for the next call with the same text (see
// `Statement::prepare`); any other connection prepares afresh for each call.

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_store/columns.hpp"

namespace orbrand_store::sql {

// The connection's latest failure, in SQLite's words.
base::Error last_error(sqlite3* db);

// Finalizes the statements `db` keeps for later calls and not in use now; those in use are
// finalized when given back after. The connection keeps statements again from its next call.
void forget_kept_statements(sqlite3* db);

// Runs `pragma`, a smaller cache_size, on `db`. Under the daemon's page caches the pages no
// client's read fetched go first, unless a statement of `db` is under way.
void shrink_cache(sqlite3* db, std::string_view pragma);

// Owns one connection and closes it when destroyed. The connection keeps its statements.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db);
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      close();
      db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  sqlite3* get() const { return db_; }

 private:
  void close();
  sqlite3* db_ = nullptr;
};

class Row;

// How one C++ type is read from a column. Specialised below for texts, integers, reals, flags,
// times, optionals and the stored enumerations.
template <class T>
struct Column;

// The current row of a statement that has just stepped onto one.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const { return sqlite3_column_count(stmt_); }
  bool is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

  // A column of storage class TEXT; the view lives until the statement steps again.
  base::Result<std::string_view> text(int index) const;
  // A column of storage class INTEGER.
  base::Result<std::int64_t> integer(int index) const;
  // A column of storage class REAL or INTEGER.
  base::Result<double> real(int index) const;

  template <class T>
  base::Result<T> get(int index) const {
    return Column<T>::read(*this, index);
  }
  // A JSON column read as T's described JSON form.
  template <class T>
  base::Result<T> json(int index) const {
    return orbrand_store::json<T>(index, TRY(text(index)));
  }

  // "Invalid column type Text at index: 3, name: ok": the stored value has the wrong storage
  // class for its reader (NULL in a column read as mandatory included).
  base::Error invalid_type(int index) const;

 private:
  sqlite3_stmt* stmt_;
};

template <>
struct Column<std::string> {
  static base::Result<std::string> read(const Row& row, int index) { return std::string(TRY(row.text(index))); }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Column<T> {
  static base::Result<T> read(const Row& row, int index) {
    const std::int64_t value = TRY(row.integer(index));
    if (!std::in_range<T>(value))
      return base::fail("Integral value out of range at index " + std::to_string(index) + ": " +
                        std::to_string(value));
    return static_cast<T>(value);
  }
};

template <>
struct Column<double> {
  static base::Result<double> read(const Row& row, int index) { return row.real(index); }
};

// A flag: any non-zero integer is true.
template <>
struct Column<bool> {
  static base::Result<bool> read(const Row& row, int index) { return TRY(row.integer(index)) != 0; }
};

template <>
struct Column<base::Instant> {
  static base::Result<base::Instant> read(const Row& row, int index) {
    const std::string_view text = TRY(row.text(index));
    auto instant = timestamp(text);
    if (!instant) return conversion_error(index, instant.error().to_string());
    return std::move(instant).value();
  }
};

template <StoredEnum E>
struct Column<E> {
  static base::Result<E> read(const Row& row, int index) { return parse<E>(index, TRY(row.text(index))); }
};

// NULL reads as none; anything else as the inner type.
template <class T>
struct Column<std::optional<T>> {
  static base::Result<std::optional<T>> read(const Row& row, int index) {
    if (row.is_null(index)) return std::optional<T>();
    return std::optional<T>(TRY(Column<T>::read(row, index)));
  }
};

// Reads the columns of one row into a record built in a single braced initializer:
//   sql::RowReader read(row);
//   return read.finish(Bot{.id = read.get<std::string>(0), .name = read.get<std::string>(1)});
// TRY cannot serve there: g++ does not destroy the members already built when TRY returns from
// inside a braced initializer, so the texts read before an unreadable column would never be
// freed. Each read gives its value, or an empty one once a read has failed; `finish` gives the
// record, or the first failure.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  template <class T>
  T get(int index) {
    if (failure_) return T{};
    return take(row_.get<T>(index));
  }
  template <class T>
  T json(int index) {
    if (failure_) return T{};
    return take(row_.json<T>(index));
  }
  // A value read some other way (a column of the store's own form, a query of its own).
  template <class T>
  T take(base::Result<T> value) {
    if (value.ok()) return std::move(value).value();
    if (!failure_) failure_ = std::move(value).error();
    return T{};
  }

  template <class Record>
  base::Result<Record> finish(Record record) {
    if (failure_) return std::move(*failure_);
    return record;
  }

 private:
  const Row& row_;
  std::optional<base::Error> failure_;
};

class Statement {
 public:
  // Compiling a statement costs about as much as running a short one, and the store runs the same
  // few hundred texts over and over: on a connection that keeps its statements, one that consumed
  // the whole text goes back to the connection when destroyed (reset, parameters cleared) and the
  // next call with the same text takes it instead of compiling again. SQLite compiles a kept
  // statement again by itself when the schema changed. A text asked for again while its statement
  // is in use (a query inside the loop over the same query's rows) is compiled afresh.
  static base::Result<Statement> prepare(sqlite3* db, std::string_view sql);
  // The first statement of several, none where the text holds only spaces and comments; `rest` is
  // the text after it.
  static base::Result<std::optional<Statement>> prepare_first(sqlite3* db, std::string_view sql,
                                                              std::string_view& rest);

  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), kept_(other.kept_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1 ("?1"). Texts, integers, reals, flags as 1/0, times as their
  // text, stored enumerations as their text, none and nullptr as NULL.
  base::Result<void> bind(int index, std::nullptr_t);
  base::Result<void> bind(int index, std::string_view text);
  base::Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  base::Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  base::Result<void> bind_integer(int index, std::int64_t value);
  // A pointer that only a function of this program, asking with the same `type`, can see
  // (SQLite's pointer passing); the pointed-to object outlives the statement's steps.
  base::Result<void> bind_pointer(int index, void* pointer, const char* type);
  base::Result<void> bind_real(int index, double value);
  base::Result<void> bind(int index, bool flag) { return bind_integer(index, flag ? 1 : 0); }
  base::Result<void> bind(int index, base::Instant t) { return bind(index, time_text(t)); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  base::Result<void> bind(int index, T value) {
    return bind_integer(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  base::Result<void> bind(int index, T value) {
    return bind_real(index, static_cast<double>(value));
  }
  template <StoredEnum E>
  base::Result<void> bind(int index, E value) {
    return bind(index, enum_text(value));
  }
  template <class T>
  base::Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds ?1, ?2, ... in order.
  template <class... Params>
  base::Result<void> bind_all(const Params&... params) {
    int index = 0;
    base::Result<void> result;
    ((result.ok() ? (void)(result = bind(++index, params)) : void()), ...);
    return result;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  base::Result<bool> step();
  Row row() const { return Row(stmt_); }
  sqlite3_stmt* handle() const { return stmt_; }
  // Makes the statement ready to run again with new parameters.
  base::Result<void> reset();

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool kept) : db_(db), stmt_(stmt), kept_(kept) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool kept_;
};

// Several statements without parameters, run in order; the first failure ends the batch, after the
// statements before it.
base::Result<void> execute_batch(sqlite3* db, std::string_view sql);

// One statement with parameters, stepped to its end; rows it yields are ignored.
template <class... Params>
base::Result<void> execute(sqlite3* db, std::string_view sql, const Params&... params) {
  auto statement = TRY(Statement::prepare(db, sql));
  TRY(statement.bind_all(params...));
  while (TRY(statement.step())) {
  }
  return {};
}

// The first row read by `read` (a function of a Row giving a Result), or none without rows.
template <class Read, class... Params>
auto query_row(sqlite3* db, std::string_view sql, Read read, const Params&... params)
    -> base::Result<std::optional<typename std::invoke_result_t<Read, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Row&>::value_type;
  auto statement = TRY(Statement::prepare(db, sql));
  TRY(statement.bind_all(params...));
  if (!TRY(statement.step())) return std::optional<T>();
  return std::optional<T>(TRY(read(statement.row())));
}

// Every row read by `read`; one unreadable row fails the whole query.
template <class Read, class... Params>
auto query_rows(sqlite3* db, std::string_view sql, Read read, const Params&... params)
    -> base::Result<std::vector<typename std::invoke_result_t<Read, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Row&>::value_type;
  auto statement = TRY(Statement::prepare(db, sql));
  TRY(statement.bind_all(params...));
  std::vector<T> rows;
  while (TRY(statement.step())) rows.push_back(TRY(read(statement.row())));
  return rows;
}

// The first column of the first row, or none without rows.
template <class T, class... Params>
base::Result<std::optional<T>> query_value(sqlite3* db, std::string_view sql, const Params&... params) {
  return query_row(
      db, sql, [](const Row& row) { return row.get<T>(0); }, params...);
}

// Whether the file has a table of that name.
inline base::Result<bool> table_exists(sqlite3* db, std::string_view name) {
  return TRY(query_value<std::int64_t>(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name))
      .has_value();
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // "BEGIN IMMEDIATE" for an operation that reads the newest row and writes after it;
  // "BEGIN DEFERRED" for the migrations.
  static base::Result<Transaction> immediate(sqlite3* db) { return begin(db, "BEGIN IMMEDIATE"); }
  static base::Result<Transaction> deferred(sqlite3* db) { return begin(db, "BEGIN DEFERRED"); }
  // An immediate transaction, or within one the caller holds a savepoint, so that a write of
  // several statements is whole or absent either way.
  static base::Result<Transaction> immediate_or_savepoint(sqlite3* db);

  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), savepoint_(other.savepoint_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  base::Result<void> commit();

 private:
  explicit Transaction(sqlite3* db, bool savepoint = false) : db_(db), savepoint_(savepoint) {}
  static base::Result<Transaction> begin(sqlite3* db, const char* sql);
  void rollback();
  sqlite3* db_;
  bool savepoint_;
};

// A walk over a whole table reads each page once: kept pages serve nothing after it, and a cache
// grown to hold them costs the walk more than it reads (a million audit entries took half as long
// again with the handle's 32 MiB as with 2 MiB, the time spent allocating and faulting in pages),
// and holds that memory for nothing after. The handle keeps SQLite's own 2 MiB while it walks, and
// its own size again after.
class SmallCacheWhileWalking {
 public:
  explicit SmallCacheWhileWalking(sqlite3* db) : db_(db) {
    const auto size = sql::query_value<std::int64_t>(db_, "PRAGMA cache_size");
    if (size && *size && **size != -walk_cache) {
      kept_ = **size;
      (void)sql::execute_batch(db_, "PRAGMA cache_size = " + std::to_string(-walk_cache));
    }
  }
  SmallCacheWhileWalking(const SmallCacheWhileWalking&) = delete;
  SmallCacheWhileWalking& operator=(const SmallCacheWhileWalking&) = delete;
  ~SmallCacheWhileWalking() {
    if (kept_) (void)sql::execute_batch(db_, "PRAGMA cache_size = " + std::to_string(*kept_));
  }

 private:
  static constexpr std::int64_t walk_cache = 2000;  // KiB
  sqlite3* db_;
  std::optional<std::int64_t> kept_;
};

}  // namespace orbrand_store::sql
