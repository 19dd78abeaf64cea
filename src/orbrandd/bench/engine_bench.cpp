// Engine::start on an empty home and on a busy one (50 bots, 500 pending proposals whose
// connector takes 100 ms to describe each): start never waits for the re-describing, so the two
// should be close. And BotEgress::allows with 50 bots' lists.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "orbrand_engine/bot_egress.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// One send tool whose card takes 100 ms to make while `slow` is set. Its card keeps the bare
// title, so the proposals stay bare for the next start.
class SlowDescriber final : public orbrand_connectors::Connector {
 public:
  // Atomic because the benchmark's thread clears it while an engine's describing thread may be
  // reading it.
  std::atomic<bool> slow{true};
  std::string_view id() const override { return "notes"; }
  std::string label() const override { return "Notes"; }
  std::vector<orbrand_connectors::ToolSpec> tools() const override {
    return {{"notes_send", "Sends a note", base::json::Value(), orbrand_policy::ActionClass::Send}};
  }
  bool available_for(std::string_view) const override { return true; }
  base::Result<orbrand_connectors::Outcome> call(std::string_view, std::string_view,
                                                 const base::json::Value&) const override {
    return base::fail("not in the benchmark");
  }
  // The flag is read once on entry, so a call already asleep still takes its full 100 ms after the
  // flag is cleared, and later calls return at once. The title is the tool's name, the same one
  // the seeded proposals carry.
  orbrand_ipc::Proposal describe(std::string_view, std::string_view tool, const base::json::Value&) const override {
    if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    orbrand_ipc::Proposal card;
    card.title = std::string(tool);
    return card;
  }
};

// Seeds one database, then starts an engine on it in each iteration. Described one after another,
// the busy home's 50 x 10 proposals would take 500 x 100 ms = 50 s, so a start that waited for
// them would stand out clearly.
void start_engine(benchmark::State& state, bool busy) {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  const fs::path file = home.path() / "orbrand.db";
  {
    // Lives only in this block, so the seeding store is gone before the loop opens the same file.
    auto store = orbrand_store::Store::open(file);
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      return;
    }
    // With busy false the loop ends at once, but the database file has been made already, so both
    // cases start on an existing one.
    for (int b = 0; busy && b < 50; ++b) {
      const auto bot = store.value().create_bot(
          orbrand_ipc::NewBot{"Bot " + std::to_string(b), "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
      for (int p = 0; bot && p < 10; ++p) {
        // The hash differs for each proposal, for example hash-3-7 for the eighth proposal of the
        // fourth bot.
        orbrand_store::NewAction action{.bot = bot.value().id,
                                        .run = std::nullopt,
                                        .tool = "notes_send",
                                        .proposal = {},
                                        .content_hash = "hash-" + std::to_string(b) + "-" + std::to_string(p),
                                        .payload = base::json::Value(),
                                        .klass = orbrand_policy::ActionClass::Send};
        action.proposal.title = "notes_send";
        (void)store.value().propose(action);
      }
    }
  }
  orbrandd::Runtime runtime(orbrandd::Runtime::Options{.threads = 2});
  for (auto _ : state) {
    state.PauseTiming();
    // Opened afresh each time, since the engine's start takes the store by move; the opening is
    // not timed.
    auto store = orbrand_store::Store::open(file);
    auto slow = std::make_shared<SlowDescriber>();
    orbrandd::StartOptions options;
    options.in_slot["files"] = slow;
    state.ResumeTiming();
    auto start = orbrandd::Engine::start(home.path(), std::move(store).value(), std::move(options));
    auto engine = runtime.block_on(std::move(start));
    state.PauseTiming();
    if (!engine) state.SkipWithError(engine.error().to_string().c_str());
    slow->slow = false;  // lets the re-describing thread finish at once before the engine goes
    { auto released = std::move(engine); }
    // The engine has been destroyed by now, so its shutdown stays out of the figure.
    state.ResumeTiming();
  }
  // Comes after the loop, when no engine is left on the runtime.
  runtime.leave();
}

void BM_EngineStartEmpty(benchmark::State& state) { start_engine(state, false); }
void BM_EngineStartBusy(benchmark::State& state) { start_engine(state, true); }
BENCHMARK(BM_EngineStartEmpty)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EngineStartBusy)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BotEgressAllows(benchmark::State& state) {
  orbrand_engine::BotEgress table;
  for (int b = 0; b < 50; ++b)
    table.set("bot-" + std::to_string(b), {"api.anthropic.com", "*.googleapis.com", "api.openai.com"},
              "secret-" + std::to_string(b));
  const std::optional<std::string> bot("bot-37"), secret("secret-37");
  // The host equals neither exact name in the list, so only the wildcard entry can cover it; the
  // bot is asked for with its own secret.
  for (auto _ : state) benchmark::DoNotOptimize(table.allows(bot, secret, "eu.googleapis.com", 443));
  state.SetLabel("50 bots");
}
BENCHMARK(BM_BotEgressAllows)->Unit(benchmark::kMicrosecond);

}  // namespace
