// Outlook end to end from the terminal: the real daemon on a temporary home with the fake
// Microsoft (its sign-in and its Graph), a Claude Code bot played by the scripted stand-in that
// reaches the gateway with the token the session hands it. The user connects Outlook through the
// loopback sign-in and checks the connection (new mail, the week's meetings); the bot proposes a
// mail with a file from its folder; the card names the file; the user approves it and Graph
// receives the draft, the file (decoded by Python's base64) and the send.

#include <gtest/gtest.h>

#include <ctime>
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

constexpr const char* microsoft_id = "00000000-0000-0000-0000-0000000000aa";

struct Daemon : orbrandd_test::MailServiceDaemon {
  testing_support::LoggedFake& microsoft = service;

  Daemon()
      : MailServiceDaemon("47995", "microsoft", &microsoft_args, [](const std::string& url) {
          return Environment{{"ORBRAND_MICROSOFT_CLIENT_ID", microsoft_id},
                             {"ORBRAND_MICROSOFT_LOGIN", url},
                             {"ORBRAND_GRAPH_API", url}};
        }) {}
  static std::vector<std::string> microsoft_args(const fs::path& folder) {
    // One meeting tomorrow, and an all-day event the day after that is no meeting.
    const auto day = [](int ahead) {
      const std::time_t at = std::time(nullptr) + ahead * 86400;
      std::tm parts{};
      ::gmtime_r(&at, &parts);
      char text[16];
      std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
      return std::string(text);
    };
    std::ofstream(folder / "graph.json") << R"({"messages": [], "events": [
      {"id": "e1", "subject": "Budsjett", "start": {"dateTime": ")" << day(1) << R"(T09:00:00.0000000", "timeZone": "UTC"},
       "end": {"dateTime": ")" << day(1) << R"(T10:00:00.0000000", "timeZone": "UTC"}},
      {"id": "e2", "subject": "Ferie", "isAllDay": true, "start": {"dateTime": ")" << day(2) << R"(T00:00:00.0000000"},
       "end": {"dateTime": ")" << day(3) << R"(T00:00:00.0000000"}}]})";
    return {"--client-id", microsoft_id, "--graph", (folder / "graph.json").string()};
  }
  std::vector<Json> graph_requests() const {
    std::vector<Json> out;
    for (const auto& line : microsoft.requests()) {
      Json r = Json::parse(line);
      if (r["path"].get<std::string>().starts_with("/v1.0/me/")) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST(OutlookEndToEnd, AClaudeBotSendsAFileFromItsFolderAfterApproval) {
  REQUIRE_PYTHON_MODULE("oauthlib");
  REQUIRE_PROGRAM("/usr/bin/curl");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  Daemon served;
  ASSERT_TRUE(served.microsoft.service.ok()) << served.microsoft.service.error();
  ASSERT_TRUE(served.started()) << served.daemon->err();

  // A file in the bot's folder, every byte value in it.
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 7) % 256);
  fs::create_directories(served.folders / "Post" / "Bilag");
  std::ofstream(served.folders / "Post" / "Bilag" / "Rapport.pdf", std::ios::binary) << bytes;

  // The user connects Outlook through the loopback sign-in.
  ASSERT_EQ(served.connect("outlook"), "kari@firma.no") << served.daemon->err();

  // The connection check asks Outlook for new mail and the week's meetings.
  const auto checked = served.orbrandd({"check", served.bot});
  EXPECT_EQ(checked.exit_code, 0) << described(checked);
  EXPECT_NE(checked.out.find("Outlook's calendar"), std::string::npos) << described(checked);
  EXPECT_NE(checked.out.find("ok (1 meeting in the next 7 days)"), std::string::npos) << described(checked);
  EXPECT_NE(checked.out.find("ok (0 mails in the inbox in the last day)"), std::string::npos) << described(checked);
  std::vector<std::string> asked;
  for (const auto& r : served.graph_requests()) asked.push_back(r["path"].get<std::string>());
  ASSERT_EQ(asked.size(), 3u) << ::testing::PrintToString(asked);
  EXPECT_TRUE(asked[1].starts_with("/v1.0/me/mailFolders/inbox/messages?%24filter=receivedDateTime+gt+")) << asked[1];
  EXPECT_TRUE(asked[2].starts_with("/v1.0/me/calendarView?startDateTime=")) << asked[2];

  // The engine's calendar tools ask Outlook for the bot's meetings: the meeting is listed, the
  // all-day event is not.
  const Json look = Json::array({{{"call", "calendar_list"}, {"arguments", {{"days", 3}}}}, {{"end", true}}});
  const auto looked = served.orbrandd({"send", served.bot, "Hva skjer?\nemit: " + look.dump()});
  ASSERT_EQ(looked.exit_code, 0) << described(looked) << "\ndaemon:\n" << served.daemon->err();
  std::string listed_meetings;
  for (int i = 0; i < 600 && listed_meetings.empty(); ++i) {
    listed_meetings = served.sql("SELECT content FROM transcript_items WHERE content LIKE '%Budsjett%';");
    if (listed_meetings.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(listed_meetings.find("Budsjett"), std::string::npos) << served.daemon->err();
  EXPECT_EQ(listed_meetings.find("Ferie"), std::string::npos) << listed_meetings;
  EXPECT_TRUE(served.graph_requests().back()["path"].get<std::string>().starts_with("/v1.0/me/calendarView?"));

  const Json steps = Json::array({
      {{"call", "outlook_send"},
       {"arguments",
        {{"to", {"Ola Nordmann <ola@kunde.example>"}},
         {"subject", "Rapporten"},
         {"body", "Hei Ola, her er rapporten."},
         {"attachments", {"Bilag/Rapport.pdf"}}}}},
      {{"end", true}},
  });
  const auto sent = served.orbrandd({"send", served.bot, "Send rapporten\nemit: " + steps.dump()});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << "\ndaemon:\n" << served.daemon->err();

  const std::string id = served.sql("SELECT id FROM actions WHERE status = 'pending' AND tool = 'outlook_send';");
  ASSERT_FALSE(id.empty()) << served.sql("SELECT tool, status, result FROM actions;");
  const std::string action = id.substr(0, id.size() - 1);
  const Json card = Json::parse(served.sql("SELECT proposal FROM actions WHERE id = '" + action + "';"));
  EXPECT_EQ(card["title"], "Send mail to Ola Nordmann <ola@kunde.example>");
  EXPECT_EQ(card["attachments"], Json::array({"Bilag/Rapport.pdf (3 KB)"}));
  const auto listed = served.orbrandd({"actions"});
  EXPECT_NE(listed.out.find("Bilag/Rapport.pdf (3 KB)"), std::string::npos) << described(listed);
  for (const auto& r : served.graph_requests())
    EXPECT_EQ(r["method"], "GET") << "nothing is written to Outlook before approval: " << r["path"];

  const auto approved = served.orbrandd({"approve", action});
  EXPECT_EQ(approved.exit_code, 0) << described(approved);
  std::string outcome;
  for (int i = 0; i < 600; ++i) {
    outcome = served.sql("SELECT status || ' ' || ifnull(result, '') FROM actions WHERE id = '" + action + "';");
    if (!outcome.starts_with("pending") && !outcome.starts_with("scheduled") && !outcome.starts_with("approved")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(outcome, "done Sent to Ola Nordmann <ola@kunde.example>\n") << served.daemon->err();

  // What Graph received: the draft, the file, the send.
  std::vector<Json> written;
  for (const auto& r : served.graph_requests())
    if (r["method"] == "POST") written.push_back(r);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["path"], "/v1.0/me/messages");
  const Json draft = Json::parse(written[0]["body"].get<std::string>());
  EXPECT_EQ(draft["toRecipients"], Json::parse(R"([{"emailAddress":{"address":"ola@kunde.example","name":"Ola Nordmann"}}])"));
  EXPECT_EQ(draft["subject"], "Rapporten");
  EXPECT_EQ(written[1]["path"], "/v1.0/me/messages/draft-1/attachments");
  const Json upload = Json::parse(written[1]["body"].get<std::string>());
  EXPECT_EQ(upload["name"], "Rapport.pdf");
  EXPECT_EQ(upload["contentType"], "application/pdf");
  const auto decoded = testing_support::run(
      {"/usr/bin/python3", "-c", "import base64, sys\nsys.stdout.buffer.write(base64.b64decode(sys.stdin.read(), validate=True))\n"},
      upload["contentBytes"].get<std::string>());
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_TRUE(decoded.out == bytes) << "the upload carries the file's bytes";
  EXPECT_EQ(written[2]["path"], "/v1.0/me/messages/draft-1/send");
  EXPECT_EQ(written[2]["body"], "{}");
}

}  // namespace
