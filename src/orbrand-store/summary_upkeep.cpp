#include "summary_upkeep.hpp"

#include "sqlite.hpp"

namespace orbrand_store {
namespace {

// Each statement adds ?2 times the row's figures to the row of its key.
constexpr std::string_view run_totals_share =
    "INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost) "
    "SELECT CASE WHEN d.n = 10 THEN 'day:' || r.bot_id ELSE r.bot_id END, substr(r.started_at, 1, d.n), ?2, "
    "?2 * (r.status IN ('failed', 'interrupted')), ?2 * (r.cost_usd IS NOT NULL), "
    "?2 * " ORBRAND_NANO_COST("r.cost_usd") " "
    "FROM runs r, (SELECT 13 AS n UNION ALL SELECT 10) d WHERE r.id = ?1 "
    "ON CONFLICT (bot_id, hour) DO UPDATE SET runs = runs + excluded.runs, failed = failed + excluded.failed, "
    "costed = costed + excluded.costed, cost = cost + excluded.cost";

#define ORBRAND_ADD_TO_STATS                                                                             \
  " ON CONFLICT (hour, agent, model) DO UPDATE SET runs = runs + excluded.runs, "                       \
  "completed = completed + excluded.completed, untouched = untouched + excluded.untouched, "          \
  "costed = costed + excluded.costed, cost = cost + excluded.cost"

// No rejected or edited proposal of the run `r`.
#define ORBRAND_UNTOUCHED                                                                   \
  "NOT EXISTS (SELECT 1 FROM actions t WHERE t.run_id = r.id AND (t.status = 'rejected' OR " \
  "t.edited = 1))"

constexpr std::string_view run_stats_share =
    "INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost) "
    "SELECT substr(r.started_at, 1, 13), r.agent, COALESCE(r.model, ''), ?2, ?2 * (r.status = 'completed'), "
    "?2 * (r.status = 'completed' AND " ORBRAND_UNTOUCHED "), ?2 * (r.cost_usd IS NOT NULL), "
    "?2 * " ORBRAND_NANO_COST("r.cost_usd") " FROM runs r WHERE r.id = ?1" ORBRAND_ADD_TO_STATS;

constexpr std::string_view untouched_share =
    "INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost) "
    "SELECT substr(r.started_at, 1, 13), r.agent, COALESCE(r.model, ''), 0, 0, ?2, 0, 0 FROM runs r "
    "WHERE r.id = (SELECT run_id FROM actions WHERE id = ?1) AND r.status = 'completed' AND " ORBRAND_UNTOUCHED
    ORBRAND_ADD_TO_STATS;

// A rejection leaves the proposal's `edited` as it was, so whether it touched the run before is
// still to be read after it: once rejected, it takes its completed run out of the untouched ones
// unless it was edited (it had done so already) or another proposal of the run had.
constexpr std::string_view rejection_share =
    "INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost) "
    "SELECT substr(r.started_at, 1, 13), r.agent, COALESCE(r.model, ''), 0, 0, -?2, 0, 0 "
    "FROM actions a JOIN runs r ON r.id = a.run_id WHERE a.id = ?1 AND a.status = 'rejected' AND a.edited = 0 "
    "AND r.status = 'completed' AND NOT EXISTS (SELECT 1 FROM actions t WHERE t.run_id = r.id AND t.id != ?1 "
    "AND (t.status = 'rejected' OR t.edited = 1))" ORBRAND_ADD_TO_STATS;

constexpr std::string_view proposal_share =
    "INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected) "
    "SELECT substr(a.created_at, 1, 13), r.agent, COALESCE(r.model, ''), ?2, "
    "?2 * (a.status IN ('done', 'executing', 'uncertain') AND a.edited = 0), "
    "?2 * (a.status IN ('done', 'executing', 'uncertain') AND a.edited = 1), ?2 * (a.status = 'rejected') "
    "FROM actions a JOIN runs r ON r.id = a.run_id WHERE a.id = ?1 AND a.status NOT IN ('pending', 'simulated') "
    "ON CONFLICT (hour, agent, model) DO UPDATE SET proposals = proposals + excluded.proposals, "
    "approved_unchanged = approved_unchanged + excluded.approved_unchanged, "
    "approved_edited = approved_edited + excluded.approved_edited, rejected = rejected + excluded.rejected";

#undef ORBRAND_UNTOUCHED
#undef ORBRAND_ADD_TO_STATS

}  // namespace

base::Result<void> add_share(sqlite3* db, const ShareOf& of, int sign) {
  const std::int64_t by = sign;
  switch (of.share) {
    case Share::run:
      TRY(sql::execute(db, run_totals_share, of.id, by));
      return sql::execute(db, run_stats_share, of.id, by);
    case Share::proposal:
      return sql::execute(db, proposal_share, of.id, by);
    case Share::untouched:
      return sql::execute(db, untouched_share, of.id, by);
    case Share::rejection:
      return sql::execute(db, rejection_share, of.id, by);
  }
  return {};
}

}  // namespace orbrand_store
