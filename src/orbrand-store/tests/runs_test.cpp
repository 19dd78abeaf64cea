// Runs, the step ledger and the start-up interruption of busy bots.

#include <algorithm>
#include <stdexcept>

#include "proposal_fixtures.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

using orbrand_store::StepStart;
using orbrand_store::Store;


// Checks how the store records runs, the tool-call steps inside them and the status of busy bots,
// comparing whole rows as text under a clock set by hand. A run is opened from a bot record,
// gathers tokens and is closed with a status; steps are opened and closed in a ledger of their
// own, where run and key together decide whether a call may start. Rows carry the time the clock
// shows at the call, so it is set before each step whose time matters. Closing calls overwrite
// what is there and ignore unknown ids.
orbrand_ipc::Bot bot_record(const std::string& id, orbrand_ipc::AgentKind agent,
                            const std::optional<std::string>& model) {
  // Fills just the fields these tests vary and writes nothing to the store. The bot's row must be
  // added separately under the same id, or the run is refused.
  orbrand_ipc::Bot bot;
  bot.id = id;
  bot.agent = agent;
  bot.model = model;
  return bot;
}

// The expected rows below follow this column order. The text ends in an open comparison, so a
// quoted id has to be appended.
constexpr const char* run_columns =
    "SELECT bot_id, trigger, status, agent, model, cost_usd, error, started_at, ended_at, tokens FROM runs WHERE id = ";

// The inner brackets are needed: without them two C strings would be added, which does not
// compile. The id goes in unescaped, so it must hold no single quote.
std::string run_row(Store& store, const std::string& id) { return rows(store, run_columns + ("'" + id + "'")); }

TEST(StoreRuns, StartRunKeepsTheAgentAndModelOfItsStart) {
  ClockedStore s;
  const orbrand_ipc::Bot bot =
      MUST(s.store.create_bot(orbrand_ipc::NewBot{.name = "Mail", .agent = orbrand_ipc::AgentKind::Claude}));
  // Set after the bot is created, so the start time in the row can only come from this moment; the
  // fraction shows that milliseconds are kept.
  s.set("2025-03-01T09:00:00.125Z");
  const std::string plain = MUST(s.store.start_run(bot, "manual"));
  EXPECT_EQ(plain.size(), 36u);
  // The model is NULL because the bot was made without one, the end time because the run is still
  // open. Tokens start at 0, not NULL.
  const std::string want_plain =
      bot.id + "|manual|running|claude|NULL|NULL|NULL|2025-03-01T09:00:00.125+00:00|NULL|0\n";
  EXPECT_EQ(run_row(s.store, plain), want_plain);

  // Changing the bot afterwards leaves its runs as they ran; a new run takes the bot as it is.
  orbrand_ipc::BotPatch patch;
  patch.agent = orbrand_ipc::AgentKind::Grok;
  patch.model = std::optional<std::string>("opus");
  const orbrand_ipc::Bot changed = MUST(s.store.update_bot(bot.id, patch));
  // The run holds its own copy of agent and model, so editing the bot must not rewrite what an
  // earlier run reports.
  EXPECT_EQ(run_row(s.store, plain), want_plain);
  s.set("2025-03-01T09:05:00Z");
  const std::string named = MUST(s.store.start_run(changed, "routine:r1"));
  EXPECT_NE(plain, named);
  EXPECT_EQ(run_row(s.store, named),
            bot.id + "|routine:r1|running|grok|opus|NULL|NULL|2025-03-01T09:05:00+00:00|NULL|0\n");

  // A run needs its bot.
  auto orphan = s.store.start_run(bot_record("bot-gone", orbrand_ipc::AgentKind::Tavik, std::nullopt), "manual");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().to_string(), "FOREIGN KEY constraint failed");
}

// A second finish is accepted and replaces the outcome of the first, so a caller that must not
// overwrite a finished run has to check for itself.
TEST(StoreRuns, FinishRunHasNoGuard) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  const std::string id = MUST(s.store.start_run(bot_record("bot-a", orbrand_ipc::AgentKind::Claude, "m"), "manual"));
  s.set("2025-03-01T09:10:00Z");
  MUST(s.store.finish_run(id, "completed", 0.25, std::nullopt));
  EXPECT_EQ(run_row(s.store, id),
            "bot-a|manual|completed|claude|m|0.25|NULL|2025-03-01T09:00:00+00:00|2025-03-01T09:10:00+00:00|0\n");
  s.set("2025-03-01T09:20:00Z");
  // No cost here writes NULL over the earlier 0.25 instead of keeping it. The end time moves to
  // 09:20, while the start stays at 09:00.
  MUST(s.store.finish_run(id, "failed", std::nullopt, "the agent stopped"));
  EXPECT_EQ(run_row(s.store, id),
            "bot-a|manual|failed|claude|m|NULL|the agent stopped|2025-03-01T09:00:00+00:00|"
            "2025-03-01T09:20:00+00:00|0\n");
  // An unknown id succeeds without a change; the copy of the whole table shows that no row was
  // added or altered.
  const std::string table = rows(s.store, "SELECT * FROM runs");
  MUST(s.store.finish_run("no-such-run", "completed", 1.0, std::nullopt));
  EXPECT_EQ(rows(s.store, "SELECT * FROM runs"), table);
}

// Each call returns the new total, not the amount added: 1200 and then 34 give 1234. Adding 0
// reads the total without changing it.
TEST(StoreRuns, AddRunTokensAccumulates) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  const std::string id = MUST(s.store.start_run(bot_record("bot-a", orbrand_ipc::AgentKind::Claude, "m"), "manual"));
  EXPECT_EQ(MUST(s.store.add_run_tokens(id, 0)), 0);
  EXPECT_EQ(MUST(s.store.add_run_tokens(id, 1200)), 1200);
  EXPECT_EQ(MUST(s.store.add_run_tokens(id, 34)), 1234);
  EXPECT_EQ(MUST(s.store.add_run_tokens(id, 0)), 1234);
  EXPECT_EQ(rows(s.store, "SELECT tokens FROM runs"), "1234\n");

  // Unlike finishing, adding tokens to an unknown run fails, as there is no total to return.
  auto unknown = s.store.add_run_tokens("no-such-run", 5);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "Query returned no rows");
}

// A stored time that does not parse fails the read at its column.
TEST(StoreRuns, UnreadableTimesFailTheRead) {
  REQUIRE_PROGRAM(sqlite3_program);
  ClockedStore s;
  add_bot(s.store, "bot-a");
  const std::string id = MUST(s.store.start_run(bot_record("bot-a", orbrand_ipc::AgentKind::Claude, "m"), "manual"));
  MUST(s.store.audit(orbrand_store::AuditEntry{.kind = "tool_call", .run_id = id, .tool = "mail_search", .ok = true}));
  // Spoils the run's times and adds an audit row with an unreadable time, in the database file
  // itself. As text, 'later' sorts after a date beginning with 2000, so a text comparison still
  // counts the run as finished since then.
  sqlite_cli_ok(s.file(),
                "UPDATE runs SET started_at = 'soon', ended_at = 'later', status = 'completed';\n"
                "INSERT INTO audit_log (at, kind, run_id, detail, ok, prev_hash, hash) "
                "VALUES ('2025-03-01 at noon', 'tool_call', '" +
                    id + "', '', 1, '', '');\n");
  // Generic because the calls return different result types. A read that succeeds gives false, so
  // it fails the expectation too.
  auto starts_with = [](const auto& result, const char* prefix) {
    return !result.ok() && result.error().to_string().rfind(prefix, 0) == 0;
  };
  // The index is a column's position in the query of the call that failed, which is why it differs
  // from call to call.
  EXPECT_TRUE(starts_with(s.store.run_started(id), "Conversion error from type Text at index: 1, "));
  EXPECT_TRUE(starts_with(s.store.run_info(id), "Conversion error from type Text at index: 2, "));
  EXPECT_TRUE(starts_with(s.store.runs_finished_since("bot-a", at("2000-01-01T00:00:00Z")),
                          "Conversion error from type Text at index: 0, "));
  EXPECT_TRUE(
      starts_with(s.store.run_calls(id, at("2025-03-01T10:00:00Z")), "Conversion error from type Text at index: 0, "));
  // The trigger alone reads.
  EXPECT_EQ(MUST(s.store.run_trigger(id)), "manual");
}

// Puts the result in quotes so that an empty one is still visible, as in done "".
std::string describe(const StepStart& start) {
  if (const auto* started = std::get_if<StepStart::Started>(&start.value))
    return "started " + std::to_string(started->id);
  if (const auto* done = std::get_if<StepStart::Done>(&start.value)) return "done \"" + done->result + "\"";
  // The last alternative is taken without a test, so a new kind of StepStart would throw here
  // until it gets a branch.
  return "already running " + std::to_string(std::get<StepStart::AlreadyRunning>(start.value).id);
}

// Each tool call of a run happens at most once. A first call at 09:00 (step 1), ended at 09:01
// as `before` says, then the same key at 09:05.
TEST(StoreRuns, StepLedger) {
  struct Case {
    const char* name;
    const char* before;  // how step 1 ended, as SQL assignments; nullptr: still started
    const char* again_run;
    const char* want;
    const char* ledger;  // the rows after the second call
  };
  // Three statuses hold a repeat back: started reports the step as running, while done and
  // proposed hand back the stored result, a NULL one as empty text. Any other status tried here
  // lets the call start again, even 'Done', since the match is exact. A restart reuses row 1,
  // clears result and end time and keeps the 09:00 start and the first tool, class and decision.
  const Case cases[] = {
      {"still running", nullptr, "run-1", "already running 1",
       "1|run-1|mail_search|read|allow|key|started|NULL|09:00|NULL\n"},
      {"done", "status = 'done', result = '3 messages'", "run-1", "done \"3 messages\"",
       "1|run-1|mail_search|read|allow|key|done|3 messages|09:00|09:01\n"},
      {"proposed", "status = 'proposed', result = 'waiting for the user'", "run-1", "done \"waiting for the user\"",
       "1|run-1|mail_search|read|allow|key|proposed|waiting for the user|09:00|09:01\n"},
      {"done without a result", "status = 'done', result = NULL", "run-1", "done \"\"",
       "1|run-1|mail_search|read|allow|key|done|NULL|09:00|09:01\n"},
      {"failed: started again, first start and call kept", "status = 'failed', result = 'timed out'", "run-1",
       "started 1", "1|run-1|mail_search|read|allow|key|started|NULL|09:00|NULL\n"},
      {"simulated: started again", "status = 'simulated', result = 'would search'", "run-1", "started 1",
       "1|run-1|mail_search|read|allow|key|started|NULL|09:00|NULL\n"},
      {"a status outside the list: started again", "status = 'Done', result = 'x'", "run-1", "started 1",
       "1|run-1|mail_search|read|allow|key|started|NULL|09:00|NULL\n"},
      {"another run: another step", "status = 'done', result = '3 messages'", "run-2", "started 2",
       "1|run-1|mail_search|read|allow|key|done|3 messages|09:00|09:01\n"
       "2|run-2|mail_send|send|propose|key|started|NULL|09:05|NULL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedStore s;
    // The fields are positional: run, bot, tool, class, decision, key. No bot or run has been
    // added, so the ledger does not require either row.
    const orbrand_store::NewStep first{"run-1", "bot-a", "mail_search", "read", "allow", "key"};
    EXPECT_EQ(describe(MUST(s.store.begin_step(first))), "started 1");
    if (c.before != nullptr) {
      s.set("2025-03-01T09:01:00Z");
      // `finish_step` writes the end time; the statuses and NULL result it cannot write are set after.
      MUST(s.store.finish_step(1, "done", "x"));
      exec(s.store, std::string("UPDATE run_steps SET ") + c.before + " WHERE id = 1");
    }
    // Taken after the status is set and before the repeat, so it shows any change the repeat
    // makes.
    const std::string table = rows(s.store, "SELECT * FROM run_steps");
    s.set("2025-03-01T09:05:00Z");
    // The repeat names another tool, class and decision: only the run and key decide.
    const orbrand_store::NewStep again{c.again_run, "bot-a", "mail_send", "send", "propose", "key"};
    const StepStart got = MUST(s.store.begin_step(again));
    EXPECT_EQ(describe(got), c.want);
    // Characters 12 to 16 of a stored time are its hour and minute: 2025-03-01T09:05:00+00:00
    // gives 09:05.
    EXPECT_EQ(rows(s.store,
                   "SELECT id, run_id, tool, class, decision, idempotency_key, status, result, "
                   "substr(started_at, 12, 5), COALESCE(substr(ended_at, 12, 5), 'NULL') FROM run_steps ORDER BY id"),
              c.ledger);
    // Compares every column, including the bot id and the seconds that the shortened query above
    // leaves out.
    if (!std::holds_alternative<StepStart::Started>(got.value)) {
      EXPECT_EQ(rows(s.store, "SELECT * FROM run_steps"), table) << "nothing written";
    }
  }
}

// The later finish wins, even over a step already closed as proposed: status, result and end time
// are all replaced.
TEST(StoreRuns, FinishStepHasNoGuard) {
  ClockedStore s;
  const orbrand_store::NewStep step{"run-1", "bot-a", "mail_send", "send", "propose", "key"};
  const auto started = MUST(s.store.begin_step(step));
  const std::int64_t id = std::get<StepStart::Started>(started.value).id;
  s.set("2025-03-01T09:00:02Z");
  MUST(s.store.finish_step(id, "proposed", "waiting"));
  s.set("2025-03-01T09:00:03Z");
  MUST(s.store.finish_step(id, "failed", "refused"));
  EXPECT_EQ(rows(s.store, "SELECT status, result, ended_at FROM run_steps"),
            "failed|refused|2025-03-01T09:00:03+00:00\n");
  // No step has this id. The call still succeeds and must not insert a row.
  MUST(s.store.finish_step(99, "done", "x"));
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM run_steps"), "1\n");
}

TEST(StoreRuns, InterruptRunning) {
  ClockedStore s;
  add_bot(s.store, "idle", "claude", std::nullopt, "idle");
  add_bot(s.store, "failed", "claude", std::nullopt, "failed");
  // Neither idle nor failed counts as busy, so nothing is reported and both keep their status.
  EXPECT_EQ(MUST(s.store.interrupt_running()), std::vector<std::string>{});

  add_bot(s.store, "running", "claude", std::nullopt, "running");
  add_bot(s.store, "waiting", "claude", std::nullopt, "waiting");
  add_bot(s.store, "interrupted", "claude", std::nullopt, "interrupted");
  auto ids = MUST(s.store.interrupt_running());
  // Sorted first because the test does not depend on the order in which the ids come back.
  std::sort(ids.begin(), ids.end());
  // The bot that was interrupted before the call is absent, so the list names the bots changed by
  // this call, not all that now have that status.
  EXPECT_EQ(ids, (std::vector<std::string>{"running", "waiting"}));
  EXPECT_EQ(rows(s.store, "SELECT id, status FROM bots ORDER BY id"),
            "failed|failed\nidle|idle\ninterrupted|interrupted\nrunning|interrupted\nwaiting|interrupted\n");
  // A repeat finds nothing, because both busy bots already left the running and waiting states.
  EXPECT_EQ(MUST(s.store.interrupt_running()), std::vector<std::string>{});
}

}  // namespace
}  // namespace store_tests
