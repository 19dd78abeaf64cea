// orbrandd-testing, the daemon of the end-to-end tests, run as a program: it serves on its
// socket with the test connector from ORBRAND_TEST_CONNECTOR in the test mailbox's slot, whose
// tools an agent then reaches through the gateway (the MCP SDK's own client stands in for it).

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string testing_program() {
  return (testing_support::binary_dir() / "src/orbrandd/orbrandd-testing").string();
}

TEST(TestingDaemon, ServesTheTestConnectorInTheTestMailboxSlot) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  std::string bot;
  {
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Scout", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  }
  const auto description = home.path() / "connector.json";
  std::ofstream(description) << R"({"id":"testpost","label":"Test mail","tools":[
      {"name":"testpost_send","class":"send","description":"Sends a test mail",
       "schema":{"type":"object","properties":{"to":{"type":"string"}}}}]})";
  const auto gateway_file = home.path() / "gateway.txt";

  orbrandd_test::Child daemon({{testing_program(), "serve"},
                               {{"ORBRAND_TEST_CONNECTOR", description.string()},
                                {"ORBRAND_TEST_GATEWAY", gateway_file.string()},
                                {"ORBRAND_TEST_BOT", bot}}});
  ASSERT_TRUE(daemon.started()) << daemon.start_error();
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  // The command line reaches it on its socket.
  const auto verified = testing_support::run({orbrandd_test::daemon_program(), "status"});
  EXPECT_EQ(verified.err.find("is not running"), std::string::npos) << verified.err;

  std::ifstream in(gateway_file);
  std::string url, token;
  ASSERT_TRUE(std::getline(in, url) && std::getline(in, token));
  const auto listed =
      testing_support::run_mcp_script(url, Json::array({{{"connect", token}}, {{"list", true}}}).dump());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> names;
  const Json out = Json::parse(listed.out);
  for (const auto& tool : out[1]["tools"]) names.push_back(tool["name"]);
  // The test connector's tool in the test mailbox's slot, the calendar tools, the routines tools,
  // the bots' own tools, the case tools, receipt matching, exchange rates, the documents tools and
  // social posts, in slot order.
  EXPECT_EQ(names, (std::vector<std::string>{"testpost_send", "calendar_book", "calendar_list", "routines_create",
                                             "routines_list", "routines_delete", "approvals_list",
                                             "approvals_propose_decision", "memory_list", "memory_remember",
                                             "memory_update", "memory_forget", "cases_list", "cases_read", "cases_open",
                                             "cases_write", "cases_attach", "cases_close", "mail_match_transactions",
                                             "currency_rate", "documents_save", "documents_save_attachment",
                                             "instructions_propose", "skills_propose", "social_post"}))
      << listed.out;

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

TEST(TestingDaemon, AConnectorFileThatDoesNotReadStopsServeMode) {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  const auto missing = home.path() / "missing.json";
  const auto ran = testing_support::run({testing_program(), "serve"}, {},
                                        {"ORBRAND_TEST_CONNECTOR=" + missing.string()});
  EXPECT_EQ(ran.exit_code, 1);
  // The error stands on a line of its own, which may be the first the daemon writes.
  EXPECT_NE(("\n" + ran.err).find("\nError: reading the test connector " + missing.string() + "\n"), std::string::npos)
      << ran.err;
  EXPECT_FALSE(std::filesystem::exists(home.path() / "run" / "orbrandd.sock"));
}

}  // namespace
