// The Agent Client Protocol reader over a recorded turn (1,000 message chunks, 50 tool calls with
// five updates each), in messages per second, against a bare JSON parse of the same lines.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "acp_state.hpp"

namespace {

namespace acp = tavik_provider::acp;

std::string update(const std::string& body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":)" + body + "}}";
}

// The lines of one turn, as an agent writes them, ending with the prompt's answer (id 1).
const std::vector<std::string>& recorded_turn() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int call = 0; call < 50; ++call) {
      for (int chunk = 0; chunk < 20; ++chunk)
        out.push_back(update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Some words of the answer, )" +
                             std::to_string(chunk) + R"(. "}})"));
      const std::string id = "\"call-" + std::to_string(call) + "\"";
      out.push_back(update(R"({"sessionUpdate":"tool_call","toolCallId":)" + id +
                           R"(,"title":"Run the tests","kind":"execute","status":"pending","rawInput":{"command":"make test"}})"));
      out.push_back(update(R"({"sessionUpdate":"tool_call_update","toolCallId":)" + id + R"(,"status":"in_progress"})"));
      std::string output;
      for (int piece = 0; piece < 3; ++piece) {
        output += "ok " + std::to_string(piece) + " - a test that passed\\n";
        out.push_back(update(R"({"sessionUpdate":"tool_call_update","toolCallId":)" + id +
                             R"(,"content":[{"type":"content","content":{"type":"text","text":")" + output + R"("}}]})"));
      }
      out.push_back(update(R"({"sessionUpdate":"tool_call_update","toolCallId":)" + id +
                           R"(,"status":"completed","rawOutput":{"exit":0}})"));
    }
    out.push_back(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
    return out;
  }();
  return lines;
}

// The baseline: parsing alone, with the parser the output reader uses.
void BM_ParseOnly(benchmark::State& state) {
  const auto& lines = recorded_turn();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto value = base::json::Value::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ParseOnly);

// What the output reader does per line: parse, then handle_message (lock, read, events).
void BM_ParseAndHandle(benchmark::State& state) {
  const auto& lines = recorded_turn();
  std::size_t events = 0;
  for (auto _ : state) {
    acp::SharedState shared;
    {
      auto opened = shared.lock();
      opened->session_id = "bench";
      opened->pending.emplace(1, acp::Pending::Turn{std::chrono::steady_clock::now()});
    }
    acp::ProcessSlot slot;
    for (const auto& line : lines) {
      auto value = base::json::Value::parse(line);
      events += acp::handle_message(base::json::raw(value.value()), shared, slot).size();
    }
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.counters["events/turn"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseAndHandle);

}  // namespace
