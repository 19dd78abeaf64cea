// What deciding a proposal costs around the gateway's decision. The rule suggestions (computed
// after every decision) over a bot with 10,000 decided proposals in 60 days, against the store's
// read of the same rows alone: good is at most 1.5 times. One learning pass over 20 edits of
// 200-line bodies (microseconds). `Engine::decide` of a plain approval against `Core::decide`
// alone: good is at most 1.3 times.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/learn.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

constexpr const char* decided_rows = R"sql(
WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < 10000)
INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, result, created_at,
                     decided_at, decided_via, edited)
SELECT printf('00000000-0003-7000-8000-%012x', i.n), (SELECT id FROM bots WHERE name = 'Busy'), NULL,
       'notes_send', CASE i.n % 10 WHEN 0 THEN 'draft' WHEN 1 THEN 'internal' ELSE 'send' END,
       '{"to":"someone' || (i.n % 300) || '@example' || (i.n % 40) || '.com","body":"Thanks."}',
       '{"title":"Note ' || i.n || '","recipients":["Someone <someone' || (i.n % 300) || '@example' || (i.n % 40) ||
           '.com>"],"body":"Thanks, see you then."}',
       printf('%064x', i.n), CASE WHEN i.n % 97 = 0 THEN 'rejected' ELSE 'done' END, 'sent',
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i.n * 500 + 600) || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i.n * 500) || ' seconds'), 'app', i.n % 89 = 0
FROM i;
)sql";

struct World {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "0"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  std::string busy;
  std::string quiet;
  int made = 0;

  World() {
    const auto file = home.path() / "orbrand.db";
    auto store = MUST(orbrand_store::Store::open(file));
    busy = MUST(store.create_bot(orbrand_ipc::NewBot{"Busy", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    quiet = MUST(store.create_bot(orbrand_ipc::NewBot{"Quiet", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    const auto seeded = testing_support::run({"/usr/bin/sqlite3", "-bail", file.string()}, decided_rows);
    if (seeded.exit_code != 0) throw std::runtime_error(seeded.err);
    orbrandd::StartOptions options;
    options.in_slot["files"] = MUST(orbrand_connectors::testing::TestConnector::from_json(
        R"({"id":"notes","tools":[{"name":"notes_send","class":"send","description":"Sends a note"}]})"));
    auto start = orbrandd::Engine::start(home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~World() {
    engine.reset();
    runtime.leave();
  }
  // A pending proposal of a bot with at most 20 decisions behind it, so that every iteration
  // decides under the same conditions.
  std::string propose() {
    if (made % 20 == 0) {
      quiet = MUST(engine->with_store([&](orbrand_store::Store& s) {
                return s.create_bot(orbrand_ipc::NewBot{"Quiet " + std::to_string(made), "", "",
                                                        orbrand_ipc::AgentKind::Claude, std::nullopt});
              })).id;
    }
    orbrand_store::NewAction a;
    a.bot = quiet;
    a.tool = "notes_send";
    a.proposal.title = "Note";
    a.proposal.recipients = {"kari@example.com"};
    a.payload = MUST(base::json::Value::parse(R"({"to":"kari@example.com","body":"Hei"})"));
    a.content_hash = "h" + std::to_string(++made);
    a.klass = orbrand_policy::ActionClass::Send;
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.propose(a); })).action.id;
  }
};

World& world() {
  static World w;
  return w;
}

void RuleSuggestions(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(MUST(w.engine->rule_suggestions(w.busy)));
}
BENCHMARK(RuleSuggestions)->Unit(benchmark::kMillisecond);

void DecidedActionsAlone(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const auto since = *base::Instant::now().plus_seconds(-5'184'000);
    benchmark::DoNotOptimize(
        MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.decided_actions(w.busy, since); })));
  }
}
BENCHMARK(DecidedActionsAlone)->Unit(benchmark::kMillisecond);

void LearnPass(benchmark::State& state) {
  std::vector<orbrand_engine::learn::Edit> edits;
  for (int e = 0; e < 20; ++e) {
    std::string before;
    std::string after;
    for (int i = 0; i < 200; ++i) {
      const auto line = "Line " + std::to_string(i) + " of edit " + std::to_string(e) + " with some words in it\n";
      before += line;
      after += (i % 50 == 0 ? "Changed " : "") + line;
    }
    edits.push_back({before, after + "Med vennlig hilsen Ola"});
  }
  for (auto _ : state) benchmark::DoNotOptimize(orbrand_engine::learn::learn(edits));
}
BENCHMARK(LearnPass)->Unit(benchmark::kMicrosecond);

void EngineDecide(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = w.propose();
    state.ResumeTiming();
    benchmark::DoNotOptimize(MUST(w.engine->decide(id, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App)));
  }
}
BENCHMARK(EngineDecide)->Unit(benchmark::kMicrosecond);

void CoreDecideAlone(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = w.propose();
    state.ResumeTiming();
    benchmark::DoNotOptimize(MUST(w.engine->gateway().core()->decide(id, true, std::nullopt, std::nullopt,
                                                                     orbrand_ipc::DecidedVia::App, std::nullopt)));
  }
}
BENCHMARK(CoreDecideAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
