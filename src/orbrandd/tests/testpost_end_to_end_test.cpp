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


// National identity numbers a sender wrote, in every form the redaction reads, are not accounts:
// none is kept as the sender's account, so the account the sender gives afterwards is no
// "changed account" and no card, audit entry or thread shows an identity number in clear.
TEST(TestpostEndToEnd, IdentityNumbersOfASenderAreNeverKeptOrShownAsItsAccounts) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  struct Form {
    std::string what;
    std::string number;  // eleven digits
    std::string body;
    std::optional<std::string> attachment;  // the number is in this attachment's text, not in the body
  };
  const std::vector<Form> forms = {
      {"in a row after its name", "15088510140", "Hei, mitt fødselsnummer 15088510140 trengs til skjemaet.", {}},
      {"six and five with a space", "24129910182", "Fnr: 241299 10182", {}},
      {"six and five with a hyphen", "31127510035", "Personnummer 311275-10035, som avtalt.", {}},
      {"in a row with no word", "17035410082", "Sak 17035410082 er registrert.", {}},
      {"in a table of an attachment", "05050510184", "Se vedlegg.", "Navn;Fødselsnummer;Beløp\nKari;05050510184;120\n"},
      {"in an attachment's text", "01019010046", "Se vedlegg.", "Skjema for Kari, fnr 01019010046, levert i dag."},
  };
  const std::string sender = "Kari Nordmann <kari.nordmann@kollega.example>";
  Json inbox = Json::array();
  Json reading = Json::array();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string id = "id" + std::to_string(i + 1);
    Json message = {{"id", id}, {"from", sender}, {"to", {"du@orbrand.example"}}, {"subject", forms[i].what},
                    {"body", forms[i].body}, {"received_at", "2026-03-0" + std::to_string(i + 1) + "T08:00:00Z"}};
    reading.push_back({{"name", "testpost_read_message"}, {"arguments", {{"id", id}}}});
    if (forms[i].attachment) {
      message["attachments"] = {{{"name", "skjema.csv"}, {"text", *forms[i].attachment}}};
      reading.push_back({{"name", "testpost_read_attachment"}, {"arguments", {{"id", id}, {"name", "skjema.csv"}}}});
    }
    inbox.push_back(message);
  }
  inbox.push_back({{"id", "account"}, {"from", sender}, {"to", {"du@orbrand.example"}}, {"subject", "Ny konto"},
                   {"body", "Betal til kontonummer 1234.56.78903, takk."}, {"received_at", "2026-03-09T08:00:00Z"}});
  const Json paying = {{"name", "testpost_send"},
                       {"arguments",
                        {{"to", {"kari.nordmann@kollega.example"}},
                         {"subject", "Betaling"},
                         {"body", "Jeg betaler til konto 1234.56.78903 i morgen."}}}};
  Daemon served(Json::array(
      {{{"calls", reading}, {"say", {"Lest."}}},
       {{"calls", {{{"name", "testpost_read_message"}, {"arguments", {{"id", "account"}}}}, paying}},
        {"say", {"Foreslått."}}}}));
  ASSERT_TRUE(served.started()) << served.daemon->err();
  std::ofstream(served.home.path() / "testpost" / "inbox.json") << inbox.dump();
  const auto made = served.orbrandd({"new", "Scout"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string bot = made.out.substr(0, made.out.size() - 1);

  const auto read = served.orbrandd({"send", bot, "Les Karis post"});
  ASSERT_EQ(read.exit_code, 0) << described(read) << "\ndaemon:\n" << served.daemon->err();
  // What the agent was answered: every number as a token.
  const std::string log = read_file(served.home.path() / "bots" / bot / "work" / "tmp" / "mailing_tavik.jsonl");
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    EXPECT_EQ(log.find(form.number.substr(6)), std::string::npos) << log;
  }
  EXPECT_EQ(served.sql("SELECT count(*) FROM accounts_seen;"), "0\n")
      << served.sql("SELECT domain, account FROM accounts_seen;");
  // Whatever was kept now is older than the account to come.
  ASSERT_EQ(testing_support::run({"/usr/bin/sqlite3", (served.home.path() / "orbrand.db").string(),
                                  "UPDATE accounts_seen SET first_seen = '2020-01-01T00:00:00+00:00';"})
                .exit_code,
            0);

  const auto paid = served.orbrandd({"send", bot, "Betal Kari"});
  ASSERT_EQ(paid.exit_code, 0) << described(paid) << "\ndaemon:\n" << served.daemon->err();
  EXPECT_EQ(served.sql("SELECT domain || '|' || account FROM accounts_seen;"), "kollega.example|12345678903\n");
  const std::string card = served.sql("SELECT proposal FROM actions WHERE status = 'pending';");
  ASSERT_FALSE(card.empty()) << described(paid);
  EXPECT_EQ(card.find("account_changed"), std::string::npos) << card;

  // Anywhere in the store, in any of the forms an account is written in.
  std::string everything = testing_support::run({"/usr/bin/sqlite3", "-readonly",
                                                 (served.home.path() / "orbrand.db").string(), ".dump"})
                               .out;
  std::erase_if(everything, [](char c) { return c == ' ' || c == '.' || c == '-'; });
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    EXPECT_EQ(everything.find(form.number), std::string::npos);
  }
}

}  // namespace
