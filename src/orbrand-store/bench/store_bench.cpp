// Store benchmarks: opening (against a bare SQLite open), the first read-write open that adds the
// indexes for speed, appending to the audit log, walking the chain at a million rows against the
// same walk without hashing, the audit rows of one run, and how long appends take while the log
// is checkpointed (inside the commits, SQLite's own way, against the checkpointer's thread).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_store/migrations.hpp"
#include "orbrand_store/store.hpp"
#include "checkpointer.hpp"
#include "realistic_store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_store::Store;

fs::path cached_store(benchmark::State& state) {
  auto path = orbrand_store::bench::realistic_store();
  if (!path) state.SkipWithError(path.error().to_string().c_str());
  return path ? *path : fs::path();
}

// One writable copy of the realistic store per process, shared by the benchmarks that write.
fs::path writable_store(benchmark::State& state) {
  static std::optional<fs::path> copy;
  if (!copy) {
    auto made = orbrand_store::bench::realistic_store_copy(orbrand_store::bench::scratch_folder());
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      return {};
    }
    copy = *made;
  }
  return *copy;
}

void BM_BareSqliteOpen(benchmark::State& state) {
  const fs::path path = cached_store(state);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    auto version = orbrand_store::sql::query_value<std::int64_t>(db, "PRAGMA user_version");
    benchmark::DoNotOptimize(version);
    sqlite3_close_v2(db);
  }
}
BENCHMARK(BM_BareSqliteOpen);

void BM_OpenNewFile(benchmark::State& state) {
  const fs::path path = orbrand_store::bench::scratch_folder() / "new.db";
  for (auto _ : state) {
    {
      auto store = Store::open(path);
      if (!store) state.SkipWithError(store.error().to_string().c_str());
    }
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNewFile);

void BM_OpenCurrentFile(benchmark::State& state) {
  const fs::path path = writable_store(state);
  for (auto _ : state) {
    auto store = Store::open(path);
    if (!store) state.SkipWithError(store.error().to_string().c_str());
  }
}
BENCHMARK(BM_OpenCurrentFile);

std::int64_t used_pages(sqlite3* db) {
  const auto pages = orbrand_store::sql::query_value<std::int64_t>(
      db, "SELECT page_count - freelist_count FROM pragma_page_count, pragma_freelist_count");
  return pages && *pages ? **pages : 0;
}

// A user's first read-write open after the upgrade: a copy of the realistic store without the
// indexes for speed gains all of them. One iteration, the whole cost of that one open; the
// counters give the file's pages in use before and after.
void BM_FirstOpenAddsIndexes(benchmark::State& state) {
  const fs::path folder = orbrand_store::bench::scratch_folder() / "first-open";
  auto copy = orbrand_store::bench::realistic_store_copy(folder);
  if (!copy) return state.SkipWithError(copy.error().to_string().c_str());
  std::int64_t before = 0;
  {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(copy->c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    orbrand_store::sql::Connection connection(raw);
    for (const std::string_view name : orbrand_store::index_names())
      if (auto dropped = orbrand_store::sql::execute_batch(raw, "DROP INDEX IF EXISTS " + std::string(name)); !dropped)
        return state.SkipWithError(dropped.error().to_string().c_str());
    before = used_pages(raw);
  }
  for (auto _ : state) {
    auto store = Store::open(*copy);
    if (!store) return state.SkipWithError(store.error().to_string().c_str());
    state.PauseTiming();
    state.counters["pages_before"] = static_cast<double>(before);
    state.counters["pages_after"] =
        static_cast<double>(used_pages(orbrand_store::detail::StoreAccess::connection(*store)));
    state.ResumeTiming();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_FirstOpenAddsIndexes)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OpenReadonly(benchmark::State& state) {
  const fs::path path = cached_store(state);
  for (auto _ : state) {
    auto store = Store::open_readonly(path);
    if (!store) state.SkipWithError(store.error().to_string().c_str());
  }
}
BENCHMARK(BM_OpenReadonly);

// The audit row the append benchmarks write: one proposed send of one bot's run.
orbrand_store::AuditEntry tool_call_entry() {
  return {.kind = "tool_call",
          .bot_id = "00000001-0000-7000-8000-000000000001",
          .run_id = "00000001-0002-7000-8000-000000000001",
          .tool = "mail_send",
          .klass = "send",
          .decision = "propose",
          .detail = "{\"to\":[\"someone@example.com\"]}",
          .ok = true};
}

void BM_AuditAppend(benchmark::State& state) {
  auto store = Store::open(writable_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  const orbrand_store::AuditEntry entry = tool_call_entry();
  for (auto _ : state) {
    if (auto done = store->audit(entry); !done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditAppend);

// Audit appends at 2,000 a second (the daemon's goal for events), each timed alone: with
// argument 0 SQLite checkpoints inside the commit that fills the log past 1000 pages, as it does
// by default (the floor the store had); with 1 the store's checkpointer does it on its own thread.
// The tail (p99, max) shows whether a commit waited for a checkpoint's disk flushes.
void BM_AuditAppendWhileCheckpointing(benchmark::State& state) {
  auto store = Store::open(writable_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(*store);
  // Setting SQLite's own automatic checkpoint takes the commit hook back from the checkpointer.
  if (state.range(0) == 0) sqlite3_wal_autocheckpoint(db, orbrand_store::Checkpointer::threshold);
  const orbrand_store::AuditEntry entry = tool_call_entry();
  using Clock = std::chrono::steady_clock;
  constexpr int appends = 10'000;
  constexpr auto period = std::chrono::microseconds(500);
  std::vector<double> took;
  took.reserve(appends);
  // The chain's newest pages in the page cache first.
  for (int i = 0; i < 100; ++i)
    if (auto done = store->audit(entry); !done) return state.SkipWithError(done.error().to_string().c_str());
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < appends; ++i) {
      std::this_thread::sleep_until(start + i * period);
      const auto before = Clock::now();
      if (auto done = store->audit(entry); !done) return state.SkipWithError(done.error().to_string().c_str());
      took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
  }
  std::sort(took.begin(), took.end());
  const auto at = [&](double share) { return took[static_cast<std::size_t>(share * (took.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = took.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(took.size()));
}
BENCHMARK(BM_AuditAppendWhileCheckpointing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VerifyAudit(benchmark::State& state) {
  auto store = Store::open_readonly(cached_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto count = store->verify_audit();
    if (!count) state.SkipWithError(count.error().to_string().c_str());
    rows += count.value_or(0);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_VerifyAudit)->Unit(benchmark::kMillisecond);

// The walk's own SELECT, stepping and reading the same columns, without hashing: the floor.
void BM_WalkAuditWithoutHashing(benchmark::State& state) {
  const fs::path path = cached_store(state);
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  orbrand_store::sql::Connection connection(raw);
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto statement = orbrand_store::sql::Statement::prepare(
        raw,
        "SELECT id, at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash "
        "FROM audit_log WHERE id > ?1 ORDER BY id");
    if (!statement || !statement->bind_all(0)) return state.SkipWithError("prepare");
    std::size_t bytes = 0;
    while (statement->step().value_or(false)) {
      const auto row = statement->row();
      for (int i = 1; i < 12; ++i)
        if (!row.is_null(i) && i != 9) bytes += row.text(i).value_or("").size();
      ++rows;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_WalkAuditWithoutHashing)->Unit(benchmark::kMillisecond);

// After one full walk, each check walks the checkpoint row and what came after it.
void BM_AuditIntactAfterOneNewRow(benchmark::State& state) {
  auto store = Store::open(writable_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  if (!store->audit_intact()) return state.SkipWithError("the copied chain is broken");
  const orbrand_store::AuditEntry entry{.kind = "connection", .detail = "mail connected", .ok = true};
  for (auto _ : state) {
    state.PauseTiming();
    if (!store->audit(entry)) state.SkipWithError("append failed");
    state.ResumeTiming();
    if (!store->audit_intact()) state.SkipWithError("chain not intact");
  }
}
BENCHMARK(BM_AuditIntactAfterOneNewRow)->Unit(benchmark::kMicrosecond);

// One run's rows among a million, as an audit record of the run and the run's tool calls read
// them. The generator gives each run one row.
constexpr const char* audited_run = "00000003-0002-7000-8000-000000000001";

void BM_AuditRecordsOfARun(benchmark::State& state) {
  auto store = Store::open_readonly(cached_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  for (auto _ : state) {
    auto records = store->audit_records(audited_run);
    if (!records || records->size() != 1) return state.SkipWithError("not the run's one row");
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_AuditRecordsOfARun)->Unit(benchmark::kMicrosecond);

void BM_RunCalls(benchmark::State& state) {
  auto store = Store::open_readonly(cached_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  const base::Instant until = *base::Instant::parse_rfc3339("2025-01-01T00:00:00Z");
  for (auto _ : state) {
    auto calls = store->run_calls(audited_run, until);
    if (!calls || calls->size() != 1) return state.SkipWithError("not the run's one call");
    benchmark::DoNotOptimize(calls);
  }
}
BENCHMARK(BM_RunCalls)->Unit(benchmark::kMicrosecond);

}  // namespace
