// RpcParser over one recorded pi turn (fixtures/pi/turn.jsonl, from agent_start to agent_end)
// replayed 1,000 times per iteration: events per second with the JSON parse the output reader
// does first, the parser alone on values parsed beforehand, and the bare JSON parse of the same
// lines as the baseline.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "tavik_provider/tavik.hpp"

namespace {

constexpr int replays = 1000;

// Keeps the lines from the first agent_start to the first agent_end, both included; what the
// recording holds before or after is left out. An agent_end met before any agent_start stops the
// scan with nothing kept, and a missing file gives nothing either.
const std::vector<std::string>& turn_lines() {
  static const std::vector<std::string> lines = [] {
    std::ifstream in(std::string(ORBRAND_SOURCE_DIR) + "/src/tavik-provider/tests/fixtures/pi/turn.jsonl");
    std::vector<std::string> all, turn;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    bool inside = false;
    for (const auto& line : all) {
      // Once true it stays true. The markers are matched as raw text, so a recording written with
      // a space after the colon would not match.
      inside = inside || line.find(R"("type":"agent_start")") != std::string::npos;
      if (inside) turn.push_back(line);
      if (line.find(R"("type":"agent_end")") != std::string::npos) break;
    }
    return turn;
  }();
  return lines;
}

// The 1 added per line is the line feed that getline took off: lines of 10 and 20 bytes count as
// 32.
std::size_t turn_bytes() {
  std::size_t bytes = 0;
  for (const auto& line : turn_lines()) bytes += line.size() + 1;
  return bytes;
}

// Call it after the timing loop, when the iteration count is final. An `events` of 0 leaves the
// events/s counter out, as the bare JSON baseline needs.
void set_rates(benchmark::State& state, std::size_t events) {
  // With 5 iterations over a turn of 40 lines this is 5 * 1000 * 40 = 200,000 lines, which kIsRate
  // then divides by the measured time.
  const auto lines = static_cast<double>(state.iterations()) * replays * static_cast<double>(turn_lines().size());
  state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  if (events > 0) state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * replays *
                          static_cast<std::int64_t>(turn_bytes()));
}

void BM_JsonParseOnly(benchmark::State& state) {
  const auto& lines = turn_lines();
  if (lines.empty()) return state.SkipWithError("the recorded turn is missing");
  for (auto _ : state) {
    for (int r = 0; r < replays; ++r) {
      for (const auto& line : lines) {
        auto value = base::json::Value::parse(line);
        benchmark::DoNotOptimize(value);
      }
    }
  }
  set_rates(state, 0);
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);

void BM_JsonParseAndRpcParser(benchmark::State& state) {
  const auto& lines = turn_lines();
  if (lines.empty()) return state.SkipWithError("the recorded turn is missing");
  // One parser takes every replay of every iteration, so its state is never reset between turns.
  tavik_provider::tavik::RpcParser parser;
  std::size_t events = 0;
  for (auto _ : state) {
    for (int r = 0; r < replays; ++r) {
      for (const auto& line : lines) {
        auto value = base::json::Value::parse(line);
        if (!value.ok()) continue;
        auto out = parser.parse(*value);
        events += out.size();
        benchmark::DoNotOptimize(out);
      }
    }
  }
  set_rates(state, events);
}
BENCHMARK(BM_JsonParseAndRpcParser)->Unit(benchmark::kMillisecond);

void BM_RpcParserOnly(benchmark::State& state) {
  // Parsed before the timing loop, so that only the parser's own work is measured. The loop passes
  // the values as const, which lets every replay read the same ones.
  std::vector<base::json::Value> values;
  for (const auto& line : turn_lines())
    if (auto value = base::json::Value::parse(line); value.ok()) values.push_back(std::move(value).value());
  // Tests the parsed values rather than the lines, so a recording in which no line parses is
  // skipped too.
  if (values.empty()) return state.SkipWithError("the recorded turn is missing");
  tavik_provider::tavik::RpcParser parser;
  std::size_t events = 0;
  for (auto _ : state) {
    for (int r = 0; r < replays; ++r) {
      for (const auto& value : values) {
        auto out = parser.parse(value);
        events += out.size();
        benchmark::DoNotOptimize(out);
      }
    }
  }
  set_rates(state, events);
}
BENCHMARK(BM_RpcParserOnly)->Unit(benchmark::kMillisecond);

}  // namespace
