// The Codex reader over a recorded live turn (the handshake, a shell command Codex asked to run
// and was refused, the answer and the end of the turn), replayed 1,000 times: a bare JSON parse
// of the lines as the baseline, then parse and handle_message as the output reader does them,
// then handle_message alone. Items are messages, so items_per_second is messages/s.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "codex_state.hpp"

namespace {

namespace codex = tavik_provider::codex;

const std::vector<std::string>& recorded_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::ifstream in(CODEX_TURN_FILE);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }();
  return lines;
}

// A session as it stands when the first line arrives: "initialize" written, one message queued.
std::unique_ptr<codex::SessionState> fresh_session() {
  tavik_provider::SessionConfig config;
  config.cwd = "/work/bot";
  auto shared = std::make_unique<codex::SessionState>(codex::State::of(config));
  {
    auto state = shared->lock();
    codex::initialize_frame(state);
    codex::send_frames(state, {"run: touch approved.txt", {}});
  }
  return shared;
}

void discard_frames(codex::ProcessSlot& slot) {
  slot.write = [](const base::json::Value& frame) -> base::Result<void> {
    benchmark::DoNotOptimize(frame);
    return {};
  };
}

void BM_ParseOnly(benchmark::State& state) {
  const auto& lines = recorded_lines();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto value = base::json::Value::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ParseOnly)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ParseAndHandle(benchmark::State& state) {
  const auto& lines = recorded_lines();
  codex::ProcessSlot slot;
  discard_frames(slot);
  std::size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = fresh_session();
    state.ResumeTiming();
    for (const auto& line : lines) {
      auto value = base::json::Value::parse(line);
      if (!value.ok()) continue;
      events += codex::handle_message(*value, *shared, slot).size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.counters["events_per_turn"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseAndHandle)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_HandleOnly(benchmark::State& state) {
  std::vector<base::json::Value> values;
  for (const auto& line : recorded_lines())
    if (auto value = base::json::Value::parse(line); value.ok()) values.push_back(std::move(*value));
  codex::ProcessSlot slot;
  discard_frames(slot);
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = fresh_session();
    state.ResumeTiming();
    for (const auto& value : values) benchmark::DoNotOptimize(codex::handle_message(value, *shared, slot));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_HandleOnly)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
