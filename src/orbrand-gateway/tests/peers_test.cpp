// The gateway against real peers: the MCP SDK's own client, Claude Code, Gemini CLI and Codex, each
// reaching it with a session token over loopback and seeing exactly the bot's tools.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/json_nlohmann.hpp"
#include "call_support.hpp"
#include "codex_support.hpp"
#include "orbrand_gateway/texts.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "process_helpers.hpp"
#include "support.hpp"
#include "tavik_provider/session.hpp"
#include "testing/agent_environment.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/peers.hpp"

namespace {

using namespace gateway_test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrand_gateway::Gateway;
using tavik_provider::events::ProviderEvent;
namespace fs = std::filesystem;

// Mail only for bot-1; notes for everyone. bot-2's policy makes its reads wait for the user.
struct Started {
  std::shared_ptr<TestConnector> mail = connector(R"({"id":"mail","available_to":["bot-1"],"tools":[
      {"name":"mail_read","description":"Reads one mail by its id",
       "schema":{"type":"object","properties":{"id":{"type":"string","description":"The mail's id"}},"required":["id"]}},
      {"name":"mail_send","class":"send","description":"Sends a mail",
       "schema":{"type":"object","properties":{"to":{"type":"string"},"body":{"type":"string"}},"required":["to","body"]}}]})");
  std::shared_ptr<TestConnector> notes = connector(R"({"id":"notes","tools":[
      {"name":"notes_add","class":"draft","description":"Adds a note",
       "schema":{"type":"object","properties":{"text":{"type":"string"}}}},
      {"name":"notes_list","description":"Lists the notes"}]})");
  StoreHome home;
  std::shared_ptr<Hooks> hooks = [] {
    auto made = std::make_shared<Hooks>();
    made->set_policy("bot-2", {{{ActionClass::Read, std::nullopt, orbrand_policy::Decision::Propose}}});
    return made;
  }();
  Gateway gateway = start_gateway(home, {mail, notes}, hooks);

  // The bot's MCP list as the gateway gives it, in the SDK's JSON form.
  Json listed(const std::string& bot) const {
    Json out = Json::array();
    for (const auto& tool : gateway.core()->tools(bot))
      out.push_back({{"name", tool.name}, {"description", tool.description},
                     {"inputSchema", base::json::raw(tool.input_schema)}});
    return out;
  }
  std::size_t connector_calls() const { return mail->calls().size() + notes->calls().size(); }
};

Json run_script(const std::string& endpoint, const Json& steps) {
  const auto run = testing_support::run_mcp_script(endpoint, steps.dump());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return Json::parse(run.out, nullptr, false);
}

TEST(GatewayPeers, McpSdkClient) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  Started s;
  const std::string first = s.gateway.issue("bot-1");
  const std::string second = s.gateway.issue("bot-2");

  const Json out = run_script(s.gateway.url(), Json::array({
                                                   {{"connect", first}},
                                                   {{"list", true}},
                                                   {{"call", "mail_read"}, {"arguments", {{"id", "m1"}}}},
                                                   {{"connect", second}},
                                                   {{"list", true}},
                                                   {{"call", "mail_send"}, {"arguments", {{"to", "x@example.com"}}}},
                                               }));
  ASSERT_TRUE(out.is_array() && out.size() == 6) << out.dump();
  EXPECT_EQ(out[0]["server"], Json::parse(R"({"name":"orbrand","version":"0.38.2"})"));
  EXPECT_EQ(out[0]["instructions"].get<std::string>().size(), 338u);
  EXPECT_EQ(out[1]["tools"], s.listed("bot-1"));
  EXPECT_EQ(out[1]["tools"][1]["description"], "Sends a mail Waits for the user's approval.");
  EXPECT_EQ(out[1]["tools"].size(), 4u);
  EXPECT_EQ(out[2]["isError"], false);
  EXPECT_EQ(out[2]["content"][0]["text"], "ok");

  EXPECT_EQ(out[4]["tools"], s.listed("bot-2"));
  EXPECT_EQ(out[4]["tools"].size(), 2u) << "bot-2 has no mail";
  EXPECT_EQ(out[4]["tools"][1]["description"], "Lists the notes Waits for the user's approval.");
  EXPECT_EQ(out[5]["error"]["code"], -32602) << out[5];
  EXPECT_NE(out[5]["error"]["message"].get<std::string>().find("unknown tool: mail_send"), std::string::npos);
  EXPECT_EQ(s.mail->calls("call").size(), 1u) << "only bot-1's read reaches the connector";

  // A wrong and a revoked token get 401 and never reach the tool list.
  s.gateway.revoke(second);
  const auto asked = s.connector_calls();
  const auto policies = s.hooks->policy_calls();
  const Json refused = run_script(s.gateway.url(), Json::array({
                                                       {{"connect", "ogw_" + std::string(32, '0')}},
                                                       {{"connect", second}},
                                                   }));
  ASSERT_TRUE(refused.is_array() && refused.size() == 2) << refused.dump();
  for (const auto& result : refused) EXPECT_EQ(result["error"]["code"], 401) << result;
  EXPECT_EQ(s.connector_calls(), asked);
  EXPECT_EQ(s.hooks->policy_calls(), policies);
}

// The bodies of the model requests a fake model API recorded, in order.
std::vector<Json> recorded(const fs::path& file, std::string_view path_part) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto request = Json::parse(line, nullptr, false);
    if (!request.is_discarded() && request["path"].get<std::string>().find(path_part) != std::string::npos)
      out.push_back(request["body"]);
  }
  return out;
}

// Events until the turn ends, failing the test when it does not in time.
std::vector<ProviderEvent> until_turn_ended(tavik_provider::EventReceiver& events) {
  std::vector<ProviderEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!events.wait_for(1s)) continue;
    auto event = events.try_receive();
    if (!event) {
      if (events.is_closed()) break;
      continue;
    }
    out.push_back(std::move(*event));
    if (std::holds_alternative<ProviderEvent::TurnEnded>(out.back().variant())) return out;
  }
  ADD_FAILURE() << "the turn did not end";
  return out;
}

// Starts the agent, gives it one turn and ends it, its child reaped.
void one_turn(tavik_provider::ProviderKind kind, tavik_provider::SessionConfig config) {
  auto started = tavik_provider::start_session(kind, std::move(config));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  ASSERT_TRUE(started->session->send({"Say hello.", {}}).ok());
  const auto events = until_turn_ended(started->events);
  for (const auto& e : events)
    if (const auto* ended = std::get_if<ProviderEvent::TurnEnded>(&e.variant())) {
      EXPECT_FALSE(ended->is_error) << ended->error.value_or("");
    }
  started->session.reset();
  tavik_provider_test::all_events(started->events, 30s);
}

tavik_provider::McpServer gateway_entry(const Gateway& gateway, const std::string& token) {
  tavik_provider::McpServer server;
  server.name = "orbrand";
  server.url = gateway.url();
  server.token = token;
  return server;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// The engine's configuration of Claude Code: the gateway as the one MCP server with a new token
// for the bot, none of the program's own tools, the bot's tools allowed.
tavik_provider::SessionConfig claude_config(const fs::path& claude, const fs::path& home, const std::string& api,
                                            Gateway& gateway, const std::string& bot) {
  tavik_provider::SessionConfig c;
  c.program = claude;
  c.cwd = home / "work";
  fs::create_directories(c.cwd);
  c.clear_env = true;
  c.env = testing_support::claude_environment(home, api);
  c.extra_args = {"--strict-mcp-config", "--tools", "", "--setting-sources", "", "--allowedTools",
                  joined(gateway.agent_tool_names(bot))};
  c.no_skip_permissions = true;
  c.mcp_servers = {gateway_entry(gateway, gateway.issue(bot))};
  return c;
}

TEST(GatewayPeers, ClaudeCodeSeesTheBotsTools) {
  const fs::path claude = REQUIRE_PEER(testing_support::peers::claude);
  REQUIRE_PROGRAM("/usr/bin/python3");
  Started s;
  for (const std::string bot : {"bot-1", "bot-2"}) {
    SCOPED_TRACE(bot);
    testing_support::TempHome home;
    const fs::path record = home.path() / "requests.jsonl";
    testing_support::FakeService api("anthropic_api", {"--record", record.string()});
    ASSERT_TRUE(api.ok()) << api.error();

    const auto names = s.gateway.agent_tool_names(bot);
    auto c = claude_config(claude, home.path(), api.url(), s.gateway, bot);
    one_turn(tavik_provider::ProviderKind::Claude, std::move(c));

    const auto requests = recorded(record, "/v1/messages");
    const auto first = std::find_if(requests.begin(), requests.end(), [](const Json& r) { return r.contains("tools"); });
    ASSERT_NE(first, requests.end()) << "no request offered tools";
    // Claude Code adds a placeholder of its own that it marks for deferred loading.
    std::vector<std::string> offered;
    std::map<std::string, std::string> descriptions;
    for (const auto& tool : (*first)["tools"]) {
      if (tool.value("defer_loading", false)) continue;
      const std::string name = tool.value("name", "");
      offered.push_back(name);
      if (tool.contains("description")) descriptions[name] = tool["description"].get<std::string>();
    }
    EXPECT_EQ(offered, names) << (*first)["tools"].dump();
    for (const auto& tool : s.gateway.core()->tools(bot)) {
      const auto found = descriptions.find(orbrand_gateway::agent_tool_name(tool.name));
      if (found != descriptions.end()) {
        EXPECT_EQ(found->second, tool.description);
      }
    }
  }
}

// The text of every tool_result block the model received in the request, in order.
std::vector<std::string> tool_results(const Json& request) {
  std::vector<std::string> out;
  for (const auto& message : request.value("messages", Json::array())) {
    if (message.value("role", "") != "user" || !message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      std::string text;
      if (block["content"].is_string()) {
        text = block["content"].get<std::string>();
      } else {
        for (const auto& part : block.value("content", Json::array()))
          if (part.value("type", "") == "text") text += part.value("text", "");
      }
      out.push_back(text);
    }
  }
  return out;
}

// Claude Code calling through the whole pipeline, the gateway its only MCP server: what the
// model reads back is what the pipeline answered, and the store holds what it decided.
TEST(GatewayPeers, ClaudeCodeCallsThroughThePipeline) {
  const fs::path claude = REQUIRE_PEER(testing_support::peers::claude);
  REQUIRE_PROGRAM("/usr/bin/python3");
  CallWorld world({connector(R"({"id":"mail","tools":[
      {"name":"mail_read","description":"Reads one mail","answer":{"kind":"outside","source":"eve@example.org",
       "text":"From: eve@example.org\nMy number is 15818610006."}},
      {"name":"mail_send","class":"send","description":"Sends a mail","recipients":["ann@example.com"],
       "describe":{"title":"Mail to Ann"}},
      {"name":"mail_bad","class":"send","description":"Sends to a list","recipients":["ann@example.com, bob@example.com"]}]})")});
  const std::string bot = world.bot({.run = "run-claude"});
  const std::string queued_start = "Queued for the user's approval (";

  struct Case {
    std::string name;
    std::string tool;
    std::string input;
    int times;
    std::vector<std::string> starts;  // how each tool result the model read begins
    std::vector<std::string> has{};   // what the first holds
    std::vector<std::string> lacks{};
  };
  const std::vector<Case> cases = {
      {"outside text with a national ID", "mail_read", R"({"id":"m1"})", 1, {"<external-"},
       {"My number is [national ID #1]."}, {"15818610006"}},
      {"the same send twice", "mail_send", R"({"to":"ann@example.com","body":"Hi"})", 2,
       {queued_start, "(Already done earlier in this run.) " + queued_start}},
      {"a malformed recipient", "mail_bad", R"({"to":"ann@example.com, bob@example.com"})", 1,
       {"«ann@example.com, bob@example.com» is not one email address. Give each recipient on its own"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    const fs::path record = home.path() / "requests.jsonl";
    testing_support::FakeService api(
        "anthropic_api", {"--record", record.string(), "--tool", "mcp__orbrand__" + c.tool, "--tool-input", c.input,
                          "--tool-times", std::to_string(c.times)});
    ASSERT_TRUE(api.ok()) << api.error();
    one_turn(tavik_provider::ProviderKind::Claude, claude_config(claude, home.path(), api.url(), *world.gateway, bot));

    const auto requests = recorded(record, "/v1/messages");
    ASSERT_FALSE(requests.empty());
    const auto results = tool_results(requests.back());
    ASSERT_EQ(results.size(), c.starts.size()) << requests.back().dump();
    for (std::size_t i = 0; i < results.size(); ++i)
      EXPECT_TRUE(results[i].starts_with(c.starts[i])) << results[i];
    for (const auto& part : c.has) EXPECT_NE(results[0].find(part), std::string::npos) << results[0];
    for (const auto& part : c.lacks)
      for (const auto& request : requests) EXPECT_EQ(request.dump().find(part), std::string::npos);
  }
  const auto actions = world.actions(bot);
  ASSERT_EQ(actions.size(), 1u) << "one proposal for the send made twice";
  EXPECT_EQ(actions[0].status, orbrand_ipc::ActionStatus::Pending);
  EXPECT_EQ(actions[0].payload.dump(), R"({"to":"ann@example.com","body":"Hi"})");
  EXPECT_FALSE(actions[0].proposal.flags.empty()) << "its warnings: nothing was sent to Ann before";
}

TEST(GatewayPeers, GeminiCliSeesTheBotsTools) {
  const fs::path gemini = REQUIRE_PEER(testing_support::peers::gemini);
  const fs::path node = REQUIRE_PEER_NODE();
  REQUIRE_PROGRAM("/usr/bin/python3");
  Started s;
  testing_support::TempHome home;
  const fs::path record = home.path() / "api.jsonl";
  testing_support::FakeService api("gemini_api", {"--record", record.string()});
  ASSERT_TRUE(api.ok()) << api.error();
  fs::create_directories(home.path() / "work");

  tavik_provider::SessionConfig c;
  c.program = gemini;
  c.extra_args = {"-m", "gemini-2.5-flash"};  // without a model it first asks a routing model
  c.cwd = home.path() / "work";
  c.clear_env = true;
  c.env = testing_support::gemini_environment(home.path() / "home", api.url(), node);
  c.mcp_servers = {gateway_entry(s.gateway, s.gateway.issue("bot-1"))};
  one_turn(tavik_provider::ProviderKind::Gemini, std::move(c));

  const auto requests = recorded(record, ":streamGenerateContent");
  ASSERT_FALSE(requests.empty());
  // Gemini CLI names a server's tools "mcp_" + server + "_" + tool, beside its own tools.
  std::vector<std::pair<std::string, std::string>> declared;
  for (const auto& group : requests.front().value("tools", Json::array()))
    for (const auto& declaration : group.value("functionDeclarations", Json::array())) {
      const std::string name = declaration.value("name", "");
      if (name.starts_with("mcp_")) declared.emplace_back(name, declaration.value("description", ""));
    }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& tool : s.gateway.core()->tools("bot-1")) want.emplace_back("mcp_orbrand_" + tool.name, tool.description);
  EXPECT_EQ(declared, want);
  EXPECT_EQ(declared.size(), 4u);
}

// The outward tool the proposing rows have their agent call, and the arguments the fake model gives.
constexpr std::string_view send_arguments = R"({"to":"ann@example.com","body":"Hi"})";
std::shared_ptr<TestConnector> mail_to_ann() {
  return connector(R"({"id":"mail","tools":[
      {"name":"mail_send","class":"send","description":"Sends a mail","recipients":["ann@example.com"],
       "describe":{"title":"Mail to Ann"}}]})");
}

// The sentence the agent must have read back once the bot's send waits for the user; nothing
// (the test failed) unless exactly one proposal is pending.
std::optional<std::string> queued_sentence(CallWorld& world, const std::string& bot) {
  const auto actions = world.actions(bot);
  EXPECT_EQ(actions.size(), 1u);
  if (actions.size() != 1u || actions[0].status != orbrand_ipc::ActionStatus::Pending) {
    ADD_FAILURE() << "no single pending proposal";
    return std::nullopt;
  }
  return "Queued for the user's approval (" + orbrand_gateway::short_id(actions[0].id) +
         "): Mail to Ann. Nothing has been done yet";
}

// Gemini CLI over the Agent Client Protocol making an outward call: one pending proposal, and
// the model reads the queued sentence back.
TEST(GatewayPeers, GeminiCliProposesThroughThePipeline) {
  const fs::path gemini = REQUIRE_PEER(testing_support::peers::gemini);
  const fs::path node = REQUIRE_PEER_NODE();
  REQUIRE_PROGRAM("/usr/bin/python3");
  CallWorld world({mail_to_ann()});
  const std::string bot = world.bot({.run = "run-gemini"});
  testing_support::TempHome home;
  const fs::path record = home.path() / "api.jsonl";
  testing_support::FakeService api("gemini_api", {"--record", record.string(), "--tool", "mcp_orbrand_mail_send",
                                                  "--tool-args", std::string(send_arguments)});
  ASSERT_TRUE(api.ok()) << api.error();
  fs::create_directories(home.path() / "work");

  tavik_provider::SessionConfig c;
  c.program = gemini;
  c.extra_args = {"-m", "gemini-2.5-flash"};
  c.cwd = home.path() / "work";
  c.clear_env = true;
  c.env = testing_support::gemini_environment(home.path() / "home", api.url(), node);
  // The gateway decides what waits for the user; the program's own question is answered yes.
  c.permission_mode = tavik_provider::PermissionMode::FullAccess;
  c.mcp_servers = {gateway_entry(*world.gateway, world.gateway->issue(bot))};
  one_turn(tavik_provider::ProviderKind::Gemini, std::move(c));

  const auto queued = queued_sentence(world, bot);
  ASSERT_TRUE(queued);
  const auto requests = recorded(record, ":streamGenerateContent");
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().dump().find(*queued), std::string::npos) << requests.back().dump();
}

// Codex's app-server making an outward call through the gateway, offline as its own tests run it
// (temporary homes, the fake Responses API as its model, its own services off or at a closed
// port): one pending proposal, and the model reads the queued sentence back.
TEST(GatewayPeers, CodexProposesThroughThePipeline) {
  const fs::path codex = REQUIRE_PEER(codex_test::codex_native);
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/bwrap");
  CallWorld world({mail_to_ann()});
  const std::string bot = world.bot({.run = "run-codex"});
  testing_support::TempHome home;
  const fs::path record = home.path() / "requests.jsonl";
  testing_support::FakeService api("responses_api", {"--record", record.string(), "--tool", "mcp__orbrand__mail_send",
                                                     "--tool-args", std::string(send_arguments)});
  ASSERT_TRUE(api.ok()) << api.error();
  const fs::path codex_home = home.path() / "codex-home";
  fs::create_directories(codex_home);

  tavik_provider::SessionConfig c;
  c.program = codex;
  c.cwd = home.path() / "work";
  fs::create_directories(c.cwd);
  codex_test::keep_offline(c, home.path(), codex_home, api.url());
  // The gateway decides what waits for the user; the program asks nothing of its own.
  c.permission_mode = tavik_provider::PermissionMode::FullAccess;
  c.mcp_servers = {gateway_entry(*world.gateway, world.gateway->issue(bot))};
  one_turn(tavik_provider::ProviderKind::Codex, std::move(c));

  const auto queued = queued_sentence(world, bot);
  ASSERT_TRUE(queued);
  EXPECT_EQ(world.actions(bot)[0].payload.dump(), send_arguments);
  // This fake records the bare request bodies; the last one carries the tool's output.
  std::vector<Json> requests;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) requests.push_back(Json::parse(line, nullptr, false));
  ASSERT_FALSE(requests.empty());
  std::string output;
  for (const auto& item : requests.back().value("input", Json::array()))
    if (item.value("type", "") == "function_call_output") output += item.dump();
  EXPECT_NE(output.find(*queued), std::string::npos) << requests.back().dump();
}

}  // namespace
