// Proposal, run and step-ledger benchmarks against the realistic store: proposing (twin search,
// insert, read-back) against a bare INSERT of the same row, the recipients of every card carried
// out, the proposal lists against the bare SELECT of the same rows (also with one bot of 200,000
// proposals), a tool call's two ledger writes among a million ledger rows, a run's start and end,
// and the reads a task's outcome makes: the latest run of its trigger, what the trigger's runs
// proposed, and what a rehearsing run would have done. Proposing, a run's start and end, a
// decision (for several bots) and the tick's expiry of 4,000 old waiting proposals each run a
// second time (argument 1) through a handle that keeps no summaries: their floor; a run's start
// and end and a decision are also taken with and without the upkeep in turn on one handle, and a
// rejection on a run of one proposal beside one on a run of 3,000. The summaries'
// upkeep is paid whole in the write that moves them, so the first figure is all it costs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_store/columns.hpp"
#include "orbrand_store/migrations.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "realistic_store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_store::Store;
using orbrand_store::bench::median_of;
using orbrand_store::bench::thread_cpu_us;

// What the generated store lacks for these figures, added to a private copy: a million ledger
// rows (one done step per run), and exactly 100k proposals carried out whose cards name one to
// three recipients. Pending rows stay pending, so the pending-once index still holds.
constexpr const char* prepare_sql = R"sql(
BEGIN;
UPDATE actions SET
  status = CASE WHEN rowid % 2 = 0 THEN 'done' WHEN status = 'done' THEN 'failed' ELSE status END,
  proposal = json_set(proposal, '$.recipients', CASE rowid % 3
    WHEN 0 THEN json_array('someone' || (rowid % 300) || '@example.com')
    WHEN 1 THEN json_array('someone' || (rowid % 300) || '@example.com', 'other' || (rowid % 1000) || '@example.org')
    ELSE json_array('someone' || (rowid % 300) || '@example.com', 'other' || (rowid % 1000) || '@example.org',
                    'third' || (rowid % 5000) || '@example.net') END);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1000000)
INSERT INTO run_steps (run_id, bot_id, tool, class, decision, idempotency_key, status, result, started_at, ended_at)
SELECT printf('%08x-0002-7000-8000-%012x', i % 50, i), printf('%08x-0000-7000-8000-%012x', i % 50, i % 50),
       'mail_search', 'read', 'allow', printf('%064x', i), 'done', '3 messages',
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i + 2, 'unixepoch')
FROM n;
INSERT INTO runs (id, bot_id, trigger, status, agent, started_at, ended_at)
VALUES ('bench-task-run', '00000000-0000-7000-8000-000000000000', 'vendra:bench-task', 'completed', 'tavik',
        '2024-01-12T00:00:00+00:00', '2024-01-12T00:01:00+00:00');
INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at, decided_at)
VALUES ('bench-task-done', '00000000-0000-7000-8000-000000000000', 'bench-task-run', 'mail_send', 'send', '{}',
        '{"title":"Send a reply"}', 'bench-task-1', 'done', '2024-01-12T00:00:10+00:00', '2024-01-12T00:00:20+00:00'),
       ('bench-task-rehearsed', '00000000-0000-7000-8000-000000000000', 'bench-task-run', 'mail_send', 'send', '{}',
        '{"title":"Send a reply"}', 'bench-task-2', 'simulated', '2024-01-12T00:00:30+00:00',
        '2024-01-12T00:00:30+00:00');
COMMIT;
)sql";

// A private copy of the realistic store in `folder` with `sql` run on it, or an empty path after
// skipping the benchmark.
fs::path copy_with(benchmark::State& state, const fs::path& folder, const std::string& sql) {
  auto made = orbrand_store::bench::realistic_store_copy(folder);
  if (!made) {
    state.SkipWithError(made.error().to_string().c_str());
    return {};
  }
  sqlite3* raw = nullptr;
  sqlite3_open_v2(made->c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  orbrand_store::sql::Connection connection(raw);
  // The log of that one large transaction is given back at once: two copies and their logs
  // would not fit on a small scratch disk.
  if (auto done = orbrand_store::sql::execute_batch(raw, sql + "PRAGMA wal_checkpoint(TRUNCATE);"); !done) {
    state.SkipWithError(done.error().to_string().c_str());
    return {};
  }
  return *made;
}

fs::path prepared_store(benchmark::State& state) {
  static const fs::path copy = copy_with(state, orbrand_store::bench::scratch_folder(), prepare_sql);
  return copy;
}

// A store on the prepared copy, whose handle (argument 1) stops keeping the summary tables: the
// floor under what their upkeep adds to a write, on the same file and in the same run. The tables
// then miss that handle's writes; no benchmark reads them.
class BenchStore {
 public:
  explicit BenchStore(benchmark::State& state) {
    without_upkeep_ = state.range(0) == 1;
    auto opened = Store::open(prepared_store(state));
    if (!opened) {
      state.SkipWithError(opened.error().to_string().c_str());
      return;
    }
    store_ = std::move(opened).value();
    if (without_upkeep_) orbrand_store::detail::StoreAccess::stop_summary_upkeep(*store_);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  explicit operator bool() const { return store_.has_value(); }
  Store* operator->() { return &*store_; }
  sqlite3* db() { return orbrand_store::detail::StoreAccess::connection(*store_); }

 private:
  std::optional<Store> store_;
  bool without_upkeep_ = false;
};

// The pages a handle has written to the log so far: what a write's commit costs in the log grows
// with them.
std::int64_t pages_written(sqlite3* db) {
  int written = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0);
  return written;
}

void count_pages(benchmark::State& state, sqlite3* db, std::int64_t since) {
  state.counters["pages_written"] =
      benchmark::Counter(static_cast<double>(pages_written(db) - since), benchmark::Counter::kAvgIterations);
}


const std::string bot = "00000000-0000-7000-8000-000000000000";
const std::string run = "00000000-0002-7000-8000-000000000000";
// A task's run added by `prepare_sql`: the only run of its trigger, with one proposal carried out
// and one rehearsed.
const std::string task_trigger = "vendra:bench-task";
const std::string task_run = "bench-task-run";

orbrand_store::NewAction new_action(std::int64_t n) {
  orbrand_store::NewAction action;
  action.bot = bot;
  action.run = run;
  action.tool = "mail_send";
  action.proposal.title = "Send a reply";
  action.proposal.recipients = {"someone@example.com"};
  action.proposal.subject = "Re: invoice";
  action.proposal.body = "Thanks, see you then.";
  action.content_hash = "bench-" + std::to_string(n);
  action.payload = *base::json::Value::parse(
      R"({"to":["someone@example.com"],"subject":"Re: invoice","body":"Thanks, see you then."})");
  action.klass = orbrand_policy::ActionClass::Send;
  return action;
}

void BM_Propose(benchmark::State& state) {
  BenchStore store(state);
  if (!store) return;
  static std::int64_t n = 0;
  for (auto _ : state) {
    auto proposed = store->propose(new_action(++n));
    if (!proposed || !proposed->is_new) return state.SkipWithError("propose failed");
  }
}
BENCHMARK(BM_Propose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same row's INSERT alone, with its texts made beforehand: the floor under `propose`.
void BM_BareInsertOfTheSameRow(benchmark::State& state) {
  auto store = Store::open(prepared_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(*store);
  const auto action = new_action(0);
  const std::string payload = orbrand_store::json_text(action.payload);
  const std::string card = orbrand_store::json_text(action.proposal);
  static std::int64_t n = 0;
  for (auto _ : state) {
    auto done = orbrand_store::sql::execute(
        db,
        "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9)",
        orbrand_store::new_id(), bot, run, action.tool, action.klass, payload, card, "bare-" + std::to_string(++n),
        base::Instant::now());
    if (!done) return state.SkipWithError(done.error().to_string().c_str());
  }
}
BENCHMARK(BM_BareInsertOfTheSameRow)->Unit(benchmark::kMicrosecond);

// 100k cards carried out, one to three recipients each.
void BM_SentRecipients(benchmark::State& state) {
  auto store = Store::open_readonly(prepared_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  std::size_t count = 0;
  for (auto _ : state) {
    auto recipients = store->sent_recipients();
    if (!recipients) return state.SkipWithError(recipients.error().to_string().c_str());
    count = recipients->size();
  }
  state.counters["recipients"] = static_cast<double>(count);
}
BENCHMARK(BM_SentRecipients)->Unit(benchmark::kMillisecond);

// The proposal lists, each against the bare SELECT of the same rows: everybody's latest 500 (the
// app's main view), everybody's pending ones (the app's waiting count, the spoken status), and
// one bot's, on the realistic store and on a copy where one bot made all 200,000 proposals.
struct List {
  const char* name;
  bool big_bot;  // on the copy whose first bot made every proposal
  bool one_bot;
  bool all;
};
constexpr List lists[] = {
    {"everybody's latest", false, false, true},   {"everybody's pending", false, false, false},
    {"one bot's latest", false, true, true},      {"one bot's pending", false, true, false},
    {"the big bot's latest", true, true, true},   {"the big bot's pending", true, true, false},
    {"everybody's pending, big bot", true, false, false},
};

fs::path big_bot_store(benchmark::State& state) {
  static const fs::path copy = copy_with(state, orbrand_store::bench::scratch_folder() / "big-bot",
                                         "UPDATE actions SET bot_id = '" + bot + "';");
  return copy;
}

std::optional<Store> list_store(benchmark::State& state, const List& list) {
  fs::path path;
  if (list.big_bot) {
    path = big_bot_store(state);
  } else if (auto made = orbrand_store::bench::realistic_store(); made) {
    path = *made;
  } else {
    state.SkipWithError(made.error().to_string().c_str());
  }
  if (path.empty()) return std::nullopt;
  // A read-write open first, so a copy gains the indexes as a user's file does.
  if (auto opened = Store::open(path); !opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return std::nullopt;
  }
  auto store = Store::open_readonly(path);
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*store);
}

base::Result<std::vector<orbrand_ipc::Action>> list_of(Store& store, const List& list) {
  return store.actions(list.one_bot ? std::optional<std::string_view>(bot) : std::nullopt, list.all);
}

void BM_ActionsList(benchmark::State& state) {
  const List& list = lists[state.range(0)];
  state.SetLabel(list.name);
  auto store = list_store(state, list);
  if (!store) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto listed = list_of(*store, list);
    if (!listed) return state.SkipWithError(listed.error().to_string().c_str());
    rows = listed->size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ActionsList)->DenseRange(0, std::size(lists) - 1)->Unit(benchmark::kMicrosecond);

// The floor: the same rows, found beforehand, read by their ids with one prepared statement,
// each column stepped over as SQLite holds it; nothing parsed.
void BM_BareSelectOfTheSameRows(benchmark::State& state) {
  const List& list = lists[state.range(0)];
  state.SetLabel(list.name);
  auto store = list_store(state, list);
  if (!store) return;
  auto listed = list_of(*store, list);
  if (!listed) return state.SkipWithError(listed.error().to_string().c_str());
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(*store);
  auto select = orbrand_store::sql::Statement::prepare(
      db,
      "SELECT id, bot_id, run_id, tool, class, payload, proposal, status, result, created_at, decided_at, "
      "executed_at, execute_at, decided_via, case_id, reject_reason, decided_by FROM actions WHERE id = ?1");
  if (!select) return state.SkipWithError(select.error().to_string().c_str());
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& action : *listed) {
      if (!select->bind_all(action.id) || !select->step().value_or(false))
        return state.SkipWithError("a listed row is gone");
      const auto row = select->row();
      for (int i = 0; i < 17; ++i)
        if (!row.is_null(i)) bytes += row.text(i).value_or("").size();
      (void)select->reset();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(listed->size());
}
BENCHMARK(BM_BareSelectOfTheSameRows)->DenseRange(0, std::size(lists) - 1)->Unit(benchmark::kMicrosecond);

// A read of the bot that made every proposal, 4,000 of them waiting: its pending count.
void BM_BigBot(benchmark::State& state) {
  auto store = list_store(state, lists[4]);
  if (!store) return;
  std::uint32_t pending = 0;
  for (auto _ : state) {
    auto read = store->bot(bot);
    if (!read) return state.SkipWithError(read.error().to_string().c_str());
    pending = read->pending;
  }
  state.counters["pending"] = pending;
}
BENCHMARK(BM_BigBot)->Unit(benchmark::kMicrosecond);

// One tool call's ledger writes: a new key started, then ended.
void BM_BeginAndFinishStep(benchmark::State& state) {
  auto store = Store::open(prepared_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  static std::int64_t n = 0;
  for (auto _ : state) {
    const orbrand_store::NewStep step{run, bot, "mail_search", "read", "allow", "bench-" + std::to_string(++n)};
    auto started = store->begin_step(step);
    if (!started) return state.SkipWithError(started.error().to_string().c_str());
    const auto* fresh = std::get_if<orbrand_store::StepStart::Started>(&started->value);
    if (fresh == nullptr) return state.SkipWithError("not started");
    if (!store->finish_step(fresh->id, "done", "3 messages")) return state.SkipWithError("finish failed");
  }
}
BENCHMARK(BM_BeginAndFinishStep)->Unit(benchmark::kMicrosecond);

// A repeated call: the look-up that answers with the stored result.
void BM_BeginStepDone(benchmark::State& state) {
  auto store = Store::open(prepared_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  const orbrand_store::NewStep step{"00000007-0002-7000-8000-000000000007",
                                    "00000007-0000-7000-8000-000000000007",
                                    "mail_search",
                                    "read",
                                    "allow",
                                    std::string(63, '0') + "7"};
  for (auto _ : state) {
    auto again = store->begin_step(step);
    if (!again || !std::holds_alternative<orbrand_store::StepStart::Done>(again->value))
      return state.SkipWithError("not done");
  }
}
BENCHMARK(BM_BeginStepDone)->Unit(benchmark::kMicrosecond);

// A run as the engine makes one for a turn: started, then ended with its cost.
void BM_StartAndFinishRun(benchmark::State& state) {
  BenchStore store(state);
  if (!store) return;
  const auto owner = store->bot(bot);
  if (!owner) return state.SkipWithError(owner.error().to_string().c_str());
  const std::int64_t written = pages_written(store.db());
  for (auto _ : state) {
    auto id = store->start_run(*owner, "manual");
    if (!id) return state.SkipWithError(id.error().to_string().c_str());
    if (!store->finish_run(*id, "completed", 0.01, std::nullopt)) return state.SkipWithError("finish failed");
  }
  count_pages(state, store.db(), written);
}
BENCHMARK(BM_StartAndFinishRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The proposal `id` of the bot's run waiting again, made if there is none: a decision to take again.
base::Result<void> wait_again(sqlite3* db, const std::string& id, const std::string& bot, const std::string& run) {
  return orbrand_store::sql::execute(
      db,
      "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at) "
      "VALUES (?1, ?2, ?3, 'mail_send', 'send', '{}', '{\"title\":\"Send a reply\"}', ?1, 'pending', "
      "'2024-01-05T10:00:00+00:00') "
      "ON CONFLICT (id) DO UPDATE SET status = 'pending', decided_at = NULL, decided_via = NULL, decided_by = NULL",
      id, bot, run);
}

// A decision on a waiting proposal of one bot (the second argument) whose run exists: the user's
// rejection. Between two, untimed, the proposal waits again.
void BM_Decide(benchmark::State& state) {
  BenchStore store(state);
  if (!store) return;
  const std::int64_t bot_number = state.range(1);
  char owner[40], of_run[40];
  std::snprintf(owner, sizeof owner, "%08llx-0000-7000-8000-%012llx", static_cast<unsigned long long>(bot_number),
                static_cast<unsigned long long>(bot_number));
  // Run number `bot_number` is the bot's: the generator deals runs to the bots in turn.
  std::snprintf(of_run, sizeof of_run, "%08llx-0002-7000-8000-%012llx", static_cast<unsigned long long>(bot_number),
                static_cast<unsigned long long>(bot_number));
  const std::string id = "bench-decide-" + std::to_string(bot_number);
  const auto waiting = [&] { return wait_again(store.db(), id, owner, of_run); };
  std::int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto made = waiting(); !made) return state.SkipWithError(made.error().to_string().c_str());
    const std::int64_t before = pages_written(store.db());
    state.ResumeTiming();
    auto decided = store->reject(id, orbrand_ipc::DecidedVia::App, std::nullopt);
    state.PauseTiming();
    if (!decided || !*decided) return state.SkipWithError("not rejected");
    written += pages_written(store.db()) - before;
    state.ResumeTiming();
  }
  count_pages(state, store.db(), pages_written(store.db()) - written);
}
BENCHMARK(BM_Decide)
    ->ArgsProduct({{0, 1}, {0, 7, 14, 21, 25, 28, 35, 42, 49}})
    ->Unit(benchmark::kMicrosecond);

// A run's start and end (argument 0), or a decision of bot 7's waiting proposal (argument 1),
// with the summaries' upkeep and without it in turn on one handle, which one first changing from
// round to round: the figure and its floor taken in the same moments, so a machine busier for a
// while weighs on both (taken one after the other, the two spread by half from run to run on a
// shared machine). The medians of each one's CPU time, and their ratio, are the counters; for a
// run, the start's and the end's as well (`start_with_us`, `start_without_us`, `end_…`).
void BM_WritesInTurn(benchmark::State& state) {
  auto opened = Store::open(prepared_store(state));
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  Store& store = *opened;
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  const bool decision = state.range(0) == 1;
  const auto owner = store.bot(bot);
  if (!owner) return state.SkipWithError(owner.error().to_string().c_str());
  const std::string decider = "00000007-0000-7000-8000-000000000007";
  const std::string decided_run = "00000007-0002-7000-8000-000000000007";
  std::vector<double> starts[2], ends[2];  // without, with
  const auto write = [&](bool keep) -> bool {
    orbrand_store::detail::StoreAccess::keep_summaries(store, keep);
    if (!decision) {
      const double before = thread_cpu_us();
      auto id = store.start_run(*owner, "manual");
      const double started = thread_cpu_us();
      const bool ended = id && store.finish_run(*id, "completed", 0.01, std::nullopt).ok();
      starts[keep].push_back(started - before);
      ends[keep].push_back(thread_cpu_us() - started);
      return ended;
    }
    const std::string id = keep ? "bench-turn-kept" : "bench-turn-bare";
    auto decided = store.reject(id, orbrand_ipc::DecidedVia::App, std::nullopt);
    return decided && *decided;
  };
  const auto waiting = [&](const std::string& id) { return wait_again(db, id, decider, decided_run); };
  std::vector<double> kept, bare;
  for (auto _ : state) {
    if (decision && (!waiting("bench-turn-kept") || !waiting("bench-turn-bare")))
      return state.SkipWithError("no waiting proposal");
    const bool kept_first = kept.size() % 2 == 0;
    for (const bool keep : {kept_first, !kept_first}) {
      const double before = thread_cpu_us();
      if (!write(keep)) return state.SkipWithError("the write failed");
      (keep ? kept : bare).push_back(thread_cpu_us() - before);
    }
  }
  orbrand_store::detail::StoreAccess::keep_summaries(store, true);
  state.counters["with_us"] = median_of(kept);
  state.counters["without_us"] = median_of(bare);
  state.counters["ratio"] = median_of(kept) / std::max(median_of(bare), 1e-9);
  if (!decision) {
    state.counters["start_with_us"] = median_of(starts[1]);
    state.counters["start_without_us"] = median_of(starts[0]);
    state.counters["end_with_us"] = median_of(ends[1]);
    state.counters["end_without_us"] = median_of(ends[0]);
  }
  state.SetLabel(decision ? "a decision" : "a run's start and end");
}
BENCHMARK(BM_WritesInTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A rejection of a proposal whose completed run has no other proposal, and of one whose completed
// run has 3,000 others carried out unchanged, in turn on one handle: whether the run is still
// untouched after it is asked of the run's rejected or edited proposals, so the second should
// cost what the first does. The medians of each one's CPU time, and their ratio, are the counters.
void BM_RejectionByRunSize(benchmark::State& state) {
  auto opened = Store::open(prepared_store(state));
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  Store& store = *opened;
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  const std::string owner = "00000007-0000-7000-8000-000000000007";
  // Two completed runs of bot 7, the second with 3,000 proposals carried out.
  auto made = orbrand_store::sql::execute_batch(
      db,
      "INSERT OR IGNORE INTO runs (id, bot_id, trigger, status, agent, model, cost_usd, started_at, ended_at) VALUES "
      "('bench-run-alone', '" + owner + "', 'manual', 'completed', 'tavik', 'model-1', 0.01, "
      "'2024-01-05T09:00:00+00:00', '2024-01-05T09:01:00+00:00'), "
      "('bench-run-many', '" + owner + "', 'manual', 'completed', 'tavik', 'model-1', 0.01, "
      "'2024-01-05T09:00:00+00:00', '2024-01-05T09:01:00+00:00');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 3000) "
      "INSERT OR IGNORE INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, "
      "result, created_at, decided_at) "
      "SELECT printf('bench-many-%d', i), '" + owner + "', 'bench-run-many', 'mail_send', 'send', '{}', "
      "'{\"title\":\"Send a reply\"}', printf('bench-many-%d', i), 'done', 'sent', '2024-01-05T09:00:30+00:00', "
      "'2024-01-05T09:02:00+00:00' FROM n;");
  if (!made) return state.SkipWithError(made.error().to_string().c_str());
  const auto waiting = [&](const std::string& id, const std::string& of_run) {
    return wait_again(db, id, owner, of_run);
  };
  std::vector<double> alone, among;
  for (auto _ : state) {
    if (!waiting("bench-reject-alone", "bench-run-alone") || !waiting("bench-reject-many", "bench-run-many"))
      return state.SkipWithError("no waiting proposal");
    const bool alone_first = alone.size() % 2 == 0;
    for (const bool lone : {alone_first, !alone_first}) {
      const double before = thread_cpu_us();
      auto decided =
          store.reject(lone ? "bench-reject-alone" : "bench-reject-many", orbrand_ipc::DecidedVia::App, std::nullopt);
      if (!decided || !*decided) return state.SkipWithError("not rejected");
      (lone ? alone : among).push_back(thread_cpu_us() - before);
    }
  }
  state.counters["one_us"] = median_of(alone);
  state.counters["of_3000_us"] = median_of(among);
  state.counters["ratio"] = median_of(among) / std::max(median_of(alone), 1e-9);
}
BENCHMARK(BM_RejectionByRunSize)->Unit(benchmark::kMicrosecond);

// The tick after a long pause: 4,000 proposals waiting for longer than the expiry time, spread
// over the bots and their runs, each expired and told in its bot's thread. Made again, untimed,
// before each repetition.
void BM_ExpireWaiting(benchmark::State& state) {
  BenchStore store(state);
  if (!store) return;
  constexpr std::int64_t count = 4000;
  static std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    auto made = orbrand_store::sql::execute(
        store.db(),
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
        "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at) "
        "SELECT printf('bench-wait-%d-%d', ?1, i), printf('%08x-0000-7000-8000-%012x', i % 50, i % 50), "
        "printf('%08x-0002-7000-8000-%012x', i % 50, i * 7 % 20000 * 50 + i % 50), 'mail_send', 'send', '{}', "
        "'{\"title\":\"Send a reply\"}', printf('bench-wait-%d-%d', ?1, i), 'pending', "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 200, 'unixepoch') FROM n",
        round, count);
    if (!made) return state.SkipWithError(made.error().to_string().c_str());
    state.ResumeTiming();
    for (std::int64_t i = 0; i < count; ++i) {
      auto expired = store->expire("bench-wait-" + std::to_string(round) + "-" + std::to_string(i));
      if (!expired || !*expired) return state.SkipWithError("not expired");
      tavik_core::model::Notice notice;
      notice.text = "A proposal waited too long and expired: " + (*expired)->proposal.title;
      if (!store->append_item((*expired)->bot, tavik_core::model::ItemContent(std::move(notice))))
        return state.SkipWithError("not told");
    }
  }
}
BENCHMARK(BM_ExpireWaiting)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// The latest run of a trigger: a task's own (one run), and a routine's (about 28k runs).
void BM_RunForTrigger(benchmark::State& state) {
  auto store = Store::open_readonly(prepared_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  const std::string trigger = state.range(0) == 0 ? task_trigger : "routine:3";
  state.SetLabel(trigger);
  for (auto _ : state) {
    auto found = store->run_for_trigger(trigger);
    if (!found || !*found) return state.SkipWithError("no run for the trigger");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RunForTrigger)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ActionsForTrigger(benchmark::State& state) {
  auto store = Store::open_readonly(prepared_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  for (auto _ : state) {
    auto list = store->actions_for_trigger(task_trigger);
    if (!list || list->size() != 2) return state.SkipWithError("not the task's two proposals");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ActionsForTrigger)->Unit(benchmark::kMicrosecond);

void BM_Simulated(benchmark::State& state) {
  auto store = Store::open_readonly(prepared_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  for (auto _ : state) {
    auto list = store->simulated(task_run);
    if (!list || list->size() != 1) return state.SkipWithError("not the run's one rehearsal");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Simulated)->Unit(benchmark::kMicrosecond);

}  // namespace
