// One pass over 50 due routines with a new_mail condition on the test mailbox (no news: the cost
// of checking), against one over 50 due routines without a condition of bots whose daily budget
// is spent (each a start notice and the budget notice, no agent).

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <optional>

#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

struct World {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  std::string error;

  explicit World(bool with_condition) {
    auto store = orbrand_store::Store::open(home.path() / "orbrand.db");
    if (!store) {
      error = store.error().to_string();
      return;
    }
    for (int b = 0; b < 50; ++b) {
      auto bot = store.value().create_bot(
          orbrand_ipc::NewBot{"Bot " + std::to_string(b), "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
      if (!bot) {
        error = bot.error().to_string();
        return;
      }
      if (!with_condition) {
        orbrand_ipc::BotPatch patch;
        patch.daily_budget_usd = 1.0;
        auto record = store.value().update_bot(bot.value().id, patch);
        auto run = store.value().start_run(record.value(), "manual");
        (void)store.value().finish_run(run.value(), "completed", 1.0, std::nullopt);
      }
      std::optional<orbrand_ipc::Condition> condition;
      if (with_condition) condition = orbrand_ipc::Condition(orbrand_ipc::Condition::NewMail{});
      (void)store.value().create_routine(bot.value().id, "Post", "Look.", tavik_core::orchestration::Interval{1},
                                         condition, "user");
    }
    auto start = orbrandd::Engine::start(home.path(), std::move(store).value());
    auto started = runtime.block_on(std::move(start));
    if (!started) {
      error = started.error().to_string();
      return;
    }
    engine = std::move(started).value();
    std::ofstream(home.path() / "testpost" / "inbox.json") << "[]";
  }
  ~World() {
    if (engine) engine->shutdown();
    engine.reset();
    runtime.leave();
  }
};

void pass(benchmark::State& state, bool with_condition) {
  World world(with_condition);
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  std::int64_t minutes = 10;
  for (auto _ : state) {
    // Each pass a few minutes later than the last, so every routine (every minute) is due again.
    const auto now = base::Instant::now().plus_seconds(minutes * 60);
    minutes += 2;
    auto done = world.engine->run_due_routines(*now);
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
}

void FiftyNewMailChecks(benchmark::State& state) { pass(state, true); }
void FiftyRoutinesWithoutCondition(benchmark::State& state) { pass(state, false); }
BENCHMARK(FiftyNewMailChecks)->Unit(benchmark::kMillisecond);
BENCHMARK(FiftyRoutinesWithoutCondition)->Unit(benchmark::kMillisecond);

}  // namespace
