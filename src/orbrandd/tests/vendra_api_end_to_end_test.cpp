// Vendra's REST tools end to end: the orbrandd program serving a temporary home,
// tests/fakes/vendra_api.py in the service's place. The user connects a bot by piping what the
// token page hands back to the command line (with its URL, without one while the daemon link
// names the server, without either, and with a token that can only read); the bot's agent (the
// scripted stand-in for Claude Code under the real sandbox, reaching the gateway with its session
// token) proposes a comment over MCP; the user approves it in the terminal and the fake receives
// the comment.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approved_write.hpp"
#include "child.hpp"
#include "orbrand_store/store.hpp"
#include "testing/http_fake.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::RunOutput;

std::string described(const RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

constexpr std::string_view token = "vat_e2eToken0123456789";

// The service's answers for the issue the bot comments on.
constexpr std::string_view scenario = R"([
  {"method": "GET", "path": "^/api/v1/issues/ACM-231$", "status": 200,
   "json": {"data": {"id": "ACM-231", "title": "Login breaks", "status": "todo"}}},
  {"method": "POST", "path": "^/api/v1/issues/ACM-231/comments$", "status": 201,
   "json": {"data": {"id": 91, "body": "Fixed in 2.1"}}}
])";

TEST(VendraApiEndToEnd, ConnectedWithAPasteTheBotCommentsOnceTheUserApproves) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  testing_support::TempHome user;
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv socket{"ORBRAND_SOCKET", nullptr};

  std::ofstream(home.path() / "vendra-scenario.json") << scenario;
  testing_support::LoggedFake vendra(home.path(), "vendra_api",
                                     {"--token", std::string(token), "--issues", "3", "--scenario",
                                      (home.path() / "vendra-scenario.json").string()});
  ASSERT_TRUE(vendra.service.ok()) << vendra.service.error();
  std::string bot;
  std::string other;
  {
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"mybot", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    other = MUST(store.create_bot(orbrand_ipc::NewBot{"other", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  }
  const auto sql = [&](const std::string& query) {
    return testing_support::run({"/usr/bin/sqlite3", "-readonly", (home.path() / "orbrand.db").string(), query}).out;
  };
  const auto orbrandd = [](std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), orbrandd_test::daemon_program());
    return testing_support::run(words, input);
  };
  const auto connection = [&](const std::string& id) {
    return sql("SELECT account FROM connections WHERE connector = 'vendra' AND bot_id = '" + id + "';");
  };

  orbrandd_test::Child daemon(orbrandd_test::ChildOptions{
      {orbrandd_test::daemon_program(), "serve"},
      {{"ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").string()},
       {"ORBRAND_CONFINE", (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").string()},
       {"ORBRAND_UNDO_SECONDS", "0"},
       {"ORBRAND_WEBHOOK_PORT", "0"},
       {"ORBRAND_LOCAL_MODEL", "off"},
       {"ORBRAND_LOGIN_PATH", "off"}}});
  ASSERT_TRUE(daemon.started() && daemon.wait_for_err("listening on", std::chrono::seconds(120))) << daemon.err();

  // Neither a URL nor a linked daemon: the engine asks for the URL line; nothing is asked of the
  // service or stored.
  const auto no_url = orbrandd({"connect", other, "vendra"}, std::string(token) + "\n");
  EXPECT_NE(no_url.exit_code, 0);
  EXPECT_NE((no_url.out + no_url.err).find("paste the VENDRA_URL line too"), std::string::npos) << described(no_url);
  // A token that can only read: its text, nothing stored.
  testing_support::http_fake::script(
      vendra.url(), R"([{"path":"/api/v1/me","status":200,"json":{"user":{"email":"k@a"},"token":{"abilities":["read"]}}}])");
  const auto read_only =
      orbrandd({"connect", other, "vendra"}, "VENDRA_URL=" + vendra.url() + "\nVENDRA_TOKEN=" + std::string(token));
  EXPECT_NE(read_only.exit_code, 0);
  EXPECT_NE((read_only.out + read_only.err).find("That token can only read"), std::string::npos) << described(read_only);
  // A paste naming a server the token may not travel to in the clear.
  const auto plain_http = orbrandd({"connect", other, "vendra"},
                                   "VENDRA_URL=\"http://vendra.example/\"\nVENDRA_TOKEN=\"" + std::string(token) + "\"");
  EXPECT_NE(plain_http.exit_code, 0);
  EXPECT_NE((plain_http.out + plain_http.err)
                .find("Vendra must be reached over https (or on this machine): http://vendra.example"),
            std::string::npos)
      << described(plain_http);
  EXPECT_EQ(connection(other), "");
  EXPECT_EQ(vendra.requests().size(), 1u);

  // The paste with its URL: the account that whoami names.
  const auto connected =
      orbrandd({"connect", bot, "vendra"}, "VENDRA_URL=\"" + vendra.url() + "/\"\nVENDRA_TOKEN=\"" + std::string(token) + "\"\n");
  ASSERT_EQ(connected.exit_code, 0) << described(connected) << daemon.err();
  EXPECT_EQ(connection(bot), "kari@acme.example · Acme\n");
  EXPECT_EQ(Json::parse(vendra.requests().back())["path"], "/api/v1/me");

  // The connection check reads through the same tool the bot has.
  const auto checked = orbrandd({"check", bot});
  EXPECT_EQ(checked.exit_code, 0) << described(checked);
  EXPECT_NE(checked.out.find("Vendra: ok (3 open issues assigned to you)\n"), std::string::npos) << described(checked);

  const Json arguments = {{"issue", "acm-231"}, {"body", "Fixed in 2.1"}};
  const Json steps = Json::array({{{"call", "vendra_comment"}, {"arguments", arguments}}, {{"end", true}}});
  const auto sent = orbrandd({"send", bot, "Tell them it is fixed.\nemit: " + steps.dump()});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << daemon.err();

  // The proposal names the issue by the title the service gave; nothing was written yet.
  const std::string pending = sql("SELECT id FROM actions WHERE status = 'pending';");
  ASSERT_FALSE(pending.empty()) << described(sent) << daemon.err();
  const std::string id = pending.substr(0, pending.size() - 1);
  EXPECT_EQ(sql("SELECT json_extract(proposal, '$.title') FROM actions;"), "Comment in Vendra: ACM-231 «Login breaks»\n");
  for (const auto& line : vendra.requests()) EXPECT_NE(Json::parse(line)["method"], "POST") << line;

  const auto approved = orbrandd({"approve", id});
  ASSERT_EQ(approved.exit_code, 0) << described(approved) << daemon.err();
  const auto posted = approved_write::first(vendra);
  ASSERT_TRUE(posted) << daemon.err();
  EXPECT_EQ((*posted)["path"], "/api/v1/issues/ACM-231/comments");
  EXPECT_EQ((*posted)["body"], R"({"body":"Fixed in 2.1"})");
  EXPECT_EQ(approved_write::authorization(*posted), "Bearer " + std::string(token)) << posted->dump();

  const std::string done = "Commented on ACM-231.";
  EXPECT_EQ(approved_write::outcome(sql, id), "done|" + done + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM transcript_items WHERE instr(content, '" + done + "') > 0;"), "1\n");

  // The bare token while the daemon link names the server: that server.
  std::ofstream(home.path() / "vendra.json")
      << Json{{"server", vendra.url()}, {"daemon_id", "8f0e2a52-4c1b-4d8e-9a3f-6b7c8d9e0f1a"}, {"name", "test"}}.dump(2);
  const auto linked = orbrandd({"connect", other, "vendra"}, "  " + std::string(token) + "  ");
  ASSERT_EQ(linked.exit_code, 0) << described(linked) << daemon.err();
  EXPECT_EQ(connection(other), "kari@acme.example · Acme\n");
  fs::remove(home.path() / "vendra.json");

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(120)).value_or(-1), 0) << daemon.err();
}

}  // namespace
