// The indexes for speed: which index SQLite's planner takes for each read the daemon makes per
// event (the statements caught as the store runs them), a file made elsewhere without them, a
// read-only handle, an index of the same name made by someone else, and an open that cannot
// create them.

#include <sqlite3.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orbrand_store/migrations.hpp"
#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

namespace fs = std::filesystem;
using orbrand_store::Store;

constexpr const char* bot_a = "00000000-0000-7000-8000-00000000000a";
constexpr const char* bot_b = "00000000-0000-7000-8000-00000000000b";
constexpr const char* task_run = "00000000-0002-7000-8000-000000000002";
constexpr const char* task_trigger = "vendra:01HZY0000000000000000000AB";

// A little of everything the per-event reads look at: two bots, bot A busy with a task's run
// that proposed one call and rehearsed another, audit rows of that run, a routine on a webhook
// and one waiting for bot A, and a few items of each kind.
const std::string fixture_rows = std::string(R"sql(
INSERT INTO bots (id, name, agent, status, created_at, last_activity_at) VALUES
  ('00000000-0000-7000-8000-00000000000a', 'Ada', 'tavik', 'running', '2025-03-01T08:00:00+00:00',
   '2025-03-03T09:00:00+00:00'),
  ('00000000-0000-7000-8000-00000000000b', 'Bo', 'claude', 'idle', '2025-03-01T08:00:01+00:00', NULL);
INSERT INTO threads (id, bot_id, created_at) SELECT id, id, created_at FROM bots;
INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES
  ('00000000-0001-7000-8000-000000000001', '00000000-0000-7000-8000-00000000000a', 1,
   '{"kind":"user","text":"Find the roofer''s invoice"}', '2025-03-03T08:59:00+00:00'),
  ('00000000-0001-7000-8000-000000000002', '00000000-0000-7000-8000-00000000000a', 2,
   '{"kind":"assistant","text":"Found it.\nIt is due Friday."}', '2025-03-03T08:59:30+00:00'),
  ('00000000-0001-7000-8000-000000000003', '00000000-0000-7000-8000-00000000000a', 3,
   '{"kind":"tool_result","tool_use_id":"t1","content":"3 messages","is_error":false}',
   '2025-03-03T09:00:00+00:00'),
  ('00000000-0001-7000-8000-000000000004', '00000000-0000-7000-8000-00000000000b', 1,
   '{"kind":"user","text":"Hello"}', '2025-03-03T09:00:01+00:00');
INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at, ended_at) VALUES
  ('00000000-0002-7000-8000-000000000001', '00000000-0000-7000-8000-00000000000a', 'manual', 'completed', 'tavik',
   0.25, '2025-03-03T08:00:00+00:00', '2025-03-03T08:05:00+00:00'),
  ('00000000-0002-7000-8000-000000000002', '00000000-0000-7000-8000-00000000000a',
   'vendra:01HZY0000000000000000000AB', 'running', 'tavik', NULL, '2025-03-03T08:58:00+00:00', NULL),
  ('00000000-0002-7000-8000-000000000003', '00000000-0000-7000-8000-00000000000b', 'routine:r1', 'failed', 'claude',
   NULL, '2025-03-03T07:00:00+00:00', '2025-03-03T07:01:00+00:00');
INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at,
                     decided_at) VALUES
  ('a1', '00000000-0000-7000-8000-00000000000a', '00000000-0002-7000-8000-000000000002', 'mail_send', 'send',
   '{"to":["roofer@example.com"]}', '{"title":"Pay the roofer"}', 'h1', 'pending', '2025-03-03T08:59:40+00:00', NULL),
  ('a2', '00000000-0000-7000-8000-00000000000a', '00000000-0002-7000-8000-000000000002', 'mail_archive', 'internal',
   '{}', '{"title":"Archive the thread"}', 'h2', 'simulated', '2025-03-03T08:59:50+00:00',
   '2025-03-03T08:59:50+00:00'),
  ('a3', '00000000-0000-7000-8000-00000000000b', NULL, 'mail_send', 'send', '{}', '{"title":"Say hello"}', 'h1',
   'done', '2025-03-02T10:00:00+00:00', '2025-03-02T10:01:00+00:00');
INSERT INTO audit_log (at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash) VALUES
  ('2025-03-03T08:59:10+00:00', 'tool_call', '00000000-0000-7000-8000-00000000000a',
   '00000000-0002-7000-8000-000000000002', 'mail_search', 'read', 'allow', 'roofer', 1, 'p1', 'h1'),
  ('2025-03-03T08:59:20+00:00', 'connection', '00000000-0000-7000-8000-00000000000a', NULL, NULL, NULL, NULL,
   'mail connected', 1, 'h1', 'h2'),
  ('2025-03-03T08:59:40+00:00', 'tool_call', '00000000-0000-7000-8000-00000000000a',
   '00000000-0002-7000-8000-000000000002', 'mail_send', 'send', 'propose', 'roofer', 1, 'h2', 'h3');
INSERT INTO routines (id, bot_id, name, prompt, schedule, next_run_at, created_by, created_at, condition,
                      watermark) VALUES
  ('r1', '00000000-0000-7000-8000-00000000000b', 'On a push', 'Look at the push', '{"kind":"interval","minutes":60}',
   '2025-03-03T11:00:00+00:00', 'user', '2025-03-01T09:00:00+00:00', '{"kind":"webhook","token":"tok-1"}',
   '2025-03-01T09:00:00+00:00'),
  ('r2', '00000000-0000-7000-8000-00000000000b', 'After Ada', 'Check what Ada did', '{"kind":"interval","minutes":60}',
   '2025-03-03T11:00:00+00:00', 'user', '2025-03-01T09:00:01+00:00',
   '{"kind":"run_finished","bot":"00000000-0000-7000-8000-00000000000a"}', '2025-03-01T09:00:01+00:00');
)sql");

constexpr const char* clock_start = "2025-03-03T10:00:00+00:00";

// The named indexes a file holds, as the sqlite3 program sees them.
std::set<std::string> indexes_in(const fs::path& file) {
  const std::string names = sqlite_cli_ok(
      file, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%';", true);
  std::set<std::string> set;
  for (std::size_t start = 0, end; (end = names.find('\n', start)) != std::string::npos; start = end + 1)
    set.insert(names.substr(start, end - start));
  return set;
}

// The same call as the fixture's pending proposal a1: proposing it finds a1.
orbrand_store::NewAction twin_of_a1() {
  orbrand_store::NewAction action{.bot = bot_a,
                                  .run = std::string(task_run),
                                  .tool = "mail_send",
                                  .proposal = {},
                                  .content_hash = "h1",
                                  .payload = {},
                                  .klass = orbrand_policy::ActionClass::Send};
  action.proposal.title = "Pay the roofer";
  return action;
}

// A version-32 file as another program makes it: the 32 scripts and the fixture rows through
// the sqlite3 program, without the indexes for speed.
void make_file_without_indexes(const fs::path& file) {
  std::string sql;
  for (const std::string_view script : orbrand_store::migrations()) sql += std::string(script) + "\n;\n";
  sql += "PRAGMA user_version = 32;\n" + fixture_rows;
  sqlite_cli_ok(file, sql);
}

// Every statement a handle prepares while this lives, as SQLite has its text.
class StatementLog {
 public:
  explicit StatementLog(Store& store) : db_(connection(store)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int on_statement(unsigned, void* self, void* statement, void*) {
    auto& log = *static_cast<StatementLog*>(self);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (text != nullptr && log.seen_.insert(text).second) log.statements_.emplace_back(text);
    return 0;
  }

  sqlite3* db_;
  std::set<std::string> seen_;
  std::vector<std::string> statements_;
};

// The planner's steps for a statement, "; "-separated.
std::string plan_of(Store& store, const std::string& statement) {
  std::string plan;
  const std::string steps = rows(store, "EXPLAIN QUERY PLAN " + statement);
  for (std::string_view line = steps; !line.empty();) {
    const auto end = line.find('\n');
    const std::string_view row = line.substr(0, end);
    plan += std::string(row.substr(row.rfind('|') + 1)) + "; ";
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  }
  return plan;
}

// The tables that grow with use; a read made per event must never walk one of them whole.
constexpr const char* large_tables[] = {"actions", "runs", "audit_log", "transcript_items", "routines",
                                         "run_steps", "webhook_calls"};

TEST(StoreIndexes, EachReadIsPlannedWithTheIndexMadeForItAndNoneTakesAnothersPlan) {
  struct Case {
    const char* name;
    std::function<void(Store&)> operation;
    const char* statement;  // a piece of the one statement whose plan is checked
    std::vector<const char*> plan;  // pieces the plan must hold
  };
  const base::Instant far = at("2030-01-01T00:00:00Z");
  const orbrand_store::NewAction twin = twin_of_a1();
  const Case cases[] = {
      // Every read of a bot: the three figures, each by its own index.
      {"bot: running since", [](Store& s) { (void)MUST(s.bot(bot_a)); }, "FROM bots WHERE id",
       {"runs_running (bot_id=?)"}},
      {"bot: the pending count keeps the bot's pending index", [](Store& s) { (void)MUST(s.bot(bot_a)); },
       "FROM bots WHERE id", {"actions_bot_pending (bot_id=?)"}},
      {"bot: today's whole hours from the bot's hourly totals, the rest by the runs by bot",
       [](Store& s) { (void)MUST(s.bot(bot_a)); }, "FROM bots WHERE id",
       {"run_totals USING PRIMARY KEY (bot_id=? AND hour>? AND hour<?)",
        "runs_bot (bot_id=? AND started_at>? AND started_at<?)"}},
      {"bots: running since", [](Store& s) { (void)MUST(s.bots()); }, "WHERE archived = 0",
       {"runs_running (bot_id=?)", "actions_bot_pending (bot_id=?)",
        "run_totals USING PRIMARY KEY (bot_id=? AND hour>? AND hour<?)"}},
      // Per proposal.
      {"propose: the twin search", [&](Store& s) { (void)MUST(s.propose(twin)); }, "content_hash = ?2",
       {"actions_twins (bot_id=? AND content_hash=?)"}},
      {"the first-recipient warning reads the set the writes keep", [](Store& s) { (void)MUST(s.sent_recipients()); },
       "FROM sent_recipients", {"SCAN sent_recipients"}},
      {"a proposal carried out adds its own recipients to the set",
       [](Store& s) {
         (void)MUST(s.approve("a1", std::nullopt, {}, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
         (void)MUST(s.finish_action("a1", orbrand_ipc::ActionStatus::Done, "sent"));
       },
       "INSERT OR IGNORE INTO sent_recipients", {"SEARCH a USING INDEX sqlite_autoindex_actions_1 (id=?)"}},
      // The proposal lists, newest first, each to its cap by its own index.
      {"one bot's proposal list keeps the bot's index", [](Store& s) { (void)MUST(s.actions(bot_a, true)); },
       "WHERE bot_id = ?1 ORDER BY", {"actions_bot (bot_id=?)"}},
      {"one bot's pending proposals", [](Store& s) { (void)MUST(s.actions(bot_a, false)); },
       "WHERE bot_id = ?1 AND status = 'pending' ORDER BY", {"actions_bot_pending (bot_id=?)"}},
      {"everybody's pending proposals", [](Store& s) { (void)MUST(s.actions(std::nullopt, false)); },
       "WHERE status = 'pending' ORDER BY", {"USING INDEX actions_pending_created"}},
      {"everybody's latest proposals", [](Store& s) { (void)MUST(s.actions(std::nullopt, true)); },
       "FROM actions ORDER BY", {"USING INDEX actions_created"}},
      {"unreported decisions keep the bot's index", [](Store& s) { (void)MUST(s.unreported_decisions(bot_a)); },
       "reported = 0", {"actions_bot (bot_id=?)"}},
      // Per start: the approved proposals not carried out yet.
      {"a start's proposals left being carried out", [](Store& s) { (void)MUST(s.mark_executing_uncertain("?")); },
       "WHERE status = 'executing'", {"actions_in_hand (status=?)"}},
      {"a start's scheduled proposals, in the order they are due", [](Store& s) { (void)MUST(s.scheduled_actions()); },
       "status = 'scheduled' ORDER BY", {"actions_in_hand (status=?)"}},
      // Whether a completed run is still untouched, by its rejected and edited proposals alone.
      {"a rejection on a completed run",
       [](Store& s) {
         exec(s, "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, "
                 "created_at) VALUES ('a4', '00000000-0000-7000-8000-00000000000a', "
                 "'00000000-0002-7000-8000-000000000001', 'mail_send', 'send', '{}', '{\"title\":\"Thanks\"}', "
                 "'h4', 'pending', '2025-03-03T08:04:00+00:00')");
         (void)MUST(s.reject("a4", orbrand_ipc::DecidedVia::App, std::nullopt));
       },
       "SET untouched = untouched", {"actions_run_touching (run_id=?)"}},
      {"a run's end", [](Store& s) { MUST(s.finish_run(task_run, "completed", 0.5, std::nullopt)); },
       "NOT EXISTS (SELECT 1 FROM actions WHERE run_id", {"actions_run_touching (run_id=?)"}},
      // Per webhook call and per finished run.
      {"record_webhook: the routine of a token", [](Store& s) { (void)MUST(s.record_webhook("tok-1", "{}")); },
       "'$.token'", {"routines_webhook_token (<expr>=?)"}},
      {"record_webhook: pruning the routine's calls", [](Store& s) { (void)MUST(s.record_webhook("tok-1", "{}")); },
       "DELETE FROM webhook_calls", {"webhook_calls_routine (routine_id=?)"}},
      {"wake_routines_after: the routines waiting for a bot",
       [](Store& s) { (void)MUST(s.wake_routines_after(bot_a)); },
       "'$.bot'", {"routines_run_finished_bot (<expr>=?)"}},
      {"the tick's due routines keep their index", [&](Store& s) { (void)MUST(s.due_routines(far)); },
       "next_run_at <= ?1", {"routines_due (enabled=? AND next_run_at>? AND next_run_at<?)"}},
      // The monthly summary: whole hours and days from the summary figures, and its two end hours'
      // runs bot by bot, calls let go by their time and decided proposals by their decision.
      {"runs_between", [](Store& s) { (void)MUST(s.runs_between(at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"))); },
       "/ 1e9 FROM", {"runs_bot (bot_id=? AND started_at>? AND started_at<?)"}},
      {"tool_calls_between",
       [](Store& s) { (void)MUST(s.tool_calls_between(at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"))); },
       "FROM call_totals", {"call_totals USING PRIMARY KEY (hour>? AND hour<?)", "audit_log_calls_let_go (at>? AND at<?)"}},
      {"decisions_between",
       [](Store& s) { (void)MUST(s.decisions_between(at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"))); },
       "FROM decision_totals",
       {"decision_totals USING PRIMARY KEY (hour>? AND hour<?)", "actions_decided (<expr>>? AND <expr><?)"}},
      {"decided_between",
       [](Store& s) { (void)MUST(s.decided_between(std::nullopt, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"))); },
       "ORDER BY COALESCE(decided_at, created_at)", {"actions_decided (<expr>>? AND <expr><?)"}},
      // The rule suggestions' counts of a bot: its hours from the table, and the window's first,
      // partial hour from the bot's own proposals.
      {"suggestion_counts",
       [](Store& s) { (void)MUST(s.suggestion_counts(bot_a, at("2025-03-01T00:30:00Z"))); },
       "FROM suggestion_totals",
       {"suggestion_totals USING PRIMARY KEY (bot_id=? AND hour>?)", "actions_bot (bot_id=? AND created_at>? AND created_at<?)"}},
      // What a reason given to a rejection learns from.
      {"rejected_with_reason", [](Store& s) { (void)MUST(s.rejected_with_reason(bot_a, 50)); },
       "reject_reason IS NOT NULL ORDER BY", {"actions_rejected_with_reason (bot_id=?)"}},
      // Per task outcome and per audit record.
      {"run_for_trigger", [](Store& s) { (void)MUST(s.run_for_trigger(task_trigger)); }, "trigger = ?1 ORDER BY",
       {"runs_trigger (trigger=?)"}},
      {"actions_for_trigger", [](Store& s) { (void)MUST(s.actions_for_trigger(task_trigger)); },
       "run_id IN (SELECT id FROM runs", {"actions_run (run_id=?)", "runs_trigger (trigger=?)"}},
      {"simulated", [](Store& s) { (void)MUST(s.simulated(task_run)); }, "status = 'simulated'",
       {"actions_run (run_id=?)"}},
      {"audit_records of a run", [](Store& s) { (void)MUST(s.audit_records(task_run)); }, "FROM audit_log WHERE run_id",
       {"audit_log_run (run_id=?)"}},
      {"run_calls", [&](Store& s) { (void)MUST(s.run_calls(task_run, far)); }, "kind = 'tool_call' AND at <= ?2",
       {"audit_log_run (run_id=?)"}},
      {"last_run_trigger keeps the runs by bot", [](Store& s) { (void)MUST(s.last_run_trigger(bot_a)); },
       "SELECT trigger FROM runs WHERE bot_id", {"runs_bot (bot_id=?)"}},
      // The away summary: the line by the assistant items, the runs by bot.
      {"away: the line", [](Store& s) { (void)MUST(s.away(at("2025-03-01T00:00:00Z"))); }, "LIKE",
       {"transcript_items_assistant (thread_id=?)"}},
      {"away: the runs since, the whole hours from the bot's hourly totals",
       [](Store& s) { (void)MUST(s.away(at("2025-03-01T00:20:00Z"))); }, "FROM run_totals WHERE bot_id = ?1",
       {"run_totals USING PRIMARY KEY (bot_id=? AND hour>? AND hour<?)",
        "runs_bot (bot_id=? AND started_at>? AND started_at<?)"}},
      {"away: the line of a bot quiet since, by the assistant items' times",
       [](Store& s) { (void)MUST(s.away(at("2025-03-03T09:30:00Z"))); }, "MAX(seq)",
       {"transcript_items_assistant_time (thread_id=? AND created_at>?)"}},
      // The statistics: whole hours and days from the summary figures, the first hour by the bots' runs.
      {"stats: the runs", [](Store& s) { (void)MUST(s.stats(at("2025-03-01T00:20:00Z"))); }, "FROM run_stats",
       {"run_stats USING PRIMARY KEY (hour>? AND hour<?)", "run_totals_hour (hour=?)",
        "runs_bot (bot_id=? AND started_at>? AND started_at<?)", "actions_run_touching (run_id=?)"}},
      {"stats: the decided proposals", [](Store& s) { (void)MUST(s.stats(at("2025-03-01T00:20:00Z"))); },
       "FROM proposal_totals",
       {"proposal_totals USING PRIMARY KEY (hour>? AND hour<?)", "actions_created (created_at>? AND created_at<?)"}},
      {"items_until keeps the thread's own order", [&](Store& s) { (void)MUST(s.items_until(bot_a, far, 10)); },
       "created_at <= ?2", {"sqlite_autoindex_transcript_items_2 (thread_id=?)"}},
      {"a page of items keeps the thread's own order", [](Store& s) { (void)MUST(s.items(bot_a, std::nullopt, 10)); },
       "seq < ?2", {"sqlite_autoindex_transcript_items_2 (thread_id=? AND seq<?)"}},
      {"a tool call's ledger look-up", [](Store& s) {
         (void)MUST(s.begin_step({task_run, bot_a, "mail_search", "read", "allow", "k1"}));
       },
       "idempotency_key = ?2", {"sqlite_autoindex_run_steps_1 (run_id=? AND idempotency_key=?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedStore s(clock_start);
    exec(s.store, fixture_rows);
    std::vector<std::string> statements;
    {
      StatementLog log(s.store);
      c.operation(s.store);
      statements = log.statements();
    }
    int matched = 0;
    for (const std::string& statement : statements) {
      const std::string plan = plan_of(s.store, statement);
      for (const char* table : large_tables) {
        for (const std::string& scan : {std::string("SCAN ") + table + ";", std::string("SCAN ") + table + " "}) {
          // Walking an index in its order is a scan only up to a statement's LIMIT.
          const auto found = plan.find(scan);
          const bool to_a_limit = found != std::string::npos &&
                                  plan.compare(found + scan.size() - 1, 13, " USING INDEX ") == 0 &&
                                  statement.find(" LIMIT ?") != std::string::npos;
          EXPECT_TRUE(found == std::string::npos || to_a_limit) << statement << "\n" << plan;
        }
      }
      if (statement.find(c.statement) == std::string::npos) continue;
      ++matched;
      for (const char* piece : c.plan) EXPECT_NE(plan.find(piece), std::string::npos) << statement << "\n" << plan;
    }
    EXPECT_EQ(matched, 1) << "no single statement holds \"" << c.statement << "\"";
  }
}

// The reads an index serves, as a file answers them.
struct Answers {
  std::vector<orbrand_ipc::Bot> bots;
  orbrand_ipc::Bot bot;
  std::vector<orbrand_ipc::AwayEntry> away;
  std::optional<orbrand_store::RunOutcome> run_for_trigger;
  std::vector<orbrand_ipc::Action> actions_for_trigger;
  std::vector<orbrand_ipc::Action> simulated;
  std::vector<orbrand_store::AuditRecord> audit_records;
  std::vector<orbrand_store::RunCall> run_calls;
  std::vector<tavik_core::model::TranscriptItem> items;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers(Store& store) {
  Answers a;
  a.bots = MUST(store.bots());
  a.bot = MUST(store.bot(bot_a));
  a.away = MUST(store.away(at("2025-03-01T00:00:00Z")));
  a.run_for_trigger = MUST(store.run_for_trigger(task_trigger));
  a.actions_for_trigger = MUST(store.actions_for_trigger(task_trigger));
  a.simulated = MUST(store.simulated(task_run));
  a.audit_records = MUST(store.audit_records(task_run));
  a.run_calls = MUST(store.run_calls(task_run, at("2030-01-01T00:00:00Z")));
  a.items = MUST(store.items_until(bot_a, at("2030-01-01T00:00:00Z"), 10));
  return a;
}

TEST(StoreIndexes, AFileMadeElsewhereGainsThemOnAReadWriteOpenAndReadsTheSameRows) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  make_file_without_indexes(file);
  const TestClock clock(at(clock_start));
  const std::set<std::string> scripts_indexes = indexes_in(file);
  ASSERT_EQ(scripts_indexes.size(), 12u);

  // Read-only, the file is read without the indexes and stays byte for byte as it was.
  const std::string bytes = read_file(file);
  Answers without;
  {
    auto store = Store::open_readonly(file, {.clock = clock.clock()});
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    without = answers(*store);
  }
  EXPECT_TRUE(read_file(file) == bytes) << "the read-only open changed the file";
  EXPECT_EQ(indexes_in(file), scripts_indexes);
  // What the fixture holds, so that the comparison below compares something.
  ASSERT_EQ(without.bots.size(), 2u);
  ASSERT_TRUE(without.bot.run_started_at.has_value());
  EXPECT_EQ(orbrand_store::time_text(*without.bot.run_started_at), "2025-03-03T08:58:00+00:00");
  ASSERT_EQ(without.away.size(), 2u);
  EXPECT_EQ(without.away[0].line, std::optional<std::string>("Found it."));
  ASSERT_TRUE(without.run_for_trigger.has_value());
  EXPECT_EQ(without.run_for_trigger->id, task_run);
  EXPECT_EQ(without.actions_for_trigger.size(), 2u);
  EXPECT_EQ(without.simulated.size(), 1u);
  EXPECT_EQ(without.audit_records.size(), 2u);
  EXPECT_EQ(without.run_calls.size(), 2u);

  // Read-write, they are made after the migrations; the version stays and the answers too.
  {
    Store store = MUST(Store::open(file, {.clock = clock.clock()}));
    EXPECT_EQ(rows(store, "PRAGMA user_version"), "32\n");
    EXPECT_TRUE(answers(store) == without);
    // Its summary tables, new to it, are filled from its rows after the open.
    ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(store));
    // The writes that look up by an index find what they found before.
    const auto proposed = MUST(store.propose(twin_of_a1()));
    EXPECT_FALSE(proposed.is_new);
    EXPECT_EQ(proposed.action.id, "a1");
    const auto called = MUST(store.record_webhook("tok-1", "{\"ref\":\"main\"}"));
    ASSERT_TRUE(called.has_value());
    EXPECT_EQ(called->id, "r1");
    const auto woken = MUST(store.wake_routines_after(bot_a));
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0].id, "r2");
  }
  std::set<std::string> want = scripts_indexes;
  for (const std::string_view name : orbrand_store::index_names()) want.emplace(name);
  EXPECT_EQ(want.size(), scripts_indexes.size() + orbrand_store::index_names().size());
  EXPECT_EQ(indexes_in(file), want);
  EXPECT_EQ(sqlite_cli_ok(file, "PRAGMA user_version; PRAGMA integrity_check;", true), "32\nok\n");

  // A later open finds them and changes nothing.
  const std::string schema_version = sqlite_cli_ok(file, "PRAGMA schema_version;", true);
  { Store again = MUST(Store::open(file, {.clock = clock.clock()})); }
  EXPECT_EQ(sqlite_cli_ok(file, "PRAGMA schema_version;", true), schema_version);
}

TEST(StoreIndexes, AnIndexOfTheSameNameMadeElsewhereIsKeptAndReadsStayRight) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  make_file_without_indexes(file);
  sqlite_cli_ok(file, "CREATE INDEX runs_running ON runs(agent);");
  const TestClock clock(at(clock_start));
  Answers without;
  {
    auto store = Store::open_readonly(file, {.clock = clock.clock()});
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    without = answers(*store);
  }
  Store store = MUST(Store::open(file, {.clock = clock.clock()}));
  EXPECT_EQ(rows(store, "SELECT sql FROM sqlite_master WHERE name = 'runs_running'"),
            "CREATE INDEX runs_running ON runs(agent)\n");
  EXPECT_TRUE(answers(store) == without);
  ASSERT_TRUE(without.bot.run_started_at.has_value());
  EXPECT_EQ(orbrand_store::time_text(*without.bot.run_started_at), "2025-03-03T08:58:00+00:00");
}

// Another program may have stored a condition that is not JSON. The indexes leave that row out,
// so it neither fails the open nor refuses later writes, and the look-ups by condition still find
// the other routines; reading the row itself fails as it always did.
TEST(StoreIndexes, AConditionThatIsNotJsonFailsOnlyItsOwnRow) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  make_file_without_indexes(file);
  sqlite_cli_ok(file,
                "INSERT INTO routines (id, bot_id, name, prompt, schedule, created_by, created_at, condition) VALUES"
                " ('r0', '00000000-0000-7000-8000-00000000000b', 'Broken', 'p',"
                " '{\"kind\":\"interval\",\"minutes\":5}', 'user', '2025-03-01T08:00:00+00:00',"
                " '{\"kind\":\"webhook\",\"token\":\"tok-1\"} and more');");
  Store store = MUST(Store::open(file, {.clock = TestClock(at(clock_start)).clock()}));
  EXPECT_EQ(rows(store, "SELECT count(*) FROM sqlite_master WHERE name = 'routines_webhook_token'"), "1\n");
  const auto called = MUST(store.record_webhook("tok-1", "{}"));
  ASSERT_TRUE(called.has_value());
  EXPECT_EQ(called->id, "r1");
  EXPECT_EQ(MUST(store.wake_routines_after(bot_a)).size(), 1u);
  exec(store, "UPDATE routines SET condition = 'not json' WHERE id = 'r1'");
  EXPECT_EQ(MUST(store.record_webhook("tok-1", "{}")), std::nullopt);
  auto broken = store.routine("r0");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().to_string().starts_with("Conversion error from type Text at index: 10, "))
      << broken.error().to_string();
}

// A second process opens the file with a limit on the size of the files it may write, so the
// indexes cannot be written, as on a full disk.
TEST(StoreIndexes, AnOpenThatCannotWriteThemFailsAndLeavesTheFileAsItWas) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  make_file_without_indexes(file);
  // Enough runs that the index on their triggers alone outgrows the limit below.
  sqlite_cli_ok(file,
                "PRAGMA journal_mode = WAL;"
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 20000)"
                " INSERT INTO runs (id, bot_id, trigger, status, agent, started_at)"
                " SELECT 'run-' || i, '00000000-0000-7000-8000-00000000000b', 'routine:r' || i, 'completed', 'claude',"
                " strftime('%Y-%m-%dT%H:%M:%S+00:00', 1735689600 + i, 'unixepoch') FROM n;");
  const std::set<std::string> indexes_before = indexes_in(file);
  const std::string before = sqlite_cli_ok(
      file, "PRAGMA user_version; SELECT count(*) FROM runs; SELECT count(*) FROM sqlite_master;", true);

  Child limited({ORBRAND_STORE_TEST_PEER, "open-limited", file.string(), "262144"});
  ASSERT_TRUE(limited.started());
  const auto said = limited.read_line();
  EXPECT_EQ(limited.wait(), 0);
  ASSERT_TRUE(said.has_value());
  EXPECT_TRUE(said->starts_with("store indexes: ")) << *said;
  EXPECT_GT(said->size(), std::string("store indexes: ").size()) << "SQLite's own message is missing";

  EXPECT_EQ(indexes_in(file), indexes_before);
  EXPECT_EQ(sqlite_cli_ok(file, "PRAGMA user_version; SELECT count(*) FROM runs; SELECT count(*) FROM sqlite_master;",
                          true),
            before);
  EXPECT_EQ(sqlite_cli_ok(file, "PRAGMA integrity_check;", true), "ok\n");

  // Without the limit the next open makes them.
  { Store store = MUST(Store::open(file)); }
  EXPECT_EQ(indexes_in(file).size(), indexes_before.size() + orbrand_store::index_names().size());
}

}  // namespace
}  // namespace store_tests
