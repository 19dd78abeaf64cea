#include "summary_upkeep.hpp"

#include "sqlite.hpp"

namespace orbrand_store {
namespace {

// A run's figures, and whether it is completed with none of its proposals rejected or edited.
constexpr std::string_view run_query =
    "SELECT bot_id, started_at, agent, COALESCE(model, ''), status IN ('failed', 'interrupted'), "
    "cost_usd IS NOT NULL, " ORBRAND_NANO_COST("cost_usd") ", status = 'completed', status = 'completed' AND "
    "NOT EXISTS (SELECT 1 FROM actions t WHERE t.run_id = ?1 AND (t.status = 'rejected' OR t.edited = 1)) "
    "FROM runs WHERE id = ?1";

// A proposal's status and edit, the keys of its run, and whether that run is completed with none
// of its other proposals rejected or edited.
constexpr std::string_view proposal_query =
    "SELECT a.created_at, a.status, a.edited, r.bot_id, r.started_at, r.agent, COALESCE(r.model, ''), "
    "r.status = 'completed' AND NOT EXISTS (SELECT 1 FROM actions t WHERE t.run_id = r.id AND t.id <> a.id "
    "AND (t.status = 'rejected' OR t.edited = 1)) "
    "FROM actions a JOIN runs r ON r.id = a.run_id WHERE a.id = ?1";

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

// How a proposal of `status`, edited or not, counts, and what it leaves of its run's untouched
// share when the run's other proposals leave it untouched.
void count_proposal(ShareFigures& share, std::string_view status, bool edited, bool others_untouched) {
  const bool approved = status == "done" || status == "executing" || status == "uncertain";
  share.proposals = status != "pending" && status != "simulated";
  share.approved_unchanged = approved && !edited;
  share.approved_edited = approved && edited;
  share.rejected = status == "rejected";
  share.untouched = others_untouched && !edited && status != "rejected";
}

}  // namespace

base::Result<std::optional<ShareFigures>> read_share(sqlite3* db, const ShareOf& of) {
  if (of.share == Share::run)
    return sql::query_row(
        db, run_query,
        [](const sql::Row& row) -> base::Result<ShareFigures> {
          ShareFigures share;
          share.bot = TRY(row.get<std::string>(0));
          share.started_at = TRY(row.get<std::string>(1));
          share.agent = TRY(row.get<std::string>(2));
          share.model = TRY(row.get<std::string>(3));
          share.runs = 1;
          share.failed = TRY(row.get<std::int64_t>(4));
          share.costed = TRY(row.get<std::int64_t>(5));
          share.cost = TRY(row.get<std::int64_t>(6));
          share.completed = TRY(row.get<std::int64_t>(7));
          share.untouched = TRY(row.get<std::int64_t>(8));
          return share;
        },
        of.id);
  return sql::query_row(
      db, proposal_query,
      [](const sql::Row& row) -> base::Result<ShareFigures> {
        ShareFigures share;
        share.created_at = TRY(row.get<std::string>(0));
        const std::string status = TRY(row.get<std::string>(1));
        const bool edited = TRY(row.get<std::int64_t>(2)) != 0;
        share.bot = TRY(row.get<std::string>(3));
        share.started_at = TRY(row.get<std::string>(4));
        share.agent = TRY(row.get<std::string>(5));
        share.model = TRY(row.get<std::string>(6));
        share.edited = edited;
        share.others_untouched = TRY(row.get<std::int64_t>(7)) != 0;
        count_proposal(share, status, edited, share.others_untouched);
        return share;
      },
      of.id);
}

ShareFigures waiting_share(const ShareFigures& decided) {
  ShareFigures waiting = decided;
  count_proposal(waiting, "pending", decided.edited, decided.others_untouched);
  return waiting;
}

base::Result<void> move_share(sqlite3* db, const std::optional<ShareFigures>& before,
                              const std::optional<ShareFigures>& after) {
  if (!before && !after) return {};
  const ShareFigures none;
  const ShareFigures& was = before ? *before : none;
  const ShareFigures& is = after ? *after : none;
  const ShareFigures& keys = after ? *after : *before;
  const auto runs = is.runs - was.runs;
  const auto failed = is.failed - was.failed;
  const auto costed = is.costed - was.costed;
  const auto cost = is.cost - was.cost;
  const auto completed = is.completed - was.completed;
  const auto untouched = is.untouched - was.untouched;
  // A proposal's share holds none of its run's figures but the untouched one; a counted run has its
  // rows (a proposal's run as well), and so has a proposal counted before.
  const bool proposal = !keys.created_at.empty();
  const bool run_there = proposal || (before && before->runs != 0);
  if (runs != 0 || failed != 0 || costed != 0 || cost != 0)
    TRY(sql::execute(db, add_to_run_totals, keys.bot, keys.started_at, runs, failed, costed, cost));
  if (runs != 0 || completed != 0 || untouched != 0 || costed != 0 || cost != 0)
    TRY(add(db, run_there, update_run_stats, add_to_run_stats, keys.started_at, keys.agent, keys.model, runs,
            completed, untouched, costed, cost));
  if (!proposal) return {};
  const auto proposals = is.proposals - was.proposals;
  const auto unchanged = is.approved_unchanged - was.approved_unchanged;
  const auto edited = is.approved_edited - was.approved_edited;
  const auto rejected = is.rejected - was.rejected;
  if (proposals != 0 || unchanged != 0 || edited != 0 || rejected != 0)
    TRY(add(db, before && before->proposals != 0, update_proposal_totals, add_to_proposal_totals, keys.created_at,
            keys.agent, keys.model, proposals, unchanged, edited, rejected));
  return {};
}

}  // namespace orbrand_store
