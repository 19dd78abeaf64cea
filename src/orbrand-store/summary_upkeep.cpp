#include "summary_upkeep.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "sqlite.hpp"

namespace orbrand_store {
namespace {

// Whether none of a run's proposals (but ?2) is rejected or edited: a completed run is untouched.
#define ORBRAND_NONE_TOUCHING(run, but)                                                             \
  "NOT EXISTS (SELECT 1 FROM actions WHERE run_id = " run " AND id IS NOT " but " AND (status = " \
  "'rejected' OR edited = 1))"

// A run's keys and figures; whether it is untouched is asked of a completed run only.
constexpr std::string_view run_query =
    "SELECT bot_id, started_at, agent, COALESCE(model, ''), status IN ('failed', 'interrupted'), "
    "cost_usd IS NOT NULL, " ORBRAND_NANO_COST("cost_usd") ", status = 'completed', "
    "CASE WHEN status = 'completed' THEN " ORBRAND_NONE_TOUCHING("?1", "NULL") " ELSE 0 END FROM runs WHERE id = ?1";

// A proposal's hour, status and edit, its run's keys and whether it is completed, and what counts
// in the hour it was decided in.
constexpr std::string_view proposal_query =
    "SELECT " ORBRAND_PROPOSAL_SHARE " FROM actions a LEFT JOIN runs r ON r.id = a.run_id WHERE a.id = ?1";

// A run's untouched count in its hour, day and month moved by ?4 when none of its proposals but ?6
// touches it (the rows are its run's, there since the run counted).
constexpr std::string_view move_untouched =
    "UPDATE run_stats SET untouched = untouched + ?4 WHERE hour IN (substr(?1, 1, 13), 'day:' || substr(?1, 1, 10), "
    "'month:' || substr(?1, 1, 7)) AND agent = ?2 AND model = ?3 AND " ORBRAND_NONE_TOUCHING("?5", "?6");

#undef ORBRAND_NONE_TOUCHING

// Adds `by` (one figure a column) to the rows of `summary` at the key, named by the parameters
// after the figures', at every level in one upsert, which finds them faster than an update. Only
// the columns that move are named in the SET: a statement that names fewer is prepared faster,
// and preparing is most of what one costs.
template <class... Key>
base::Result<void> add(sqlite3* db, const Summary& summary, const std::array<std::int64_t, 6>& by, const Key&... key) {
  std::string columns(summary.key), rows, moved;
  std::size_t figures = 0;
  for (const std::string_view column : summary.columns) {
    if (column.empty()) continue;
    columns.append(", ").append(column);
    if (by[figures++] == 0) continue;
    if (!moved.empty()) moved += ", ";
    moved.append(column).append(" = ").append(column).append(" + excluded.").append(column);
  }
  const std::size_t at = summary.row.find('@');
  for (const Level& level : std::span(levels).first(summary.levels)) {
    if (!rows.empty()) rows += ", ";
    rows.append(summary.row.substr(0, at)).append(level.prefix.empty() ? "" : "'" + std::string(level.prefix) + "' || ");
    rows.append("substr(").append(summary.at).append(", 1, ").append(std::to_string(level.length)).append(")");
    rows.append(summary.row.substr(at + 1));
  }
  const std::string statement = "INSERT INTO " + std::string(summary.table) + " (" + columns + ") VALUES " + rows +
                                " ON CONFLICT (" + std::string(summary.key) + ") DO UPDATE SET " + moved;
  if (figures == 1) return sql::execute(db, statement, by[0], key...);
  if (figures == 2) return sql::execute(db, statement, by[0], by[1], key...);
  if (figures == 4) return sql::execute(db, statement, by[0], by[1], by[2], by[3], key...);
  if (figures == 5) return sql::execute(db, statement, by[0], by[1], by[2], by[3], by[4], key...);
  return sql::execute(db, statement, by[0], by[1], by[2], by[3], by[4], by[5], key...);
}

// How a proposal of `status`, edited or not, counts (in the hour it was decided in as well, where
// a scheduled one counts as approved).
void count_proposal(ShareFigures& share, std::string_view status, bool edited) {
  const bool approved = status == "done" || status == "executing" || status == "uncertain";
  const bool decided = status != "pending" && status != "simulated";
  share.edited = edited;
  share.proposals = decided;
  share.approved_unchanged = approved && !edited;
  share.approved_edited = approved && edited;
  share.rejected = status == "rejected";
  share.touches = edited || status == "rejected";
  const bool approved_when_decided = approved || status == "scheduled";
  share.decided_unchanged = approved_when_decided && !edited;
  share.decided_edited = approved_when_decided && edited;
  share.decided_rejected = share.rejected;
  share.sent = status == "done" && share.send;
  share.warned = decided && share.warns;
  share.warned_rejected = share.warned && share.rejected;
  share.suggested = !share.suggestible || status == "pending" || status == "executing" ? 0
                    : status == "done"                                                ? (edited ? 2 : 1)
                    : status == "rejected" || edited                                  ? 2
                                                                                      : 0;
}

std::array<std::int64_t, 6> decision_figures(const ShareFigures& share, std::int64_t sign) {
  return {sign * share.decided_unchanged, sign * share.decided_edited, sign * share.decided_rejected,
          sign * share.sent,              sign * share.warned,         sign * share.warned_rejected};
}

// Moves a proposal's figures in the hours it was decided in from `was` to `is`.
base::Result<void> move_decision(sqlite3* db, const ShareFigures& was, const ShareFigures& is) {
  const auto was_figures = decision_figures(was, -1);
  const auto is_figures = decision_figures(is, 1);
  const auto counts = [](const std::array<std::int64_t, 6>& figures) {
    return std::any_of(figures.begin(), figures.end(), [](std::int64_t n) { return n != 0; });
  };
  if (was.decided_at.substr(0, 13) != is.decided_at.substr(0, 13)) {
    if (counts(was_figures)) TRY(add(db, tables::decision_totals, was_figures, was.decided_at));
    if (counts(is_figures)) TRY(add(db, tables::decision_totals, is_figures, is.decided_at));
    return {};
  }
  std::array<std::int64_t, 6> by{};
  for (std::size_t i = 0; i < by.size(); ++i) by[i] = is_figures[i] + was_figures[i];
  if (counts(by)) TRY(add(db, tables::decision_totals, by, is.decided_at));
  return {};
}

// Moves a proposal's count toward its rule-suggestion key from `was` to `is`.
base::Result<void> move_suggestion(sqlite3* db, const ShareFigures& was, const ShareFigures& is) {
  const auto figures = [](const ShareFigures& share, std::int64_t sign) -> std::array<std::int64_t, 6> {
    if (!share.suggestion_key) return {};
    return {sign * (share.suggested == 1), sign * (share.suggested == 2), 0, 0, 0, 0};
  };
  auto was_figures = figures(was, -1);
  const auto is_figures = figures(is, 1);
  const bool one_row = was.suggestion_key == is.suggestion_key && was.owner == is.owner &&
                       was.created_at.substr(0, 13) == is.created_at.substr(0, 13);
  if (one_row) {
    for (std::size_t i = 0; i < 2; ++i) was_figures[i] += is_figures[i];
    if (was_figures[0] != 0 || was_figures[1] != 0)
      TRY(add(db, tables::suggestion_totals, was_figures, is.owner, is.created_at, *is.suggestion_key));
    return {};
  }
  if (was.suggested != 0 && was.suggestion_key)
    TRY(add(db, tables::suggestion_totals, was_figures, was.owner, was.created_at, *was.suggestion_key));
  if (is.suggested != 0 && is.suggestion_key)
    TRY(add(db, tables::suggestion_totals, is_figures, is.owner, is.created_at, *is.suggestion_key));
  return {};
}

}  // namespace

base::Result<std::optional<ShareFigures>> read_share(sqlite3* db, const ShareOf& of) {
  if (of.share == Share::run)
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
          share.untouched = TRY(row.get<std::int64_t>(8));
          return share;
        },
        of.id);
  auto share = TRY(sql::query_row(
      db, proposal_query, [&of](const sql::Row& row) { return proposal_share(row, 0, of.id); }, of.id));
  if (!share) return std::optional<ShareFigures>();
  return std::move(*share);
}

base::Result<std::optional<ShareFigures>> proposal_share(const sql::Row& row, int first, std::string_view id) {
  ShareFigures share;
  share.proposal = std::string(id);
  share.created_at = TRY(row.get<std::string>(first));
  share.decided_at = TRY(row.get<std::string>(first + 9));
  share.send = TRY(row.get<std::int64_t>(first + 10)) != 0;
  share.warns = TRY(row.get<std::int64_t>(first + 11)) != 0;
  share.owner = TRY(row.get<std::string>(first + 12));
  share.suggestible = TRY(row.get<std::int64_t>(first + 13)) != 0;
  share.suggestion_key = TRY(row.get<std::optional<std::string>>(first + 14));
  const std::string status = TRY(row.get<std::string>(first + 1));
  count_proposal(share, status, TRY(row.get<std::int64_t>(first + 2)) != 0);
  const auto bot = TRY(row.get<std::optional<std::string>>(first + 4));
  if (!bot) return std::optional<ShareFigures>(std::move(share));
  share.in_run = true;
  share.run = TRY(row.get<std::string>(first + 3));
  share.bot = *bot;
  share.started_at = TRY(row.get<std::string>(first + 5));
  share.agent = TRY(row.get<std::string>(first + 6));
  share.model = TRY(row.get<std::string>(first + 7));
  share.completed = TRY(row.get<std::int64_t>(first + 8));
  return std::optional<ShareFigures>(std::move(share));
}

ShareFigures running_share(const ShareFigures& after) {
  ShareFigures running = after;
  running.failed = running.costed = running.cost = running.completed = running.untouched = 0;
  return running;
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
    // A proposal's share: its figures in the hour it was decided in, and when it has a run its
    // own figures, and its run's untouched count when the proposal now touches the run and did
    // not before (or the other way round), the run completed, and none of its other proposals
    // touches it.
    ShareFigures undecided = keys;
    count_proposal(undecided, "pending", keys.edited);
    TRY(move_decision(db, before ? *before : undecided, after ? *after : undecided));
    TRY(move_suggestion(db, was, is));
    if (!keys.in_run) return {};
    const auto proposals = is.proposals - was.proposals;
    const auto unchanged = is.approved_unchanged - was.approved_unchanged;
    const auto edited = is.approved_edited - was.approved_edited;
    const auto rejected = is.rejected - was.rejected;
    if (proposals != 0 || unchanged != 0 || edited != 0 || rejected != 0)
      TRY(add(db, tables::proposal_totals, {proposals, unchanged, edited, rejected, 0, 0}, keys.created_at,
              keys.agent, keys.model));
    if (keys.completed != 0 && was.touches != is.touches)
      TRY(sql::execute(db, move_untouched, keys.started_at, keys.agent, keys.model,
                       std::int64_t{is.touches ? -1 : 1}, keys.run, keys.proposal));
    return {};
  }
  // A run's share.
  const auto runs = is.runs - was.runs;
  const auto failed = is.failed - was.failed;
  const auto costed = is.costed - was.costed;
  const auto cost = is.cost - was.cost;
  const auto completed = is.completed - was.completed;
  const auto untouched = is.untouched - was.untouched;
  if (runs != 0 || failed != 0 || costed != 0 || cost != 0)
    TRY(add(db, tables::run_totals, {runs, failed, costed, cost, 0, 0}, keys.bot, keys.started_at));
  if (runs != 0 || completed != 0 || untouched != 0 || costed != 0 || cost != 0)
    TRY(add(db, tables::run_stats, {runs, completed, untouched, costed, cost, 0}, keys.started_at, keys.agent,
            keys.model));
  return {};
}

base::Result<void> add_sent_recipients(sqlite3* db, std::string_view proposal) {
  return sql::execute(db,
                      "INSERT OR IGNORE INTO sent_recipients (recipient) SELECT value FROM actions a, "
                      ORBRAND_CARD_RECIPIENTS " WHERE a.id = ?1",
                      proposal);
}

base::Result<void> add_call_let_go(sqlite3* db, std::string_view at, std::string_view tool) {
  return add(db, tables::call_totals, {1, 0, 0, 0, 0, 0}, at, tool);
}

}  // namespace orbrand_store
