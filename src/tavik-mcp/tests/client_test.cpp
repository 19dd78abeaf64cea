// A standard MCP client (the reference SDK in Node) talks to the server: it must accept 202 for
// its notifications, 405 for its event-stream GET, "Connection: close" and the echoed version.

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "fake_host.hpp"
#include "tavik_mcp/server.hpp"
#include "testing/mcp_script.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using Json = nlohmann::ordered_json;

TEST(McpClient, ReferenceSdkClient) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  auto host = std::make_shared<tavik_mcp_test::FakeHost>();
  // Port 0 lets the system pick a free port, so the script has to take the address from
  // endpoint().
  auto server = tavik_mcp::Server::start(0, host);
  ASSERT_TRUE(server.ok()) << server.error().to_string();

  // Each step leaves one element in the printed array at its own position: the echo call is
  // out[2], the second connect out[8].
  const auto run = testing_support::run_mcp_script(server->endpoint(), R"([
      {"connect": "secret"}, {"list": true},
      {"call": "echo", "arguments": {"text": "hi"}}, {"call": "picture"}, {"call": "broken"}, {"call": "missing"},
      {"ping": true}, {"close": true}, {"connect": "wrong"}])");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json out = Json::parse(run.out);
  // Nine steps, nine results. Stop here on a mismatch, since indexing a const array past its end
  // is undefined.
  ASSERT_EQ(out.size(), 9u) << out;

  EXPECT_EQ(out[0]["server"], Json::parse(R"({"name":"orbrand","version":"1.2.3"})"));
  EXPECT_EQ(out[0]["instructions"], "Use the tools.");
  const Json& tools = out[1]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["text"]["type"], "string");

  EXPECT_EQ(out[2]["content"], Json::parse(R"([{"type":"text","text":"echo: {\"text\":\"hi\"}"}])"));
  EXPECT_EQ(out[2]["isError"], false);
  EXPECT_EQ(out[3]["content"],
            Json::parse(R"([{"type":"image","data":"aGVsbG8=","mimeType":"image/png"},{"type":"text","text":"a tiny picture"}])"));
  // A tool that fails still gives an ordinary result, flagged by isError, with the context put
  // before the cause.
  EXPECT_EQ(out[4]["isError"], true);
  EXPECT_EQ(out[4]["content"][0]["text"], "writing the note: disk full");

  // An unlisted name is a JSON-RPC error instead, -32602 for invalid params.
  EXPECT_EQ(out[5]["error"]["code"], -32602) << out[5];
  EXPECT_NE(out[5]["error"]["message"].get<std::string>().find("unknown tool: missing"), std::string::npos);
  EXPECT_EQ(out[6], Json::object()) << "ping answered";
  EXPECT_EQ(out[8]["error"]["code"], 401) << "connected with a wrong token: " << out[8];

  // The tool calls reached the host with the identity of the token.
  const auto calls = host->calls();
  // Echo, picture and broken make three: the host records a call before it fails, while the server
  // refuses "missing" without calling the host.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].identity, "bot-1");
  EXPECT_EQ(calls[0].arguments, R"({"text":"hi"})");
}

}  // namespace
