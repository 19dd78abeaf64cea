// The card diff of an instructions change at the size of the largest table built and just past
// it (the fallback), against splitting the same texts into lines; and listing a bot's 500
// waiting proposals over a real store.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json_value.hpp"
#include "orbrand_engine/approvals.hpp"
#include "orbrand_engine/line_diff.hpp"
#include "orbrand_store/proposals.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"

namespace {

// About 20,000 characters: ten common lines, the middle, ten common lines. Every other middle
// line is the same on both sides, so the table has work to do.
std::string text(std::size_t middle, char side) {
  std::string out;
  auto line = [&](std::string_view what, std::size_t n) {
    std::string one = std::string(what) + " " + std::to_string(n);
    one.resize(37, '.');
    out += one + "\n";
  };
  for (std::size_t i = 0; i < 10; ++i) line("Always begin with a greeting", i);
  for (std::size_t i = 0; i < middle; ++i) line(i % 2 == 0 ? "shared rule" : std::string("rule of side ") + side, i);
  for (std::size_t i = 0; i < 10; ++i) line("Always end with a signature", i);
  return out;
}

void card(benchmark::State& state, std::size_t old_middle) {
  const std::string a = text(old_middle, 'a');
  const std::string b = text(500, 'b');
  for (auto _ : state) benchmark::DoNotOptimize(orbrand_engine::line_diff::card(a, b));
  state.counters["characters"] = static_cast<double>(a.size());
  state.counters["cells"] = static_cast<double>(old_middle * 500);
}

void split(benchmark::State& state, std::size_t old_middle) {
  const std::string a = text(old_middle, 'a');
  const std::string b = text(500, 'b');
  for (auto _ : state) {
    benchmark::DoNotOptimize(orbrand_engine::line_diff::lines(a));
    benchmark::DoNotOptimize(orbrand_engine::line_diff::lines(b));
  }
}

void BM_CardOfTheLargestTable(benchmark::State& state) { card(state, 500); }
void BM_CardPastTheTable(benchmark::State& state) { card(state, 501); }
void BM_SplitTheLargestTablesTexts(benchmark::State& state) { split(state, 500); }
void BM_SplitTheFallbacksTexts(benchmark::State& state) { split(state, 501); }
BENCHMARK(BM_CardOfTheLargestTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardPastTheTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitTheLargestTablesTexts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitTheFallbacksTexts)->Unit(benchmark::kMicrosecond);

void BM_ApprovalsListOf500(benchmark::State& state) {
  shared_test::World world;
  const std::string bot = world.bot("Ada");
  for (int i = 0; i < 500; ++i) {
    world.clock->fetch_add(1);
    orbrand_store::NewAction action{.bot = bot, .tool = "testpost_send", .content_hash = std::to_string(i)};
    action.proposal.title = "Send the invoice " + std::to_string(i);
    (void)MUST(world.store->lock()->propose(action));
  }
  const orbrand_engine::approvals::Approvals approvals(world.shared);
  const auto args = MUST(base::json::Value::parse("{}"));
  for (auto _ : state) benchmark::DoNotOptimize(approvals.call(bot, "approvals_list", args));
}
BENCHMARK(BM_ApprovalsListOf500)->Unit(benchmark::kMillisecond);

}  // namespace
