// Deciding proposals end to end: the real daemon on a temporary home, a bot of the maker's agent
// (a scripted stand-in) that proposes mail through the test mailbox, a python3 socket client that
// approves three with the same closing line added and receives the offer on its subscribed
// connection, three rejections from the terminal with the reason "wrong recipient", and ten
// unchanged approvals that bring the rule suggestion, which the client then accepts.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "orbrand_ipc/paths.hpp"
#include "tavik_daemon.hpp"
#include "testing/support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testing_support::RunOutput;

std::string described(const RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

Json mail(const std::string& to, const std::string& body) {
  return {{"to", {to}}, {"subject", "Svar"}, {"body", body}};
}

// One turn of the agent: a mail proposed to `to` for each body.
Json proposing(const std::string& to, const std::vector<std::string>& bodies) {
  Json calls = Json::array();
  for (const auto& body : bodies) calls.push_back({{"name", "testpost_send"}, {"arguments", mail(to, body)}});
  return {{"calls", calls}, {"say", {"Foreslått."}}};
}

struct Daemon : orbrandd_test::TavikDaemon {
  explicit Daemon(const Json& turns) : TavikDaemon(turns, "47993") {}

  std::vector<std::string> sql_lines(const std::string& query) {
    const auto out = sql(query);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
      lines.push_back(out.substr(start, end - start));
    }
    return lines;
  }
  std::vector<std::string> pending() {
    return sql_lines("SELECT id FROM actions WHERE status = 'pending' ORDER BY created_at, rowid;");
  }
  // Runs the socket client with the steps; what it printed.
  RunOutput client(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (testing_support::source_dir() / "src/orbrandd/tests/socket_client.py").string(),
                                     orbrand_ipc::socket_path().string(),
                                     (testing_support::source_dir() / "src/orbrand-ipc/tests/golden/events.jsonl").string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return testing_support::run(argv);
  }
};

std::string request(int id, const std::string& method, const Json& params) {
  return "send:" + Json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

TEST(LearnEndToEnd, EditsRejectionsAndUnchangedApprovalsTeach) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<std::string> unchanged;
  for (int i = 0; i < 10; ++i) unchanged.push_back("Bekreftet, ordre " + std::to_string(i) + ".");
  Daemon served(Json::array({proposing("kari@kollega.example", {"Hei Kari,\nsak 1", "Hei Kari,\nsak 2",
                                                                "Hei Kari,\nsak 3"}),
                             proposing("per@feil.example", {"Hei Per, a", "Hei Per, b", "Hei Per, c"}),
                             proposing("ola@kunde.example", unchanged)}));
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const auto made = served.orbrandd({"new", "Scout"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string bot = made.out.substr(0, made.out.size() - 1);

  // Three approvals that add the same closing line, from a subscribed client.
  const auto sent = served.orbrandd({"send", bot, "Svar Kari"});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << served.daemon->err();
  const auto kari = served.pending();
  ASSERT_EQ(kari.size(), 3u);
  std::vector<std::string> steps = {request(1, "hello", {{"version", 1}}), "reply:1",
                                    "send:{\"id\":2,\"method\":\"subscribe\"}", "reply:2"};
  for (int i = 0; i < 3; ++i) {
    const auto body = "Hei Kari,\nsak " + std::to_string(i + 1) + "\nMed vennlig hilsen Ola";
    steps.push_back(request(3 + i, "decide",
                            {{"action", kari[i]}, {"approve", true}, {"payload", mail("kari@kollega.example", body)}}));
    // The offer comes on the subscription around the third decision's reply.
    steps.push_back(i < 2 ? "reply:" + std::to_string(3 + i) : "until:rule_proposal");
  }
  const auto approved = served.client(steps);
  ASSERT_EQ(approved.exit_code, 0) << described(approved);
  EXPECT_NE(approved.out.find(R"("kind":"rule_proposal","rule":"Put the line «Med vennlig hilsen Ola» in mail you )"
                              R"(write: the user adds it.","reason":"You added «Med vennlig hilsen Ola» in 3 of )"
                              R"(your last edits."})"),
            std::string::npos)
      << approved.out;

  // Three rejections to one address from the terminal, with the reason.
  ASSERT_EQ(served.orbrandd({"send", bot, "Svar Per"}).exit_code, 0);
  const auto per = served.pending();
  ASSERT_EQ(per.size(), 3u);
  for (const auto& id : per) {
    const auto rejected = served.orbrandd({"reject", id, "--reason", "wrong-recipient"});
    EXPECT_EQ(rejected.exit_code, 0) << described(rejected);
  }
  const auto learned = served.sql_lines("SELECT value FROM settings WHERE key = 'learned:" + bot + "';");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(Json::parse(learned[0]),
            Json::array({"Do not send to per@feil.example: it is the wrong recipient. If you are unsure who should have "
                         "it, ask the user.",
                         "Put the line «Med vennlig hilsen Ola» in mail you write: the user adds it."}));

  // Ten unchanged approvals bring the suggestion, announced once; accepting it answers the list.
  ASSERT_EQ(served.orbrandd({"send", bot, "Bekreft ordrene"}).exit_code, 0);
  const auto ola = served.pending();
  ASSERT_EQ(ola.size(), 10u);
  for (const auto& id : ola) EXPECT_EQ(served.orbrandd({"approve", id}).exit_code, 0);
  const auto notices = served.sql_lines("SELECT count(*) FROM transcript_items WHERE content LIKE "
                                        "'%💡 10 mails to kunde.example have been approved without a change.%';");
  EXPECT_EQ(notices, std::vector<std::string>{"1"});
  const auto accepted = served.client(
      {request(1, "hello", {{"version", 1}}), "reply:1",
       request(2, "rule_suggestions", {{"bot", bot}}), "reply:2",
       request(3, "decide_rule_suggestion", {{"bot", bot}, {"key", "send:kunde.example"}, {"accept", true}}),
       "reply:3"});
  ASSERT_EQ(accepted.exit_code, 0) << described(accepted);
  EXPECT_NE(accepted.out.find(R"({"kind":"reply","id":2,"result":{"type":"rule_suggestions","data":[{"key":)"
                              R"("send:kunde.example","class":"send","domain":"kunde.example","approved":10}]}})"),
            std::string::npos)
      << accepted.out;
  EXPECT_NE(accepted.out.find(R"({"kind":"reply","id":3,"result":{"type":"rule_suggestions","data":[]}})"),
            std::string::npos)
      << accepted.out;
}

}  // namespace
