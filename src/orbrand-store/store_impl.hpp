#pragma once
// The inside of a `Store`, for the store's own sources.

#include <optional>

#include "orbrand_store/store.hpp"
#include "sqlite.hpp"

namespace orbrand_store {

struct Store::Impl {
  sql::Connection connection;
  Clock clock;
  std::optional<AuditPoint> audit_checkpoint;
  // The summary tables and all their triggers are in the file, so the sums in them are right.
  bool summaries = false;
  // The statements run at every request, kept prepared; after the connection, so it ends first.
  sql::StatementCache statements;

  sqlite3* db() const { return connection.get(); }
};

namespace detail {
// The connection under a handle, for tests that look at the file through it.
struct StoreAccess {
  static sqlite3* connection(Store& store) { return store.impl_->db(); }
};
}  // namespace detail

}  // namespace orbrand_store
