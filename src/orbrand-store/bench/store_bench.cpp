// Store benchmarks: opening (against a bare SQLite open), appending to the audit log, and
// walking the chain at a million rows, against the same walk without hashing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "orbrand_store/store.hpp"
#include "realistic_store.hpp"
#include "sqlite.hpp"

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

void BM_OpenReadonly(benchmark::State& state) {
  const fs::path path = cached_store(state);
  for (auto _ : state) {
    auto store = Store::open_readonly(path);
    if (!store) state.SkipWithError(store.error().to_string().c_str());
  }
}
BENCHMARK(BM_OpenReadonly);

void BM_AuditAppend(benchmark::State& state) {
  auto store = Store::open(writable_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  const orbrand_store::AuditEntry entry{.kind = "tool_call",
                                        .bot_id = "00000001-0000-7000-8000-000000000001",
                                        .run_id = "00000001-0002-7000-8000-000000000001",
                                        .tool = "mail_send",
                                        .klass = "send",
                                        .decision = "propose",
                                        .detail = "{\"to\":[\"someone@example.com\"]}",
                                        .ok = true};
  for (auto _ : state) {
    if (auto done = store->audit(entry); !done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditAppend);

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

}  // namespace
