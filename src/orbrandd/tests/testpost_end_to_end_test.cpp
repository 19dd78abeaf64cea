// The test mailbox end to end from the terminal: the real daemon on a temporary home, a bot of
// the maker's agent (a scripted stand-in) that lists the inbox, reads m1 and proposes an answer
// with a file of its folder; the user lists the proposal and approves it, and the answer lands in
// the outbox. A file changed before approval makes the send fail and leaves the outbox alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tavik_daemon.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::RunOutput;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string described(const RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

struct Daemon : orbrandd_test::TavikDaemon {
  explicit Daemon(const Json& turns) : TavikDaemon(turns, "47994") {}
};

// The turn of the bot's agent: the inbox listed, m1 read, the answer proposed with the file.
Json answering_turn(const std::string& body) {
  return {{"calls",
           {{{"name", "testpost_list_inbox"}, {"arguments", Json::object()}},
            {{"name", "testpost_read_message"}, {"arguments", {{"id", "m1"}}}},
            {{"name", "testpost_send"},
             {"arguments",
              {{"to", {"kari.nordmann@kollega.example"}},
               {"subject", "Re: Kan vi flytte møtet til torsdag?"},
               {"body", body},
               {"in_reply_to", "m1"},
               {"attachments", {"tilbud.txt"}}}}}}},
          {"say", {"Jeg har foreslått et svar til Kari."}}};
}

TEST(TestpostEndToEnd, ABotAnswersM1WithAFileAndTheApprovedMailLandsInTheOutbox) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  Daemon served(Json::array({answering_turn("Hei Kari, torsdag kl. 10 passer. Tilbudet ligger ved."),
                             answering_turn("Hei igjen, tilbudet ligger ved.")}));
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const fs::path outbox = served.home.path() / "testpost" / "outbox.json";
  EXPECT_TRUE(fs::exists(served.home.path() / "testpost" / "inbox.json")) << "the daemon seeded the test mailbox";

  const auto made = served.orbrandd({"new", "Scout"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string bot = made.out.substr(0, made.out.size() - 1);
  ASSERT_EQ(served.sql("SELECT agent FROM bots WHERE id = '" + bot + "';"), "tavik\n");
  const fs::path bot_folder = served.folders / "Scout";
  fs::create_directories(bot_folder);
  std::ofstream(bot_folder / "tilbud.txt") << "Tilbud: 42 timer à 1 250 kr.";

  const auto sent = served.orbrandd({"send", bot, "Svar Kari"});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << "\ndaemon:\n" << served.daemon->err();
  EXPECT_NE(sent.out.find("Jeg har foreslått et svar til Kari."), std::string::npos) << described(sent);

  // What the agent was answered: the four seed messages, then m1 in full, fenced.
  std::vector<Json> answers;
  std::ifstream log(served.home.path() / "bots" / bot / "work" / "tmp" / "mailing_tavik.jsonl");
  for (std::string line; std::getline(log, line);) {
    const auto entry = Json::parse(line);
    if (entry.contains("tool")) answers.push_back(entry);
  }
  ASSERT_EQ(answers.size(), 3u);
  const std::string listed = answers[0]["answer"];
  EXPECT_LT(listed.find("[m1] "), listed.find("[m4] ")) << listed;
  EXPECT_NE(std::string(answers[1]["answer"]).find("Passer det å flytte gjennomgangen"), std::string::npos);
  EXPECT_EQ(answers[2]["is_error"], false) << answers[2].dump();

  const std::string id = served.sql("SELECT id FROM actions WHERE status = 'pending';");
  ASSERT_FALSE(id.empty());
  const std::string action = id.substr(0, id.size() - 1);
  const auto actions = served.orbrandd({"actions"});
  EXPECT_EQ(actions.exit_code, 0) << described(actions);
  EXPECT_EQ(actions.out, action +
                             "  Send mail to kari.nordmann@kollega.example\n"
                             "    Subject: Re: Kan vi flytte møtet til torsdag?\n"
                             "    | Hei Kari, torsdag kl. 10 passer. Tilbudet ligger ved.\n"
                             "    📎 tilbud.txt (1 KB)\n")
      << described(actions);
  EXPECT_FALSE(fs::exists(outbox)) << "nothing leaves before the user approves";

  const auto approved = served.orbrandd({"approve", action});
  EXPECT_EQ(approved.exit_code, 0) << described(approved);
  EXPECT_EQ(served.sql("SELECT status FROM actions WHERE id = '" + action + "';"), "done\n");
  const auto written = Json::parse(read_file(outbox));
  ASSERT_EQ(written.size(), 1u) << written.dump();
  EXPECT_EQ(written[0]["in_reply_to"], "m1");
  EXPECT_EQ(written[0]["to"], Json::array({"kari.nordmann@kollega.example"}));
  EXPECT_EQ(written[0]["attachments"], Json::array({"tilbud.txt"}));

  // The same answer again, but the file changes before the user approves it.
  const auto again = served.orbrandd({"send", bot, "Svar Kari en gang til"});
  ASSERT_EQ(again.exit_code, 0) << described(again);
  const std::string second_id = served.sql("SELECT id FROM actions WHERE status = 'pending';");
  ASSERT_FALSE(second_id.empty()) << described(again) << served.sql("SELECT id, status, result FROM actions;")
                                  << read_file(served.home.path() / "bots" / bot / "work" / "tmp" / "mailing_tavik.jsonl");
  const std::string second = second_id.substr(0, second_id.size() - 1);
  const std::string before = read_file(outbox);
  std::ofstream(bot_folder / "tilbud.txt") << "Tilbud: 42 timer à 2 500 kr.";
  served.orbrandd({"approve", second});
  EXPECT_EQ(served.sql("SELECT status FROM actions WHERE id = '" + second + "';"), "failed\n");
  EXPECT_NE(served.sql("SELECT result FROM actions WHERE id = '" + second + "';")
                .find("an attachment was changed, added or removed after the mail was approved, so nothing was sent"),
            std::string::npos);
  EXPECT_EQ(read_file(outbox), before);
}

}  // namespace
