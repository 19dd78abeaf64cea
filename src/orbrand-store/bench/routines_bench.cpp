// Benchmarks of the standing work over the realistic store with 10k routines (one holding 500
// webhook calls), 200 cases of 5 members and 50 entries each, and 5000 delegations: the tick's
// two queries, webhook calls alone and against a tick, the routines a finished run wakes, the
// cases view, the away summary against the bot list, and a year of statistics; the last three
// also on the same rows spread over a year; and the first of those reads after a burst of
// decisions against the same read asked again, on both files.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "realistic_store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_store::Store;
using orbrand_store::bench::median_of;
using orbrand_store::bench::thread_cpu_us;

constexpr const char* hot_token = "hot-webhook-token";

// The routines, cases and delegations, added to a copy of the realistic store. Bots are the
// generator's 50; times are relative to the real clock, which the store's own writes use.
const char* const standing_work = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000)
INSERT INTO routines (id, bot_id, name, prompt, schedule, enabled, next_run_at, created_by, created_at, condition,
                      watermark)
SELECT printf('%08x-0004-7000-8000-%012x', i % 50, i), printf('%08x-0000-7000-8000-%012x', i % 50, i % 50),
       'Routine ' || i, 'Look at what came in', '{"kind":"interval","minutes":60}', i % 10 <> 9,
       CASE WHEN i < 10 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-5 minutes')
            ELSE strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '+' || (1 + i % 3600) || ' minutes') END,
       'user', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i, 'unixepoch'),
       CASE i % 4 WHEN 0 THEN NULL
                  WHEN 1 THEN '{"kind":"webhook","token":"' || printf('%032x', i) || '"}'
                  WHEN 2 THEN '{"kind":"run_finished","bot":"' || printf('%08x-0000-7000-8000-%012x', (i + 1) % 50,
                                                                        (i + 1) % 50) || '"}'
                  ELSE '{"kind":"new_mail"}' END,
       CASE WHEN i % 4 <> 0 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i, 'unixepoch') END
FROM n;
UPDATE routines SET condition = '{"kind":"webhook","token":"hot-webhook-token"}', enabled = 1
WHERE id = printf('%08x-0004-7000-8000-%012x', 5000 % 50, 5000);

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 500)
INSERT INTO webhook_calls (routine_id, received_at, body)
SELECT printf('%08x-0004-7000-8000-%012x', 5000 % 50, 5000),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (500 - i) || ' seconds'),
       '{"event":"push","ref":"refs/heads/main","n":' || i || '}'
FROM n;

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 200)
INSERT INTO cases (id, title, status, opened_by, created_at, updated_at)
SELECT printf('%08x-0005-7000-8000-%012x', i % 50, i), 'Case ' || i, CASE WHEN i % 5 = 0 THEN 'closed' ELSE 'open' END,
       printf('%08x-0000-7000-8000-%012x', i % 50, i % 50),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60 + 3000, 'unixepoch')
FROM n;
WITH RECURSIVE m(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM m WHERE j + 1 < 5)
INSERT INTO case_members (case_id, bot_id)
SELECT c.id, printf('%08x-0000-7000-8000-%012x', (c.rowid + m.j * 7) % 50, (c.rowid + m.j * 7) % 50) FROM cases c, m;
WITH RECURSIVE m(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM m WHERE j + 1 < 50)
INSERT INTO case_entries (case_id, bot_id, kind, key, text, outside, created_at)
SELECT c.id, CASE WHEN m.j % 3 = 0 THEN NULL ELSE c.opened_by END, CASE m.j % 4 WHEN 0 THEN 'note' WHEN 1 THEN 'fact'
       WHEN 2 THEN 'document' ELSE 'status' END, CASE WHEN m.j % 4 = 1 THEN 'amount' END,
       'Entry ' || m.j || ' of the case: what was done and what comes next.', m.j % 2,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + c.rowid * 60 + m.j * 60, 'unixepoch')
FROM cases c, m;

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 5000)
INSERT INTO delegations (id, from_bot, to_bot, task, status, reply, created_at, ended_at, mandate)
SELECT printf('%08x-0006-7000-8000-%012x', i % 50, i), printf('%08x-0000-7000-8000-%012x', i % 50, i % 50),
       printf('%08x-0000-7000-8000-%012x', (i + 1) % 50, (i + 1) % 50), 'Find the invoice ' || i,
       CASE WHEN i >= 4980 THEN 'pending' WHEN i % 50 = 0 THEN 'failed' ELSE 'done' END,
       CASE WHEN i < 4980 THEN 'Done: ' || i END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60, 'unixepoch'),
       CASE WHEN i < 4980 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60 + 30, 'unixepoch') END,
       'draft'
FROM n;
)sql";

base::Result<fs::path> make_store() {
  const fs::path path = TRY(orbrand_store::bench::realistic_store_copy(orbrand_store::bench::scratch_folder()));
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  orbrand_store::sql::Connection connection(raw);
  if (opened != SQLITE_OK) return orbrand_store::sql::last_error(raw).context("opening " + path.string());
  TRY(orbrand_store::sql::execute_batch(raw, std::string("BEGIN;") + standing_work + "COMMIT;"));
  return path;
}

// One copy per process, shared by every benchmark here.
fs::path store_path(benchmark::State& state) {
  static std::optional<base::Result<fs::path>> made;
  if (!made) made = make_store();
  if (!made->ok()) {
    state.SkipWithError(made->error().to_string().c_str());
    return {};
  }
  return **made;
}

std::optional<Store> open_store(benchmark::State& state) {
  auto store = Store::open(store_path(state));
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(store).value();
}

// The plan of a statement, one line per step, so a run shows which index serves it.
std::string plan_of(Store& store, const std::string& sql) {
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  std::string out;
  auto statement = orbrand_store::sql::Statement::prepare(db, "EXPLAIN QUERY PLAN " + sql);
  if (!statement) return statement.error().to_string();
  while (statement->step().value_or(false)) out += std::string(statement->row().text(3).value_or("?")) + "; ";
  return out;
}

void BM_DueRoutines(benchmark::State& state) {
  auto store = open_store(state);
  if (!store) return;
  state.SetLabel(plan_of(*store, "SELECT id FROM routines WHERE enabled = 1 AND next_run_at IS NOT NULL AND "
                                 "next_run_at <= '2030' AND bot_id IN (SELECT id FROM bots WHERE archived = 0) "
                                 "ORDER BY next_run_at"));
  std::size_t due = 0;
  for (auto _ : state) {
    auto routines = store->due_routines(base::Instant::now());
    if (!routines) return state.SkipWithError(routines.error().to_string().c_str());
    due = routines->size();
  }
  state.counters["due"] = static_cast<double>(due);
}
BENCHMARK(BM_DueRoutines)->Unit(benchmark::kMicrosecond);

void BM_PendingDelegations(benchmark::State& state) {
  auto store = open_store(state);
  if (!store) return;
  state.SetLabel(plan_of(*store, "SELECT id FROM delegations WHERE status = 'pending' ORDER BY created_at"));
  std::size_t pending = 0;
  for (auto _ : state) {
    auto delegations = store->pending_delegations();
    if (!delegations) return state.SkipWithError(delegations.error().to_string().c_str());
    pending = delegations->size();
  }
  state.counters["pending"] = static_cast<double>(pending);
}
BENCHMARK(BM_PendingDelegations)->Unit(benchmark::kMicrosecond);

// Insert, prune and wake on the routine that already holds 500 calls.
void BM_RecordWebhook(benchmark::State& state) {
  auto store = open_store(state);
  if (!store) return;
  const std::string body = "{\"event\":\"push\",\"ref\":\"refs/heads/main\",\"commits\":[" + std::string(1500, 'x') +
                           "]}";
  for (auto _ : state) {
    auto called = store->record_webhook(hot_token, body);
    if (!called || !*called) return state.SkipWithError("the hot routine was not called");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWebhook)->Unit(benchmark::kMicrosecond);

// A local program posts to the webhook in a loop, each call under the daemon's store mutex,
// while the tick takes the same mutex for its due list. Reported: how long one call holds the
// mutex (mean and longest) and the tick's longest wait for it.
void BM_TickWhilePostingInALoop(benchmark::State& state) {
  auto store = open_store(state);
  if (!store) return;
  using clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::atomic<bool> stop = false;
  std::int64_t posts = 0;
  double held_us = 0;
  double longest_hold_us = 0;
  std::thread poster([&] {
    while (!stop) {
      {
        std::lock_guard lock(mutex);
        const auto start = clock::now();
        if (!store->record_webhook(hot_token, "{\"event\":\"push\"}").ok()) break;
        const double us = std::chrono::duration<double, std::micro>(clock::now() - start).count();
        ++posts;
        held_us += us;
        longest_hold_us = std::max(longest_hold_us, us);
      }
      // The next request's reading and parsing happen outside the lock.
      std::this_thread::yield();
    }
  });
  double longest_wait_us = 0;
  for (auto _ : state) {
    const auto asked = clock::now();
    std::lock_guard lock(mutex);
    longest_wait_us =
        std::max(longest_wait_us, std::chrono::duration<double, std::micro>(clock::now() - asked).count());
    auto routines = store->due_routines(base::Instant::now());
    benchmark::DoNotOptimize(routines);
  }
  stop = true;
  poster.join();
  state.counters["posts"] = static_cast<double>(posts);
  state.counters["mean_hold_us"] = posts > 0 ? held_us / static_cast<double>(posts) : 0;
  state.counters["longest_hold_us"] = longest_hold_us;
  state.counters["longest_tick_wait_us"] = longest_wait_us;
}
BENCHMARK(BM_TickWhilePostingInALoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The end of a bot's run: the look-up alone for a bot no routine waits for (the even bots), and
// with the 100 routines that wait for bot 1 woken and read back.
void BM_WakeRoutinesAfter(benchmark::State& state) {
  auto store = open_store(state);
  if (!store) return;
  const std::string bot = state.range(0) == 0 ? "00000000-0000-7000-8000-000000000000"
                                              : "00000001-0000-7000-8000-000000000001";
  std::size_t woken = 0;
  for (auto _ : state) {
    auto routines = store->wake_routines_after(bot);
    if (!routines) return state.SkipWithError(routines.error().to_string().c_str());
    woken = routines->size();
  }
  state.counters["woken"] = static_cast<double>(woken);
}
BENCHMARK(BM_WakeRoutinesAfter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The app's cases view: every case, with the members of each (201 queries).
void BM_CasesAll(benchmark::State& state) {
  auto store = open_store(state);
  if (!store) return;
  for (auto _ : state) {
    auto cases = store->cases(std::nullopt, true);
    if (!cases || cases->size() != 200) return state.SkipWithError("not 200 cases");
  }
}
BENCHMARK(BM_CasesAll)->Unit(benchmark::kMillisecond);

// The realistic store's times run from 2024-01-01 to 2024-01-12 13:46, a second per row: since
// the start takes in every run and item, since day 11 the last day or so, since the end none of
// them (the first bot has proposals waiting, so it still gets an entry and its line is looked for).
const char* since_of(std::int64_t which) {
  constexpr const char* sinces[] = {"2024-01-01T00:00:00Z", "2024-01-11T12:00:00Z", "2024-01-12T14:00:00Z"};
  return sinces[which];
}

// The figures the benchmarks below time, each on a store already open.
void time_away(benchmark::State& state, Store& store, const char* since_text) {
  const base::Instant since = *base::Instant::parse_rfc3339(since_text);
  (void)store.away(since);  // warm the caches: the figure is of a repeated call
  std::size_t entries = 0;
  std::uint32_t runs = 0;
  for (auto _ : state) {
    auto away = store.away(since);
    if (!away) return state.SkipWithError(away.error().to_string().c_str());
    entries = away->size();
    runs = 0;
    for (const auto& entry : *away) runs += entry.runs;
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["runs"] = runs;
}

void time_bots(benchmark::State& state, Store& store) {
  (void)store.bots();  // warm the caches
  for (auto _ : state) {
    auto bots = store.bots();
    if (!bots || bots->size() != 50) return state.SkipWithError("not 50 bots");
  }
}

void time_stats(benchmark::State& state, Store& store, const char* since_text) {
  const base::Instant since = *base::Instant::parse_rfc3339(since_text);
  (void)store.stats(since);  // warm the caches
  std::uint32_t runs = 0;
  for (auto _ : state) {
    auto stats = store.stats(since);
    if (!stats) return state.SkipWithError(stats.error().to_string().c_str());
    runs = 0;
    for (const auto& s : *stats) runs += s.runs;
  }
  state.counters["runs"] = runs;
}

void BM_Away(benchmark::State& state) {
  if (auto store = open_store(state)) time_away(state, *store, since_of(state.range(0)));
}
BENCHMARK(BM_Away)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The bot list over the same 50 bots, which the summary reads first: what the summary costs on
// top of showing the list.
void BM_Bots(benchmark::State& state) {
  if (auto store = open_store(state)) time_bots(state, *store);
}
BENCHMARK(BM_Bots)->Unit(benchmark::kMillisecond);

// The statistics pane over 365 days from the store's last day (every run and proposal of the
// realistic store) and over 30 days (the same rows, its first hour taken inside an hour).
void BM_Stats(benchmark::State& state) {
  if (auto store = open_store(state))
    time_stats(state, *store, state.range(0) == 365 ? "2023-01-12T13:46:39Z" : "2023-12-13T13:46:39Z");
}
BENCHMARK(BM_Stats)->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

// The same rows spread over the 365 days of 2024, about 2.3 runs per bot and hour as a year of use
// spreads them, read in place: the away summary since a year before the last run, the bot list
// under it, and the statistics over 30 and 365 days from the last run (2024-12-30 23:59:28).
std::optional<Store> open_year(benchmark::State& state) {
  auto path = orbrand_store::bench::realistic_store(orbrand_store::bench::RealisticTimes::over_a_year);
  if (!path) {
    state.SkipWithError(path.error().to_string().c_str());
    return std::nullopt;
  }
  auto store = Store::open_readonly(*path);
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(store).value();
}

void BM_AwayOverAYear(benchmark::State& state) {
  if (auto store = open_year(state)) time_away(state, *store, "2023-12-31T23:59:28Z");
}
BENCHMARK(BM_AwayOverAYear)->Unit(benchmark::kMillisecond);

void BM_BotsOverAYear(benchmark::State& state) {
  if (auto store = open_year(state)) time_bots(state, *store);
}
BENCHMARK(BM_BotsOverAYear)->Unit(benchmark::kMillisecond);

void BM_StatsOverAYear(benchmark::State& state) {
  if (auto store = open_year(state))
    time_stats(state, *store, state.range(0) == 365 ? "2023-12-31T23:59:28Z" : "2024-11-30T23:59:28Z");
}
BENCHMARK(BM_StatsOverAYear)->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

// The first read after a burst of decisions, on a copy of each realistic file (the first argument:
// the dense one, the year one): the away summary over 7 days, the statistics over 30 days, and a
// bot (the second: 0, 1, 2) after 1, 100 and 1,000 rejections (the third) of proposals waiting on
// the file's last day. The decisions are untimed: each pays for its summaries in its own write,
// and the read after them should cost what the same read asked again at once costs, taken right
// after it in the same round: the medians of their CPU times and their ratio are the counters
// (taken in separate benchmarks, minutes apart, the two spread by half on a shared machine).
fs::path year_store_path(benchmark::State& state) {
  static std::optional<base::Result<fs::path>> made;
  if (!made)
    made = orbrand_store::bench::realistic_store_copy(orbrand_store::bench::scratch_folder(),
                                                      orbrand_store::bench::RealisticTimes::over_a_year);
  if (!made->ok()) {
    state.SkipWithError(made->error().to_string().c_str());
    return {};
  }
  return **made;
}

// The pages a handle has found in its cache and read from the file or its log, so far.
struct PageCounts {
  std::int64_t hits = 0;
  std::int64_t misses = 0;
};

PageCounts page_counts(sqlite3* db) {
  int hits = 0, misses = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_HIT, &hits, &highest, 0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0);
  return {hits, misses};
}

void BM_FirstReadAfterDecisions(benchmark::State& state) {
  const bool year = state.range(0) == 1;
  const fs::path path = year ? year_store_path(state) : store_path(state);
  if (path.empty()) return;
  auto opened = Store::open(path);
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  Store& store = *opened;
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  const std::int64_t decisions = state.range(2);
  // The last day of each file, from which its reads look back.
  const char* last = year ? "2024-12-30T23:59:28Z" : "2024-01-12T13:46:39Z";
  const base::Instant end = *base::Instant::parse_rfc3339(last);
  const base::Instant week = *end.plus_seconds(-7 * 86400);
  const base::Instant month = *end.plus_seconds(-30 * 86400);
  const std::string bot = "00000000-0000-7000-8000-000000000000";
  const auto read = [&]() -> bool {
    switch (state.range(1)) {
      case 0:
        return store.away(week).ok();
      case 1:
        return store.stats(month).ok();
      default:
        return store.bot(bot).ok();
    }
  };
  static std::int64_t round = 0;
  std::int64_t misses = 0;
  std::vector<double> first, again;
  (void)read();
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Waiting proposals of every bot's runs in the file's last hours, then decided one by one.
    auto made = orbrand_store::sql::execute(
        db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
        "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at) "
        "SELECT printf('bench-first-%d-%d', ?1, i), printf('%08x-0000-7000-8000-%012x', i % 50, i % 50), "
        "printf('%08x-0002-7000-8000-%012x', i % 50, 999000 + i % 50), 'mail_send', 'send', '{}', "
        "'{\"title\":\"Send a reply\"}', printf('bench-first-%d-%d', ?1, i), 'pending', "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', ?3, '-' || (i * 37 % 86400) || ' seconds') FROM n",
        round, decisions, std::string(last));
    if (!made) return state.SkipWithError(made.error().to_string().c_str());
    for (std::int64_t i = 0; i < decisions; ++i) {
      auto decided = store.reject("bench-first-" + std::to_string(round) + "-" + std::to_string(i),
                                  orbrand_ipc::DecidedVia::App, std::nullopt);
      if (!decided || !*decided) return state.SkipWithError("not rejected");
    }
    const PageCounts before = page_counts(db);
    state.ResumeTiming();
    const double started = thread_cpu_us() / 1e3;
    if (!read()) return state.SkipWithError("not read");
    const double between = thread_cpu_us() / 1e3;
    state.PauseTiming();
    if (!read()) return state.SkipWithError("not read");
    again.push_back(thread_cpu_us() / 1e3 - between);
    first.push_back(between - started);
    const PageCounts after = page_counts(db);
    misses += after.misses - before.misses;
    state.ResumeTiming();
  }
  // Where the reads found their pages: in the handle's own cache, or read from the file or its log.
  state.counters["cache_misses"] = benchmark::Counter(static_cast<double>(misses), benchmark::Counter::kAvgIterations);
  state.counters["first_ms"] = median_of(first);
  state.counters["again_ms"] = median_of(again);
  state.counters["ratio"] = median_of(first) / std::max(median_of(again), 1e-9);
  constexpr const char* reads[] = {"away 7 d", "stats 30 d", "a bot"};
  state.SetLabel(std::string(year ? "year file, " : "dense file, ") + reads[state.range(1)]);
}
BENCHMARK(BM_FirstReadAfterDecisions)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 100, 1000}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
