// The engine's period summary for a month and its spoken status with 500 proposals waiting, on a
// started engine over a store holding a year of use (20 bots, 100,000 audit entries, 20,000
// decided proposals, 5,000 runs, 300 cases). The summary is set against the same store calls made
// bare under the store's lock: the engine's own counting should add little, at most 1.5 times the
// bare calls. The spoken status is set against the floor outside the store, the bare SELECT of
// the rows it tells of, so a slow store statement shows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/summary.hpp"
#include "orbrand_store/cases.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrand_store/runs.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"
#include "testing/support.hpp"

namespace {

// Table b numbers the bots from 0, so every later statement can deal its rows out by remainder; it
// has to come first and is dropped at the end. Ages are steps back from now: run 4,999 ended 4,999
// * 6,307 s ago, about 365 days. Audit entry n names run n / 20, and 20 entries span 6,300 s, so
// entries and runs stay roughly in step. Proposals count the other way: the highest n is the
// newest, so the pending ones, n from 20,000 to 20,499, are the latest 500, the oldest of them 500
// * 1,577 s or about 9 days old.
constexpr const char* a_year_of_use = R"sql(
CREATE TEMP TABLE b AS SELECT ROW_NUMBER() OVER (ORDER BY rowid) - 1 AS n, id FROM bots;

WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < 5000)
INSERT INTO runs (id, bot_id, trigger, status, agent, model, cost_usd, started_at, ended_at)
SELECT printf('00000000-0002-7000-8000-%012x', i.n), b.id, 'manual', CASE WHEN i.n % 9 = 0 THEN 'failed' ELSE 'completed' END,
       'claude', NULL, (i.n % 50) * 0.01,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i.n * 6307 + 120) || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i.n * 6307) || ' seconds')
FROM i JOIN b ON b.n = i.n % 20;

WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < 100000),
     t(k, tool) AS (VALUES (0, 'gmail_read_message'), (1, 'outlook_read_message'), (2, 'gmail_read_attachment'),
                           (3, 'files_read'), (4, 'files_done'), (5, 'gmail_create_draft'), (6, 'documents_save'),
                           (7, 'gmail_archive'), (8, 'gmail_search'), (9, 'calendar_list'), (10, 'memory_save'),
                           (11, 'gmail_send'))
INSERT INTO audit_log (at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash)
SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i.n * 315) || ' seconds'),
       CASE WHEN i.n % 20 = 0 THEN 'connection' ELSE 'tool_call' END, b.id,
       printf('00000000-0002-7000-8000-%012x', i.n / 20), t.tool, 'read',
       CASE i.n % 10 WHEN 9 THEN 'propose' WHEN 8 THEN 'allow_logged' ELSE 'allow' END,
       '{"query":"invoice ' || i.n || '"}', i.n % 23 <> 0, printf('%064x', i.n), printf('%064x', i.n + 1)
FROM i JOIN b ON b.n = i.n % 20 JOIN t ON t.k = i.n % 12;

WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < 20500)
INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, result, created_at,
                     decided_at, decided_via, edited)
SELECT printf('00000000-0003-7000-8000-%012x', i.n), b.id, printf('00000000-0002-7000-8000-%012x', i.n / 4),
       CASE WHEN i.n % 5 = 0 THEN 'bank_pay' ELSE 'gmail_send' END,
       CASE WHEN i.n % 5 = 0 THEN 'finance' ELSE 'send' END,
       '{"to":["someone' || (i.n % 300) || '@example.com"],"subject":"Re: invoice ' || i.n || '","body":"Thanks."}',
       '{"title":"Answer invoice ' || i.n || '","recipients":["someone' || (i.n % 300) ||
           '@example.com"],"subject":"Re: invoice ' || i.n || '","body":"Thanks, see you then."' ||
           CASE i.n % 4 WHEN 0 THEN ',"flags":[{"kind":"first_recipient","value":"someone@example.com"}]'
                        WHEN 1 THEN ',"flags":[{"kind":"outside","value":"4711","detail":"mail"},' ||
                                    '{"kind":"lookalike","value":"examp1e.com","detail":"example.com"}]'
                        ELSE '' END || '}',
       printf('%064x', i.n),
       CASE WHEN i.n >= 20000 THEN 'pending' WHEN i.n % 7 = 0 THEN 'rejected' WHEN i.n % 13 = 0 THEN 'failed'
            ELSE 'done' END,
       CASE WHEN i.n < 20000 AND i.n % 7 <> 0 THEN 'sent' END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || ((20500 - i.n) * 1577) || ' seconds'),
       CASE WHEN i.n < 20000 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || ((20500 - i.n) * 1577 - 600) || ' seconds') END,
       CASE WHEN i.n < 20000 THEN 'app' END, i.n % 11 = 0
FROM i JOIN b ON b.n = i.n % 20;

WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < 300)
INSERT INTO cases (id, title, status, opened_by, created_at, updated_at)
SELECT printf('00000000-0005-7000-8000-%012x', i.n), 'Case ' || i.n, CASE WHEN i.n % 3 = 0 THEN 'closed' ELSE 'open' END,
       NULL, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i.n * 105120 + 86400) || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i.n * 105120) || ' seconds')
FROM i;

UPDATE bots SET status = 'running' WHERE id IN (SELECT id FROM b WHERE n < 3);
DROP TABLE b;
)sql";

// The seeded home and the engine running over it. The members' order matters: the folder and the
// environment settings are in place before the constructor's body starts the engine, and they
// outlast it on the way down. A failure is kept as text in error, and engine then stays null, so
// nothing may use engine before error has been checked.
struct World {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  std::string error;

  World() {
    // The store is opened here and not by the engine, because the rows must be in the file before
    // the engine starts on it.
    auto store = orbrand_store::Store::open(home.path() / "orbrand.db");
    if (!store) {
      error = store.error().to_string();
      return;
    }
    // The seeding deals rows out by n % 20, so it needs twenty bots; with fewer, the joins would
    // drop the rows of the missing numbers.
    for (int n = 0; n < 20; ++n) {
      auto bot = store.value().create_bot(
          orbrand_ipc::NewBot{"Bot " + std::to_string(n), "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
      // A failed bot does not end the loop; the text of the last failure is kept, and the check
      // after the seeding stops the start.
      if (!bot) error = bot.error().to_string();
    }
    // The rows are written through the raw connection, which must be done before the store is
    // moved into the engine below.
    sqlite3* db = orbrand_store::detail::StoreAccess::connection(store.value());
    // One transaction around the whole script: the statements are committed together, once, and
    // not each on its own.
    auto seeded = orbrand_store::sql::execute_batch(db, std::string("BEGIN;") + a_year_of_use + "COMMIT;");
    if (!seeded) error = seeded.error().to_string();
    // Leaves for a failed bot as well as for a failed script, with engine still null.
    if (!error.empty()) return;
    auto start = orbrandd::Engine::start(home.path(), std::move(store).value());
    auto started = runtime.block_on(std::move(start));
    if (!started) {
      error = started.error().to_string();
      return;
    }
    // From here the engine holds the store, and the code below reaches it through with_store, as
    // the benchmarks do.
    engine = std::move(started).value();
    // The bots the seeding marked running were set back by the start's repair; two work again.
    auto bots = engine->with_store([](orbrand_store::Store& s) { return s.bots(); });
    // The loop ends early when the bots could not be read or there are fewer than two.
    for (std::size_t n = 0; bots && n < 2 && n < bots.value().size(); ++n) {
      (void)engine->set_status(bots.value()[n].id, orbrand_ipc::BotStatus::Running);
    }
  }
  // The engine's reference is let go before the runtime is left. Both happen in the body, so
  // before the members go: the folder and the environment are still there meanwhile. After a
  // failed start engine is null and the reset does nothing.
  ~World() {
    engine.reset();
    runtime.leave();
  }
};

// Benchmarks are registered as plain functions and take only their state, so they find the world
// here. It is not owned: main sets it before the run and clears it after.
World* world = nullptr;

// To be called first in each benchmark, which must return on false: the warm-up calls before the
// timed loop would otherwise go through a null engine.
bool ready(benchmark::State& state) {
  if (world->error.empty()) return true;
  state.SkipWithError(world->error.c_str());
  return false;
}

// The last 30 days.
std::pair<base::Instant, base::Instant> a_month() {
  // The clock is read once, so the two ends are exactly 30 * 86,400 = 2,592,000 s apart. With an
  // audit entry every 315 s the window holds about 8,200 of them, with a run every 6,307 s about
  // 410 runs.
  const auto now = base::Instant::now();
  return {*now.plus_seconds(-30 * 86'400), now};
}

void BM_EngineSummaryMonth(benchmark::State& state) {
  if (!ready(state)) return;
  // The window is fixed before the loop, so every repetition asks for the same rows.
  const auto [from, to] = a_month();
  (void)world->engine->summary(from, to);  // warm the caches: the figure is of a repeated call
  for (auto _ : state) {
    auto summary = world->engine->summary(from, to);
    if (!summary) state.SkipWithError(summary.error().to_string().c_str());
    // Keeps the compiler from dropping a result nobody reads. The summary is also destroyed within
    // the iteration, so freeing it is part of the time.
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_EngineSummaryMonth)->Unit(benchmark::kMillisecond);

// The five store calls the summary is counted from, under one hold of the lock, nothing counted.
void BM_BareSummaryCalls(benchmark::State& state) {
  if (!ready(state)) return;
  const auto [from, to] = a_month();
  (void)world->engine->summary(from, to);  // warm the caches
  for (auto _ : state) {
    // All five results live until the lambda returns, so they are freed inside the timed part too,
    // as the summary's own would be.
    world->engine->with_store([&](orbrand_store::Store& store) {
      auto tools = store.tool_calls_between(from, to);
      auto runs = store.runs_between(from, to);
      auto cases = store.cases_between(from, to);
      auto decisions = store.decisions_between(from, to);
      auto decided = store.decided_between(std::nullopt, from, to);
      // Checked after all five calls, so each iteration makes the same calls whatever one of them
      // returns.
      if (!tools || !runs || !cases || !decisions || !decided) state.SkipWithError("a store call failed");
      benchmark::DoNotOptimize(tools);
      benchmark::DoNotOptimize(decided);
    });
  }
}
BENCHMARK(BM_BareSummaryCalls)->Unit(benchmark::kMillisecond);

void BM_EngineSpokenStatus(benchmark::State& state) {
  if (!ready(state)) return;
  (void)world->engine->spoken_status();  // warm the caches
  for (auto _ : state) {
    auto spoken = world->engine->spoken_status();
    if (!spoken) state.SkipWithError(spoken.error().to_string().c_str());
    benchmark::DoNotOptimize(spoken);
  }
}
BENCHMARK(BM_EngineSpokenStatus)->Unit(benchmark::kMillisecond);

// The floor under the spoken status, outside the store: the same rows by a bare SELECT each, the
// bots' names and states and the cards of the 500 newest waiting proposals (found beforehand),
// read by their ids under the store's lock. A slow store statement shows against it.
void BM_BareSpokenRows(benchmark::State& state) {
  if (!ready(state)) return;
  // Read once outside the loop, so finding the proposals is not timed. The list must outlive the
  // loop, since the binding below points into its ids.
  auto waiting =
      world->engine->with_store([](orbrand_store::Store& store) { return store.actions(std::nullopt, false); });
  // The seeding leaves 20,500 - 20,000 = 500 proposals pending; with another count the floor would
  // not be that of the status it is set against.
  if (!waiting || waiting.value().size() != 500) return state.SkipWithError("not 500 waiting");
  for (auto _ : state) {
    world->engine->with_store([&](orbrand_store::Store& store) {
      sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
      // The summed lengths give the rows read a use, so the reading has a result to hand to
      // DoNotOptimize.
      std::size_t bytes = 0;
      sqlite3_stmt* bots = nullptr;
      // Prepared and finalized anew in each iteration, so the floor includes compiling both
      // statements.
      sqlite3_prepare_v2(db, "SELECT name, status FROM bots WHERE archived = 0", -1, &bots, nullptr);
      while (sqlite3_step(bots) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(bots, 0));
      sqlite3_finalize(bots);
      sqlite3_stmt* card = nullptr;
      sqlite3_prepare_v2(db, "SELECT proposal FROM actions WHERE id = ?1", -1, &card, nullptr);
      for (const auto& action : waiting.value()) {
        // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. That holds because
        // action is a reference into waiting; a loop by value would leave the pointer dangling
        // after each turn.
        sqlite3_bind_text(card, 1, action.id.data(), static_cast<int>(action.id.size()), SQLITE_STATIC);
        if (sqlite3_step(card) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(card, 0));
        // A statement that has been stepped must be reset before it takes the next id, or the bind
        // is refused.
        sqlite3_reset(card);
      }
      sqlite3_finalize(card);
      benchmark::DoNotOptimize(bytes);
    });
  }
}
BENCHMARK(BM_BareSpokenRows)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own, because the world must be built once before the benchmarks and taken down
// after them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the world is made, so a mistyped flag fails without waiting for the seeding.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    // The inner block ends the world, engine and runtime included, before the library is shut
    // down.
    World made;
    world = &made;
    // The run goes on after a failure: each benchmark then reports itself as skipped with the same
    // text, and the exit code is still 0.
    if (!made.error.empty()) std::fprintf(stderr, "the store could not be seeded: %s\n", made.error.c_str());
    benchmark::RunSpecifiedBenchmarks();
    world = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
