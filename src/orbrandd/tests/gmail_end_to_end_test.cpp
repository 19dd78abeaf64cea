// Gmail end to end from the terminal: the real daemon on a temporary home with the fake Google
// (its sign-in, mailbox and calendar), a Claude Code bot played by the scripted stand-in that
// reaches the gateway with the token the session hands it. The user connects Gmail through the
// loopback sign-in; the bot lists the inbox and proposes an answer to m1; the user approves it
// and Gmail receives the message, read back with Python's email package.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "terminal_environment.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrandd_test::Child;
using testing_support::RunOutput;

constexpr const char* google_id = "orbrand-test.apps.googleusercontent.com";

std::string described(const RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

constexpr const char* mailbox = R"({"messages": {
  "m1": {"id": "m1", "threadId": "t1", "labelIds": ["INBOX"], "internalDate": "1700000000000", "snippet": "Kan vi flytte?",
         "payload": {"mimeType": "text/plain", "body": {"data": "S2FuIHZpIGZseXR0ZSBtw7h0ZXQ_"},
                     "headers": [{"name": "From", "value": "Kari <kari.nordmann@kollega.example>"},
                                 {"name": "To", "value": "kari@gmail.com"},
                                 {"name": "Subject", "value": "Møtet"},
                                 {"name": "Message-ID", "value": "<m1@kollega.example>"}]}}}})";

struct Daemon : orbrandd_test::TerminalEnvironment {
  testing_support::LoggedFake google;
  std::string bot;
  std::optional<Child> daemon;

  Daemon() : TerminalEnvironment("47993"), google(user.path(), "google", google_args(user.path())) {
    {
      auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
      bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Post", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    }
    const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py";
    daemon.emplace(orbrandd_test::ChildOptions{{orbrandd_test::daemon_program(), "serve"},
                                               {{"ORBRAND_AGENT_CLAUDE", agent.string()},
                                                {"ORBRAND_LOGIN_PATH", "off"},
                                                {"ORBRAND_GOOGLE_CLIENT_ID", google_id},
                                                {"ORBRAND_GOOGLE_CLIENT_SECRET", "g-secret"},
                                                {"ORBRAND_GOOGLE_AUTH_URL", google.url() + "/o/oauth2/v2/auth"},
                                                {"ORBRAND_GOOGLE_TOKEN_URL", google.url() + "/token"},
                                                {"ORBRAND_GMAIL_API", google.url()},
                                                {"ORBRAND_GCAL_API", google.url()}}});
  }
  ~Daemon() {
    if (daemon && !daemon->ended()) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(std::chrono::seconds(120));
    }
  }
  static std::vector<std::string> google_args(const fs::path& folder) {
    std::ofstream(folder / "mailbox.json") << mailbox;
    return {"--client-id", google_id, "--client-secret", "g-secret", "--messages", (folder / "mailbox.json").string()};
  }
  bool started() { return daemon->started() && daemon->wait_for_err("listening on", std::chrono::seconds(120)); }

  RunOutput orbrandd(std::vector<std::string> words) {
    words.insert(words.begin(), orbrandd_test::daemon_program());
    return testing_support::run(words);
  }
  std::string sql(const std::string& query) {
    return testing_support::run({"/usr/bin/sqlite3", "-readonly", orbrand_ipc::database_path().string(), query}).out;
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& line : google.requests()) out.push_back(Json::parse(line));
    return out;
  }
};

TEST(GmailEndToEnd, AClaudeBotAnswersM1AndTheApprovedMailReachesGmail) {
  REQUIRE_PYTHON_MODULE("oauthlib");
  REQUIRE_PROGRAM("/usr/bin/curl");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  Daemon served;
  ASSERT_TRUE(served.google.service.ok()) << served.google.service.error();
  ASSERT_TRUE(served.started()) << served.daemon->err();

  // The user connects Gmail: the address goes to a browser, the daemon finishes the sign-in.
  const auto connect = served.orbrandd({"connect", served.bot, "gmail"});
  ASSERT_EQ(connect.exit_code, 0) << described(connect);
  const auto browsed =
      testing_support::run({"/usr/bin/curl", "-sL", "--max-time", "30", connect.out.substr(0, connect.out.find('\n'))});
  ASSERT_EQ(browsed.exit_code, 0) << browsed.err;
  std::string connected;
  for (int i = 0; i < 600 && connected.empty(); ++i) {
    connected = served.sql("SELECT account FROM connections WHERE connector = 'gmail';");
    if (connected.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(connected, "kari@gmail.com\n") << served.daemon->err();

  const Json steps = Json::array({
      {{"call", "gmail_list_inbox"}, {"arguments", Json::object()}},
      {{"call", "testpost_list_inbox"}, {"arguments", Json::object()}},
      {{"call", "gmail_send"},
       {"arguments",
        {{"to", {"kari.nordmann@kollega.example"}},
         {"subject", "Re: Møtet"},
         {"body", "Hei Kari, torsdag passer."},
         {"in_reply_to", "m1"}}}},
      {{"end", true}},
  });
  const auto sent = served.orbrandd({"send", served.bot, "Svar Kari\nemit: " + steps.dump()});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << "\ndaemon:\n" << served.daemon->err();

  // What the agent was answered, as the thread keeps it.
  const std::string thread = served.sql("SELECT content FROM transcript_items ORDER BY seq;");
  EXPECT_NE(thread.find("[m1] Kari <kari.nordmann@kollega.example> — Møtet — Kan vi flytte?"), std::string::npos)
      << thread;
  EXPECT_NE(thread.find("unknown tool: testpost_list_inbox"), std::string::npos)
      << "the test mailbox is not offered to a bot with Gmail\n" << thread;

  const std::string id = served.sql("SELECT id FROM actions WHERE status = 'pending' AND tool = 'gmail_send';");
  ASSERT_FALSE(id.empty()) << served.sql("SELECT tool, status, result FROM actions;");
  const std::string action = id.substr(0, id.size() - 1);
  for (const auto& r : served.requests())
    EXPECT_NE(r["path"], "/gmail/v1/users/me/messages/send") << "nothing is sent before approval";

  const auto approved = served.orbrandd({"approve", action});
  EXPECT_EQ(approved.exit_code, 0) << described(approved);
  EXPECT_EQ(served.sql("SELECT status || ' ' || result FROM actions WHERE id = '" + action + "';"),
            "done Sent to kari.nordmann@kollega.example (Gmail id sent-1)\n");

  // What Gmail received, read back by Python's email package.
  std::optional<Json> delivered;
  for (const auto& r : served.requests())
    if (r["path"] == "/gmail/v1/users/me/messages/send") delivered = Json::parse(r["body"].get<std::string>());
  ASSERT_TRUE(delivered);
  EXPECT_EQ((*delivered)["threadId"], "t1");
  const auto read = testing_support::run(
      {"/usr/bin/python3", "-c",
       "import base64, email, email.policy, json, sys\n"
       "m = email.message_from_bytes(base64.urlsafe_b64decode(sys.stdin.read()), policy=email.policy.default)\n"
       "print(json.dumps([m['From'], m['To'], m['Subject'], m['In-Reply-To'], m.get_content().strip()]))\n"},
      (*delivered)["raw"].get<std::string>());
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(Json::parse(read.out), Json::parse(R"(["kari@gmail.com", "kari.nordmann@kollega.example", "Re: Møtet",
                                                   "<m1@kollega.example>", "Hei Kari, torsdag passer."])"));
}

}  // namespace
