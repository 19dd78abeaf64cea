// The session vocabulary: json_map, the HTTP headers of an MCP entry, start_session's dispatch,
// and a boxed session that owns its child.

#include "tavik_provider/session.hpp"

#include <gtest/gtest.h>

#include "process_helpers.hpp"
#include "tavik_provider/dialects.hpp"
#include "testing/support.hpp"

namespace {

using namespace tavik_provider_test;
using tavik_provider::Pairs;
using tavik_provider::ProviderKind;

// Compares the dumped text and not a parsed value, because the order of the names is part of what
// json_map promises. For A=1, B=2, A=3 the last pair overwrites the first in its place, giving A=3
// and then B=2.
TEST(JsonMap, Pairs) {
  struct Case {
    std::string_view name;
    Pairs pairs;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"list order, not sorted", {{"Z", "1"}, {"A", "2"}}, R"({"Z":"1","A":"2"})"},
      {"a later pair replaces in the earlier place", {{"A", "1"}, {"B", "2"}, {"A", "3"}}, R"({"A":"3","B":"2"})"},
      {"names differ by case", {{"a", "1"}, {"A", "2"}}, R"({"a":"1","A":"2"})"},
      {"values stay strings", {{"N", "5"}, {"Q", "\"quoted\"\n"}, {"", ""}}, R"({"N":"5","Q":"\"quoted\"\n","":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavik_provider::json_map(c.pairs).dump(), c.want);
  }
}

// A token yields a single Authorization header and drops the configured ones, even those with
// other names. Without a token the list comes back untouched: the repeated X-B stays, where
// json_map would merge the two.
TEST(McpServerEntry, HttpHeaders) {
  struct Case {
    std::string_view name;
    std::string token;
    Pairs headers;
    Pairs want;
  };
  const Case cases[] = {
      {"token only", "t0k", {}, {{"Authorization", "Bearer t0k"}}},
      {"a token hides the headers", "t0k", {{"X-Key", "1"}, {"Authorization", "Basic x"}}, {{"Authorization", "Bearer t0k"}}},
      {"no token: headers as they are, in order", "", {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}},
       {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}}},
      {"neither", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavik_provider::McpServer server;
    server.name = "orbrand";
    server.url = "http://127.0.0.1:1/mcp";
    server.token = c.token;
    server.headers = c.headers;
    EXPECT_EQ(server.http_headers(), c.want);
  }
}

// A dialect table that records which start ran.
struct Recorded {
  std::string dialect;
  // Empty for the dialects whose start takes no kind; only the acp entry receives one.
  std::optional<ProviderKind> kind;
  std::string cwd;
};
// Overwritten by every start through the table below, so a test must look at it before it starts
// the next session.
Recorded recorded;

// Notes the call and then always fails, so no process is started. The error text also lets the
// test see that the dialect's error passes through the dispatch.
base::Result<tavik_provider::Started> record(std::string dialect, std::optional<ProviderKind> kind,
                                             tavik_provider::SessionConfig config) {
  recorded = {std::move(dialect), kind, config.cwd.string()};
  return base::fail("recorded");
}

// The entries are given by position, so their order has to follow the members of Dialects. Each
// one names itself, which makes a mixed-up dispatch visible.
const tavik_provider::Dialects recording{
    [](tavik_provider::SessionConfig c) { return record("claude", std::nullopt, std::move(c)); },
    [](tavik_provider::SessionConfig c) { return record("tavik", std::nullopt, std::move(c)); },
    [](tavik_provider::SessionConfig c) { return record("pi", std::nullopt, std::move(c)); },
    [](ProviderKind k, tavik_provider::SessionConfig c) { return record("acp", k, std::move(c)); },
    [](tavik_provider::SessionConfig c) { return record("codex", std::nullopt, std::move(c)); },
};

// Gemini, Cursor, OpenCode and CustomAcp share the acp dialect, so it must be handed the kind to
// tell them apart. The other four kinds each have a dialect of their own, and for them the
// recorded kind is not compared.
TEST(StartSession, DispatchesOnTheKind) {
  struct Case {
    ProviderKind kind;
    std::string_view dialect;
    bool acp_gets_the_kind;
  };
  const Case cases[] = {
      {ProviderKind::Claude, "claude", false},  {ProviderKind::Tavik, "tavik", false},
      {ProviderKind::Gemini, "acp", true},      {ProviderKind::Cursor, "acp", true},
      {ProviderKind::OpenCode, "acp", true},    {ProviderKind::Pi, "pi", false},
      {ProviderKind::CustomAcp, "acp", true},   {ProviderKind::Codex, "codex", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    tavik_provider::SessionConfig config;
    config.cwd = "/work/" + std::string(c.dialect);
    auto started = tavik_provider::start_session_with(recording, c.kind, std::move(config));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "recorded") << "the dialect's error comes back unchanged";
    EXPECT_EQ(recorded.dialect, c.dialect);
    EXPECT_EQ(recorded.cwd, "/work/" + std::string(c.dialect)) << "the configuration is handed over";
    if (c.acp_gets_the_kind) {
      EXPECT_EQ(recorded.kind, c.kind);
    }
  }
}

// The smallest session a dialect could build: it keeps its child in an OwnedProcess.
class LineSession final : public tavik_provider::AgentSession {
 public:
  explicit LineSession(std::shared_ptr<tavik_provider::process::JsonlProcess> process) : process_(std::move(process)) {}
  // Writes the bare text as a JSON string, so a prompt of hello travels with its quotes.
  base::Result<void> send(const tavik_provider::events::Prompt& prompt) const override {
    return process_->write(base::json::Value(prompt.text));
  }
  base::Result<void> steer(const tavik_provider::events::Prompt& prompt) const override { return send(prompt); }
  base::Result<void> respond_permission(std::string, tavik_provider::PermissionReply) const override { return {}; }
  base::Result<void> answer_question(std::string, tavik_provider::QuestionAnswer) const override { return {}; }
  base::Result<void> interrupt() const override { return {}; }
  base::Result<void> set_permission_mode(tavik_provider::PermissionMode) const override { return {}; }
  base::Result<void> set_model(std::optional<std::string>) const override { return {}; }
  base::Result<bool> set_effort(std::optional<std::string>) const override { return false; }
  base::Result<void> compact() const override { return {}; }
  base::Result<void> refresh_usage() const override { return {}; }
  void shutdown() const override { process_->shutdown(); }

 private:
  // The class has no destructor of its own: destroying this member has to end the child, which is
  // what the next test checks.
  tavik_provider::process::OwnedProcess process_;
};

// The table's claude entry builds a real LineSession around a Python child. The test gets one
// echo, drops the session without calling shutdown(), and then follows the child's end through the
// events, which it still holds.
TEST(StartSession, DroppingTheBoxedSessionKillsItsChild) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // Static, so the lambda below can set it without a capture.
  static pid_t child = -1;
  // A copy, so the shared table keeps its recording entry for the other tests.
  tavik_provider::Dialects table = recording;
  table.claude = [](tavik_provider::SessionConfig) -> base::Result<tavik_provider::Started> {
    auto spawned = TRY(tavik_provider::process::JsonlProcess::spawn(
        // It outlives the end of its input, so only the kill can end it.
        python_child("import sys, time\nfor line in sys.stdin: print(line, end='', flush=True)\ntime.sleep(60)")));
    // Read the pid before the next line moves the process into the session.
    child = spawned.process->pid();
    // The events go to the caller and not into the session, so they can still be read once the
    // session is gone.
    return tavik_provider::Started{std::make_unique<LineSession>(std::move(spawned.process)), std::move(spawned.events)};
  };
  auto started = tavik_provider::start_session_with(table, ProviderKind::Claude, {});
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  ASSERT_TRUE(started->session->send({"hello", {}}).ok());
  // Waiting for the echo makes sure the child is up and reading before the session is dropped.
  auto echoed = next_event(started->events);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(messages({*echoed}), std::vector<std::string>{R"("hello")"});

  started->session.reset();
  // Reads on to the exit report. Signal 9 in it shows that the child was killed and did not end
  // because its input closed.
  const auto rest = all_events(started->events);
  EXPECT_EQ(exit_text(rest), "python3 exited with signal: 9 (SIGKILL). ");
  // The child must also have been waited for, not just killed, or it would stay behind as a
  // zombie.
  EXPECT_TRUE(eventually([&] { return reaped(child); }));
}

}  // namespace
