// A standard MCP client (the reference SDK in Node) talks to the server: it must accept 202 for
// its notifications, 405 for its event-stream GET, "Connection: close" and the echoed version.

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "fake_host.hpp"
#include "tavik_mcp/server.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using Json = nlohmann::ordered_json;

TEST(McpClient, ReferenceSdkClient) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  auto host = std::make_shared<tavik_mcp_test::FakeHost>();
  auto server = tavik_mcp::Server::start(0, host);
  ASSERT_TRUE(server.ok()) << server.error().to_string();

  const auto run = testing_support::run({"/usr/bin/node", (testing_support::source_dir() / "src/tavik-mcp/tests/mcp_client.cjs").string(),
                                         testing_support::peers_folder().string(), server->endpoint(), "secret"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json out = Json::parse(run.out);

  EXPECT_EQ(out["server"], Json::parse(R"({"name":"orbrand","version":"1.2.3"})"));
  EXPECT_EQ(out["instructions"], "Use the tools.");
  ASSERT_EQ(out["tools"].size(), 3u);
  EXPECT_EQ(out["tools"][0]["name"], "echo");
  EXPECT_EQ(out["tools"][0]["inputSchema"]["properties"]["text"]["type"], "string");

  EXPECT_EQ(out["text"]["content"], Json::parse(R"([{"type":"text","text":"echo: {\"text\":\"hi\"}"}])"));
  EXPECT_EQ(out["text"]["isError"], false);
  EXPECT_EQ(out["image"]["content"],
            Json::parse(R"([{"type":"image","data":"aGVsbG8=","mimeType":"image/png"},{"type":"text","text":"a tiny picture"}])"));
  EXPECT_EQ(out["failing"]["isError"], true);
  EXPECT_EQ(out["failing"]["content"][0]["text"], "writing the note: disk full");

  EXPECT_EQ(out["unknown"]["code"], -32602) << out["unknown"];
  EXPECT_NE(out["unknown"]["message"].get<std::string>().find("unknown tool: missing"), std::string::npos);
  ASSERT_FALSE(out["wrong"].is_null()) << "connected with a wrong token";
  EXPECT_EQ(out["wrong"]["code"], 401) << out["wrong"];

  // The tool calls reached the host with the identity of the token.
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].identity, "bot-1");
  EXPECT_EQ(calls[0].arguments, R"({"text":"hi"})");
}

}  // namespace
