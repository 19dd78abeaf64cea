// Reading bots against the realistic store (50 bots, 20k runs and 4k proposals each): `bot` and
// `bots` against the same column list with none or only some of the three computed figures, and
// with today's cost as its bare local-date condition, without the range of stored times in front.
// The clock stands inside the stored runs' days, in Europe/Oslo, so today has runs. Also the
// memories and skills a bot's agent reads at every launch, 200 of each.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bot_row.hpp"
#include "orbrand_store/store.hpp"
#include "realistic_store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_store::Store;

// Runs of the realistic store start 2024-01-01 and end on the 12th.
constexpr std::int64_t clock_seconds = 1704540000;  // 2024-01-06T11:20:00Z
constexpr const char* first_bot = "00000007-0000-7000-8000-000000000007";

void use_oslo() {
  static const bool done = [] {
    ::setenv("TZ", "Europe/Oslo", 1);
    ::tzset();
    return true;
  }();
  (void)done;
}

orbrand_store::Clock fixed_clock() {
  return [] { return *base::Instant::from_unix(clock_seconds); };
}

std::optional<Store> realistic(benchmark::State& state) {
  use_oslo();
  auto path = orbrand_store::bench::realistic_store();
  if (!path) {
    state.SkipWithError(path.error().to_string().c_str());
    return std::nullopt;
  }
  auto store = Store::open_readonly(*path, {.clock = fixed_clock()});
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*store);
}

// The bot column list with each computed figure as given.
std::string columns(const std::string& pending, const std::string& spent, const std::string& running) {
  return "SELECT id, name, role, instructions, agent, model, color, status, last_line, last_activity_at, created_at, " +
         pending + ", policy, run_token_budget, daily_budget_usd, " + spent +
         ", browser_domains, delegates, rehearsal, mail_alias, confidential, redact_ids, " + running + " FROM bots ";
}

const std::string pending_figure =
    "(SELECT COUNT(*) FROM actions WHERE actions.bot_id = bots.id AND actions.status = 'pending')";
const std::string ranged_cost_figure =
    "(SELECT COALESCE(SUM(cost_usd), 0) FROM runs WHERE runs.bot_id = bots.id "
    "AND runs.started_at >= ?2 AND runs.started_at < ?3 "
    "AND date(runs.started_at, 'localtime') = date(?1, 'localtime'))";
// Today's cost as a bare local-date condition: every run of the bot goes through date().
const std::string unranged_cost_figure =
    "(SELECT COALESCE(SUM(cost_usd), 0) FROM runs WHERE runs.bot_id = bots.id "
    "AND date(runs.started_at, 'localtime') = date(?1, 'localtime') AND ?2 IS NOT ?3)";
const std::string running_figure =
    "(SELECT started_at FROM runs WHERE runs.bot_id = bots.id AND runs.status = 'running' "
    "ORDER BY started_at DESC LIMIT 1)";

// The variants set against each other, each with the same parameters as the store's own list.
struct Variant {
  const char* name;
  std::string columns;
};
const Variant variants[] = {
    {"no figures", columns("0", "0.0 + (?1 IS NOT ?2 IS NOT ?3)", "NULL")},
    {"pending", columns(pending_figure, "0.0 + (?1 IS NOT ?2 IS NOT ?3)", "NULL")},
    {"pending, today's cost", columns(pending_figure, ranged_cost_figure, "NULL")},
    {"pending, today's cost without the range", columns(pending_figure, unranged_cost_figure, "NULL")},
    {"all three, cost without the range", columns(pending_figure, unranged_cost_figure, running_figure)},
};

sqlite3* connection_of(Store& store) { return orbrand_store::detail::StoreAccess::connection(store); }

const std::string now_text = orbrand_store::time_text(*base::Instant::from_unix(clock_seconds));
// The local day of the clock in Oslo, 2024-01-06, widened by three hours, as the store binds it.
const std::string day_start = "2024-01-05T20:00:00+00:00";
const std::string day_end = "2024-01-07T02:00:00+00:00";

void BM_Bot(benchmark::State& state) {
  auto store = realistic(state);
  if (!store) return;
  for (auto _ : state) {
    auto bot = store->bot(first_bot);
    if (!bot) state.SkipWithError(bot.error().to_string().c_str());
    benchmark::DoNotOptimize(bot);
  }
}
BENCHMARK(BM_Bot)->Unit(benchmark::kMicrosecond);

void BM_BotVariant(benchmark::State& state) {
  auto store = realistic(state);
  if (!store) return;
  const Variant& variant = variants[state.range(0)];
  state.SetLabel(variant.name);
  for (auto _ : state) {
    auto bot = orbrand_store::sql::query_row(connection_of(*store), variant.columns + "WHERE id = ?4",
                                             orbrand_store::detail::bot_row, now_text, day_start, day_end, first_bot);
    if (!bot || !*bot) state.SkipWithError(bot ? "no bot" : bot.error().to_string().c_str());
    benchmark::DoNotOptimize(bot);
  }
}
BENCHMARK(BM_BotVariant)->DenseRange(0, std::size(variants) - 1)->Unit(benchmark::kMicrosecond);

void BM_Bots(benchmark::State& state) {
  auto store = realistic(state);
  if (!store) return;
  for (auto _ : state) {
    auto bots = store->bots();
    if (!bots || bots->size() != 50) state.SkipWithError("not the 50 bots");
    benchmark::DoNotOptimize(bots);
  }
}
BENCHMARK(BM_Bots)->Unit(benchmark::kMicrosecond);

void BM_BotsVariant(benchmark::State& state) {
  auto store = realistic(state);
  if (!store) return;
  const Variant& variant = variants[state.range(0)];
  state.SetLabel(variant.name);
  for (auto _ : state) {
    auto bots = orbrand_store::sql::query_rows(
        connection_of(*store),
        variant.columns + "WHERE archived = 0 ORDER BY COALESCE(last_activity_at, created_at) DESC",
        orbrand_store::detail::bot_row, now_text, day_start, day_end);
    if (!bots || bots->size() != 50) state.SkipWithError("not the 50 bots");
    benchmark::DoNotOptimize(bots);
  }
}
BENCHMARK(BM_BotsVariant)->DenseRange(0, std::size(variants) - 1)->Unit(benchmark::kMicrosecond);

// What the daemon's `update_bot` does under the store's lock, on a private copy, over the 50 bots in
// turn: the bot read, then the update of one setting (each pass a new daily budget). The parts
// alone beside it: the read, and the update of a bot read before.
struct WritableRealistic {
  std::optional<Store> store;
  std::vector<orbrand_ipc::Bot> bots;
  std::string error;

  WritableRealistic() {
    use_oslo();
    auto path = orbrand_store::bench::realistic_store_copy(orbrand_store::bench::scratch_folder());
    if (!path) {
      error = path.error().to_string();
      return;
    }
    auto opened = Store::open(*path, {.clock = fixed_clock()});
    if (!opened) {
      error = opened.error().to_string();
      return;
    }
    store.emplace(std::move(*opened));
    auto all = store->bots();
    if (!all) error = all.error().to_string();
    else bots = std::move(*all);
  }
};

WritableRealistic& writable() {
  static WritableRealistic made;
  return made;
}

void BM_UpdateBotHold(benchmark::State& state) {
  auto& w = writable();
  if (!w.store || w.bots.empty()) return state.SkipWithError(w.error.c_str());
  const int part = static_cast<int>(state.range(0));
  state.SetLabel(part == 0 ? "read and update" : part == 1 ? "read" : "update");
  std::size_t n = 0;
  for (auto _ : state) {
    auto& bot = w.bots[n % w.bots.size()];
    orbrand_ipc::BotPatch patch;
    patch.daily_budget_usd = 100.5 + static_cast<double>(n++);
    if (part == 0 || part == 1) {
      auto read = w.store->bot(bot.id);
      if (!read) return state.SkipWithError(read.error().to_string().c_str());
      if (part == 0) {
        auto updated = w.store->update_bot(*read, patch);
        if (!updated) return state.SkipWithError(updated.error().to_string().c_str());
      }
    } else {
      auto updated = w.store->update_bot(bot, patch);
      if (!updated) return state.SkipWithError(updated.error().to_string().c_str());
    }
  }
}
BENCHMARK(BM_UpdateBotHold)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A small store of its own: 5 bots with 200 memories and 200 skills each.
struct KnowledgeStore {
  fs::path folder = fs::temp_directory_path() / ("orbrand-bots-bench-" + std::to_string(::getpid()));
  std::optional<Store> store;
  std::string bot;

  KnowledgeStore() {
    fs::create_directories(folder);
    auto opened = Store::open(folder / "orbrand.db");
    if (!opened) return;
    store.emplace(std::move(*opened));
    for (int b = 0; b < 5; ++b) {
      auto made = store->create_bot({"Bot " + std::to_string(b), "", "", std::nullopt, std::nullopt});
      if (!made) return;
      bot = made->id;
      for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        (void)store->save_memory(bot, std::nullopt, "Remember that invoice " + n + " from Leverandør AS is paid by the 20th.",
                                 i % 2 ? "bot" : "user", i % 7 == 0);
        (void)store->save_skill({bot, "Skill " + n, "1. Open the inbox\n2. Find invoices\n3. Compare with the ledger",
                                 "The sums match", "Never pay", "Ask the user"});
      }
    }
  }
  ~KnowledgeStore() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

KnowledgeStore& knowledge() {
  static KnowledgeStore made;
  return made;
}

void BM_Memories(benchmark::State& state) {
  auto& k = knowledge();
  if (!k.store) return state.SkipWithError("no store");
  for (auto _ : state) {
    auto list = k.store->memories(k.bot);
    if (!list || list->size() != 200) state.SkipWithError("not 200 memories");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Memories)->Unit(benchmark::kMicrosecond);

void BM_Skills(benchmark::State& state) {
  auto& k = knowledge();
  if (!k.store) return state.SkipWithError("no store");
  for (auto _ : state) {
    auto list = k.store->skills(k.bot);
    if (!list || list->size() != 200) state.SkipWithError("not 200 skills");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Skills)->Unit(benchmark::kMicrosecond);

}  // namespace
