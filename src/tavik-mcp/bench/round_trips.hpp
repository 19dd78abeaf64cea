#pragma once
// What the MCP round-trip benchmarks share: a host with one trivial tool, and round trips timed
// one by one, reported as their median and 99th percentile in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik_mcp/handler.hpp"

namespace mcp_bench {

// Authorises the token "t" as "bot", and "t" followed by any text as "bot" followed by it, so
// that many clients at once can each be an agent of its own; its one tool answers "ok".
class Trivial : public tavik_mcp::Handler {
 public:
  std::optional<std::string> authorize(std::string_view token) override {
    if (!token.starts_with("t")) return std::nullopt;
    return "bot" + std::string(token.substr(1));
  }
  tavik_mcp::ServerInfo info() override { return {"bench", "1", ""}; }
  std::vector<tavik_mcp::Tool> tools(std::string_view) override { return {{"noop", "does nothing", {}}}; }
  base::Result<tavik_mcp::Output> call(std::string_view, std::string_view, base::json::Value) override {
    return tavik_mcp::Output(tavik_mcp::Output::Text{"ok"});
  }
};

inline void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Times `one` per iteration; it returns the bytes of the answer, 0 when there was none.
template <class F>
void timed_loop(benchmark::State& state, F&& one) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (one() == 0) state.SkipWithError("no answer");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_latencies(state, micros);
}

}  // namespace mcp_bench
