#pragma once
// One run of an Agent Client Protocol session against a test agent: its working folder, the
// record of the frames that went each way, the session and its events.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acp_helpers.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/acp.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace acp_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

inline const std::string fixtures = (testing_support::source_dir() / "src/tavik-provider/tests/fixtures/acp/").string();

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One agent run: its working folder, the record of frames it keeps, the session and its events.
struct AgentRun {
  testing_support::TempHome temp;
  fs::path cwd = temp.path() / "work";
  fs::path record = temp.path() / "record.jsonl";
  std::unique_ptr<tavik_provider::acp::AcpSession> session;
  std::optional<tavik_provider::EventReceiver> events;
  std::vector<ProviderEvent> seen;  // every event taken so far

  AgentRun() { fs::create_directories(cwd); }
  ~AgentRun() {
    if (session) session->shutdown();
    session.reset();
    if (events) tavik_provider_test::all_events(*events);
  }

  base::Result<void> start(tavik_provider::ProviderKind kind, tavik_provider::SessionConfig config) {
    auto started = TRY(tavik_provider::acp::AcpSession::start(kind, std::move(config)));
    session = std::move(started.session);
    events.emplace(std::move(started.events));
    return {};
  }

  // The events up to and including the first that `stop` accepts (all of them when none does).
  std::vector<ProviderEvent> until(const std::function<bool(const ProviderEvent&)>& stop,
                                   std::chrono::milliseconds limit = 120s) {
    std::vector<ProviderEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (events) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !events->wait_for(left)) {
        ADD_FAILURE() << "no awaited event in time; so far: " << testing::PrintToString(describe(out));
        break;
      }
      auto event = events->try_receive();
      if (!event) {
        if (events->is_closed()) {
          ADD_FAILURE() << "the session ended early: " << testing::PrintToString(describe(out));
          break;
        }
        continue;
      }
      seen.push_back(*event);
      out.push_back(std::move(*event));
      if (stop(out.back())) break;
    }
    return out;
  }

  template <class E>
  std::vector<ProviderEvent> until_event(int count = 1) {
    int found = 0;
    return until([&](const ProviderEvent& e) { return std::holds_alternative<E>(e.variant()) && ++found == count; });
  }

  // The frames of one side, as written.
  std::vector<Json> frames(std::string_view from) const {
    std::vector<Json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const Json entry = Json::parse(line);
      if (entry["from"] == from) out.push_back(entry.contains("text") ? Json::parse(entry["text"].get<std::string>()) : entry);
    }
    return out;
  }
  Lines client_methods() const {
    Lines out;
    for (const auto& f : frames("client"))
      if (f.contains("method")) out.push_back(f["method"].get<std::string>());
    return out;
  }
  std::vector<Json> client_requests(std::string_view method) const {
    std::vector<Json> out;
    for (auto& f : frames("client"))
      if (f.value("method", "") == method) out.push_back(f);
    return out;
  }
  // The client's answer to the agent's request that carried this tool call.
  Json answer_for_tool_call(std::string_view tool_call_id) const {
    Json id;
    for (const auto& f : frames("agent"))
      if (f.value("method", "") == "session/request_permission" && f["params"]["toolCall"]["toolCallId"] == tool_call_id)
        id = f["id"];
    for (const auto& f : frames("client"))
      if (!f.contains("method") && f["id"] == id) return f;
    return nullptr;
  }
  Json outcomes() const {
    auto notes = frames("outcomes");
    return notes.empty() ? Json() : notes.back();
  }

  // What every run must show: the SDK never refused a frame and found nothing to complain about,
  // and every frame the client wrote fits the schema.
  void check_protocol() const {
    for (const auto& f : frames("agent"))
      if (f.contains("error")) {
        EXPECT_NE(f["error"]["code"], -32602) << "the SDK refused a frame: " << f.dump();
      }
    for (const auto& note : frames("agent-error")) ADD_FAILURE() << "the agent complained: " << note.dump();
    const auto schema = testing_support::peers_folder() / "node_modules/@agentclientprotocol/sdk/schema/v1/schema.json";
    const auto checked =
        testing_support::run({"/usr/bin/python3", fixtures + "check_frames.py", schema.string(), record.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  }
};

}  // namespace acp_test
