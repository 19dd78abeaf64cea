// Gmail end to end from the terminal: the real daemon on a temporary home with the fake Google
// (its sign-in, mailbox and calendar), a Claude Code bot played by the scripted stand-in that
// reaches the gateway with the token the session hands it. The user connects Gmail through the
// loopback sign-in; the bot lists the inbox and proposes an answer to m1; the user approves it
// and Gmail receives the message, read back with Python's email package.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mail_service_daemon.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrandd_test::described;

constexpr const char* google_id = "orbrand-test.apps.googleusercontent.com";

constexpr const char* mailbox = R"({"messages": {
  "m1": {"id": "m1", "threadId": "t1", "labelIds": ["INBOX"], "internalDate": "1700000000000", "snippet": "Kan vi flytte?",
         "payload": {"mimeType": "text/plain", "body": {"data": "S2FuIHZpIGZseXR0ZSBtw7h0ZXQ_"},
                     "headers": [{"name": "From", "value": "Kari <kari.nordmann@kollega.example>"},
                                 {"name": "To", "value": "kari@gmail.com"},
                                 {"name": "Subject", "value": "Møtet"},
                                 {"name": "Message-ID", "value": "<m1@kollega.example>"}]}}}})";

struct Daemon : orbrandd_test::MailServiceDaemon {
  testing_support::LoggedFake& google = service;

  Daemon()
      : MailServiceDaemon("47993", "google", &google_args, [](const std::string& url) {
          return Environment{{"ORBRAND_GOOGLE_CLIENT_ID", google_id},
                             {"ORBRAND_GOOGLE_CLIENT_SECRET", "g-secret"},
                             {"ORBRAND_GOOGLE_AUTH_URL", url + "/o/oauth2/v2/auth"},
                             {"ORBRAND_GOOGLE_TOKEN_URL", url + "/token"},
                             {"ORBRAND_GMAIL_API", url},
                             {"ORBRAND_GCAL_API", url}};
        }) {}
  static std::vector<std::string> google_args(const fs::path& folder) {
    std::ofstream(folder / "mailbox.json") << mailbox;
    return {"--client-id", google_id, "--client-secret", "g-secret", "--messages", (folder / "mailbox.json").string()};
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

  // The user connects Gmail through the loopback sign-in.
  ASSERT_EQ(served.connect("gmail"), "kari@gmail.com") << served.daemon->err();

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
