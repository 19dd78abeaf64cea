// Outlook and Teams as the engine opens them, behind the real tool gateway, reached by the pinned
// MCP SDK's own client with a token issued for a bot connected to Outlook only: the listing comes
// back fenced, and the Teams tools are not offered.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "orbrand_engine/microsoft_slot.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "shared_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"

namespace {

using namespace shared_test;
using Json = nlohmann::ordered_json;

TEST(OutlookGateway, ABotWithOutlookListsFencedMailAndIsNotOfferedTeams) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  World w;
  // Both files are written through temporaries that close at the end of their statement, so their
  // content is on disk before the fake is started with their paths.
  std::ofstream(w.home.path() / "token.json")
      << R"([{"method":"POST","path":"/token$","json":{"access_token":"gateway-token","expires_in":3600}}])";
  std::ofstream(w.home.path() / "graph.json")
      << R"({"messages":[{"id":"m1","subject":"Kvittering","from":{"emailAddress":{"address":"ola@x.no"}},)"
         R"("bodyPreview":"Takk","receivedDateTime":"2026-12-01T10:00:00Z","hasAttachments":false}]})";
  testing_support::FakeService microsoft(
      "microsoft", {"--scenario", (w.home.path() / "token.json").string(), "--graph",
                    (w.home.path() / "graph.json").string()});
  ASSERT_TRUE(microsoft.ok()) << microsoft.error();
  // Login and Graph both lead to the one fake. The variables are set before the connectors are
  // opened and stay set until the test ends, so calls made through the gateway see them too.
  testing_support::ScopedEnv id("ORBRAND_MICROSOFT_CLIENT_ID", "00000000-0000-0000-0000-0000000000aa"),
      login("ORBRAND_MICROSOFT_LOGIN", microsoft.url().c_str()), graph("ORBRAND_GRAPH_API", microsoft.url().c_str());
  auto vault = std::make_shared<orbrand_vault::Memory>();
  MUST(vault->set("no.orbrand.microsoft", "kari@firma.no", "refresh"));
  const auto ada = w.bot("Ada");
  MUST(w.store->lock()->set_connection(ada, "outlook", "kari@firma.no"));
  auto outlook = orbrand_engine::open_outlook(w.home.path(), w.store, vault);
  auto teams = orbrand_engine::open_teams(w.home.path(), w.store, vault);
  // Teams is handed to the gateway as well. Its tools can then be absent from the listing only
  // because the bot has no Teams connection.
  auto gateway = MUST(orbrand_gateway::Gateway::start(w.store, {outlook, teams}, w.shared));

  const auto run = testing_support::run_mcp_script(
      gateway.url(), Json::array({{{"connect", gateway.issue(ada)}},
                                  {{"list", true}},
                                  {{"call", "outlook_list_inbox"}, {"arguments", Json::object()}}})
                         .dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Parsing without exceptions turns malformed output into a discarded value. That value is not an
  // array, so the next assertion fails and prints the raw text.
  const Json out = Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_array() && out.size() == 3) << run.out;
  std::vector<std::string> names;
  for (const auto& tool : out[1]["tools"]) names.push_back(tool["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "outlook_list_inbox"), names.end());
  for (const auto& name : names) EXPECT_FALSE(name.starts_with("teams_")) << name;
  const std::string text = out[2]["content"][0]["text"];
  EXPECT_NE(text.find("[m1] ola@x.no — Kvittering — Takk — 2026-12-01T10:00:00Z"), std::string::npos) << text;
  EXPECT_NE(text.find("outlook"), std::string::npos) << text;
  // The line was found inside the text above; being unequal to it shows that something surrounds
  // it.
  EXPECT_NE(text, "[m1] ola@x.no — Kvittering — Takk — 2026-12-01T10:00:00Z") << "outside text comes fenced";
}

}  // namespace
