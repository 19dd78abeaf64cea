// What deciding a proposal costs around the gateway's decision. The rule suggestions (computed
// after every decision) over a bot with 10,000 decided proposals in 60 days, against the store's
// read of their counts alone: good is at most 1.5 times. One learning pass over 20 edits of
// 200-line bodies (microseconds). `Engine::decide` of a plain approval against `Core::decide`
// alone: good is at most 1.3 times.
//
// On the dense realistic home (its second bot holds 4,000 decided proposals, moved into the last
// 60 days), the CPU of the whole process for one approval of that bot through `Engine::decide`,
// rule suggestions included: good is at most 2 ms. Beside it in the same run, its floors: the
// gateway's decision alone and the bare store write of the decision (approve and finish); and the
// read of the bot's counts that each decision makes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/learn.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "realistic_store.hpp"
#include "store_impl.hpp"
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

// An engine on the home's store whose bots have `notes_send`, a sending tool.
std::shared_ptr<orbrandd::Engine> start_engine(orbrandd::Runtime& runtime, const std::filesystem::path& home,
                                               orbrand_store::Store store) {
  orbrandd::StartOptions options;
  options.in_slot["files"] = MUST(orbrand_connectors::testing::TestConnector::from_json(
      R"({"id":"notes","tools":[{"name":"notes_send","class":"send","description":"Sends a note"}]})"));
  auto start = orbrandd::Engine::start(home, std::move(store), std::move(options));
  return MUST(runtime.block_on(std::move(start)));
}

// A pending note of the bot to `to`.
std::string propose_note(orbrandd::Engine& engine, const std::string& bot, const std::string& hash,
                         const std::string& to) {
  orbrand_store::NewAction a;
  a.bot = bot;
  a.tool = "notes_send";
  a.proposal.title = "Note";
  a.proposal.recipients = {to};
  a.payload = MUST(base::json::Value::parse(R"({"to":")" + to + R"(","body":"Hei"})"));
  a.content_hash = hash;
  a.klass = orbrand_policy::ActionClass::Send;
  return MUST(engine.with_store([&](orbrand_store::Store& s) { return s.propose(a); })).action.id;
}

// The environment of a daemon that carries out approvals at once, with its runtime.
struct Daemon {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "0"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  int made = 0;

  ~Daemon() {
    engine.reset();
    runtime.leave();
  }
};

struct World : Daemon {
  std::string busy;
  std::string quiet;

  World() {
    const auto file = home.path() / "orbrand.db";
    auto store = MUST(orbrand_store::Store::open(file));
    busy = MUST(store.create_bot(orbrand_ipc::NewBot{"Busy", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    quiet = MUST(store.create_bot(orbrand_ipc::NewBot{"Quiet", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    const auto seeded = testing_support::run({"/usr/bin/sqlite3", "-bail", file.string()}, decided_rows);
    if (seeded.exit_code != 0) throw std::runtime_error(seeded.err);
    // Written past the store: its summary tables are added up from the rows.
    orbrand_store::detail::StoreAccess::add_up_summaries(store);
    engine = start_engine(runtime, home.path(), std::move(store));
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
    return propose_note(*engine, quiet, "h" + std::to_string(++made), "kari@example.com");
  }
};

// Each iteration decides one new proposal of the world; making it is not counted.
template <class Home, class Decide>
void deciding(benchmark::State& state, Home& home, Decide decide) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = home.propose();
    state.ResumeTiming();
    decide(id);
  }
}

World& world() {
  static World w;
  return w;
}

void RuleSuggestions(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(MUST(w.engine->rule_suggestions(w.busy)));
}
BENCHMARK(RuleSuggestions)->Unit(benchmark::kMillisecond);

void SuggestionCountsAlone(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const auto since = *base::Instant::now().plus_seconds(-5'184'000);
    benchmark::DoNotOptimize(
        MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.suggestion_counts(w.busy, since); })));
  }
}
BENCHMARK(SuggestionCountsAlone)->Unit(benchmark::kMillisecond);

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

// The engine's decision, rule suggestions and learning included.
template <class Home>
void engine_decides(benchmark::State& state, Home& home) {
  deciding(state, home, [&](const std::string& id) {
    benchmark::DoNotOptimize(
        MUST(home.engine->decide(id, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App)));
  });
}

// The gateway's decision alone.
template <class Home>
void core_decides(benchmark::State& state, Home& home) {
  deciding(state, home, [&](const std::string& id) {
    benchmark::DoNotOptimize(MUST(home.engine->gateway().core()->decide(
        id, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt)));
  });
}

void EngineDecide(benchmark::State& state) { engine_decides(state, world()); }
BENCHMARK(EngineDecide)->Unit(benchmark::kMicrosecond);

void CoreDecideAlone(benchmark::State& state) { core_decides(state, world()); }
BENCHMARK(CoreDecideAlone)->Unit(benchmark::kMicrosecond);

// The dense realistic home served by an engine in this process. Its second bot's 4,000 decided
// proposals are moved so that the newest is an hour old, which puts them all in the window of the
// suggestions.
struct DenseHome : Daemon {
  // The second bot: the first one's proposals all wait.
  std::string bot = "00000001-0000-7000-8000-000000000001";

  DenseHome() {
    MUST(orbrand_store::bench::make_realistic_home(home.path(), orbrand_store::bench::RealisticHome::writing));
    const auto file = home.path() / "orbrand.db";
    const std::string shift =
        "UPDATE actions SET created_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', strftime('%s', created_at) + "
        "(SELECT strftime('%s', 'now') - 3600 - max(strftime('%s', created_at)) FROM actions WHERE bot_id = '" +
        bot + "'), 'unixepoch') WHERE bot_id = '" + bot + "';";
    const auto shifted = testing_support::run({"/usr/bin/sqlite3", "-bail", file.string()}, shift);
    if (shifted.exit_code != 0) throw std::runtime_error(shifted.err);
    auto store = MUST(orbrand_store::Store::open(file));
    orbrand_store::detail::StoreAccess::add_up_summaries(store);
    engine = start_engine(runtime, home.path(), std::move(store));
    const auto since = *base::Instant::now().plus_seconds(-5'184'000);
    std::uint32_t counted = 0;
    for (const auto& count :
         MUST(engine->with_store([&](orbrand_store::Store& s) { return s.suggestion_counts(bot, since); })))
      counted += count.approved + count.changed;
    std::printf("dense home: %u decided proposals of the bot in the window\n", counted);
  }
  // A mail to the domain the bot's 4,000 proposals went to.
  std::string propose() {
    ++made;
    return propose_note(*engine, bot, "dense" + std::to_string(made), "someone" + std::to_string(made % 300) + "@example.com");
  }
};

DenseHome& dense() {
  static DenseHome home;
  return home;
}

void DenseHomeEngineDecide(benchmark::State& state) { engine_decides(state, dense()); }
BENCHMARK(DenseHomeEngineDecide)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void DenseHomeCoreDecideAlone(benchmark::State& state) { core_decides(state, dense()); }
BENCHMARK(DenseHomeCoreDecideAlone)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void DenseHomeStoreWriteAlone(benchmark::State& state) {
  auto& d = dense();
  deciding(state, d, [&](const std::string& id) {
    MUST(d.engine->with_store([&](orbrand_store::Store& s) -> base::Result<void> {
      const auto card = TRY(s.action(id)).proposal;
      TRY(s.approve(id, std::nullopt, card, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
      TRY(s.finish_action(id, orbrand_ipc::ActionStatus::Done, "sent"));
      return {};
    }));
  });
}
BENCHMARK(DenseHomeStoreWriteAlone)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void DenseHomeSuggestionCountsAlone(benchmark::State& state) {
  auto& d = dense();
  for (auto _ : state) {
    const auto since = *base::Instant::now().plus_seconds(-5'184'000);
    benchmark::DoNotOptimize(
        MUST(d.engine->with_store([&](orbrand_store::Store& s) { return s.suggestion_counts(d.bot, since); })));
  }
}
BENCHMARK(DenseHomeSuggestionCountsAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
