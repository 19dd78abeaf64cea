// The tick and what hangs on it: the time from a ring to the start of the pass; tending 1,000
// proposals past the expiry cut-off against an empty tending in the same run (the difference is
// the cost per proposal); the memory of 10,000 scheduled actions asleep; and the end of a routine
// run's turn with an on-device model (a fake orbrand-local) that answers at once against one that
// takes 2 s, which the notification's own thread must keep off the event's handling.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "engine_doubles.hpp"
#include "fake_local.hpp"
#include "orbrand_engine/local_model.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrand_store/store.hpp"
#include "realistic_store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/tick.hpp"
#include "tavik_core/model/item_content.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;

// --- a ring to the start of the pass ------------------------------------------------------------

void WakeToPass(benchmark::State& state) {
  orbrand_engine::Signal signal;
  std::mutex mutex;
  std::condition_variable started;
  std::uint64_t passes = 0;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  orbrandd::spawn_tick(runtime.executor(), signal, std::chrono::hours(1), [&]() -> base::Result<void> {
    {
      std::lock_guard lock(mutex);
      ++passes;
    }
    started.notify_all();
    return {};
  });
  auto wait_for = [&](std::uint64_t n) {
    std::unique_lock lock(mutex);
    return started.wait_for(lock, 10s, [&] { return passes >= n; });
  };
  if (!wait_for(1)) state.SkipWithError("no first pass");
  std::uint64_t expected = 1;
  for (auto _ : state) {
    signal.ring();
    if (!wait_for(++expected)) {
      state.SkipWithError("no pass after the ring");
      break;
    }
  }
  runtime.leave();
}
BENCHMARK(WakeToPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- a started engine ---------------------------------------------------------------------------------

struct World {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv notify{"ORBRAND_NOTIFY", "off"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  std::string bot;
  std::string error;
  int made = 0;

  World() {
    auto store = orbrand_store::Store::open(home.path() / "orbrand.db");
    if (!store) {
      error = store.error().to_string();
      return;
    }
    bot = store.value().create_bot(orbrand_ipc::NewBot{"Notes", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})
              .value()
              .id;
    auto start = orbrandd::Engine::start(home.path(), std::move(store).value());
    auto started = runtime.block_on(std::move(start));
    if (!started) {
      error = started.error().to_string();
      return;
    }
    engine = std::move(started).value();
  }
  ~World() {
    if (engine) {
      engine->shutdown();
      engine->attempts().wait_idle(30s);
    }
    engine.reset();
    runtime.leave();
  }

  void propose(int count) {
    engine->with_store([&](orbrand_store::Store& store) {
      for (int i = 0; i < count; ++i) {
        orbrand_store::NewAction a;
        a.bot = bot;
        a.tool = "notes_send";
        a.proposal.title = "Note";
        a.payload = base::json::Value::parse(R"({"n":)" + std::to_string(++made) + "}").value();
        a.content_hash = "h" + std::to_string(made);
        a.klass = orbrand_policy::ActionClass::Send;
        (void)store.propose(a);
      }
    });
  }
};

void tend(benchmark::State& state, int count) {
  World world;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  // Expiry only, so nothing but the setting aside is measured.
  const orbrand_ipc::WaitingTimes times{0, 72};
  for (auto _ : state) {
    state.PauseTiming();
    world.propose(count);
    const auto later = *base::Instant::now().plus(100h);
    state.ResumeTiming();
    auto done = world.engine->tend_waiting(times, later);
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.counters["proposals"] = count;
}
void TendNothing(benchmark::State& state) { tend(state, 0); }
void TendThousandPastExpiry(benchmark::State& state) { tend(state, 1000); }
BENCHMARK(TendNothing)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(TendThousandPastExpiry)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- 4,000 proposals expired on the realistic homes -------------------------------------------------

// The tick after a long pause on the realistic files (argument 0: the dense 11.6 days, 1: the year):
// 4,000 proposals of the 50 bots, of their runs, made in recent hours and waiting past the expiry
// time, expired by the engine as its tick does it (audit entries, events, the notice in each bot's
// thread) against the store's own expiry of the same rows alone (second argument 1), the floor.
// CPU of the whole process, every thread, so work the pass leaves to others counts too.
void TendFourThousandOnRealisticHome(benchmark::State& state) {
  const bool year = state.range(0) == 1;
  const bool store_only = state.range(1) == 1;
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv notify{"ORBRAND_NOTIFY", "off"};
  const auto source = orbrand_store::bench::realistic_store_copy(
      home.path(), year ? orbrand_store::bench::RealisticTimes::over_a_year
                        : orbrand_store::bench::RealisticTimes::a_second_apart);
  if (!source) return state.SkipWithError(source.error().to_string().c_str());
  std::filesystem::rename(*source, home.path() / "orbrand.db");
  auto store = orbrand_store::Store::open(home.path() / "orbrand.db");
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  if (!store_only) {
    auto started = runtime.block_on(orbrandd::Engine::start(home.path(), std::move(store).value()));
    if (!started) return state.SkipWithError(started.error().to_string().c_str());
    engine = std::move(started).value();
  }
  const auto now = base::Instant::now();
  const orbrand_ipc::WaitingTimes times{0, 72};
  // What waited in the file since 2024 is set aside first, unmeasured, as a daemon's first tick
  // on it would.
  if (engine) {
    if (auto done = engine->tend_waiting(times, now); !done) return state.SkipWithError(done.error().to_string().c_str());
  } else {
    auto old = store->waiting_since(now);
    if (!old) return state.SkipWithError(old.error().to_string().c_str());
    for (const auto& proposal : *old)
      if (!store->expire(proposal.id)) return state.SkipWithError("not expired");
  }
  const auto make = [&](orbrand_store::Store& s) {
    return orbrand_store::sql::execute(
        orbrand_store::detail::StoreAccess::connection(s),
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 4000) "
        "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at) "
        "SELECT printf('bench-wait-%d', i), printf('%08x-0000-7000-8000-%012x', i % 50, i % 50), "
        "printf('%08x-0002-7000-8000-%012x', i % 50, i * 7 % 20000 * 50 + i % 50), 'mail_send', 'send', '{}', "
        "'{\"title\":\"Send a reply\"}', printf('bench-wait-%d', i), 'pending', "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', ?1 - 80 * 3600 - i * 20, 'unixepoch') FROM n",
        now.unix_seconds());
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto made = engine ? engine->with_store(make) : make(*store);
    if (!made) return state.SkipWithError(made.error().to_string().c_str());
    state.ResumeTiming();
    if (engine) {
      if (auto done = engine->tend_waiting(times, now); !done) state.SkipWithError(done.error().to_string().c_str());
    } else {
      for (int i = 0; i < 4000; ++i)
        if (auto expired = store->expire("bench-wait-" + std::to_string(i)); !expired || !*expired)
          return state.SkipWithError("not expired");
    }
  }
  if (engine) {
    engine->shutdown();
    engine->attempts().wait_idle(30s);
    engine.reset();
  }
  runtime.leave();
}
BENCHMARK(TendFourThousandOnRealisticHome)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

std::int64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

void TenThousandSleepingScheduledActions(benchmark::State& state) {
  World world;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  constexpr int count = 10'000;
  const auto at = *base::Instant::now().plus(std::chrono::hours(24));
  std::int64_t grown = 0;
  for (auto _ : state) {
    const auto before = resident_kib();
    for (int i = 0; i < count; ++i)
      world.engine->shared()->schedule(orbrand_engine::ScheduledAction{"sleeping-" + std::to_string(i), at});
    std::this_thread::sleep_for(500ms);  // the receiving task spawns every sleeper
    grown = resident_kib() - before;
  }
  state.counters["bytes_per_task"] = static_cast<double>(grown) * 1024.0 / count;
}
BENCHMARK(TenThousandSleepingScheduledActions)->Unit(benchmark::kMillisecond)->Iterations(1);

// --- a pass over 1,000 due routines, each bot's agent a session that takes the prompt at once ----------

void ThousandDueRoutines(benchmark::State& state) {
  World world;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  std::atomic<int> shutdowns{0};
  std::vector<std::string> bots;
  auto made = world.engine->with_store([&](orbrand_store::Store& store) -> base::Result<void> {
    for (int i = 0; i < 1000; ++i) {
      const auto bot = TRY(store.create_bot(
          orbrand_ipc::NewBot{"Bot " + std::to_string(i), "", "", orbrand_ipc::AgentKind::Claude, std::nullopt}));
      TRY(store.create_routine(bot.id, "Post", "Look.", tavik_core::orchestration::Interval{1}, std::nullopt, "user"));
      bots.push_back(bot.id);
    }
    return {};
  });
  if (!made) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  for (const auto& bot : bots)
    world.engine->live().lock()->emplace(
        bot, orbrandd::Live{std::make_shared<orbrandd_test::StubSession>(shutdowns), world.engine->gateway().issue(bot)});
  std::int64_t minutes = 10;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& bot : bots) world.engine->shared()->end_run(bot);  // the last pass's turns are over
    const auto now = *base::Instant::now().plus_seconds(minutes * 60);
    minutes += 2;
    state.ResumeTiming();
    auto done = world.engine->run_due_routines(now);
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.counters["routines"] = 1000;
}
BENCHMARK(ThousandDueRoutines)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- the end of a routine run's turn, with a fast and a slow on-device model ----------------------------

void routine_turn_end(benchmark::State& state, const char* after_reading) {
  testing_support::TempHome models;
  engine_tests::FakeAnswers answers;
  answers.generate = R"({"text":"A short summary."})";
  answers.after_reading = after_reading;
  const engine_tests::FakeLocal fake(models.path() / "local", answers);
  testing_support::ScopedEnv named("ORBRAND_LOCAL_MODEL", fake.program().c_str());
  World world;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  // The availability is asked once per process, before anything is timed.
  (void)orbrand_engine::local_model::available();
  const auto routine = world.engine->with_store([&](orbrand_store::Store& store) {
    return store.create_routine(world.bot, "Inbox", "Sort the inbox.", tavik_core::orchestration::Interval{60},
                                std::nullopt, "user");
  });
  if (!routine) {
    state.SkipWithError(routine.error().to_string().c_str());
    return;
  }
  const std::string reply(600, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    (void)world.engine->shared()->append(world.bot, tavik_core::model::ItemContent(tavik_core::model::Assistant{reply}));
    const auto run = world.engine->with_store([&](orbrand_store::Store& store) -> base::Result<std::string> {
      const auto record = TRY(store.bot(world.bot));
      return store.start_run(record, "routine:" + routine.value().id);
    });
    world.engine->shared()->set_run(world.bot, run.value());
    state.ResumeTiming();
    auto ended = world.engine->turn_ended(world.bot, tavik_provider::events::provider_event::TurnEnded{});
    state.PauseTiming();
    if (!ended) state.SkipWithError(ended.error().to_string().c_str());
    world.engine->attempts().wait_idle(30s);
    state.ResumeTiming();
  }
}
void RoutineTurnEndWithAnAnsweringModel(benchmark::State& state) { routine_turn_end(state, ""); }
void RoutineTurnEndWithATwoSecondModel(benchmark::State& state) { routine_turn_end(state, "time.sleep(2)"); }
BENCHMARK(RoutineTurnEndWithAnAnsweringModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RoutineTurnEndWithATwoSecondModel)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
