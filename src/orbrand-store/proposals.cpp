// Proposals: inserting them, and every move through their status machine.
//
// A transition is one UPDATE guarded by the status it leaves, so of two racing decisions (or an
// undo against the claim of a scheduled proposal) the first statement wins and the second
// changes nothing; SQLite applies each statement atomically, so the guard needs no lock.

#include <chrono>

#include "action_rows.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;

// Runs one writing statement; the number of rows it changed.
template <class... Params>
base::Result<std::int64_t> changes(sqlite3* db, std::string_view sql, const Params&... params) {
  TRY(sql::execute(db, sql, params...));
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

// The twin `propose` gives back instead of a new row. Its window counts from the twin's
// creation, not its decision; failed, expired and rehearsed proposals never match.
constexpr std::string_view twin_query =
    "SELECT id FROM actions WHERE bot_id = ?1 AND content_hash = ?2\n"
    "AND (status IN ('pending', 'scheduled', 'executing', 'uncertain')\n"
    "OR (status IN ('done', 'rejected') AND created_at > ?3))\n"
    "ORDER BY created_at DESC LIMIT 1";

constexpr std::int64_t twin_window_seconds = 86400;

}  // namespace

base::Result<std::optional<Action>> Store::Impl::deciding(const ShareOf& of,
                                                          const std::function<base::Result<std::int64_t>()>& write) {
  sqlite3* db = this->db();
  std::optional<Action> decided;
  const std::int64_t changed = TRY(moving([&](Shares* shares) -> base::Result<std::int64_t> {
    if (shares == nullptr) return write();
    if (of.share == Share::proposal) shares->before = TRY(read_share(db, of));
    const std::int64_t changed = TRY(write());
    if (changed == 0) return changed;
    // The proposal and its share, in one read.
    static const std::string query = action_columns_of_a() + ", " ORBRAND_PROPOSAL_SHARE
                                     " FROM actions a LEFT JOIN runs r ON r.id = a.run_id WHERE a.id = ?1";
    const auto read = [&](const sql::Row& row) -> base::Result<std::optional<ShareFigures>> {
      decided = TRY(action_row(row));
      return proposal_share(row, action_column_count, of.id);
    };
    auto after = TRY(sql::query_row(db, query, read, of.id));
    if (!after) return base::fail("no proposal " + std::string(of.id));
    shares->after = std::move(*after);
    if (of.share == Share::decision && shares->after) shares->before = waiting_share(*shares->after);
    if (decided && decided->status == ActionStatus::Done) shares->carried_out = std::string(of.id);
    return changed;
  }));
  if (changed == 0) return std::optional<Action>();
  if (!decided) {
    decided = TRY(sql::query_row(db, action_query("FROM actions WHERE id = ?1"), action_row, of.id));
    if (!decided) return base::fail("no proposal " + std::string(of.id));
  }
  return decided;
}

base::Result<Proposed> Store::propose(const NewAction& action) {
  sqlite3* db = impl_->db();
  const auto cut_off = now().minus(std::chrono::seconds(twin_window_seconds));
  // Within a day of the earliest instant every row is recent: every text sorts above "".
  const std::string cut_off_text = cut_off ? time_text(*cut_off) : std::string();
  const auto twin = TRY(sql::query_value<std::string>(db, twin_query, action.bot, action.content_hash, cut_off_text));
  if (twin) return Proposed{TRY(this->action(*twin)), false};

  const std::string id = new_id();
  const std::string payload = json_text(action.payload);
  const std::string card = json_text(action.proposal);
  TRY(sql::execute(db,
                   "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, "
                   "created_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9)",
                   id, action.bot, action.run, action.tool, action.klass, payload, card, action.content_hash, now()));
  return Proposed{TRY(this->action(id)), true};
}

base::Result<Action> Store::simulate(const NewAction& action) {
  const std::string id = new_id();
  const std::string payload = json_text(action.payload);
  const std::string card = json_text(action.proposal);
  TRY(sql::execute(impl_->db(),
                   "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status,\n"
                   "created_at, decided_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'simulated', ?9, ?9)",
                   id, action.bot, action.run, action.tool, action.klass, payload, card, action.content_hash, now()));
  return this->action(id);
}

base::Result<std::optional<Action>> Store::approve(std::string_view id, const std::optional<base::json::Value>& edited,
                                                   const orbrand_ipc::Proposal& proposal,
                                                   std::optional<base::Instant> execute_at,
                                                   std::optional<orbrand_ipc::DecidedVia> via,
                                                   const std::optional<std::string>& decided_by) {
  sqlite3* db = impl_->db();
  const ActionStatus status = execute_at ? ActionStatus::Scheduled : ActionStatus::Executing;
  // A waiting proposal counts in no figure; an edit may make its run no longer untouched, and is
  // read before the write as well.
  if (!edited) {
    return impl_->deciding({Share::decision, id}, [&] {
      return changes(db,
                     "UPDATE actions SET status = ?3, decided_at = ?2, execute_at = ?4, decided_via = ?5,\n"
                     "decided_by = ?6\n"
                     "WHERE id = ?1 AND status = 'pending'",
                     id, now(), status, execute_at, via, decided_by);
    });
  }
  // The right-hand sides see the row as it was: an edit is a different JSON text, so the same
  // members in another order count as one, and the stored text is kept exactly.
  const std::string payload = json_text(*edited);
  const std::string card = json_text(proposal);
  return impl_->deciding({Share::proposal, id}, [&] {
    return changes(db,
                   "UPDATE actions SET status = ?5, decided_at = ?2, payload = ?3, proposal = ?4,\n"
                   "edited = (payload != ?3),\n"
                   "original_payload = CASE WHEN payload != ?3 THEN payload ELSE NULL END,\n"
                   "execute_at = ?6, decided_via = ?7, decided_by = ?8\n"
                   "WHERE id = ?1 AND status = 'pending'",
                   id, now(), payload, card, status, execute_at, via, decided_by);
  });
}

base::Result<std::optional<Action>> Store::reject(std::string_view id, std::optional<orbrand_ipc::DecidedVia> via,
                                                  const std::optional<std::string>& decided_by) {
  // A waiting proposal counts in no figure; a rejection may make its run no longer untouched.
  return impl_->deciding({Share::decision, id}, [&] {
    return changes(impl_->db(),
                   "UPDATE actions SET status = 'rejected', decided_at = ?2, decided_via = ?3, decided_by = ?4\n"
                   "WHERE id = ?1 AND status = 'pending'",
                   id, now(), via, decided_by);
  });
}

base::Result<std::optional<Action>> Store::expire(std::string_view id) {
  return impl_->deciding({Share::decision, id}, [&] {
    return changes(impl_->db(),
                   "UPDATE actions SET status = 'expired', decided_at = ?2, decided_via = 'unanswered'\n"
                   "WHERE id = ?1 AND status = 'pending'",
                   id, now());
  });
}

base::Result<std::optional<Action>> Store::claim_scheduled(std::string_view id) {
  return impl_->deciding({Share::proposal, id}, [&] {
    return changes(impl_->db(),
                   "UPDATE actions SET status = 'executing' WHERE id = ?1 AND status = 'scheduled' AND execute_at <= ?2",
                   id, now());
  });
}

base::Result<std::optional<Action>> Store::undo(std::string_view id, std::string_view result) {
  // Approved, then rejected: the proposal's figures move from the one to the other, and a proposal
  // not edited may make its run no longer untouched.
  return impl_->deciding({Share::proposal, id}, [&] {
    return changes(impl_->db(),
                   "UPDATE actions SET status = 'rejected', result = ?2, execute_at = NULL\n"
                   "WHERE id = ?1 AND status = 'scheduled'",
                   id, result);
  });
}

base::Result<Action> Store::finish_action(std::string_view id, ActionStatus status, std::string_view result) {
  // Callers rely on getting the row back whether or not it was executing. The edit stays as it
  // was, so the run's untouched count does not move.
  auto finished = TRY(impl_->deciding({Share::proposal, id}, [&] {
    return changes(impl_->db(),
                   "UPDATE actions SET status = ?2, result = ?3, executed_at = ?4 WHERE id = ?1 AND status = "
                   "'executing'",
                   id, status, result, now());
  }));
  if (finished) return std::move(*finished);
  return action(id);
}

base::Result<std::uint64_t> Store::mark_executing_uncertain(
    std::string_view result, const std::function<base::Result<void>(const orbrand_ipc::Action&)>& each) {
  // One at a time through the share upkeep: the rule suggestions count an edited proposal once it
  // is uncertain, not while it is being carried out. A start finds a handful at most.
  sqlite3* db = impl_->db();
  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(db));
  const auto ids = TRY(sql::query_rows(db, "SELECT id FROM actions WHERE status = 'executing'",
                                       [](const sql::Row& row) { return row.get<std::string>(0); }));
  std::uint64_t marked = 0;
  for (const std::string& id : ids) {
    const auto write = [&] {
      return changes(db, "UPDATE actions SET status = 'uncertain', result = ?2 WHERE id = ?1 AND status = 'executing'",
                     id, result);
    };
    const auto changed = TRY(impl_->deciding({Share::proposal, id}, write));
    if (!changed) continue;
    ++marked;
    if (each) TRY(each(*changed));
  }
  TRY(transaction.commit());
  return marked;
}

base::Result<std::optional<Action>> Store::set_reject_reason(std::string_view id, orbrand_ipc::RejectReason reason) {
  const std::int64_t changed = TRY(
      changes(impl_->db(), "UPDATE actions SET reject_reason = ?2 WHERE id = ?1 AND status = 'rejected'", id, reason));
  if (changed == 0) return std::optional<Action>();
  return std::optional<Action>(TRY(action(id)));
}

base::Result<void> Store::redescribe(std::string_view id, const orbrand_ipc::Proposal& proposal) {
  const std::string card = json_text(proposal);
  return sql::execute(impl_->db(), "UPDATE actions SET proposal = ?2 WHERE id = ?1 AND status = 'pending'", id, card);
}

base::Result<void> Store::set_action_case(std::string_view id, std::string_view case_id) {
  return sql::execute(impl_->db(), "UPDATE actions SET case_id = ?2 WHERE id = ?1", id, case_id);
}

base::Result<void> Store::mark_reminded(std::string_view id) {
  return sql::execute(impl_->db(), "UPDATE actions SET reminded_at = ?2 WHERE id = ?1", id, now());
}

base::Result<void> Store::mark_reported(std::span<const std::string> ids) {
  for (const std::string& id : ids) TRY(sql::execute(impl_->db(), "UPDATE actions SET reported = 1 WHERE id = ?1", id));
  return {};
}

}  // namespace orbrand_store
