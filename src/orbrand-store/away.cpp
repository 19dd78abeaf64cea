// The away summary and the per-agent statistics: read-only figures over bots, runs, proposals
// and transcript items.

#include <algorithm>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "characters.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrand_store {
namespace {

using orbrand_ipc::AgentStats;
using orbrand_ipc::AwayEntry;
using orbrand_ipc::AwayState;
using orbrand_ipc::BotStatus;

struct RunsSince {
  std::uint32_t runs = 0;
  std::uint32_t failed = 0;  // failed or interrupted
  double cost_usd = 0;
};

// A bot's runs at or after `since`: those of the later days from its day rows, of the later hours
// of that day from its hour rows, and of that hour from the rows.
base::Result<RunsSince> runs_since(sqlite3* db, bool summaries, std::string_view bot, const Period& since) {
  const auto read = [](const sql::Row& row) -> base::Result<RunsSince> {
    sql::RowReader read(row);
    return read.finish(RunsSince{read.get<std::uint32_t>(0), read.get<std::uint32_t>(1), read.get<double>(2)});
  };
  if (!summaries) {
    auto found = TRY(sql::query_row(
        db,
        "SELECT COUNT(*), COALESCE(SUM(status IN ('failed', 'interrupted')), 0), "
        "TOTAL(" ORBRAND_NANO_COST("cost_usd") ") / 1e9 FROM runs WHERE bot_id = ?1 AND started_at >= ?2",
        read, bot, since.from));
    return found.value_or(RunsSince{});
  }
  auto found = TRY(sql::query_row(
      db,
      "SELECT COALESCE(SUM(runs), 0), COALESCE(SUM(failed), 0), TOTAL(cost) / 1e9 FROM ("
      "SELECT runs, failed, cost FROM run_totals WHERE bot_id = ?1 AND hour > 'day:' || substr(?2, 1, 10) "
      "AND hour < 'day;' "
      "UNION ALL "
      "SELECT runs, failed, cost FROM run_totals WHERE bot_id = ?1 AND hour > ?3 AND hour < substr(?2, 1, 10) || 'U' "
      "UNION ALL "
      "SELECT 1, status IN ('failed', 'interrupted'), " ORBRAND_NANO_COST("cost_usd") " FROM runs "
      "WHERE bot_id = ?1 AND started_at >= ?2 AND started_at < ?4)",
      read, bot, since.from, since.from_hour, since.from_hour_end));
  return found.value_or(RunsSince{});
}

std::optional<AwayState> state_of(const orbrand_ipc::Bot& bot, const RunsSince& runs) {
  if (bot.pending > 0) return AwayState::NeedsYou;
  if (bot.status == BotStatus::Running) return AwayState::Working;
  if (runs.failed > 0) return AwayState::Failed;
  if (runs.runs > 0) return AwayState::Finished;
  return std::nullopt;
}

constexpr std::size_t line_limit = 140;

// The content of the bot's latest assistant item since the time. The item writer puts "kind"
// first and writes compactly, so the stored text's start tells the kind without parsing every
// item. Items come in time order, so the thread's newest assistant item is the one when it is
// recent enough, and none is when it is not; only a thread whose times go back somewhere needs
// the newest of those since the time, found by their times.
base::Result<std::optional<std::string>> latest_assistant(sqlite3* db, std::string_view bot,
                                                          const std::string& since) {
  struct Newest {
    bool recent = false;
    std::string content;
  };
  const auto newest = TRY(sql::query_row(
      db,
      "SELECT created_at >= ?2, content FROM transcript_items WHERE thread_id = ?1 "
      "AND content LIKE '{\"kind\":\"assistant\"%' ORDER BY seq DESC LIMIT 1",
      [](const sql::Row& row) -> base::Result<Newest> {
        return Newest{TRY(row.get<bool>(0)), TRY(row.get<std::string>(1))};
      },
      bot, since));
  if (!newest) return std::optional<std::string>();
  if (newest->recent) return std::optional<std::string>(std::move(newest->content));
  const auto seq = TRY(sql::query_value<std::optional<std::int64_t>>(
      db,
      "SELECT MAX(seq) FROM transcript_items WHERE thread_id = ?1 AND created_at >= ?2 "
      "AND content LIKE '{\"kind\":\"assistant\"%'",
      bot, since));
  if (!seq || !*seq) return std::optional<std::string>();
  return sql::query_value<std::string>(db, "SELECT content FROM transcript_items WHERE thread_id = ?1 AND seq = ?2",
                                       bot, **seq);
}

// The line of the bot's latest assistant item since the time. A sub-agent's answer, or content
// that does not read, gives no line.
base::Result<std::optional<std::string>> latest_line(sqlite3* db, std::string_view bot, const std::string& since) {
  const auto content = TRY(latest_assistant(db, bot, since));
  if (!content) return std::optional<std::string>();
  auto read = tavik_core::model::read_content(*content);
  if (!read) return std::optional<std::string>();
  const auto* answer = std::get_if<tavik_core::model::Assistant>(&*read);
  if (answer == nullptr || answer->parent_tool_use_id) return std::optional<std::string>();
  return detail::first_line(answer->text, line_limit);
}

}  // namespace

base::Result<std::vector<AwayEntry>> Store::away(base::Instant since) {
  const Period span = period_of(since, std::nullopt);
  std::vector<AwayEntry> entries;
  const SummaryRead read = impl_->read_summaries();
  const bool summaries = read.use();
  // The bot list's own order (the most recently active first) orders the bots within a state.
  for (const orbrand_ipc::Bot& bot : TRY(bots())) {
    const RunsSince runs = TRY(runs_since(impl_->db(), summaries, bot.id, span));
    const auto state = state_of(bot, runs);
    if (!state) continue;
    auto line = TRY(latest_line(impl_->db(), bot.id, span.from));
    entries.push_back(AwayEntry{.bot = bot.id,
                                .state = *state,
                                .line = std::move(line),
                                .runs = runs.runs,
                                .cost_usd = runs.cost_usd,
                                .pending = bot.pending});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AwayEntry& a, const AwayEntry& b) { return a.state < b.state; });
  return entries;
}

namespace {

// Runs per agent and model: all of them counted from their rows (the runs with a rejected or
// edited proposal gathered once, not asked about per run), or the whole hours, days and months
// after the time's own hour from the summary figures and that hour from its rows on its smaller
// side: the rows at or after the time or, in the hour's first half, the hour's figures less the
// rows before the time (a busy hour holds a hundred runs), where an agent whose runs all came
// before the time adds up to none. The runs of that hour are found by their bots, those the bots'
// hourly totals list for it, so the runs_bot index serves them. The side, bound as the summary
// tables are: the time ?1, its hour ?3, the hour's end ?5.
#define ORBRAND_EARLY_IN_HOUR "substr(?1, 15, 2) < '30'"
#define ORBRAND_SIDE "(CASE WHEN " ORBRAND_EARLY_IN_HOUR " THEN -1 ELSE 1 END)"
#define ORBRAND_SIDE_FROM "(CASE WHEN " ORBRAND_EARLY_IN_HOUR " THEN ?3 ELSE ?1 END)"
#define ORBRAND_SIDE_TO "(CASE WHEN " ORBRAND_EARLY_IN_HOUR " THEN ?1 ELSE ?5 END)"
constexpr std::string_view runs_by_rows =
    "SELECT r.agent, COALESCE(r.model, ''), COUNT(*), SUM(r.status = 'completed'), "
    "SUM(r.status = 'completed' AND r.id NOT IN (SELECT a.run_id FROM actions a WHERE a.run_id IS NOT NULL "
    "AND (a.status = 'rejected' OR a.edited = 1))), TOTAL(" ORBRAND_NANO_COST("r.cost_usd") ") / 1e9 "
    "FROM runs r WHERE r.started_at >= ?1 GROUP BY 1, 2 ORDER BY 3 DESC";
constexpr std::string_view runs_by_hours =
    "SELECT agent, model, SUM(runs), SUM(completed), SUM(untouched), TOTAL(cost) / 1e9 FROM ("
    "SELECT agent, model, runs, completed, untouched, cost FROM run_stats WHERE " ORBRAND_WHOLE_UNITS " "
    "OR (hour = ?3 AND " ORBRAND_EARLY_IN_HOUR ") "
    "UNION ALL "
    "SELECT r.agent, COALESCE(r.model, ''), " ORBRAND_SIDE " * 1, " ORBRAND_SIDE " * (r.status = 'completed'), "
    ORBRAND_SIDE " * (r.status = 'completed' AND NOT EXISTS (SELECT 1 FROM actions a WHERE a.run_id = r.id "
    "AND (a.status = 'rejected' OR a.edited = 1))), " ORBRAND_SIDE " * " ORBRAND_NANO_COST("r.cost_usd") " "
    "FROM runs r WHERE r.bot_id IN (SELECT bot_id FROM run_totals WHERE hour = ?3) "
    "AND r.started_at >= " ORBRAND_SIDE_FROM " AND r.started_at < " ORBRAND_SIDE_TO ") "
    "GROUP BY 1, 2 HAVING SUM(runs) > 0 ORDER BY 3 DESC";

// Decided proposals per agent and model of their run, in the same two ways.
constexpr std::string_view decisions_by_rows =
    "SELECT r.agent, COALESCE(r.model, ''), COUNT(*), "
    "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 0), "
    "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 1), SUM(a.status = 'rejected') "
    "FROM actions a JOIN runs r ON r.id = a.run_id "
    "WHERE a.created_at >= ?1 AND a.status NOT IN ('pending', 'simulated') GROUP BY 1, 2";
constexpr std::string_view decisions_by_hours =
    "SELECT agent, model, SUM(proposals), SUM(approved_unchanged), SUM(approved_edited), SUM(rejected) FROM ("
    "SELECT agent, model, proposals, approved_unchanged, approved_edited, rejected FROM proposal_totals "
    "WHERE " ORBRAND_WHOLE_UNITS " OR (hour = ?3 AND " ORBRAND_EARLY_IN_HOUR ") "
    "UNION ALL "
    "SELECT r.agent, COALESCE(r.model, ''), " ORBRAND_SIDE " * 1, "
    ORBRAND_SIDE " * (a.status IN ('done', 'executing', 'uncertain') AND a.edited = 0), "
    ORBRAND_SIDE " * (a.status IN ('done', 'executing', 'uncertain') AND a.edited = 1), "
    ORBRAND_SIDE " * (a.status = 'rejected') "
    "FROM actions a JOIN runs r ON r.id = a.run_id "
    "WHERE a.created_at >= " ORBRAND_SIDE_FROM " AND a.created_at < " ORBRAND_SIDE_TO " "
    "AND a.status NOT IN ('pending', 'simulated')) "
    "GROUP BY 1, 2";

}  // namespace

base::Result<std::vector<AgentStats>> Store::stats(base::Instant since) {
  const Period span = period_of(since, std::nullopt);
  const SummaryRead read = impl_->read_summaries();
  const bool summaries = read.use();
  // A completed run is untouched when none of its proposals was rejected or edited.
  const auto read_runs = [](const sql::Row& row) -> base::Result<AgentStats> {
        AgentStats figures;
        figures.agent = TRY(row.get<std::string>(0));
        figures.model = TRY(row.get<std::string>(1));
        figures.runs = TRY(row.get<std::uint32_t>(2));
        figures.completed = TRY(row.get<std::uint32_t>(3));
        figures.untouched = TRY(row.get<std::uint32_t>(4));
        figures.cost_usd = TRY(row.get<double>(5));
        return figures;
  };
  auto entries = summaries ? TRY(sql::query_rows(impl_->db(), runs_by_hours, read_runs, span.from, span.to,
                                                 span.from_hour, span.to_hour, span.from_hour_end))
                           : TRY(sql::query_rows(impl_->db(), runs_by_rows, read_runs, span.from));

  struct Decisions {
    std::string agent;
    std::string model;
    std::uint32_t proposals = 0;
    std::uint32_t approved_unchanged = 0;
    std::uint32_t approved_edited = 0;
    std::uint32_t rejected = 0;
  };
  const auto read_decisions = [](const sql::Row& row) -> base::Result<Decisions> {
    sql::RowReader read(row);
    return read.finish(Decisions{read.get<std::string>(0), read.get<std::string>(1), read.get<std::uint32_t>(2),
                                 read.get<std::uint32_t>(3), read.get<std::uint32_t>(4),
                                 read.get<std::uint32_t>(5)});
  };
  const auto decisions = summaries
                             ? TRY(sql::query_rows(impl_->db(), decisions_by_hours, read_decisions, span.from, span.to,
                                                   span.from_hour, span.to_hour, span.from_hour_end))
                             : TRY(sql::query_rows(impl_->db(), decisions_by_rows, read_decisions, span.from));

  // Proposals whose agent and model started no run since the time have no entry to join.
  for (const Decisions& d : decisions) {
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const AgentStats& e) {
      return e.agent == d.agent && e.model == d.model;
    });
    if (entry == entries.end()) continue;
    entry->proposals = d.proposals;
    entry->approved_unchanged = d.approved_unchanged;
    entry->approved_edited = d.approved_edited;
    entry->rejected = d.rejected;
  }
  return entries;
}

}  // namespace orbrand_store
