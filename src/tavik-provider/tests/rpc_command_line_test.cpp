// The RPC dialect's own arguments, the environment that hands `tavik` its MCP servers (byte for
// byte), the image payloads, and the texts for a program that cannot be found.

#include <gtest/gtest.h>

#include "rpc_helpers.hpp"
#include "tavik_provider/find_executable.hpp"
#include "tavik_provider/tavik.hpp"
#include "testing/support.hpp"

namespace {

using tavik_provider::McpServer;
using tavik_provider::Pairs;
using tavik_provider::SessionConfig;
namespace tavik = tavik_provider::tavik;
using Args = std::vector<std::string>;

// The table gives each row a function that changes a default SessionConfig and the argument list
// expected from it. The lists are compared whole, so a missing flag, an extra one or a changed
// order fails the row.
TEST(RpcCommandLine, Arguments) {
  struct Case {
    std::string_view name;
    std::function<void(SessionConfig&)> set;
    Args want;
  };
  const Case cases[] = {
      {"nothing set", [](SessionConfig&) {}, {"--mode", "rpc"}},
      {"empty model and effort count as absent",
       [](SessionConfig& c) {
         // An empty string here must not produce a flag with an empty value. The resume id below
         // behaves differently: there, being set is enough, and an empty one still yields
         // `--session` followed by an empty argument.
         c.model = "";
         c.effort = "";
       },
       {"--mode", "rpc"}},
      {"model and thinking",
       [](SessionConfig& c) {
         c.model = "fake/m";
         c.effort = "high";
       },
       {"--mode", "rpc", "--model", "fake/m", "--thinking", "high"}},
      {"an empty resume id still resumes", [](SessionConfig& c) { c.resume = ""; }, {"--mode", "rpc", "--session", ""}},
      {"resume", [](SessionConfig& c) { c.resume = "/s/a.jsonl"; }, {"--mode", "rpc", "--session", "/s/a.jsonl"}},
      {"resume with fork",
       [](SessionConfig& c) {
         // Forking swaps the flag in front of the id: `--fork /s/a.jsonl` takes the place of
         // `--session /s/a.jsonl`, and the two do not appear together.
         c.resume = "/s/a.jsonl";
         c.fork = true;
       },
       {"--mode", "rpc", "--fork", "/s/a.jsonl"}},
      {"fork without resume does nothing", [](SessionConfig& c) { c.fork = true; }, {"--mode", "rpc"}},
      {"blank instructions", [](SessionConfig& c) { c.instructions = " \t\n\u3000"; }, {"--mode", "rpc"}},
      {"padded instructions go untrimmed", [](SessionConfig& c) { c.instructions = "  Be brief.\n"; },
       {"--mode", "rpc", "--append-system-prompt", "  Be brief.\n"}},
      {"args are not this dialect's; extra_args belong to the launch",
       [](SessionConfig& c) {
         c.args = {"--ignored"};
         c.extra_args = {"-e", "x.ts"};
       },
       {"--mode", "rpc"}},
      {"everything, in order",
       [](SessionConfig& c) {
         c.instructions = "Be brief.";
         c.resume = "r";
         c.effort = "low";
         c.model = "a/b";
       },
       {"--mode", "rpc", "--model", "a/b", "--thinking", "low", "--session", "r", "--append-system-prompt",
        "Be brief."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each row keeps one row's settings from leaking into the next.
    SessionConfig config;
    c.set(config);
    EXPECT_EQ(tavik::arguments(config), c.want);
  }
}

// This server has a URL, a token, a header and a fallback command at once. The wanted entry from
// gateway_json keeps the URL and refers to the token through a variable; the header and the
// fallback do not show up in it.
McpServer gateway() {
  McpServer server;
  server.name = "orbrand";
  server.url = "http://127.0.0.1:4100/mcp";
  server.token = "tok-SECRET";
  // The expected entry has Authorization as its sole header, so this one must be dropped, whereas
  // the headers of the `docs` server below are written out.
  server.headers = {{"X-Not-Passed", "1"}};
  server.stdio_fallback = tavik_provider::CommandLine{"/usr/bin/orbrand-mcp", {"--stdio"}};
  return server;
}

// The name is a parameter so that a test can tell entries apart; the rest is fixed, which lets one
// expected string serve every row that uses the default name.
McpServer stdio(std::string name = "files") {
  McpServer server;
  server.name = std::move(name);
  // The quotes inside the last argument check that it is escaped in the JSON and stays a single
  // element of the array.
  server.command = tavik_provider::CommandLine{"/usr/bin/mcp-files", {"--root", "/srv", "a \"quoted\" arg"}};
  // The repeated key must collapse to its last value while keeping its first position: A=1, B=2,
  // A=3 becomes {"A":"3","B":"2"}.
  server.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  // This token must not reach the environment, nor use up a number: with a stdio server between
  // two gateways, the second gateway still gets TAVIK_MCP_TOKEN_2.
  server.token = "stdio servers carry no token";
  return server;
}

McpServer http(std::string name, std::string token, Pairs headers = {}) {
  McpServer server;
  server.name = std::move(name);
  // The URL is built from server.name because the parameter has already been moved from.
  server.url = "https://mcp.example/" + server.name;
  server.token = std::move(token);
  server.headers = std::move(headers);
  return server;
}

// The result is one member of the mcpServers object, without outer braces, so rows can join
// several with commas. The header holds a `${...}` reference to the variable, not the token
// itself.
std::string gateway_json(const std::string& name, const std::string& variable) {
  return R"(")" + name + R"(":{"type":"http","url":"http://127.0.0.1:4100/mcp","headers":{"Authorization":"Bearer ${)" +
         variable + R"(}"},"directTools":true,"timeout":3660000})";
}

TEST(RpcCommandLine, McpEnvironment) {
  struct Case {
    std::string_view name;
    std::vector<McpServer> servers;
    std::string servers_json;  // empty: no variables at all
    // These are the variables expected after TAVIK_MCP_SERVERS, in the order of the servers that
    // own them.
    Pairs tokens;
  };
  const std::string files =
      R"("files":{"command":"/usr/bin/mcp-files","args":["--root","/srv","a \"quoted\" arg"],"env":{"A":"3","B":"2"},"directTools":true})";
  McpServer broken = stdio("broken");
  // The byte e9 begins a UTF-8 sequence that the following slash cannot continue. The row wants it
  // replaced by U+FFFD, the bytes ef bf bd, so that the JSON stays valid text.
  broken.command->program = "/opt/caf\xe9/mcp";
  McpServer second_gateway = gateway();
  // Only the name and the token differ between the gateways; the URL must stay the same, since
  // gateway_json has it built in.
  second_gateway.name = "second";
  second_gateway.token = "tok-OTHER";
  McpServer third_gateway = gateway();
  third_gateway.name = "third";
  third_gateway.token = "tok-THIRD";

  const Case cases[] = {
      {"no servers", {}, "", {}},
      {"the engine's gateway entry", {gateway()}, "{\"mcpServers\":{" + gateway_json("orbrand", "TAVIK_MCP_TOKEN") + "}}",
       {{"TAVIK_MCP_TOKEN", "tok-SECRET"}}},
      {"a stdio entry", {stdio()}, "{\"mcpServers\":{" + files + "}}", {}},
      {"an http entry with headers and no token",
       {http("docs", "", {{"X-Key", "k"}, {"X-Other", "o"}, {"X-Key", "k2"}})},
       R"({"mcpServers":{"docs":{"type":"http","url":"https://mcp.example/docs","headers":{"X-Key":"k2","X-Other":"o"},"directTools":true}}})",
       {}},
      {"an http entry without headers", {http("bare", "")},
       R"({"mcpServers":{"bare":{"type":"http","url":"https://mcp.example/bare","headers":{},"directTools":true}}})",
       {}},
      {"every kind, in order", {stdio(), gateway(), http("docs", "")},
       "{\"mcpServers\":{" + files + "," + gateway_json("orbrand", "TAVIK_MCP_TOKEN") +
           R"(,"docs":{"type":"http","url":"https://mcp.example/docs","headers":{},"directTools":true}}})",
       {{"TAVIK_MCP_TOKEN", "tok-SECRET"}}},
      // Each token-bearing server reads its own variable, so none is sent another's token.
      {"three token-bearing entries", {gateway(), stdio(), second_gateway, http("docs", ""), third_gateway},
       "{\"mcpServers\":{" + gateway_json("orbrand", "TAVIK_MCP_TOKEN") + "," + files + "," +
           gateway_json("second", "TAVIK_MCP_TOKEN_2") +
           R"(,"docs":{"type":"http","url":"https://mcp.example/docs","headers":{},"directTools":true},)" +
           gateway_json("third", "TAVIK_MCP_TOKEN_3") + "}}",
       {{"TAVIK_MCP_TOKEN", "tok-SECRET"}, {"TAVIK_MCP_TOKEN_2", "tok-OTHER"}, {"TAVIK_MCP_TOKEN_3", "tok-THIRD"}}},
      {"a program path that is not UTF-8", {broken},
       "{\"mcpServers\":{\"broken\":{\"command\":\"/opt/caf\xef\xbf\xbd/mcp\",\"args\":[\"--root\",\"/srv\",\"a "
       "\\\"quoted\\\" arg\"],\"env\":{\"A\":\"3\",\"B\":\"2\"},\"directTools\":true}}}",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs want;
    // An empty server list must give an empty environment, not a variable holding an empty object.
    if (!c.servers_json.empty()) want.emplace_back("TAVIK_MCP_SERVERS", c.servers_json);
    want.insert(want.end(), c.tokens.begin(), c.tokens.end());
    const Pairs got = tavik::mcp_environment(c.servers);
    EXPECT_EQ(got, want);
    // A failed EXPECT_EQ does not end the test, so the list may still be empty here and got[0]
    // needs this guard.
    if (!got.empty()) {
      // Equality alone would accept a malformed expected string that the code happens to match;
      // parsing checks the text independently.
      EXPECT_TRUE(base::json::Value::parse(got[0].second).ok()) << "not JSON: " << got[0].second;
      for (const auto& [name, token] : c.tokens)
        EXPECT_EQ(got[0].second.find(token), std::string::npos) << "the token is in the JSON";
    }
  }
}

// Each input pair is the MIME type and then the data, while the output object puts the data before
// the type. The data string is passed through unchanged, and no images give an empty array.
TEST(RpcCommandLine, Images) {
  EXPECT_EQ(tavik::images({}).dump(), "[]");
  EXPECT_EQ(tavik::images({{"image/png", "iVBORw0KGgo="}, {"image/jpeg", "/9j/4AAQ"}}).dump(),
            R"([{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},)"
            R"({"type":"image","data":"/9j/4AAQ","mimeType":"image/jpeg"}])");
}

// PATH is pointed at an empty folder and HOME at a temporary one, so starting a session should
// fail with the install hint for the chosen provider.
TEST(RpcCommandLine, ProgramNotFound) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.path() / "empty");
  const std::string empty = (home.path() / "empty").string();
  testing_support::ScopedEnv path("PATH", empty.c_str());
  testing_support::ScopedEnv user_home("HOME", home.path().c_str());
  struct Case {
    // The name serves the trace and the lookup below; start_session is told the kind alone.
    std::string_view program;
    tavik_provider::ProviderKind kind;
    std::string want;
  };
  const Case cases[] = {
      {"tavik", tavik_provider::ProviderKind::Tavik,
       "Tavik (`tavik`) was not found on PATH — install with `npm install -g @tavikcode/coding-agent`"},
      {"pi", tavik_provider::ProviderKind::Pi,
       "Pi (`pi`) was not found on PATH — install with `npm install -g @mariozechner/pi-coding-agent`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // A program may still be found with PATH emptied, and then the error cannot be provoked. The
    // skip returns from the whole test, so a hit on the first row also leaves the second
    // unchecked.
    if (auto found = tavik_provider::find_executable(c.program))
      GTEST_SKIP() << "this machine has " << found->string() << " in a system folder";
    SessionConfig config;
    config.mcp_servers = {gateway()};
    auto started = tavik_provider::start_session(c.kind, std::move(config));
    // This has to be an ASSERT, because the next line reads the error, which a started session
    // does not have.
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), c.want);
  }
}

}  // namespace
