// Replays end to end: the real daemon on a temporary home, a bot of the maker's agent (a scripted
// stand-in that plays other turns under other instructions) working through the test mailbox. A
// run reads mail, drafts a reply and sends a mail; the mailbox then changes, and `orbrandd replay`
// runs the bot again with new instructions and a model: its reads get the recorded answers, its
// outward calls are only written down, and the comparison lands in the thread. The next ordinary
// turn has the stored instructions again; a proposed change of instructions is then tested
// against the earlier run over the socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_wrapper.hpp"
#include "orbrand_ipc/paths.hpp"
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
  explicit Daemon(const Json& lists) : ReplayingDaemon(lists, "47996") {}
};

Json call(const std::string& name, const Json& arguments) { return {{"name", name}, {"arguments", arguments}}; }

Json draft(const std::string& body) {
  return call("testpost_create_draft", {{"to", {"kari.nordmann@kollega.example"}},
                                        {"subject", "Re: Kan vi flytte møtet til torsdag?"},
                                        {"body", body},
                                        {"in_reply_to", "m1"}});
}
const Json send_ola = call("testpost_send", {{"to", {"ola@kunde.example"}}, {"subject", "Torsdag"}, {"body", "Ja."}});
const Json read_m1 = call("testpost_read_message", {{"id", "m1"}});
const Json read_m2 = call("testpost_read_message", {{"id", "m2"}});

TEST(ReplayEndToEnd, AReplayReadsTheRecordingDoesNothingAndIsCompared) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const Json lists = {
      {"default",
       {{{"when", "Svar Kari"},
         {"calls", {read_m1, read_m1, read_m2, draft("Hei Kari, torsdag passer."), send_ola}},
         {"say", {"Ferdig."}}},
        {{"when", "Foreslå"},
         {"calls", {call("instructions_propose", {{"instructions", "Variant B: svar kort."}, {"why", "kortere"}})}},
         {"say", {"Foreslått."}}}}},
      {"Variant B",
       {{{"when", "Svar Kari"},
         {"calls", {read_m1, read_m1, read_m1, read_m2, call("testpost_read_message", {{"id", "m3"}}),
                    draft("Torsdag passer."), send_ola}},
         {"say", {"Ferdig."}}}}}};
  Daemon served(lists);
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const auto made = served.orbrandd({"new", "Scout"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string bot = made.out.substr(0, made.out.size() - 1);
  const fs::path log = served.home.path() / "bots" / bot / "work" / "tmp";

  const auto sent = served.orbrandd({"send", bot, "Svar Kari"});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << served.daemon->err();
  ASSERT_TRUE(served.wait_idle(bot));
  const std::string earlier = served.sql("SELECT id FROM runs WHERE bot_id = '" + bot + "';");
  ASSERT_EQ(std::count(earlier.begin(), earlier.end(), '\n'), 1) << earlier;
  const std::string run = earlier.substr(0, earlier.size() - 1);
  const auto answers_then = json_lines(log / "mailing_tavik.jsonl");

  // The mailbox changes after the run: the replay must not see it.
  const fs::path inbox = served.home.path() / "testpost" / "inbox.json";
  auto mails = Json::parse(read_file(inbox));
  bool changed = false;
  for (auto& mail : mails) {
    if (mail.value("id", "") == "m1") {
      mail["body"] = "Endret etterpå.";
      changed = true;
    }
  }
  ASSERT_TRUE(changed) << mails.dump();
  std::ofstream(inbox, std::ios::trunc) << mails.dump();

  // Refusals change nothing.
  const auto unknown = served.orbrandd({"replay", "0190a5c3-0000-7000-8000-00000000beef"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_NE(unknown.err.find("No run or proposal 0190a5c3-0000-7000-8000-00000000beef."), std::string::npos)
      << described(unknown);

  const fs::path instructions = served.user.path() / "variant.txt";
  std::ofstream(instructions) << "Variant B: svar kort.";
  const auto replayed = served.orbrandd({"replay", run, "--instructions", instructions.string(), "--model", "m"});
  ASSERT_EQ(replayed.exit_code, 0) << described(replayed) << served.daemon->err();
  const auto report = served.wait_notice(bot, "Replay done");
  ASSERT_FALSE(report.empty()) << served.daemon->err();
  ASSERT_TRUE(served.wait_idle(bot));

  // The started notice, and the report: the send the same, the draft changed.
  const std::string started = served.notices(bot, "Replay of the run on");
  EXPECT_NE(started.find(" with new instructions with the model m. It reads what that run read, and nothing is "
                         "carried out."),
            std::string::npos)
      << started;
  EXPECT_NE(report.find("Same: 1 · Changed: 1 · Only then: 0 · Only now: 0"), std::string::npos) << report;
  EXPECT_NE(report.find("• Changed: "), std::string::npos) << report;
  EXPECT_EQ(report.find("exactly the same"), std::string::npos) << report;

  // The replay's session had the new instructions and model; the stored bot did not change.
  const auto sessions = json_lines(log / "replay_tavik.jsonl");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1]["model"], "m");
  EXPECT_NE(std::string(sessions[1]["instructions"]).find("Variant B"), std::string::npos);
  EXPECT_EQ(served.sql("SELECT instructions, model IS NULL FROM bots WHERE id = '" + bot + "';"), "|1\n");
  EXPECT_EQ(served.sql("SELECT trigger, status FROM runs WHERE bot_id = '" + bot + "' ORDER BY started_at, rowid;"),
            "manual|completed\nreplay:" + run + "|completed\n");

  // Reads answered from the recording in turn; the rebuilt prompt is the user's message.
  const auto all = json_lines(log / "mailing_tavik.jsonl");
  std::vector<Json> now(all.begin() + static_cast<std::ptrdiff_t>(answers_then.size()), all.end());
  ASSERT_EQ(now.size(), 8u) << Json(now).dump();
  EXPECT_EQ(now[0]["prompt"], "Svar Kari");
  EXPECT_EQ(now[1]["answer"], answers_then[1]["answer"]);
  EXPECT_EQ(now[2]["answer"], answers_then[2]["answer"]);
  EXPECT_EQ(now[3]["answer"], answers_then[2]["answer"]);
  EXPECT_EQ(now[4]["answer"], answers_then[3]["answer"]);
  EXPECT_EQ(std::string(now[2]["answer"]).find("Endret etterpå."), std::string::npos);
  EXPECT_EQ(now[5]["is_error"], true);
  EXPECT_EQ(now[5]["answer"],
            "Not in the recording: the run being replayed did not read this, so the replay cannot either.");
  // Outward calls only written down: the draft and the mail simulated, only the earlier run's
  // mail waiting, nothing sent.
  EXPECT_EQ(served.sql("SELECT status, count(*) FROM actions GROUP BY status ORDER BY status;"),
            "pending|1\nsimulated|2\n");
  EXPECT_FALSE(fs::exists(served.home.path() / "testpost" / "outbox.json"));

  // The next ordinary turn: a fresh session with the stored instructions and model.
  const auto proposed = served.orbrandd({"send", bot, "Foreslå nye instrukser"});
  ASSERT_EQ(proposed.exit_code, 0) << described(proposed);
  ASSERT_TRUE(served.wait_idle(bot));
  const auto third = json_lines(log / "replay_tavik.jsonl");
  ASSERT_EQ(third.size(), 3u);
  EXPECT_TRUE(third[2]["model"].is_null());
  EXPECT_EQ(std::string(third[2]["instructions"]).find("Variant B"), std::string::npos);
  const std::string proposal = served.sql("SELECT id FROM actions WHERE tool = 'instructions_propose';");
  ASSERT_FALSE(proposal.empty()) << served.sql("SELECT tool, status, result FROM actions;");
  const std::string action = proposal.substr(0, proposal.size() - 1);

  // The test of the proposed instructions: the one earlier manual run, not the proposal's own.
  const auto tested = served.client({"send:" + Json{{"id", 1}, {"method", "hello"}, {"params", {{"version", 1}}}}.dump(),
                                     "reply:1",
                                     "send:" + Json{{"id", 2}, {"method", "test_instructions"},
                                                    {"params", {{"action", action}}}}.dump(),
                                     "reply:2",
                                     "send:" + Json{{"id", 3}, {"method", "test_instructions"},
                                                    {"params", {{"action", action}}}}.dump(),
                                     "reply:3"});
  ASSERT_EQ(tested.exit_code, 0) << described(tested);
  EXPECT_NE(tested.out.find(R"({"kind":"reply","id":2,"result":{"type":"ok"}})"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find(R"({"kind":"reply","id":3,"error":"The bot is busy. A replay starts when it is free, )"
                            R"(and nothing joins a replay."})"),
            std::string::npos)
      << tested.out;
  const auto done = served.wait_notice(bot, "The new instructions, against the last");
  EXPECT_EQ(done, "🧪 The new instructions, against the last 1 runs: 0 did the same as before, 1 did otherwise "
                  "(above).\n")
      << served.daemon->err();
  EXPECT_NE(served.notices(bot, "Testing the new instructions against the last 1 runs").find("🧪"), std::string::npos);
  ASSERT_TRUE(served.wait_idle(bot));
  EXPECT_EQ(served.sql("SELECT count(*) FROM runs WHERE trigger = 'replay:" + run + "';"), "2\n");

  // A replay run cannot itself be replayed.
  const std::string replay_run = served.sql("SELECT id FROM runs WHERE trigger LIKE 'replay:%' LIMIT 1;");
  const auto again = served.orbrandd({"replay", replay_run.substr(0, replay_run.size() - 1)});
  EXPECT_NE(again.err.find("A replay cannot itself be replayed."), std::string::npos) << described(again);

  // Afterwards the bot takes ordinary turns again.
  const auto after = served.orbrandd({"send", bot, "hei"});
  EXPECT_EQ(after.exit_code, 0) << described(after);
  EXPECT_NE(after.out.find("heard: hei"), std::string::npos) << described(after);
}

}  // namespace

namespace {

// Runs a statement on the live store, as another writer would.
void write_sql(Daemon& served, const std::string& statement) {
  const auto ran =
      testing_support::run({"/usr/bin/sqlite3", "-bail", (served.home.path() / "orbrand.db").string(), statement});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
}

TEST(ReplayEndToEnd, AReplayThatFailsAfterItsLaunchLeavesTheBotFree) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const Json lists = {{"default", {{{"when", "Svar Kari"}, {"calls", {read_m1}}, {"say", {"Ferdig."}}}}}};
  Daemon served(lists);
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const auto made = served.orbrandd({"new", "Scout"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string bot = made.out.substr(0, made.out.size() - 1);
  ASSERT_EQ(served.orbrandd({"send", bot, "Svar Kari"}).exit_code, 0);
  ASSERT_TRUE(served.wait_idle(bot));
  const std::string earlier = served.sql("SELECT id FROM runs WHERE bot_id = '" + bot + "';");
  const std::string run = earlier.substr(0, earlier.size() - 1);

  struct Row {
    std::string name;
    std::string trigger;  // makes the store refuse one step after the launch
  };
  const Row rows[] = {
      {"the run cannot be recorded",
       "CREATE TRIGGER refuse BEFORE INSERT ON runs WHEN NEW.\"trigger\" LIKE 'replay:%' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"},
      {"the started notice cannot be posted",
       "CREATE TRIGGER refuse BEFORE INSERT ON transcript_items WHEN NEW.content LIKE '%Replay of the run%' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"},
  };
  int turn = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_sql(served, row.trigger);
    const auto replayed = served.orbrandd({"replay", run});
    EXPECT_NE(replayed.exit_code, 0) << described(replayed);
    EXPECT_NE(replayed.err.find("disk says no"), std::string::npos) << described(replayed);
    write_sql(served, "DROP TRIGGER refuse;");
    // Nothing left running, and the bot answers an ordinary message.
    EXPECT_EQ(served.sql("SELECT count(*) FROM runs WHERE ended_at IS NULL;"), "0\n");
    const std::string text = "hei " + std::to_string(++turn);
    const auto after = served.orbrandd({"send", bot, text});
    EXPECT_EQ(after.exit_code, 0) << described(after);
    EXPECT_NE(after.out.find("heard: " + text), std::string::npos) << described(after) << served.daemon->err();
    ASSERT_TRUE(served.wait_idle(bot));
  }
  // Neither attempt left a replay run behind.
  EXPECT_EQ(served.sql("SELECT count(*) FROM runs WHERE \"trigger\" LIKE 'replay:%';"), "0\n");

  // Bad input: an empty id and one of a megabyte are refused with the text, nothing started.
  const auto empty = served.client({"send:" + Json{{"id", 1}, {"method", "replay"}, {"params", {{"of", ""}}}}.dump(),
                                    "reply:1"});
  EXPECT_NE(empty.out.find(R"("error":"No run or proposal .")"), std::string::npos) << described(empty);
  // A line too long for a command line goes through a client of its own.
  const auto big = testing_support::run(
      {"/usr/bin/python3", "-c",
       "import json, socket, sys\n"
       "s = socket.socket(socket.AF_UNIX)\n"
       "s.connect(sys.argv[1])\n"
       "s.sendall((json.dumps({'id': 2, 'method': 'replay', 'params': {'of': 'x' * (1 << 20)}}) + '\\n').encode())\n"
       "f = s.makefile('rb')\n"
       "print(json.loads(f.readline()).get('error', '')[:40])\n",
       orbrand_ipc::socket_path().string()});
  EXPECT_EQ(big.out, "No run or proposal xxxxxxxxxxxxxxxxxxxxx\n") << described(big);
  EXPECT_EQ(served.sql("SELECT count(*) FROM runs;"), "3\n");
}

}  // namespace

namespace {

// The real Claude Code behind the fake Messages API, set up before the daemon starts: one tool
// call per conversation (m3 read), every request the fake gets recorded in the bot's temporary
// folder (the agent's working folder is the bot's "work").
struct ClaudeSetup {
  testing_support::TempHome wrapper;
  testing_support::ScopedEnv agent;
  testing_support::ScopedEnv script;

  explicit ClaudeSetup(const fs::path& claude)
      : agent("ORBRAND_AGENT_CLAUDE",
              orbrandd_test::behind_fake_api(
                  wrapper.path(),
                  {{"fake", {"/usr/bin/python3", orbrandd_test::fake_api("anthropic_api.py")}},
                   {"script", "MOCK_FAKE_API"},
                   {"env", {{"ANTHROPIC_BASE_URL", "{url}"}, {"ANTHROPIC_API_KEY", "sk-fake-key"}}},
                   {"program", {claude.string()}},
                   {"log", "tmp/api.log"}})
                  .c_str()),
        script("MOCK_FAKE_API", Json({"--tool", "mcp__orbrand__testpost_read_message", "--tool-input",
                                      R"({"id":"m3"})", "--reply", "Lest.", "--record", "tmp/api.jsonl"})
                                    .dump()
                                    .c_str()) {}
};

struct ClaudeDaemon : ClaudeSetup, Daemon {
  explicit ClaudeDaemon(const fs::path& claude) : ClaudeSetup(claude), Daemon(Json::object()) {}
};

TEST(ReplayEndToEnd, ClaudeCodeGetsTheRecordedMailThroughItsOwnMcpClient) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const fs::path claude = REQUIRE_PEER(testing_support::peers::claude);
  ClaudeDaemon served(claude);
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const std::string bot = served.create_bot("Clara", "claude");
  ASSERT_FALSE(bot.empty()) << served.daemon->err();
  const fs::path tmp = served.home.path() / "bots" / bot / "work" / "tmp";

  const auto sent = served.orbrandd({"send", bot, "Les m3"});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << served.daemon->err() << read_file(tmp / "api.log");
  ASSERT_TRUE(served.wait_idle(bot));
  const std::string earlier = served.sql("SELECT id FROM runs WHERE bot_id = '" + bot + "';");
  ASSERT_EQ(std::count(earlier.begin(), earlier.end(), '\n'), 1) << earlier;
  const std::string run = earlier.substr(0, earlier.size() - 1);
  const auto first = json_lines(tmp / "api.jsonl").size();
  ASSERT_GE(first, 2u) << read_file(tmp / "api.log");

  // m3 changes in the mailbox after the run.
  const fs::path inbox = served.home.path() / "testpost" / "inbox.json";
  auto mails = Json::parse(read_file(inbox));
  std::string body;
  for (auto& mail : mails) {
    if (mail.value("id", "") == "m3") {
      body = mail.value("body", "");
      mail["body"] = "Helt ny tekst etterpå.";
    }
  }
  ASSERT_FALSE(body.empty()) << mails.dump();
  std::ofstream(inbox, std::ios::trunc) << mails.dump();

  const auto replayed = served.orbrandd({"replay", run});
  ASSERT_EQ(replayed.exit_code, 0) << described(replayed);
  const auto report = served.wait_notice(bot, "Replay done");
  ASSERT_FALSE(report.empty()) << served.daemon->err() << read_file(tmp / "api.log");
  EXPECT_NE(report.find("It would have done exactly the same."), std::string::npos) << report;

  // What the replay's agent sent the model after its read: the earlier body, fenced as outside text.
  const auto requests = json_lines(tmp / "api.jsonl");
  ASSERT_GT(requests.size(), first);
  std::string replay_requests;
  for (std::size_t i = first; i < requests.size(); ++i) replay_requests += requests[i].dump();
  const std::string first_line = body.substr(0, body.find('\n'));
  EXPECT_NE(replay_requests.find(Json(first_line).dump().substr(1, first_line.size() / 2)), std::string::npos)
      << replay_requests;
  EXPECT_EQ(replay_requests.find("Helt ny tekst"), std::string::npos);
  EXPECT_NE(replay_requests.find("external-"), std::string::npos) << replay_requests;
}

}  // namespace
