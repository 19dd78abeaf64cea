// End to end with the real Gemini CLI (the pinned npm package) in its Agent Client Protocol mode,
// talking to a fake Gemini API on the loopback interface. A launcher between the session and
// Gemini CLI records every frame the client wrote.

#include <gtest/gtest.h>

#include "acp_run.hpp"
#include "testing/agent_environment.hpp"
#include "testing/fake_service.hpp"

namespace {

using namespace acp_test;
using tavik_provider::PermissionMode;
using tavik_provider::ProviderKind;
using tavik_provider::SessionConfig;

TEST(AcpGemini, Turn) {
  const fs::path gemini = REQUIRE_PEER(testing_support::peers::gemini);
  const fs::path node = REQUIRE_PEER_NODE();
  REQUIRE_PYTHON_MODULE("jsonschema");

  AgentRun run;
  const fs::path api_record = run.temp.path() / "api.jsonl";
  testing_support::FakeService api("gemini_api", {"--reply", "Hello from the fake Gemini.", "--record", api_record.string()});
  ASSERT_TRUE(api.ok()) << api.error();

  SessionConfig config;
  config.program = gemini;
  config.extra_args = {"-m", "gemini-2.5-flash"};  // without a model it first asks a routing model
  config.cwd = run.cwd;
  config.launcher = tavik_provider::CommandLine{"/usr/bin/python3", {fixtures + "tee_launcher.py", run.record.string()}};
  config.clear_env = true;  // nothing of the test's own environment (no real credentials) reaches it
  // Nothing but the fake API is ever asked.
  config.env = testing_support::gemini_environment(run.temp.path() / "home", api.url(), node);
  config.permission_mode = PermissionMode::AcceptEdits;
  auto started = run.start(ProviderKind::Gemini, std::move(config));
  ASSERT_TRUE(started.ok()) << started.error().to_string();

  const auto opening = run.until_event<ProviderEvent::SessionStarted>(1);
  ASSERT_FALSE(opening.empty());
  const auto* session = std::get_if<ProviderEvent::SessionStarted>(&opening.back().variant());
  ASSERT_NE(session, nullptr) << describe(opening.back());
  EXPECT_FALSE(session->session_id.empty());

  ASSERT_TRUE(run.session->send({"Say hello.", {}}).ok());
  const auto turn = run.until_event<ProviderEvent::TurnEnded>();

  std::string streamed, message;
  bool commands = false;
  for (const auto& e : turn) {
    if (auto* delta = std::get_if<ProviderEvent::TextDelta>(&e.variant())) streamed += delta->text;
    if (auto* m = std::get_if<ProviderEvent::Message>(&e.variant())) message = m->text;
    if (auto* c = std::get_if<ProviderEvent::Commands>(&e.variant())) commands = !c->commands.empty();
    EXPECT_FALSE(std::holds_alternative<ProviderEvent::Warning>(e.variant())) << describe(e);
  }
  for (const auto& e : run.seen) EXPECT_FALSE(std::holds_alternative<ProviderEvent::Exited>(e.variant())) << describe(e);
  // Gemini CLI puts a note of the mode change ("[MODE_UPDATE] autoEdit") in front of the answer.
  EXPECT_TRUE(streamed.ends_with("Hello from the fake Gemini.")) << streamed;
  EXPECT_EQ(message, streamed);
  EXPECT_TRUE(commands) << testing::PrintToString(describe(run.seen));
  EXPECT_EQ(describe(turn.back()), "TurnEnded -");

  // The handshake went without any authenticate request, and accept_edits chose the mode Gemini
  // CLI offers for it.
  const Lines methods = run.client_methods();
  EXPECT_EQ(methods, (Lines{"initialize", "session/new", "session/set_mode", "session/prompt"}));
  EXPECT_EQ(run.client_requests("session/set_mode").at(0)["params"]["modeId"], "autoEdit");

  // The model named on the command line is the one asked.
  const std::string calls = read_file(api_record);
  EXPECT_NE(calls.find("/v1beta/models/gemini-2.5-flash:streamGenerateContent"), std::string::npos) << calls;
  run.check_protocol();
}

}  // namespace
