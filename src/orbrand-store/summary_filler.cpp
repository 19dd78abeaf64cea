#include "summary_filler.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "sqlite.hpp"
#include "summary_upkeep.hpp"

namespace orbrand_store {
namespace {

// The bots with runs, one index seek each, so a span's runs are found through runs_bot by bot
// and time instead of by reading every run.
constexpr std::string_view run_bots =
    "WITH RECURSIVE run_bots(id) AS (SELECT (SELECT MIN(bot_id) FROM runs) UNION ALL "
    "SELECT (SELECT MIN(bot_id) FROM runs WHERE bot_id > run_bots.id) FROM run_bots WHERE id IS NOT NULL) ";

// The first stored time of a run or proposal at or after the mark.
constexpr std::string_view next_row =
    "SELECT MIN(first) FROM ("
    "SELECT (SELECT MIN(started_at) FROM runs WHERE bot_id = run_bots.id AND started_at >= ?1) AS first "
    "FROM run_bots WHERE id IS NOT NULL "
    "UNION ALL SELECT MIN(created_at) FROM actions WHERE created_at >= ?1)";

// The sums of one span's rows. A stored time is in the
// span [?1, ?2) exactly when its hour (its first 13 characters) is, as both ends are hours.
constexpr std::string_view span_runs =
    "INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost) "
    "SELECT bot_id, substr(started_at, 1, 13), COUNT(*), SUM(status IN ('failed', 'interrupted')), COUNT(cost_usd), "
    "TOTAL(" ORBRAND_NANO_COST("cost_usd") ") FROM runs WHERE bot_id IN (SELECT id FROM run_bots) AND started_at >= ?1";
constexpr std::string_view span_stats =
    "INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost) "
    "SELECT substr(started_at, 1, 13), agent, COALESCE(model, ''), COUNT(*), SUM(status = 'completed'), "
    "SUM(status = 'completed' AND NOT EXISTS (SELECT 1 FROM actions WHERE actions.run_id = runs.id "
    "AND (actions.status = 'rejected' OR actions.edited = 1))), COUNT(cost_usd), TOTAL(" ORBRAND_NANO_COST("cost_usd") ") "
    "FROM runs WHERE bot_id IN (SELECT id FROM run_bots) AND started_at >= ?1";
constexpr std::string_view span_proposals =
    "INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected) "
    "SELECT substr(a.created_at, 1, 13), r.agent, COALESCE(r.model, ''), COUNT(*), "
    "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 0), "
    "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 1), SUM(a.status = 'rejected') "
    "FROM actions a JOIN runs r ON r.id = a.run_id "
    "WHERE a.status NOT IN ('pending', 'simulated') AND a.created_at >= ?1";
// A span's decided proposals by the hour they were decided in (found by actions_decided), and its
// calls let go by the hour of their audit entries (found by audit_log_calls_let_go).
constexpr std::string_view span_decisions =
    "WITH decided (hour, au, ae, rj, se, wa, wr) AS (SELECT substr(COALESCE(a.decided_at, a.created_at), 1, 13), "
    ORBRAND_DECISION_FIGURES " FROM actions a WHERE a.status NOT IN ('pending', 'simulated') "
    "AND COALESCE(a.decided_at, a.created_at) >= ?1";
constexpr std::string_view decided_hours =
    ") INSERT INTO decision_totals (hour, approved_unchanged, approved_edited, rejected, sent, warned, "
    "warned_rejected) SELECT hour, SUM(au), SUM(ae), SUM(rj), SUM(se), SUM(wa), SUM(wr) FROM decided GROUP BY 1";
constexpr std::string_view span_calls =
    "INSERT INTO call_totals (hour, tool, calls) SELECT substr(at, 1, 13), tool, COUNT(*) FROM audit_log "
    "WHERE " ORBRAND_CALL_LET_GO " AND at >= ?1";
// A span's proposals by bot, hour of their making and rule-suggestion key.
constexpr std::string_view span_suggestions =
    "INSERT INTO suggestion_totals (bot_id, hour, key, approved, changed) "
    "SELECT bot_id, hour, key, SUM(share = 1), SUM(share = 2) FROM (SELECT a.bot_id AS bot_id, "
    "substr(a.created_at, 1, 13) AS hour, " ORBRAND_SUGGESTION_KEY " AS key, " ORBRAND_SUGGESTION_SHARE " AS share "
    "FROM actions a WHERE (" ORBRAND_SUGGESTION_SHARE ") <> 0 AND a.created_at >= ?1";
constexpr std::string_view suggestion_keys = ") WHERE key IS NOT NULL GROUP BY 1, 2, 3";
// The sent set gains the recipients of the span's proposals carried out; a fill from the start
// empties it first. A proposal carried out after its span was filled is added by its own write.
constexpr std::string_view span_sent =
    "INSERT OR IGNORE INTO sent_recipients (recipient) SELECT value FROM actions a, " ORBRAND_CARD_RECIPIENTS
    " WHERE a.status = 'done' AND a.created_at >= ?1";

// The rule suggestions' rows of a span's hours, found by bot (they have no day or month rows).
constexpr std::string_view span_suggestion_rows =
    "DELETE FROM suggestion_totals WHERE bot_id IN (SELECT id FROM bots) AND hour >= ?1";

// Runs `sql` on the span from `from`, to `to` when there is one and to the end otherwise.
base::Result<void> on_span(sqlite3* db, std::string sql, std::string_view column, std::string_view group,
                           const std::string& from, const std::optional<std::string>& to) {
  if (to) sql += " AND " + std::string(column) + " < ?2";
  sql += group;
  if (to) return sql::execute(db, sql, from, *to);
  return sql::execute(db, sql, from);
}

// Replaces the rows of the days and months from the one of `from` to the one of `to` (whole by then)
// by the sums of the rows below them; no end means up to the end.
base::Result<void> add_up_days_and_months(sqlite3* db, const std::string& from, const std::optional<std::string>& to) {
  for (const Summary* summary : tables::all)
    for (std::size_t i = 1; i < std::size(levels); ++i) {
      const Level &level = levels[i], &below = levels[i - 1];
      const std::string first = from.substr(0, level.length);
      if (to && first >= to->substr(0, level.length)) continue;
      const auto span_of = [&](const Level& of) {
        return std::pair(std::string(of.prefix) + first,
                         to ? std::string(of.prefix) + to->substr(0, level.length) : std::string(of.end));
      };
      const std::string table(summary->table);
      std::string key(summary->key), columns(summary->key), sums;
      key.replace(key.find("hour"), 4,
                  "'" + std::string(level.prefix) + "' || substr(hour, " + std::to_string(below.prefix.size() + 1) +
                      ", " + std::to_string(level.length) + ")");
      for (const std::string_view column : summary->columns)
        if (!column.empty()) {
          columns.append(", ").append(column);
          sums.append(", SUM(").append(column).append(")");
        }
      const auto [level_from, level_to] = span_of(level);
      TRY(sql::execute(db, "DELETE FROM " + table + " WHERE hour >= ?1 AND hour < ?2", level_from, level_to));
      const auto [below_from, below_to] = span_of(below);
      TRY(sql::execute(db,
                       "INSERT INTO " + table + " (" + columns + ") SELECT " + key + sums + " FROM " + table +
                           " WHERE hour >= ?1 AND hour < ?2 GROUP BY " + key,
                       below_from, below_to));
    }
  return {};
}

// Replaces the rows of the hours [from, to) by the sums of the runs and proposals of those hours,
// and then the day and month rows those hours finish (made from the rows below them once a span
// has made every hour of their day or month); no end means up to the end.
base::Result<void> add_up_span(sqlite3* db, const std::string& from, const std::optional<std::string>& to) {
  for (const Summary* summary : tables::all)
    TRY(on_span(db, "DELETE FROM " + std::string(summary->table) + " WHERE hour < 'day:' AND hour >= ?1", "hour", "",
                from, to));
  TRY(on_span(db, std::string(run_bots) + std::string(span_runs), "started_at", " GROUP BY 1, 2", from, to));
  TRY(on_span(db, std::string(run_bots) + std::string(span_stats), "started_at", " GROUP BY 1, 2, 3", from, to));
  TRY(on_span(db, std::string(span_proposals), "a.created_at", " GROUP BY 1, 2, 3", from, to));
  TRY(on_span(db, std::string(span_decisions), "COALESCE(a.decided_at, a.created_at)", decided_hours, from, to));
  TRY(on_span(db, std::string(span_calls), "at", " GROUP BY 1, 2", from, to));
  TRY(on_span(db, std::string(span_suggestion_rows), "hour", "", from, to));
  TRY(on_span(db, std::string(span_suggestions), "a.created_at", suggestion_keys, from, to));
  if (from.empty()) TRY(sql::execute_batch(db, "DELETE FROM sent_recipients"));
  TRY(on_span(db, std::string(span_sent), "a.created_at", "", from, to));
  return add_up_days_and_months(db, from, to);
}

}  // namespace

base::Result<void> add_up_all_hours(sqlite3* db) { return add_up_span(db, "", std::nullopt); }

base::Result<bool> fill_summary_span(sqlite3* db, std::int64_t hours,
                                     const std::function<void(const std::string& from)>& inside_span) {
  auto transaction = TRY(sql::Transaction::immediate(db));
  if (!TRY(sql::table_exists(db, "summary_fill"))) {
    TRY(transaction.commit());
    return true;
  }
  const std::string from =
      TRY(sql::query_value<std::string>(db, "SELECT hour FROM summary_fill")).value_or(std::string());
  const auto first =
      TRY(sql::query_value<std::optional<std::string>>(db, std::string(run_bots) + std::string(next_row), from));
  // The span ends `hours` after the hour of its first row; past the last row, or at a time that
  // does not read as one, it takes everything that is left and the fill ends with it.
  std::optional<std::string> to;
  if (first && *first) {
    const std::string hour = (*first)->substr(0, 13);
    to = TRY(sql::query_value<std::optional<std::string>>(
             db, "SELECT strftime('%Y-%m-%dT%H', ?1 || ':00:00', '+' || ?2 || ' hours')", hour, hours))
             .value_or(std::nullopt);
    if (to && *to <= hour) to.reset();
  }
  TRY(add_up_span(db, from, to));
  if (to)
    TRY(sql::execute(db, "UPDATE summary_fill SET hour = ?1", *to));
  else
    TRY(sql::execute_batch(db, "DROP TABLE summary_fill; DROP VIEW IF EXISTS run_changes;"));
  if (inside_span) inside_span(from);
  TRY(transaction.commit());
  return !to;
}

std::unique_ptr<SummaryFiller> SummaryFiller::start(std::string file, SummaryFillPace pace) {
  std::unique_ptr<SummaryFiller> filler(new SummaryFiller(std::move(file), std::move(pace)));
  try {
    filler->thread_ = std::thread([self = filler.get()] { self->run(); });
  } catch (const std::system_error&) {
    return nullptr;  // No thread: readers keep reading the rows, and the next open tries again.
  }
  return filler;
}

SummaryFiller::SummaryFiller(std::string file, SummaryFillPace pace) : file_(std::move(file)), pace_(std::move(pace)) {}

SummaryFiller::~SummaryFiller() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SummaryFiller::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ended_; });
}

bool SummaryFiller::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool SummaryFiller::rest(std::chrono::steady_clock::duration pause) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, pause, [this] { return stopping_; });
}

void SummaryFiller::run() {
  // A span that fails (another writer holding the file past the busy timeout, a full disk) is
  // tried again from the mark after a pause that doubles up to this.
  constexpr auto longest_retry = std::chrono::seconds(30);
  sqlite3* db = nullptr;
  int opened = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::Connection connection(db);
  if (opened == SQLITE_OK) opened = sqlite3_busy_timeout(db, static_cast<int>(pace_.busy_timeout.count()));
  if (opened == SQLITE_OK && !add_suggestion_key(db)) opened = SQLITE_ERROR;
  std::int64_t hours = pace_.hours > 0 ? pace_.hours : 1;
  std::chrono::steady_clock::duration retry = pace_.pause;
  while (opened == SQLITE_OK && rest(std::chrono::steady_clock::duration::zero())) {
    const auto started = std::chrono::steady_clock::now();
    const auto filled = fill_summary_span(db, hours, pace_.inside_span);
    if (!filled) {
      if (pace_.failed) pace_.failed();
      if (!rest(retry)) break;
      retry = std::min<std::chrono::steady_clock::duration>(retry * 2 + std::chrono::milliseconds(1), longest_retry);
      continue;
    }
    retry = pace_.pause;
    if (*filled) break;
    const auto took = std::chrono::steady_clock::now() - started;
    if (pace_.hours == 0) {
      if (took < pace_.target / 2) hours = std::min<std::int64_t>(hours * 2, 24 * 366);
      if (took > pace_.target * 2) hours = std::max<std::int64_t>(hours / 2, 1);
    }
    // Writers of the file wait for a span's lock in SQLite's busy handler, which sleeps up to
    // 100 ms between its tries: a longer pause lets every waiting writer in before the next span.
    if (!rest(std::max<std::chrono::steady_clock::duration>(took, pace_.pause))) break;
  }
  connection = sql::Connection();
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

}  // namespace orbrand_store
