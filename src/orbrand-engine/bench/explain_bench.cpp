// Explanations, recordings, rule previews and tool change notes over a real store, each beside
// the plain store reads they are made of:
// - one explanation with 400 thread items in its run and an audit log of 100,000 entries, against
//   the same reads without the explanation (the store's lock is held for the whole explanation,
//   so its time is how long every tool call waits meanwhile);
// - the calls of 5000 thread items, against reading those items alone;
// - a preview over 5000 thread items and 500 proposals;
// - the tool change note of a bot with 150 tools, which every turn makes under the store's lock.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "explain_world.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/explain.hpp"
#include "orbrand_engine/notifier.hpp"
#include "orbrand_engine/preview.hpp"
#include "orbrand_engine/replay.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/tool_changes.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace {

using namespace explain_test;

template <class T>
T must(base::Result<T> result) {
  if (!result.ok()) std::abort();
  return std::move(result).value();
}
void must(base::Result<void> result) {
  if (!result.ok()) std::abort();
}

// A bot with a run of 400 thread items (user words, replies, calls and their results) ending in
// a proposal, 5000 thread items in all, 500 proposals and 100,000 audit entries.
struct Seeded {
  World w;
  std::string bot = w.bot();
  std::string run;
  orbrand_ipc::Action action;
  base::Instant now = at("2026-03-31T12:00:00Z");

  Seeded() {
    auto locked = w.store->lock();
    w.set_clock("2026-03-02T08:00:00Z");
    for (int i = 0; i < 100'000; ++i) {
      must(locked->audit({.kind = i % 3 == 0 ? "tool_call" : "proposal", .bot_id = "other", .run_id = "run-other",
                          .tool = "mail_send", .klass = "send", .decision = "propose",
                          .detail = "entry " + std::to_string(i), .ok = true}));
    }
    for (int i = 0; i < 4600; ++i) append(*locked, i);
    w.set_clock("2026-03-30T08:00:00Z");
    run = must(locked->start_run(must(locked->bot(bot)), "manual"));
    for (int i = 4600; i < 5000; ++i) append(*locked, i);
    for (int i = 0; i < 40; ++i)
      must(locked->audit({.kind = "tool_call", .bot_id = bot, .run_id = run, .tool = "mail_send", .klass = "send",
                          .decision = "allow", .detail = "call " + std::to_string(i), .ok = true}));
    for (int i = 0; i < 500; ++i) {
      orbrand_store::NewAction a;
      a.bot = bot;
      a.run = run;
      a.tool = "mail_send";
      a.klass = orbrand_policy::ActionClass::Send;
      a.payload = js("{\"n\":" + std::to_string(i) + "}");
      a.proposal.title = "Mail " + std::to_string(i);
      a.proposal.recipients = {"kari@example.no"};
      a.content_hash = "p" + std::to_string(i);
      action = must(locked->propose(a)).action;
    }
  }
  void append(orbrand_store::Store& store, int i) {
    namespace model = tavik_core::model;
    const std::string id = "t" + std::to_string(i);
    switch (i % 4) {
      case 0: must(store.append_item(bot, model::User{.text = "Please answer mail " + id})); break;
      case 1:
        must(store.append_item(bot, model::ToolUse{id, "mcp__orbrand__mail_send", js("{\"n\":" + std::to_string(i) + "}"),
                                                   std::nullopt}));
        break;
      case 2: must(store.append_item(bot, model::ToolResult{"t" + std::to_string(i - 1), "sent", false})); break;
      default: must(store.append_item(bot, model::Assistant{"Answered " + id, std::nullopt})); break;
    }
  }
};

Seeded& seeded() {
  static Seeded made;  // its temporary home goes when the program ends
  return made;
}

void BM_Explain(benchmark::State& state) {
  auto& s = seeded();
  for (auto _ : state) {
    auto locked = s.w.store->lock();
    benchmark::DoNotOptimize(must(orbrand_engine::explain::explain(*locked, s.action.id, {})));
  }
}
BENCHMARK(BM_Explain)->Unit(benchmark::kMillisecond);

void BM_ExplainReadsAlone(benchmark::State& state) {
  auto& s = seeded();
  for (auto _ : state) {
    auto locked = s.w.store->lock();
    const auto action = must(locked->action(s.action.id));
    benchmark::DoNotOptimize(must(locked->bot(action.bot)));
    benchmark::DoNotOptimize(must(locked->run_started(*action.run)));
    benchmark::DoNotOptimize(must(locked->items_until(action.bot, action.created_at, 400)));
    benchmark::DoNotOptimize(must(locked->run_calls(*action.run, *action.created_at.plus_seconds(2))));
    benchmark::DoNotOptimize(locked->audit_intact());
  }
}
BENCHMARK(BM_ExplainReadsAlone)->Unit(benchmark::kMillisecond);

void BM_CallsIn(benchmark::State& state) {
  auto& s = seeded();
  for (auto _ : state) {
    auto locked = s.w.store->lock();
    benchmark::DoNotOptimize(must(orbrand_engine::replay::calls_in(*locked, s.bot, base::Instant::min(), s.now)));
  }
}
BENCHMARK(BM_CallsIn)->Unit(benchmark::kMillisecond);

void BM_ItemsAlone(benchmark::State& state) {
  auto& s = seeded();
  for (auto _ : state) {
    auto locked = s.w.store->lock();
    benchmark::DoNotOptimize(must(locked->items_until(s.bot, s.now, 5000)));
  }
}
BENCHMARK(BM_ItemsAlone)->Unit(benchmark::kMillisecond);

void BM_PreviewRules(benchmark::State& state) {
  auto& s = seeded();
  auto made = orbrand_engine::Shared::make(s.w.store, std::make_shared<orbrand_engine::Notifier>());
  auto gateway = must(orbrand_gateway::Gateway::start(
      s.w.store,
      {must(orbrand_connectors::testing::TestConnector::from_json(
          R"({"id":"mail","tools":[{"name":"mail_send","class":"send","title_offline":"Mail",
              "recipients":["kari@example.no"]}]})"))},
      made.shared));
  const orbrand_policy::Policy looser{
      {{orbrand_policy::ActionClass::Send, "example.no", orbrand_policy::Decision::Allow}}};
  for (auto _ : state)
    benchmark::DoNotOptimize(must(orbrand_engine::preview::rules(*s.w.store, gateway, s.bot, looser, s.now)));
}
BENCHMARK(BM_PreviewRules)->Unit(benchmark::kMillisecond);

void BM_ToolChanges(benchmark::State& state) {
  auto& s = seeded();
  std::vector<orbrand_gateway::CatalogEntry> catalog;
  for (int i = 0; i < 150; ++i)
    catalog.push_back({"tool_" + std::to_string(1000 + i), {"a", "b", "c"}, std::string(64, 'f')});
  orbrand_engine::tool_changes::note(*s.w.store, s.bot, catalog);
  for (auto _ : state) benchmark::DoNotOptimize(orbrand_engine::tool_changes::note(*s.w.store, s.bot, catalog));
}
BENCHMARK(BM_ToolChanges)->Unit(benchmark::kMicrosecond);

}  // namespace
