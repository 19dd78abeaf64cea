#pragma once
// A host for tests with many agents: the token "agent-N" is the identity agent-N. Its "wait"
// holds its thread until the test lets every call go; "echo" says how many bytes of arguments it
// got.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "tavik_mcp/handler.hpp"

namespace tavik_mcp_test {

// Calls that wait at the gate until the test opens it, counted as they arrive.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  bool wait_for_waiting(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;
  bool open_ = false;
};

class CrowdHost : public tavik_mcp::Handler {
 public:
  std::optional<std::string> authorize(std::string_view token) override {
    if (token.starts_with("agent-")) return std::string(token);
    return std::nullopt;
  }
  tavik_mcp::ServerInfo info() override { return {"orbrand", "1.2.3", ""}; }
  std::vector<tavik_mcp::Tool> tools(std::string_view) override {
    return {{"echo", "Says how much it got", *base::json::Value::parse(R"({"type":"object"})")},
            {"wait", "Waits", *base::json::Value::parse(R"({"type":"object"})")}};
  }
  base::Result<tavik_mcp::Output> call(std::string_view, std::string_view name, base::json::Value arguments) override {
    if (name == "wait") {
      gate.pass();
      return tavik_mcp::Output(tavik_mcp::Output::Text{"waited"});
    }
    return tavik_mcp::Output(tavik_mcp::Output::Text{"got " + std::to_string(arguments.dump().size())});
  }

  Gate gate;
};

}  // namespace tavik_mcp_test
