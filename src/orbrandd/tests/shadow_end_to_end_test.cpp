// Rehearsal and shadow mode end to end: the real daemon on a temporary home, a bot in rehearsal
// working through the test mailbox. Its run reads two mails and would archive one and answer the
// other: both stay written down, nothing is sent, and the run's report lands in the thread after
// the run's end. The user then handles the same mails otherwise; the comparison is asked for over
// the socket, then the adjustment turn, whose proposed instructions are tested on the bot's last
// run as soon as that turn ends. The path is walked by a bot of the maker's agent (its scripted
// stand-in) and by a Claude bot (the scripted stand-in of Claude Code), which reaches its tools
// through the gateway with the token its MCP configuration takes from TAVIK_MCP_TOKEN.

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
using orbrandd_test::ReplayingDaemon;
using testing_support::RunOutput;

using orbrandd_test::described;
using orbrandd_test::json_lines;
using orbrandd_test::read_file;

// The adjustment turn's prompt after the user handled both mails otherwise: senders and counts,
// nothing from the mails themselves.
const std::string adjustment_prompt =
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
    "say so and propose nothing.";

const Json propose_arguments = {{"instructions", "Arkiver nyhetsbrev."}, {"why", "nettbutikken"}};

// The calls of the rehearsed run, by tool name and arguments: two reads, an archive, an answer.
std::vector<std::pair<std::string, Json>> rehearsed_calls() {
  return {{"testpost_read_message", {{"id", "m1"}}},
          {"testpost_read_message", {{"id", "m2"}}},
          {"testpost_archive", {{"id", "m1"}}},
          {"testpost_send",
           {{"to", {"nyhetsbrev@nettbutikken.example"}},
            {"subject", "Re: tilbud"},
            {"body", "Nei takk."},
            {"in_reply_to", "m2"}}}};
}

RunOutput ask(ReplayingDaemon& served, const std::string& method, const std::string& bot) {
  const Json request = {{"id", 1}, {"method", method}, {"params", {{"bot", bot}}}};
  return served.client({"send:" + request.dump(), "reply:1"});
}

// Puts the bot in rehearsal, sends the message and checks the run: the report notice comes to a
// subscribed client after the run's summary, both outward calls are only written down, and
// nothing reaches the outbox.
void rehearse(ReplayingDaemon& served, const std::string& bot, const std::string& message) {
  const auto rehearsing = served.orbrandd({"rehearsal", bot, "on"});
  ASSERT_EQ(rehearsing.exit_code, 0) << described(rehearsing);
  RunOutput watched;
  const fs::path subscribed = served.home.path() / ("subscribed-" + bot);
  std::jthread watcher([&] {
    watched = served.client({R"(send:{"id":1,"method":"subscribe"})", "reply:1", "touch:" + subscribed.string(),
                             "until:Rehearsal, so nothing was done"});
  });
  // The message goes once the client is subscribed: a slow start must not make it miss the run.
  for (int i = 0; i < 1200 && !fs::exists(subscribed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(subscribed));
  const auto sent = served.orbrandd({"send", bot, message});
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
  EXPECT_FALSE(fs::exists(served.home.path() / "testpost" / "outbox.json"));
}

// The user answers Kari (m1) and archives the newsletter (m2): the bot would have done the
// opposite with both.
void handle_as_the_user(const fs::path& home) {
  const fs::path inbox = home / "testpost" / "inbox.json";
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
  std::ofstream(home / "testpost" / "outbox.json") << answered.dump();
}

// Asks for the adjustment and waits for the instruction test's notices and the end of every run;
// then the turn and its pending proposal are there, and still nothing was sent.
void adjust(ReplayingDaemon& served, const std::string& bot) {
  const auto adjusted = ask(served, "shadow_adjust", bot);
  ASSERT_EQ(adjusted.exit_code, 0) << described(adjusted);
  EXPECT_NE(adjusted.out.find(R"("kind":"reply")"), std::string::npos) << described(adjusted);
  ASSERT_FALSE(served.wait_notice(bot, "Testing the new instructions against the last").empty())
      << served.daemon->err();
  ASSERT_FALSE(served.wait_notice(bot, "The new instructions, against the last").empty()) << served.daemon->err();
  ASSERT_TRUE(served.wait_idle(bot));
  EXPECT_EQ(served.sql("SELECT count(*) FROM runs WHERE bot_id = '" + bot + "' AND trigger = 'shadow';"), "1\n");
  EXPECT_EQ(served.sql("SELECT status FROM actions WHERE tool = 'instructions_propose';"), "pending\n");
  // The user's own answer is the only mail in the outbox.
  EXPECT_EQ(Json::parse(read_file(served.home.path() / "testpost" / "outbox.json")).size(), 1u);
}

Json call(const std::string& name, const Json& arguments) { return {{"name", name}, {"arguments", arguments}}; }

TEST(ShadowEndToEnd, RehearsalIsReportedComparedAndItsAdjustmentTested) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  Json calls = Json::array();
  for (const auto& [name, arguments] : rehearsed_calls()) calls.push_back(call(name, arguments));
  const Json lists = {{"default",
                       {{{"when", "Sorter"}, {"calls", calls}, {"say", {"Ferdig."}}},
                        {{"when", "[Orbrand] Shadow mode"},
                         {"calls", {call("instructions_propose", propose_arguments)}},
                         {"say", {"Foreslått."}}}}}};
  ReplayingDaemon served(lists, "47976");
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const auto made = served.orbrandd({"new", "Scout"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string bot = made.out.substr(0, made.out.size() - 1);
  const fs::path tmp = served.home.path() / "bots" / bot / "work" / "tmp";

  // Nothing read yet: nothing to compare, and nothing to adjust.
  const auto empty = ask(served, "shadow_report", bot);
  ASSERT_EQ(empty.exit_code, 0) << described(empty);
  EXPECT_NE(served.wait_notice(bot, "has read no mail in the last 14 days").find("so there is nothing to compare"),
            std::string::npos);
  const auto unknown = ask(served, "shadow_report", "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
  EXPECT_NE(unknown.out.find("no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d"), std::string::npos) << described(unknown);

  rehearse(served, bot, "Sorter innboksen");
  handle_as_the_user(served.home.path());

  const auto compared = ask(served, "shadow_report", bot);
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

  adjust(served, bot);
  // The adjustment turn's prompt as the agent received it.
  std::string prompt;
  for (const auto& line : json_lines(tmp / "mailing_tavik.jsonl"))
    if (line.contains("prompt") && std::string(line["prompt"]).starts_with("[Orbrand] Shadow mode")) prompt = line["prompt"];
  EXPECT_EQ(prompt, adjustment_prompt);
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

struct ClaudeDaemon : ClaudeSetup, ReplayingDaemon {
  explicit ClaudeDaemon(const Json& when) : ClaudeSetup(when), ReplayingDaemon(Json::object(), "47977") {}
};

Json step(const std::string& name, const Json& arguments) { return {{"call", name}, {"arguments", arguments}}; }

TEST(ShadowEndToEnd, AClaudeBotRehearsesAndItsAdjustmentIsTested) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const Json adjusting = Json::array(
      {{{"when", "[Orbrand] Shadow mode"},
        {"emit", {{{"echo", true}}, step("instructions_propose", propose_arguments), {{"end", true}}}}}});
  ClaudeDaemon served(adjusting);
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const std::string bot = served.create_bot("Clara", "claude");
  ASSERT_FALSE(bot.empty());

  // The rehearsed run: each call through the gateway with the agent's token.
  Json steps = Json::array();
  for (const auto& [name, arguments] : rehearsed_calls()) steps.push_back(step(name, arguments));
  steps.push_back({{"end", true}});
  rehearse(served, bot, "Sorter innboksen\nemit: " + steps.dump());
  // Both reads went through: their answers are the mails.
  EXPECT_EQ(served.sql("SELECT json_extract(content, '$.is_error'), json_extract(content, '$.content') LIKE "
                       "'%Subject: Kan vi flytte%' OR json_extract(content, '$.content') LIKE '%Subject: 50 %' FROM "
                       "transcript_items WHERE thread_id IN (SELECT id FROM threads WHERE bot_id = '" + bot +
                       "') AND json_extract(content, '$.kind') = 'tool_result' ORDER BY seq LIMIT 2;"),
            "0|1\n0|1\n");

  handle_as_the_user(served.home.path());
  adjust(served, bot);
  // The agent heard the prompt byte for byte.
  EXPECT_EQ(served.notices(bot, "heard: "), "heard: " + adjustment_prompt + "\n");
}

}  // namespace
