// Claude Code's stream parser over a recorded turn replayed 1,000 times, against parsing the
// same lines as bare JSON (what the output reader does for every dialect) in the same run.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "tavik_provider/claude.hpp"

namespace {

constexpr int replays = 1000;

// Read once, on the first call, and shared by both benchmarks. A file that can't be opened gives
// an empty vector rather than an error, which is why each benchmark checks for it.
const std::vector<std::string>& recorded_turn() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::ifstream in(std::string(ORBRAND_SOURCE_DIR) + "/src/tavik-provider/tests/fixtures/claude/turn.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }();
  return lines;
}

void BM_BareJson(benchmark::State& state) {
  const auto& lines = recorded_turn();
  // SkipWithError doesn't leave the function; the loop below then runs no iteration.
  if (lines.empty()) state.SkipWithError("the recorded turn is missing");
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (int replay = 0; replay < replays; ++replay)
      for (const auto& line : lines) parsed += base::json::Value::parse(line).ok();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * replays * static_cast<std::int64_t>(lines.size()));
  state.SetLabel("lines");
}
BENCHMARK(BM_BareJson)->Unit(benchmark::kMillisecond);

void BM_StreamParser(benchmark::State& state) {
  const auto& lines = recorded_turn();
  if (lines.empty()) state.SkipWithError("the recorded turn is missing");
  std::int64_t events = 0;
  for (auto _ : state) {
    // A new parser for each iteration, but one for all its replays, so whatever state it keeps
    // carries from one replay of the turn to the next.
    tavik_provider::claude::StreamParser parser;
    for (int replay = 0; replay < replays; ++replay)
      for (const auto& line : lines) {
        auto value = base::json::Value::parse(line);
        if (value.ok()) events += static_cast<std::int64_t>(parser.parse(*value).size());
      }
  }
  // Items here are events, not lines, so items_per_second can't be set against BM_BareJson's;
  // lines_per_second below is the figure to compare. With 10 iterations over 20 lines it counts 10
  // * 1000 * 20 = 200,000 lines before the division by time.
  state.SetItemsProcessed(events);
  state.counters["lines_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * replays * static_cast<double>(lines.size()), benchmark::Counter::kIsRate);
  state.SetLabel("events");
}
BENCHMARK(BM_StreamParser)->Unit(benchmark::kMillisecond);

}  // namespace
