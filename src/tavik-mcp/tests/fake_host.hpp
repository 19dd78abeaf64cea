/*
 * Answers the server from fixed data: a token becomes an identity, and that identity decides which
 * tools are listed and is stored with each call. A call is recorded before its outcome is picked
 * by tool name, so a failing one shows up in the log too. One mutex guards the log, because the
 * server runs calls on its own threads while a test reads it.
 */
#pragma once
// A small host for the server tests: two tokens, three tools for the first one's identity, every
// call recorded.

#include <mutex>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "tavik_mcp/handler.hpp"

namespace tavik_mcp_test {

class FakeHost : public tavik_mcp::Handler {
 public:
  struct Call {
    std::string identity;
    std::string name;
    std::string arguments;  // compact JSON
  };

  std::optional<std::string> authorize(std::string_view token) override {
    if (token == "secret") return "bot-1";
    if (token == "other") return "bot-2";  // another bot's agent, which has no tools
    return std::nullopt;
  }
  tavik_mcp::ServerInfo info() override { return {"orbrand", "1.2.3", "Use the tools."}; }
  std::vector<tavik_mcp::Tool> tools(std::string_view identity) override {
    std::vector<tavik_mcp::Tool> out = {
        {"echo", "Says it back", *base::json::Value::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})")},
        {"picture", "A picture", *base::json::Value::parse(R"({"type":"object"})")},
        {"broken", "Always fails", *base::json::Value::parse(R"({"type":"object"})")},
    };
    // With an empty list, each name bot-2 asks for is unlisted, and the server refuses it before
    // call runs.
    if (identity != "bot-1") out.clear();
    return out;
  }
  base::Result<tavik_mcp::Output> call(std::string_view identity, std::string_view name,
                                       base::json::Value arguments) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::string(identity), std::string(name), arguments.dump()});
    }
    if (name == "picture") return tavik_mcp::Output(tavik_mcp::Output::Image{"aGVsbG8=", "image/png", "a tiny picture"});
    if (name == "broken") return base::fail("disk full").context("writing the note");
    return tavik_mcp::Output(tavik_mcp::Output::Text{"echo: " + arguments.dump()});
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so a test can walk it while further calls arrive.
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tavik_mcp_test
