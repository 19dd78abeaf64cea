// A replay answering its read calls from a large recording, against plain hash-map look-ups of
// the same keys, and the comparison of two runs with many outward calls.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "orbrand_engine/replay_runs.hpp"

namespace {

namespace replay = orbrand_engine::replay;

base::json::Value args_of(int i) {
  return base::json::Value::parse(R"({"id":"m)" + std::to_string(i) + R"(","full":true,"labels":["inbox","work"]})")
      .value();
}

std::vector<replay::Call> recording_of(int calls) {
  std::vector<replay::Call> out;
  out.reserve(calls);
  for (int i = 0; i < calls; ++i)
    out.push_back({base::Instant{}, "testpost_read_message", args_of(i), "body of mail " + std::to_string(i), false});
  return out;
}

// 2,000 read calls answered from a 2,000-call recording, one look-up each.
void BM_RecordedAnswers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto calls = recording_of(n);
  std::vector<base::json::Value> asks;
  for (int i = 0; i < n; ++i) asks.push_back(args_of(n - 1 - i));
  for (auto _ : state) {
    state.PauseTiming();
    replay::Recording recording(calls);
    state.ResumeTiming();
    for (const auto& args : asks) benchmark::DoNotOptimize(recording.answer("testpost_read_message", args));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RecordedAnswers)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same calls looked up in a plain hash map of their keys (made from the arguments, as any
// look-up by value must), without the recording's order or used flags.
void BM_PlainHashMap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::unordered_map<std::string, std::string> map;
  for (const auto& call : recording_of(n)) map.emplace(replay::key_of(call.tool, call.args), call.answer);
  std::vector<base::json::Value> asks;
  for (int i = 0; i < n; ++i) asks.push_back(args_of(n - 1 - i));
  for (auto _ : state) {
    for (const auto& args : asks) benchmark::DoNotOptimize(map.find(replay::key_of("testpost_read_message", args)));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainHashMap)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Two runs of 500 outward calls each: half the same, a quarter changed, a quarter on one side.
void BM_Compare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<replay::Entry> then;
  std::vector<replay::Entry> now;
  for (int i = 0; i < n; ++i) {
    const std::string title = "Mail to person " + std::to_string(i);
    then.push_back({"testpost_send", title, "f" + std::to_string(i)});
    if (i % 4 == 3) {
      now.push_back({"testpost_send", "Mail to someone new " + std::to_string(i), "n" + std::to_string(i)});
    } else {
      now.push_back({"testpost_send", title, (i % 4 == 2 ? "g" : "f") + std::to_string(i)});
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(replay::compare(then, now));
}
BENCHMARK(BM_Compare)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
