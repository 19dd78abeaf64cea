// Tasks given by one bot to another, and tasks held from Vendra.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_policy::Mandate;

// Shared by the read of one delegation and the pending list. `delegation_row` takes these columns
// by position, so a column added or moved here must be moved there too.
constexpr std::string_view delegation_columns =
    "SELECT id, from_bot, to_bot, task, status, reply, mandate, only_to, max_tokens FROM delegations ";

// A column that cannot be read ends the function at once, so no half-filled Delegation gets out.
base::Result<Delegation> delegation_row(const sql::Row& row) {
  Delegation read;
  read.id = TRY(row.get<std::string>(0));
  read.from_bot = TRY(row.get<std::string>(1));
  read.to_bot = TRY(row.get<std::string>(2));
  read.task = TRY(row.get<std::string>(3));
  read.status = TRY(row.get<std::string>(4));
  read.reply = TRY(row.get<std::optional<std::string>>(5));
  // Rows from before the column read "own", its default. Any other text reads as the narrowest
  // mandate rather than failing: a task must not gain reach from a damaged value.
  read.mandate = orbrand_policy::mandate_from_wire(TRY(row.text(6))).value_or(Mandate::Look);
  read.only_to = TRY(row.get<std::optional<std::string>>(7));
  read.max_tokens = TRY(row.get<std::optional<std::int64_t>>(8));
  return read;
}

constexpr std::string_view vendra_columns = "SELECT ulid, bot_id, lease, status, seq, prompt FROM vendra_tasks ";

// Positions 0 to 5 follow `vendra_columns`; only the lease may be absent.
base::Result<VendraTask> vendra_row(const sql::Row& row) {
  VendraTask task;
  task.ulid = TRY(row.get<std::string>(0));
  task.bot_id = TRY(row.get<std::string>(1));
  task.lease = TRY(row.get<std::optional<std::string>>(2));
  task.status = TRY(row.get<std::string>(3));
  task.seq = TRY(row.get<std::uint32_t>(4));
  task.prompt = TRY(row.get<std::string>(5));
  return task;
}

}  // namespace

// The task starts as 'pending' without a reply. The row is read back by its new id, so the caller
// gets what the table holds, not a copy of the arguments.
base::Result<Delegation> Store::delegate(std::string_view from_bot, std::string_view to_bot, std::string_view task,
                                         const DelegationLimits& limits) {
  const std::string id = new_id();
  TRY(sql::execute(impl_->db(),
                   "INSERT INTO delegations (id, from_bot, to_bot, task, status, mandate, only_to, max_tokens, "
                   "created_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7, ?8)",
                   id, from_bot, to_bot, task, orbrand_policy::wire_name(limits.mandate), limits.only_to,
                   limits.max_tokens, impl_->clock()));
  return delegation(id);
}

base::Result<Delegation> Store::delegation(std::string_view id) {
  auto found =
      TRY(sql::query_row(impl_->db(), std::string(delegation_columns) + "WHERE id = ?1", delegation_row, id));
  if (!found) return base::fail("no delegation " + std::string(id));
  return std::move(*found);
}

// An id with no row makes the update change nothing; the error then comes from the read at the
// end.
base::Result<Delegation> Store::set_delegation(std::string_view id, std::string_view status,
                                               const std::optional<std::string>& reply) {
  // Any status but "running" stamps the end time, while "running" stores NULL: a task that is done
  // and then set running again loses its earlier end.
  const std::optional<base::Instant> ended_at =
      status == "running" ? std::nullopt : std::optional<base::Instant>(impl_->clock());
  // COALESCE keeps the stored reply when none is passed, so a change of status alone does not wipe
  // an answer saved before.
  TRY(sql::execute(impl_->db(),
                   "UPDATE delegations SET status = ?2, reply = COALESCE(?3, reply), ended_at = ?4 WHERE id = ?1", id,
                   status, reply, ended_at));
  return delegation(id);
}

// Counts by the giving bot, not the doing one. With two tasks pending, one running and one done,
// the result is 3.
base::Result<std::uint32_t> Store::open_delegations(std::string_view bot) {
  const auto count = TRY(sql::query_value<std::uint32_t>(
      impl_->db(), "SELECT COUNT(*) FROM delegations WHERE from_bot = ?1 AND status IN ('pending', 'running')", bot));
  return count.value_or(0);
}

// Oldest first. A requeued task keeps its creation time, so it comes back ahead of tasks given
// later.
base::Result<std::vector<Delegation>> Store::pending_delegations() {
  return sql::query_rows(impl_->db(),
                         std::string(delegation_columns) + "WHERE status = 'pending' ORDER BY created_at",
                         delegation_row);
}

// Puts every running task back among those `pending_delegations` returns. Calling it while a task
// is really being worked on would offer that task a second time.
base::Result<std::uint64_t> Store::requeue_delegations() {
  TRY(sql::execute(impl_->db(), "UPDATE delegations SET status = 'pending' WHERE status = 'running'"));
  // SQLite keeps this count per connection for the latest finished write, so it has to be read
  // before anything else is written.
  return static_cast<std::uint64_t>(sqlite3_changes64(impl_->db()));
}

base::Result<std::vector<VendraTask>> Store::vendra_tasks() {
  return sql::query_rows(impl_->db(), std::string(vendra_columns) + "ORDER BY created_at", vendra_row);
}

// Saving a known ulid again updates only lease, status and seq. The bot, prompt and creation time
// stay as first saved, so the task keeps its place in `vendra_tasks`.
base::Result<void> Store::save_vendra_task(const VendraTask& task) {
  return sql::execute(impl_->db(),
                      "INSERT INTO vendra_tasks (ulid, bot_id, lease, status, seq, prompt, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                      "ON CONFLICT (ulid) DO UPDATE SET lease = excluded.lease, status = excluded.status, "
                      "seq = excluded.seq",
                      task.ulid, task.bot_id, task.lease, task.status, task.seq, task.prompt, impl_->clock());
}

// A ulid that is not held deletes nothing and is no error.
base::Result<void> Store::forget_vendra_task(std::string_view ulid) {
  return sql::execute(impl_->db(), "DELETE FROM vendra_tasks WHERE ulid = ?1", ulid);
}

}  // namespace orbrand_store
