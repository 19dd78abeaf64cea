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

base::Result<RunsSince> runs_since(sqlite3* db, std::string_view bot, const std::string& since) {
  auto found = TRY(sql::query_row(
      db,
      "SELECT COUNT(*), COALESCE(SUM(status IN ('failed', 'interrupted')), 0), COALESCE(SUM(cost_usd), 0) "
      "FROM runs WHERE bot_id = ?1 AND started_at >= ?2",
      [](const sql::Row& row) -> base::Result<RunsSince> {
        sql::RowReader read(row);
        return read.finish(RunsSince{read.get<std::uint32_t>(0), read.get<std::uint32_t>(1), read.get<double>(2)});
      },
      bot, since));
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

// The line of the bot's latest assistant item since the time. The item writer puts "kind"
// first and writes compactly, so the stored text's start tells the kind without parsing every
// item. A sub-agent's answer, or content that does not read, gives no line.
base::Result<std::optional<std::string>> latest_line(sqlite3* db, std::string_view bot, const std::string& since) {
  const auto content = TRY(sql::query_value<std::string>(
      db,
      "SELECT content FROM transcript_items WHERE thread_id = ?1 AND created_at >= ?2 "
      "AND content LIKE '{\"kind\":\"assistant\"%' ORDER BY seq DESC LIMIT 1",
      bot, since));
  if (!content) return std::optional<std::string>();
  auto read = tavik_core::model::read_content(*content);
  if (!read) return std::optional<std::string>();
  const auto* answer = std::get_if<tavik_core::model::Assistant>(&*read);
  if (answer == nullptr || answer->parent_tool_use_id) return std::optional<std::string>();
  return detail::first_line(answer->text, line_limit);
}

}  // namespace

base::Result<std::vector<AwayEntry>> Store::away(base::Instant since) {
  const std::string since_text = time_text(since);
  std::vector<AwayEntry> entries;
  // The bot list's own order (the most recently active first) orders the bots within a state.
  for (const orbrand_ipc::Bot& bot : TRY(bots())) {
    const RunsSince runs = TRY(runs_since(impl_->db(), bot.id, since_text));
    const auto state = state_of(bot, runs);
    if (!state) continue;
    auto line = TRY(latest_line(impl_->db(), bot.id, since_text));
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

base::Result<std::vector<AgentStats>> Store::stats(base::Instant since) {
  const std::string since_text = time_text(since);
  // A completed run is untouched when none of its proposals was rejected or edited. The runs
  // with such a proposal are gathered once: proposals have no index by run, so asking them
  // about each run in turn would scan them all once per run.
  auto entries = TRY(sql::query_rows(
      impl_->db(),
      "SELECT r.agent, COALESCE(r.model, ''), COUNT(*), SUM(r.status = 'completed'), "
      "SUM(r.status = 'completed' AND r.id NOT IN (SELECT a.run_id FROM actions a WHERE a.run_id IS NOT NULL "
      "AND (a.status = 'rejected' OR a.edited = 1))), COALESCE(SUM(r.cost_usd), 0) "
      "FROM runs r WHERE r.started_at >= ?1 GROUP BY 1, 2 ORDER BY 3 DESC",
      [](const sql::Row& row) -> base::Result<AgentStats> {
        AgentStats figures;
        figures.agent = TRY(row.get<std::string>(0));
        figures.model = TRY(row.get<std::string>(1));
        figures.runs = TRY(row.get<std::uint32_t>(2));
        figures.completed = TRY(row.get<std::uint32_t>(3));
        figures.untouched = TRY(row.get<std::uint32_t>(4));
        figures.cost_usd = TRY(row.get<double>(5));
        return figures;
      },
      since_text));

  struct Decisions {
    std::string agent;
    std::string model;
    std::uint32_t proposals = 0;
    std::uint32_t approved_unchanged = 0;
    std::uint32_t approved_edited = 0;
    std::uint32_t rejected = 0;
  };
  const auto decisions = TRY(sql::query_rows(
      impl_->db(),
      "SELECT r.agent, COALESCE(r.model, ''), COUNT(*), "
      "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 0), "
      "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 1), SUM(a.status = 'rejected') "
      "FROM actions a JOIN runs r ON r.id = a.run_id "
      "WHERE a.created_at >= ?1 AND a.status NOT IN ('pending', 'simulated') GROUP BY 1, 2",
      [](const sql::Row& row) -> base::Result<Decisions> {
        sql::RowReader read(row);
        return read.finish(Decisions{read.get<std::string>(0), read.get<std::string>(1),
                                     read.get<std::uint32_t>(2), read.get<std::uint32_t>(3),
                                     read.get<std::uint32_t>(4), read.get<std::uint32_t>(5)});
      },
      since_text));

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
