// Runs, the step ledger that makes each tool call of a run happen at most once, the start-up
// interruption of busy bots, and the run and tool-call figures read from runs and the audit log.

#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"
#include "summary_upkeep.hpp"

namespace orbrand_store {

base::Result<std::string> Store::start_run(const orbrand_ipc::Bot& bot, std::string_view trigger) {
  // The agent and model are copied: a later change of the bot leaves its runs as they ran.
  const std::string id = new_id();
  // A running run's share is known without reading it back: one run, nothing else yet.
  ShareFigures share;
  share.run = id;
  share.bot = bot.id;
  share.started_at = time_text(now());
  share.agent = enum_text(bot.agent);
  share.model = bot.model.value_or("");
  share.runs = 1;
  TRY(impl_->moving([&](Shares* shares) -> base::Result<std::int64_t> {
    TRY(sql::execute(impl_->db(),
                     "INSERT INTO runs (id, bot_id, trigger, status, agent, model, started_at)\n"
                     "VALUES (?1, ?2, ?3, 'running', ?4, ?5, ?6)",
                     id, bot.id, trigger, share.agent, bot.model, share.started_at));
    if (shares != nullptr) shares->after = share;
    return 1;
  }));
  return id;
}

namespace {

// Runs a run's UPDATE, whose WHERE names the run as ?1, and finds the run's share before and after
// it when `shares` is given. A run's end nearly always finds it running without a cost, a share
// known without reading it, so the update is tried on that condition first; a run found otherwise
// is read before its update. The number of rows it changed.
template <class... Params>
base::Result<std::int64_t> update_run(sqlite3* db, std::string_view id, std::string_view update,
                                      Shares* shares, const Params&... params) {
  if (shares == nullptr) {
    TRY(sql::execute(db, update, params...));
    return static_cast<std::int64_t>(sqlite3_changes64(db));
  }
  const ShareOf run{Share::run, id};
  TRY(sql::execute(db, std::string(update) + " AND status = 'running' AND cost_usd IS NULL", params...));
  const bool was_running = sqlite3_changes64(db) != 0;
  if (!was_running) {
    shares->before = TRY(read_share(db, run));
    if (!shares->before) return 0;
    TRY(sql::execute(db, update, params...));
    if (sqlite3_changes64(db) == 0) return 0;
  }
  shares->after = TRY(read_share(db, run));
  if (!shares->after) return base::fail("the run updated is not there");
  if (was_running) shares->before = running_share(*shares->after);
  return 1;
}

}  // namespace

base::Result<void> Store::finish_run(std::string_view id, std::string_view status, std::optional<double> cost_usd,
                                     const std::optional<std::string>& error) {
  TRY(impl_->moving([&](Shares* shares) {
    return update_run(impl_->db(), id,
                      "UPDATE runs SET status = ?2, cost_usd = ?3, error = ?4, ended_at = ?5 WHERE id = ?1", shares,
                      id, status, cost_usd, error, now());
  }));
  return {};
}

base::Result<std::int64_t> Store::add_run_tokens(std::string_view id, std::int64_t tokens) {
  // Two statements without a transaction: the caller's lock keeps them together.
  TRY(sql::execute(impl_->db(), "UPDATE runs SET tokens = tokens + ?2 WHERE id = ?1", id, tokens));
  const auto total = TRY(sql::query_value<std::int64_t>(impl_->db(), "SELECT tokens FROM runs WHERE id = ?1", id));
  if (!total) return base::fail("Query returned no rows");
  return *total;
}

base::Result<std::optional<std::string>> Store::run_trigger(std::string_view id) {
  return sql::query_value<std::string>(impl_->db(), "SELECT trigger FROM runs WHERE id = ?1", id);
}

base::Result<std::optional<RunStart>> Store::run_started(std::string_view id) {
  return sql::query_row(
      impl_->db(), "SELECT trigger, started_at FROM runs WHERE id = ?1",
      [](const sql::Row& row) -> base::Result<RunStart> {
        sql::RowReader read(row);
        return read.finish(RunStart{read.get<std::string>(0), read.get<base::Instant>(1)});
      },
      id);
}

base::Result<std::optional<RunInfo>> Store::run_info(std::string_view id) {
  return sql::query_row(
      impl_->db(), "SELECT bot_id, trigger, started_at, ended_at FROM runs WHERE id = ?1",
      [id](const sql::Row& row) -> base::Result<RunInfo> {
        sql::RowReader read(row);
        return read.finish(RunInfo{
            .id = std::string(id),
            .bot_id = read.get<std::string>(0),
            .trigger = read.get<std::string>(1),
            .started_at = read.get<base::Instant>(2),
            .ended_at = read.get<std::optional<base::Instant>>(3),
        });
      },
      id);
}

base::Result<std::optional<std::string>> Store::last_run_trigger(std::string_view bot) {
  return sql::query_value<std::string>(
      impl_->db(), "SELECT trigger FROM runs WHERE bot_id = ?1 ORDER BY started_at DESC LIMIT 1", bot);
}

base::Result<std::optional<RunOutcome>> Store::run_for_trigger(std::string_view trigger) {
  return sql::query_row(
      impl_->db(), "SELECT id, status, cost_usd FROM runs WHERE trigger = ?1 ORDER BY started_at DESC LIMIT 1",
      [](const sql::Row& row) -> base::Result<RunOutcome> {
        sql::RowReader read(row);
        return read.finish(RunOutcome{read.get<std::string>(0), read.get<std::string>(1),
                                      read.get<std::optional<double>>(2)});
      },
      trigger);
}

base::Result<std::vector<std::string>> Store::recent_runs(std::string_view bot, std::uint32_t limit) {
  // SQLite's LIKE ignores ASCII case, so "Routine:x" counts as a routine's run.
  return sql::query_rows(
      impl_->db(),
      "SELECT id FROM runs WHERE bot_id = ?1 AND status = 'completed'\n"
      "AND (trigger = 'manual' OR trigger LIKE 'routine:%')\n"
      "ORDER BY started_at DESC LIMIT ?2",
      [](const sql::Row& row) { return row.get<std::string>(0); }, bot, limit);
}

base::Result<RunTotals> Store::runs_between(base::Instant from, base::Instant to) {
  const auto read = [](const sql::Row& row) -> base::Result<RunTotals> {
    sql::RowReader read(row);
    return read.finish(RunTotals{read.get<std::int64_t>(0), read.get<double>(1)});
  };
  const SummaryRead summaries = impl_->read_summaries();
  if (!summaries.use()) {
    // Bot by bot, each a seek of the runs by bot and time: a period's runs are read, not every run.
    auto totals = TRY(sql::query_row(
        impl_->db(),
        "WITH RECURSIVE run_bots(id) AS (SELECT (SELECT MIN(bot_id) FROM runs) UNION ALL "
        "SELECT (SELECT MIN(bot_id) FROM runs WHERE bot_id > run_bots.id) FROM run_bots WHERE id IS NOT NULL) "
        "SELECT COUNT(*), TOTAL(" ORBRAND_NANO_COST("cost_usd") ") / 1e9 FROM runs "
        "WHERE bot_id IN (SELECT id FROM run_bots) AND started_at >= ?1 AND started_at < ?2",
        read, from, to));
    return totals.value_or(RunTotals{});
  }
  // The whole hours, days and months between the two ends' own hours from the summary figures, and
  // the runs of those two hours from their rows, [?1, MIN(?2, ?5)) and [MAX(?4, ?5), ?2), found by
  // the bots the hourly totals list for them, each hour a seek of its own. Within one hour only the
  // rows count, once.
  const Period period = period_of(from, to);
  auto totals = TRY(sql::query_row(
      impl_->db(),
      "SELECT COALESCE(SUM(runs), 0), TOTAL(cost) / 1e9 FROM ("
      "SELECT runs, cost FROM run_stats WHERE " ORBRAND_WHOLE_UNITS " "
      "UNION ALL "
      "SELECT 1, " ORBRAND_NANO_COST("cost_usd") " FROM runs "
      "WHERE bot_id IN (SELECT bot_id FROM run_totals WHERE hour = ?3) "
      "AND started_at >= ?1 AND started_at < MIN(?2, ?5) "
      "UNION ALL "
      "SELECT 1, " ORBRAND_NANO_COST("cost_usd") " FROM runs "
      "WHERE bot_id IN (SELECT bot_id FROM run_totals WHERE hour = ?4) "
      "AND started_at >= MAX(?4, ?5) AND started_at < ?2)",
      read, period.from, period.to, period.from_hour, period.to_hour, period.from_hour_end));
  return totals.value_or(RunTotals{});
}

base::Result<std::vector<base::Instant>> Store::runs_finished_since(std::string_view bot, base::Instant since) {
  return sql::query_rows(
      impl_->db(),
      "SELECT ended_at FROM runs WHERE bot_id = ?1 AND status = 'completed'\n"
      "AND ended_at > ?2 ORDER BY ended_at",
      [](const sql::Row& row) { return row.get<base::Instant>(0); }, bot, since);
}

base::Result<std::vector<RunCall>> Store::run_calls(std::string_view run, base::Instant until) {
  return sql::query_rows(
      impl_->db(),
      "SELECT at, tool, class, decision, detail, ok FROM audit_log\n"
      "WHERE run_id = ?1 AND kind = 'tool_call' AND at <= ?2 ORDER BY id",
      [](const sql::Row& row) -> base::Result<RunCall> {
        sql::RowReader read(row);
        return read.finish(RunCall{
            .at = read.get<base::Instant>(0),
            .tool = read.get<std::optional<std::string>>(1),
            .klass = read.get<std::optional<std::string>>(2),
            .decision = read.get<std::optional<std::string>>(3),
            .detail = read.get<std::string>(4),
            .ok = read.get<bool>(5),
        });
      },
      run, until);
}

base::Result<std::vector<ToolCount>> Store::tool_calls_between(base::Instant from, base::Instant to) {
  const auto read = [](const sql::Row& row) -> base::Result<ToolCount> {
    sql::RowReader read(row);
    return read.finish(ToolCount{read.get<std::string>(0), read.get<std::int64_t>(1)});
  };
  // The entries found by audit_log_calls_let_go, whose condition this spells.
  const SummaryRead summaries = impl_->read_summaries();
  if (!summaries.use())
    return sql::query_rows(impl_->db(),
                           "SELECT tool, COUNT(*) FROM audit_log WHERE " ORBRAND_CALL_LET_GO
                           " AND at >= ?1 AND at < ?2 GROUP BY tool",
                           read, from, to);
  if (to <= from) return std::vector<ToolCount>();
  // Every hour from the first end's to the last's from the summary counts (whole days and months
  // from their own rows), less the calls of the first hour before the period and of the last after
  // it: few of those for a period that ends now or on an hour, however many the hour holds.
  const Period period = period_of(from, to);
  return sql::query_rows(impl_->db(),
                         "SELECT tool, SUM(calls) FROM ("
                         "SELECT tool, calls FROM call_totals WHERE hour IN (?3, ?4) OR " ORBRAND_WHOLE_UNITS " "
                         "UNION ALL SELECT tool, -1 FROM audit_log WHERE " ORBRAND_CALL_LET_GO
                         " AND at >= ?3 AND at < ?1 "
                         "UNION ALL SELECT tool, -1 FROM audit_log WHERE " ORBRAND_CALL_LET_GO
                         " AND at >= ?2 AND at < ?6) GROUP BY tool HAVING SUM(calls) <> 0",
                         read, period.from, period.to, period.from_hour, period.to_hour, period.from_hour_end,
                         period.to_hour_end);
}

base::Result<std::vector<std::string>> Store::interrupt_running() {
  return sql::query_rows(impl_->db(),
                         "UPDATE bots SET status = 'interrupted' WHERE status IN ('running', 'waiting') RETURNING id",
                         [](const sql::Row& row) { return row.get<std::string>(0); });
}

base::Result<std::uint64_t> Store::interrupt_runs() {
  // Run by run, each moving its own figures (only the runs of the last start are still running),
  // all in one transaction.
  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(impl_->db()));
  const auto running = TRY(sql::query_rows(impl_->db(), "SELECT id FROM runs WHERE status = 'running'",
                                           [](const sql::Row& row) { return row.get<std::string>(0); }));
  std::uint64_t interrupted = 0;
  for (const std::string& id : running) {
    interrupted += static_cast<std::uint64_t>(TRY(impl_->moving([&](Shares* shares) {
      return update_run(impl_->db(), id,
                        "UPDATE runs SET status = 'interrupted', ended_at = ?2 WHERE id = ?1 AND status = 'running'",
                        shares, id, now());
    })));
  }
  TRY(transaction.commit());
  return interrupted;
}

base::Result<StepStart> Store::begin_step(const NewStep& step) {
  sqlite3* db = impl_->db();
  struct Found {
    std::int64_t id;
    std::string status;
    std::optional<std::string> result;
  };
  // The caller's lock keeps the look-up and the write together; the unique (run, key) pair
  // backs it.
  auto found = TRY(sql::query_row(
      db, "SELECT id, status, result FROM run_steps WHERE run_id = ?1 AND idempotency_key = ?2",
      [](const sql::Row& row) -> base::Result<Found> {
        sql::RowReader read(row);
        return read.finish(Found{read.get<std::int64_t>(0), read.get<std::string>(1),
                                 read.get<std::optional<std::string>>(2)});
      },
      step.run_id, step.idempotency_key));

  if (!found) {
    TRY(sql::execute(db,
                     "INSERT INTO run_steps (run_id, bot_id, tool, class, decision, idempotency_key, status, "
                     "started_at)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'started', ?7)",
                     step.run_id, step.bot_id, step.tool, step.klass, step.decision, step.idempotency_key, now()));
    return StepStart{StepStart::Started{static_cast<std::int64_t>(sqlite3_last_insert_rowid(db))}};
  }
  if (found->status == "done" || found->status == "proposed")
    return StepStart{StepStart::Done{found->result.value_or(std::string())}};
  if (found->status == "started") return StepStart{StepStart::AlreadyRunning{found->id}};
  // Failed, rehearsed, or a status this build does not know: the call may run again.
  TRY(sql::execute(db, "UPDATE run_steps SET status = 'started', result = NULL, ended_at = NULL WHERE id = ?1",
                   found->id));
  return StepStart{StepStart::Started{found->id}};
}

base::Result<void> Store::finish_step(std::int64_t id, std::string_view status, std::string_view result) {
  return sql::execute(impl_->db(), "UPDATE run_steps SET status = ?2, result = ?3, ended_at = ?4 WHERE id = ?1", id,
                      status, result, now());
}

}  // namespace orbrand_store
