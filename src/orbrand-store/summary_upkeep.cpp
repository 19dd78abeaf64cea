#include "summary_upkeep.hpp"

#include "sqlite.hpp"

namespace orbrand_store {
namespace {

// A run's keys and figures.
constexpr std::string_view run_query =
    "SELECT bot_id, started_at, agent, COALESCE(model, ''), status IN ('failed', 'interrupted'), "
    "cost_usd IS NOT NULL, " ORBRAND_NANO_COST("cost_usd") ", status = 'completed' FROM runs WHERE id = ?1";

// A proposal's hour, status and edit, and its run's keys and whether it is completed.
constexpr std::string_view proposal_query =
    "SELECT a.created_at, a.status, a.edited, a.run_id, r.bot_id, r.started_at, r.agent, COALESCE(r.model, ''), "
    "r.status = 'completed' FROM actions a JOIN runs r ON r.id = a.run_id WHERE a.id = ?1";

// Whether none of a run's proposals (but ?2) is rejected or edited: a completed run is untouched.
#define ORBRAND_NONE_TOUCHING(run, but)                                                             \
  "NOT EXISTS (SELECT 1 FROM actions WHERE run_id = " run " AND id IS NOT " but " AND (status = " \
  "'rejected' OR edited = 1))"

constexpr std::string_view untouched_query = "SELECT " ORBRAND_NONE_TOUCHING("?1", "NULL");

// A run's untouched count moved by ?4 when none of its proposals but ?6 touches it (the row is
// its run's, there since the run counted).
constexpr std::string_view move_untouched =
    "UPDATE run_stats SET untouched = untouched + ?4 WHERE hour = substr(?1, 1, 13) AND agent = ?2 AND model = ?3 "
    "AND " ORBRAND_NONE_TOUCHING("?5", "?6");

#undef ORBRAND_NONE_TOUCHING

// Each statement adds its bound figures to the row of its key, made when missing. A run's hour
// and its day (the first 10 characters, under the bot's id with "day:" before it) move together.
constexpr std::string_view add_to_run_totals =
    "INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost) "
    "VALUES (?1, substr(?2, 1, 13), ?3, ?4, ?5, ?6), ('day:' || ?1, substr(?2, 1, 10), ?3, ?4, ?5, ?6) "
    "ON CONFLICT (bot_id, hour) DO UPDATE SET runs = runs + excluded.runs, failed = failed + excluded.failed, "
    "costed = costed + excluded.costed, cost = cost + excluded.cost";

constexpr std::string_view add_to_run_stats =
    "INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost) "
    "VALUES (substr(?1, 1, 13), ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT (hour, agent, model) DO UPDATE SET runs = runs + excluded.runs, "
    "completed = completed + excluded.completed, untouched = untouched + excluded.untouched, "
    "costed = costed + excluded.costed, cost = cost + excluded.cost";

constexpr std::string_view add_to_proposal_totals =
    "INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected) "
    "VALUES (substr(?1, 1, 13), ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (hour, agent, model) DO UPDATE SET proposals = proposals + excluded.proposals, "
    "approved_unchanged = approved_unchanged + excluded.approved_unchanged, "
    "approved_edited = approved_edited + excluded.approved_edited, rejected = rejected + excluded.rejected";

// The same figures added to a row that is there: a statement that prepares in two thirds of the
// time, for a share that was counted before the write and so has its row. (The two rows of a run's
// hour and day are found in one upsert faster than in one update.)

constexpr std::string_view update_run_stats =
    "UPDATE run_stats SET runs = runs + ?4, completed = completed + ?5, untouched = untouched + ?6, "
    "costed = costed + ?7, cost = cost + ?8 WHERE hour = substr(?1, 1, 13) AND agent = ?2 AND model = ?3";

constexpr std::string_view update_proposal_totals =
    "UPDATE proposal_totals SET proposals = proposals + ?4, approved_unchanged = approved_unchanged + ?5, "
    "approved_edited = approved_edited + ?6, rejected = rejected + ?7 "
    "WHERE hour = substr(?1, 1, 13) AND agent = ?2 AND model = ?3";

// Adds figures to the row of a key with `update` when the row should be there and is, and with
// `upsert` otherwise.
template <class... Figures>
base::Result<void> add(sqlite3* db, bool there, std::string_view update, std::string_view upsert,
                       const Figures&... figures) {
  if (there) {
    TRY(sql::execute(db, update, figures...));
    if (sqlite3_changes(db) == 1) return {};
  }
  return sql::execute(db, upsert, figures...);
}

// How a proposal of `status`, edited or not, counts.
void count_proposal(ShareFigures& share, std::string_view status, bool edited) {
  const bool approved = status == "done" || status == "executing" || status == "uncertain";
  share.edited = edited;
  share.proposals = status != "pending" && status != "simulated";
  share.approved_unchanged = approved && !edited;
  share.approved_edited = approved && edited;
  share.rejected = status == "rejected";
  share.touches = edited || status == "rejected";
}

}  // namespace

base::Result<std::optional<ShareFigures>> read_share(sqlite3* db, const ShareOf& of) {
  if (of.share == Share::run || of.share == Share::new_run)
    return sql::query_row(
        db, run_query,
        [&of](const sql::Row& row) -> base::Result<ShareFigures> {
          ShareFigures share;
          share.run = std::string(of.id);
          share.bot = TRY(row.get<std::string>(0));
          share.started_at = TRY(row.get<std::string>(1));
          share.agent = TRY(row.get<std::string>(2));
          share.model = TRY(row.get<std::string>(3));
          share.runs = 1;
          share.failed = TRY(row.get<std::int64_t>(4));
          share.costed = TRY(row.get<std::int64_t>(5));
          share.cost = TRY(row.get<std::int64_t>(6));
          share.completed = TRY(row.get<std::int64_t>(7));
          return share;
        },
        of.id);
  return sql::query_row(
      db, proposal_query,
      [&of](const sql::Row& row) -> base::Result<ShareFigures> {
        ShareFigures share;
        share.proposal = std::string(of.id);
        share.created_at = TRY(row.get<std::string>(0));
        const std::string status = TRY(row.get<std::string>(1));
        count_proposal(share, status, TRY(row.get<std::int64_t>(2)) != 0);
        share.run = TRY(row.get<std::string>(3));
        share.bot = TRY(row.get<std::string>(4));
        share.started_at = TRY(row.get<std::string>(5));
        share.agent = TRY(row.get<std::string>(6));
        share.model = TRY(row.get<std::string>(7));
        share.completed = TRY(row.get<std::int64_t>(8));
        return share;
      },
      of.id);
}

base::Result<ShareFigures> returned_run(const ShareFigures& keys, const sql::Row& row) {
  ShareFigures share = keys;
  share.failed = TRY(row.get<std::int64_t>(0));
  share.costed = TRY(row.get<std::int64_t>(1));
  share.cost = TRY(row.get<std::int64_t>(2));
  share.completed = TRY(row.get<std::int64_t>(3));
  return share;
}

ShareFigures waiting_share(const ShareFigures& decided) {
  ShareFigures waiting = decided;
  count_proposal(waiting, "pending", decided.edited);
  return waiting;
}

base::Result<void> move_share(sqlite3* db, const std::optional<ShareFigures>& before,
                              const std::optional<ShareFigures>& after) {
  if (!before && !after) return {};
  const ShareFigures none;
  const ShareFigures& was = before ? *before : none;
  const ShareFigures& is = after ? *after : none;
  const ShareFigures& keys = after ? *after : *before;
  if (!keys.proposal.empty()) {
    // A proposal's share: its own figures, and its run's untouched count when the proposal now
    // touches the run and did not before (or the other way round), the run completed, and none
    // of its other proposals touches it.
    const auto proposals = is.proposals - was.proposals;
    const auto unchanged = is.approved_unchanged - was.approved_unchanged;
    const auto edited = is.approved_edited - was.approved_edited;
    const auto rejected = is.rejected - was.rejected;
    if (proposals != 0 || unchanged != 0 || edited != 0 || rejected != 0)
      TRY(add(db, was.proposals != 0, update_proposal_totals, add_to_proposal_totals, keys.created_at, keys.agent,
              keys.model, proposals, unchanged, edited, rejected));
    if (keys.completed != 0 && was.touches != is.touches)
      TRY(sql::execute(db, move_untouched, keys.started_at, keys.agent, keys.model,
                       std::int64_t{is.touches ? -1 : 1}, keys.run, keys.proposal));
    return {};
  }
  // A run's share; a completed run counts as untouched when none of its proposals touches it, which
  // its own write never changes, so that is asked only when the write made it completed or not.
  const auto runs = is.runs - was.runs;
  const auto failed = is.failed - was.failed;
  const auto costed = is.costed - was.costed;
  const auto cost = is.cost - was.cost;
  const auto completed = is.completed - was.completed;
  std::int64_t untouched = 0;
  if (completed != 0) {
    const bool none_touching = TRY(sql::query_value<std::int64_t>(db, untouched_query, keys.run)).value_or(0) != 0;
    if (none_touching) untouched = completed;
  }
  if (runs != 0 || failed != 0 || costed != 0 || cost != 0)
    TRY(sql::execute(db, add_to_run_totals, keys.bot, keys.started_at, runs, failed, costed, cost));
  // A run counted before has its row.
  if (runs != 0 || completed != 0 || untouched != 0 || costed != 0 || cost != 0)
    TRY(add(db, was.runs != 0, update_run_stats, add_to_run_stats, keys.started_at, keys.agent, keys.model, runs,
            completed, untouched, costed, cost));
  return {};
}

}  // namespace orbrand_store
