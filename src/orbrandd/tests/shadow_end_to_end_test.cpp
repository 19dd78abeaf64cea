// Rehearsal and shadow mode end to end: the real daemon on a temporary home, a bot of the maker's
// agent (a scripted stand-in) in rehearsal working through the test mailbox. Its run reads two
// mails and would archive one and answer the other: both stay written down, nothing is sent, and
// the run's report lands in the thread. The user then handles the same mails otherwise; the
// comparison is asked for over the socket, then the adjustment turn, whose proposed instructions
// are tested on the bot's last run as soon as that turn ends. The same path is then walked by a
// Claude bot (the scripted stand-in of Claude Code), which reaches its tools through the gateway
// with the token its MCP configuration takes from TAVIK_MCP_TOKEN.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "replaying_daemon.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::RunOutput;

using orbrandd_test::described;
using orbrandd_test::json_lines;
using orbrandd_test::read_file;

struct Daemon : orbrandd_test::ReplayingDaemon {
  explicit Daemon(const Json& lists) : ReplayingDaemon(lists, "47976") {}

  RunOutput ask(const std::string& method, const std::string& bot) {
    const Json request = {{"id", 1}, {"method", method}, {"params", {{"bot", bot}}}};
    return client({"send:" + request.dump(), "reply:1"});
  }
};

Json call(const std::string& name, const Json& arguments) { return {{"name", name}, {"arguments", arguments}}; }

TEST(ShadowEndToEnd, RehearsalIsReportedComparedAndItsAdjustmentTested) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const Json lists = {
      {"default",
       {{{"when", "Sorter"},
         {"calls",
          {call("testpost_read_message", {{"id", "m1"}}), call("testpost_read_message", {{"id", "m2"}}),
           call("testpost_archive", {{"id", "m1"}}),
           call("testpost_send", {{"to", {"nyhetsbrev@nettbutikken.example"}},
                                  {"subject", "Re: tilbud"},
                                  {"body", "Nei takk."},
                                  {"in_reply_to", "m2"}})}},
         {"say", {"Ferdig."}}},
        {{"when", "[Orbrand] Shadow mode"},
         {"calls", {call("instructions_propose", {{"instructions", "Arkiver nyhetsbrev."}, {"why", "nettbutikken"}})}},
         {"say", {"Foreslått."}}}}}};
  Daemon served(lists);
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const auto made = served.orbrandd({"new", "Scout"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string bot = made.out.substr(0, made.out.size() - 1);
  const fs::path tmp = served.home.path() / "bots" / bot / "work" / "tmp";

  // Nothing read yet: nothing to compare, and nothing to adjust.
  const auto empty = served.ask("shadow_report", bot);
  ASSERT_EQ(empty.exit_code, 0) << described(empty);
  EXPECT_NE(served.wait_notice(bot, "has read no mail in the last 14 days").find("so there is nothing to compare"),
            std::string::npos);
  const auto unknown = served.ask("shadow_report", "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
  EXPECT_NE(unknown.out.find("no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d"), std::string::npos) << described(unknown);

  const auto rehearsing = served.orbrandd({"rehearsal", bot, "on"});
  ASSERT_EQ(rehearsing.exit_code, 0) << described(rehearsing);
  // A subscribed client sees the report come after the run's end.
  RunOutput watched;
  std::jthread watcher([&] {
    watched = served.client({R"(send:{"id":1,"method":"subscribe"})", "reply:1", "until:Rehearsal, so nothing was done"});
  });
  const auto sent = served.orbrandd({"send", bot, "Sorter innboksen"});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << served.daemon->err();
  ASSERT_TRUE(served.wait_idle(bot));
  const auto report = served.wait_notice(bot, "Rehearsal, so nothing was done");
  ASSERT_FALSE(report.empty()) << served.daemon->err();
  watcher.join();  // the client gives up after a minute without a line
  ASSERT_EQ(watched.exit_code, 0) << described(watched);
  const auto summary_at = watched.out.find(R"("kind":"turn_summary")");
  const auto report_at = watched.out.find("Rehearsal, so nothing was done");
  ASSERT_NE(summary_at, std::string::npos) << watched.out;
  EXPECT_LT(summary_at, report_at);
  EXPECT_NE(watched.out.rfind(R"("kind":"notice")"), std::string::npos);
  EXPECT_NE(report.find("Send: 1 · Change internally: 1\n• "), std::string::npos) << report;
  EXPECT_EQ(served.sql("SELECT tool, status FROM actions ORDER BY created_at, rowid;"),
            "testpost_archive|simulated\ntestpost_send|simulated\n");
  const fs::path outbox = served.home.path() / "testpost" / "outbox.json";
  EXPECT_FALSE(fs::exists(outbox));

  // The user answers Kari (m1) and archives the newsletter (m2): the bot would have done the
  // opposite with both.
  const fs::path inbox = served.home.path() / "testpost" / "inbox.json";
  auto mails = Json::parse(read_file(inbox));
  for (auto& mail : mails)
    if (mail.value("id", "") == "m2") mail["archived"] = true;
  std::ofstream(inbox, std::ios::trunc) << mails.dump();
  const Json answered = Json::array({{{"to", {"kari.nordmann@kollega.example"}},
                                      {"subject", "Re: torsdag"},
                                      {"body", "Ja."},
                                      {"in_reply_to", "m1"},
                                      {"sent_at", "2026-01-01T00:00:00Z"},
                                      {"attachments", Json::array()}}});
  std::ofstream(outbox) << answered.dump();

  const auto compared = served.ask("shadow_report", bot);
  ASSERT_EQ(compared.exit_code, 0) << described(compared);
  const auto shadow = served.wait_notice(bot, "Shadow mode, the last 14 days");
  EXPECT_NE(shadow.find("the bot read 2 mails, did nothing, and is set beside what you did with them.\n"
                        "Archived: you archived 1; it would have archived 0 of them.\n"
                        "It would also have archived 1 you kept.\n"
                        "Answered: you answered 1; it would have answered 0 of them.\n"
                        "It would also have answered 1 you did not.\n\nWhere it would have done otherwise:\n"
                        "• would archive, you kept: Kan vi flytte møtet til torsdag?\n"
                        "• you archived, it would not: 50 % på alt – bare i dag!\n"
                        "• would answer, you did not: 50 % på alt – bare i dag!\n"
                        "• you answered, it would not: Kan vi flytte møtet til torsdag?"),
            std::string::npos)
      << shadow << "\n" << served.daemon->err();

  const auto adjusted = served.ask("shadow_adjust", bot);
  ASSERT_EQ(adjusted.exit_code, 0) << described(adjusted);
  EXPECT_NE(adjusted.out.find(R"("kind":"reply")"), std::string::npos) << described(adjusted);
  const auto started = served.wait_notice(bot, "Testing the new instructions against the last");
  ASSERT_FALSE(started.empty()) << served.daemon->err();
  const auto done = served.wait_notice(bot, "The new instructions, against the last");
  ASSERT_FALSE(done.empty()) << served.daemon->err();
  ASSERT_TRUE(served.wait_idle(bot));

  // The adjustment turn's prompt as the agent received it: senders and counts only.
  std::string prompt;
  for (const auto& line : json_lines(tmp / "mailing_tavik.jsonl"))
    if (line.contains("prompt") && std::string(line["prompt"]).starts_with("[Orbrand] Shadow mode")) prompt = line["prompt"];
  EXPECT_EQ(prompt,
            "[Orbrand] Shadow mode: the user compared what you would have done with the mail you read in rehearsal "
            "over the last 14 days with what they did with the same mail. Orbrand counted where you differed, by "
            "sender (only the sender's domain, or the address at a free-mail service; nothing from the mails "
            "themselves):\n"
            "- kollega.example: 1 you would have archived, the user kept; 1 the user answered, you would not have\n"
            "- nettbutikken.example: 1 the user archived, you would not have; 1 you would have answered, the user "
            "did not\n\nOverall the user archived 1 and you would have archived 0 of them; the user answered 1 and "
            "you would have answered 0 of them.\n\nIf a lasting rule in your instructions would make you do as the "
            "user did, propose it with instructions_propose: keep the rest of your instructions as they are, and say "
            "in `why` which senders it is about. It will be tested on your last runs. If there is no clear pattern, "
            "say so and propose nothing.");
  EXPECT_EQ(served.sql("SELECT count(*) FROM runs WHERE bot_id = '" + bot + "' AND trigger = 'shadow';"), "1\n");
  EXPECT_EQ(served.sql("SELECT status FROM actions WHERE tool = 'instructions_propose';"), "pending\n");
  // Still nothing sent: the user's own answer is the only mail in the outbox.
  EXPECT_EQ(Json::parse(read_file(outbox)).size(), 1u);
}

// The stand-in of Claude Code as the bots' `claude` agent, set before the daemon starts: a message
// of the user's says what to do in its "emit:" line; the adjustment turn, whose prompt the daemon
// writes, has its steps in MOCK_CLAUDE.
struct ClaudeSetup {
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE",
      (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  testing_support::ScopedEnv script;

  explicit ClaudeSetup(const Json& when) : script("MOCK_CLAUDE", when.dump().c_str()) {}
};

struct ClaudeDaemon : ClaudeSetup, orbrandd_test::ReplayingDaemon {
  explicit ClaudeDaemon(const Json& when) : ClaudeSetup(when), ReplayingDaemon(Json::object(), "47977") {}

  RunOutput ask(const std::string& method, const std::string& bot) {
    const Json request = {{"id", 1}, {"method", method}, {"params", {{"bot", bot}}}};
    return client({"send:" + request.dump(), "reply:1"});
  }
};

Json step(const std::string& name, const Json& arguments) { return {{"call", name}, {"arguments", arguments}}; }

TEST(ShadowEndToEnd, AClaudeBotRehearsesAndItsAdjustmentIsTested) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string shadow_prompt = "[Orbrand] Shadow mode";
  const Json adjusting = Json::array(
      {{{"when", shadow_prompt},
        {"emit",
         {{{"echo", true}},
          step("instructions_propose", {{"instructions", "Arkiver nyhetsbrev."}, {"why", "nettbutikken"}}),
          {{"end", true}}}}}});
  ClaudeDaemon served(adjusting);
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const auto made = served.client(
      {"send:" + Json{{"id", 1}, {"method", "create_bot"},
                      {"params", {{"name", "Clara"}, {"role", ""}, {"instructions", ""}, {"agent", "claude"}}}}
                     .dump(),
       "reply:1"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const auto line = made.out.substr(made.out.find(R"({"kind":"reply")"));
  const std::string bot = Json::parse(line.substr(0, line.find('\n')))["result"]["data"]["id"];
  const auto rehearsing = served.orbrandd({"rehearsal", bot, "on"});
  ASSERT_EQ(rehearsing.exit_code, 0) << described(rehearsing);

  // The rehearsed run: two reads, an archive and an answer, each through the gateway.
  RunOutput watched;
  std::jthread watcher([&] {
    watched = served.client({R"(send:{"id":1,"method":"subscribe"})", "reply:1", "until:Rehearsal, so nothing was done"});
  });
  const Json steps = {step("testpost_read_message", {{"id", "m1"}}), step("testpost_read_message", {{"id", "m2"}}),
                      step("testpost_archive", {{"id", "m1"}}),
                      step("testpost_send", {{"to", {"nyhetsbrev@nettbutikken.example"}},
                                             {"subject", "Re: tilbud"},
                                             {"body", "Nei takk."},
                                             {"in_reply_to", "m2"}}),
                      {{"end", true}}};
  const auto sent = served.orbrandd({"send", bot, "Sorter innboksen\nemit: " + steps.dump()});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << served.daemon->err();
  ASSERT_TRUE(served.wait_idle(bot));
  const auto report = served.wait_notice(bot, "Rehearsal, so nothing was done");
  ASSERT_FALSE(report.empty()) << served.daemon->err();
  watcher.join();
  ASSERT_EQ(watched.exit_code, 0) << described(watched);
  const auto summary_at = watched.out.find(R"("kind":"turn_summary")");
  ASSERT_NE(summary_at, std::string::npos) << watched.out;
  EXPECT_LT(summary_at, watched.out.find("Rehearsal, so nothing was done"));
  EXPECT_NE(report.find("Send: 1 · Change internally: 1\n• "), std::string::npos) << report;
  // Both reads went through with the token: their answers are the mails.
  EXPECT_EQ(served.sql("SELECT json_extract(content, '$.is_error'), json_extract(content, '$.content') LIKE "
                       "'%Subject: Kan vi flytte%' OR json_extract(content, '$.content') LIKE '%Subject: 50 %' FROM "
                       "transcript_items WHERE thread_id IN (SELECT id FROM threads WHERE bot_id = '" + bot +
                       "') AND json_extract(content, '$.kind') = 'tool_result' ORDER BY seq LIMIT 2;"),
            "0|1\n0|1\n");
  EXPECT_EQ(served.sql("SELECT tool, status FROM actions ORDER BY created_at, rowid;"),
            "testpost_archive|simulated\ntestpost_send|simulated\n");
  const fs::path outbox = served.home.path() / "testpost" / "outbox.json";
  EXPECT_FALSE(fs::exists(outbox));

  // The user archives the newsletter (m2) and answers Kari (m1).
  const fs::path inbox = served.home.path() / "testpost" / "inbox.json";
  auto mails = Json::parse(read_file(inbox));
  for (auto& mail : mails)
    if (mail.value("id", "") == "m2") mail["archived"] = true;
  std::ofstream(inbox, std::ios::trunc) << mails.dump();
  std::ofstream(outbox) << Json::array({{{"to", {"kari.nordmann@kollega.example"}},
                                         {"subject", "Re: torsdag"},
                                         {"body", "Ja."},
                                         {"in_reply_to", "m1"},
                                         {"sent_at", "2026-01-01T00:00:00Z"},
                                         {"attachments", Json::array()}}})
                               .dump();

  const auto adjusted = served.ask("shadow_adjust", bot);
  ASSERT_EQ(adjusted.exit_code, 0) << described(adjusted);
  ASSERT_FALSE(served.wait_notice(bot, "Testing the new instructions against the last").empty())
      << served.daemon->err();
  ASSERT_FALSE(served.wait_notice(bot, "The new instructions, against the last").empty()) << served.daemon->err();
  ASSERT_TRUE(served.wait_idle(bot));

  // The agent heard the prompt byte for byte: senders and counts, nothing from the mails.
  const auto heard = served.sql("SELECT json_extract(content, '$.text') FROM transcript_items WHERE thread_id IN "
                                "(SELECT id FROM threads WHERE bot_id = '" + bot +
                                "') AND content LIKE '%heard: %' ORDER BY seq;");
  EXPECT_EQ(heard,
            "heard: [Orbrand] Shadow mode: the user compared what you would have done with the mail you read in "
            "rehearsal over the last 14 days with what they did with the same mail. Orbrand counted where you "
            "differed, by sender (only the sender's domain, or the address at a free-mail service; nothing from the "
            "mails themselves):\n"
            "- kollega.example: 1 you would have archived, the user kept; 1 the user answered, you would not have\n"
            "- nettbutikken.example: 1 the user archived, you would not have; 1 you would have answered, the user "
            "did not\n\nOverall the user archived 1 and you would have archived 0 of them; the user answered 1 and "
            "you would have answered 0 of them.\n\nIf a lasting rule in your instructions would make you do as the "
            "user did, propose it with instructions_propose: keep the rest of your instructions as they are, and say "
            "in `why` which senders it is about. It will be tested on your last runs. If there is no clear pattern, "
            "say so and propose nothing.\n");
  EXPECT_EQ(served.sql("SELECT count(*) FROM runs WHERE bot_id = '" + bot + "' AND trigger = 'shadow';"), "1\n");
  EXPECT_EQ(served.sql("SELECT status FROM actions WHERE tool = 'instructions_propose';"), "pending\n");
  EXPECT_EQ(Json::parse(read_file(outbox)).size(), 1u);
}

}  // namespace
