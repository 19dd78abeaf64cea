// Transcript benchmarks on the realistic store (50 bots, 1M items): appending against a bare
// INSERT of the same row, search latency (p50 and p95) for a rare word, a common word and a
// two-letter prefix, and opening a long thread (a page of 100 items read and written into a
// reply) against the raw SELECT of the same rows.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "orbrand_store/store.hpp"
#include "realistic_store.hpp"
#include "sqlite.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_store::Store;

// The realistic store's first bot, whose thread has 20,000 items.
constexpr const char* bot = "00000000-0000-7000-8000-000000000000";

fs::path cached_store(benchmark::State& state) {
  auto path = orbrand_store::bench::realistic_store();
  if (!path) state.SkipWithError(path.error().to_string().c_str());
  return path ? *path : fs::path();
}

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

// A user message of about 200 characters, which also sets the bot's line.
const std::string message_text =
    "invoice meeting roof: could you look at this before the meeting and draft a short reply to the customer? "
    "Reference number 4711, and keep Åse in copy, thanks a lot.";

void BM_AppendItem(benchmark::State& state) {
  auto store = Store::open(writable_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  const tavik_core::model::ItemContent content = tavik_core::model::User{.text = message_text};
  for (auto _ : state) {
    auto item = store->append_item(bot, content);
    if (!item) return state.SkipWithError(item.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendItem)->UseRealTime();

// The same row by one prepared INSERT in autocommit mode, the full-text trigger included: the
// floor under an append. Each run numbers its rows after the thread's newest, whoever wrote it
// (the appends above, or an earlier repetition), and first writes a few untimed, so it starts
// with the pages an append finds cached.
void BM_BareInsertOfTheSameRow(benchmark::State& state) {
  const std::string content = "{\"kind\":\"user\",\"text\":\"" + message_text + "\"}";
  sqlite3* raw = nullptr;
  sqlite3_open_v2(writable_store(state).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  orbrand_store::sql::Connection connection(raw);
  if (!orbrand_store::sql::execute_batch(raw, "PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;"))
    return state.SkipWithError("settings");
  auto newest = orbrand_store::sql::query_value<std::int64_t>(
      raw, "SELECT COALESCE(MAX(seq), 0) FROM transcript_items WHERE thread_id = ?1", bot);
  if (!newest || !*newest) return state.SkipWithError("no thread");
  std::int64_t seq = **newest;
  auto insert = orbrand_store::sql::Statement::prepare(
      raw, "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return state.SkipWithError(insert.error().to_string().c_str());
  const auto insert_one = [&] {
    ++seq;
    return insert->bind_all(orbrand_store::new_id(), bot, seq, content, base::Instant::now()) && insert->step() &&
           insert->reset();
  };
  for (int warm = 0; warm < 20; ++warm)
    if (!insert_one()) return state.SkipWithError(orbrand_store::sql::last_error(raw).to_string().c_str());
  for (auto _ : state) {
    if (!insert_one()) return state.SkipWithError(orbrand_store::sql::last_error(raw).to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsertOfTheSameRow)->UseRealTime();

// Each call timed on its own, for the median and the 95th percentile.
void search_latency(benchmark::State& state, const char* text) {
  auto store = Store::open_readonly(cached_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  std::vector<double> millis;
  std::size_t hits = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto found = store->search(text, 40);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (!found) return state.SkipWithError(found.error().to_string().c_str());
    hits = found->size();
  }
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK_CAPTURE(search_latency, rare_word, "123453")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_latency, common_word, "invoice")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_latency, two_words, "invoice tomorrow")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_latency, two_letter_prefix, "re")->Unit(benchmark::kMillisecond);

// Opening a long thread: the newest 100 items, their content parsed, written into one reply.
void BM_ItemsPageIntoReply(benchmark::State& state) {
  auto store = Store::open_readonly(cached_store(state));
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto items = store->items(bot, std::nullopt, 100);
    if (!items || items->size() != 100) return state.SkipWithError(items ? "short page" : items.error().to_string().c_str());
    std::string reply = "{\"items\":[";
    for (const auto& item : *items) {
      if (reply.back() != '[') reply += ',';
      if (!item.serialize(reply)) return state.SkipWithError("serialize");
    }
    reply += "]}";
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ItemsPageIntoReply)->Unit(benchmark::kMicrosecond);

// The same rows by the same SELECT, columns read as text only.
void BM_ItemsPageRawSelect(benchmark::State& state) {
  const fs::path path = cached_store(state);
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  orbrand_store::sql::Connection connection(raw);
  for (auto _ : state) {
    auto statement = orbrand_store::sql::Statement::prepare(
        raw,
        "SELECT id, thread_id, seq, content, created_at FROM transcript_items "
        "WHERE thread_id = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3");
    if (!statement || !statement->bind_all(bot, std::numeric_limits<std::int64_t>::max(), 100))
      return state.SkipWithError("prepare");
    std::size_t bytes = 0;
    while (statement->step().value_or(false)) {
      const auto row = statement->row();
      for (int i : {0, 1, 3, 4}) bytes += row.text(i).value_or("").size();
      bytes += static_cast<std::size_t>(row.integer(2).value_or(0) & 1);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ItemsPageRawSelect)->Unit(benchmark::kMicrosecond);

}  // namespace
