// The guarded changes the tick and the end of a delegated task make.

#include <sqlite3.h>

#include <string>

#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {

// Gives the ended delegation, or an empty optional when it had already ended; a failed lookup is
// passed on as an error.
base::Result<std::optional<Delegation>> Store::end_delegation(std::string_view id, std::string_view status,
                                                              const std::optional<std::string>& reply) {
  const auto task = TRY(delegation(id));
  if (task.status != "running" && task.status != "pending") return std::optional<Delegation>();
  // Repeats the status check inside the update, since another connection may end the task after
  // the read above. The change count is then 0. A null reply keeps the stored one.
  TRY(sql::execute(impl_->db(),
                   "UPDATE delegations SET status = ?2, reply = COALESCE(?3, reply), ended_at = ?4 "
                   "WHERE id = ?1 AND status IN ('pending', 'running')",
                   id, status, reply, impl_->clock()));
  if (sqlite3_changes64(impl_->db()) == 0) return std::optional<Delegation>();
  return std::optional<Delegation>(TRY(delegation(id)));
}

// An unknown id changes no row and still succeeds.
base::Result<void> Store::clear_reminded(std::string_view id) {
  return sql::execute(impl_->db(), "UPDATE actions SET reminded_at = NULL WHERE id = ?1", id);
}

}  // namespace orbrand_store
