// The command line finishes and says why when what it follows stops part way, run as the real
// program against the real daemon: an agent that ends in the middle of its turn (the stand-in
// that exits when told "exit", and one that crashes on a full disk), and a long list of bots
// whose reading fails after its first part went out.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "tavik_daemon.hpp"
#include "terminal_environment.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace model = tavik_core::model;
using orbrandd_test::described;

// The id of the bot "Scout", made from the command line; empty, with the reason told, when that
// failed.
std::string new_scout(orbrandd_test::TavikDaemon& served) {
  const auto made = served.orbrandd({"new", "Scout"});
  EXPECT_EQ(made.exit_code, 0) << described(made);
  return made.exit_code == 0 ? made.out.substr(0, made.out.size() - 1) : std::string();
}

// A run that its agent leaves unfinished fails in the user's words: `send` prints the error
// notice and ends with status 0 (a failed turn is no failure of the command), `ask` fails with
// the notice, the thread keeps it, the bot is failed and the run records why.
TEST(CommandLineEnds, SendEndsWhenTheAgentStopsInTheMiddleOfItsTurn) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  struct Row {
    std::string name;
    std::string fixture;  // below src/orbrandd/tests/fixtures
    std::optional<std::string> designer;  // MOCK_DESIGNER, for designer_stand_in.py
    std::string begins;    // the notice's beginning
    std::string mentions;  // and what it tells of the end
  };
  const std::vector<Row> rows = {
      {"the stand-in exits with status 0, saying nothing", "../../../tavik-provider/tests/fixtures/tavik_stand_in.py",
       std::nullopt, "The agent stopped before the run was done: ", "exited with exit status: 0"},
      {"an agent crashes on a full disk", "designer_stand_in.py",
       R"({"then":"exit_text","stderr":"ENOSPC: no space left on device, write"})", "",
       "exited with exit status: 3. ENOSPC: no space left on device, write"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ScopedEnv designer("MOCK_DESIGNER", row.designer ? row.designer->c_str() : nullptr);
    orbrandd_test::TavikDaemon served(nlohmann::ordered_json::array(), "0", row.fixture);
    ASSERT_TRUE(served.started()) << served.daemon->err();
    const std::string bot = new_scout(served);
    ASSERT_FALSE(bot.empty());

    // Bounded, so a send that never ends fails here instead of holding the whole run.
    orbrandd_test::Child send({{orbrandd_test::daemon_program(), "send", bot, "exit"}, {}});
    const auto status = send.wait_exit(120s);
    ASSERT_TRUE(status.has_value()) << "send still waits\nstderr:\n" << send.err() << "\ndaemon:\n"
                                    << served.daemon->err();
    EXPECT_EQ(*status, 0) << send.err();

    std::string notice;
    {
      auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
      const auto newest = MUST(store.items(bot, std::nullopt, 1));
      ASSERT_EQ(newest.size(), 1u);
      const auto* said = std::get_if<model::Notice>(&newest.front().content);
      ASSERT_NE(said, nullptr) << "the thread's last item is no notice";
      EXPECT_TRUE(said->is_error);
      notice = said->text;
    }
    EXPECT_EQ(notice.rfind(row.begins, 0), 0u) << notice;
    EXPECT_NE(notice.find(row.mentions), std::string::npos) << notice;
    // The stand-in's own notices come first as notes; the error ends it.
    EXPECT_TRUE(send.err().ends_with("\nerror: " + notice + "\n") || send.err() == "error: " + notice + "\n")
        << send.err();
    EXPECT_EQ(served.sql("SELECT status, error IS NOT NULL FROM runs WHERE bot_id = '" + bot + "';"), "failed|1\n");
    const auto listed = served.orbrandd({"bots"});
    EXPECT_NE(listed.out.find(" Failed  "), std::string::npos) << listed.out;

    // `ask` follows the next run the same way and fails with the notice.
    const auto asked = served.orbrandd({"ask", bot, "exit"});
    EXPECT_EQ(asked.exit_code, 1) << described(asked);
    EXPECT_EQ(asked.err, "Error: " + notice + "\n");
  }
}

// Whether no agent stand-in of this test is left below it (reaped, not a zombie); bounded.
bool stand_ins_gone(std::string_view name) {
  for (int i = 0; i < 2400; ++i) {
    bool left = false;
    for (const auto& [state, line] : orbrandd_test::descendants())
      left = left || state == 'Z' || (line.find(name) != std::string::npos && line.find("bwrap") == std::string::npos);
    if (!left) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

using orbrandd_test::error_notices;

// An agent that ends while its bot is idle (it quit, crashed or was killed between runs) does
// not hold up the next message: `send` gets a fresh agent and follows its run to the end. A
// quiet end leaves the thread and the bot's status as they were; an end with an error text is
// told in the thread and the bot shows failed until its next turn. A message that comes while
// the agent is ending gets a fresh agent too, unless the dying agent's sandbox still took it in:
// then the run fails in the user's words and `send` says so; it never waits on.
TEST(CommandLineEnds, SendAfterTheAgentEndedBetweenRunsGetsAFreshAgent) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  const std::string stopped =
      "The agent stopped before the run was done: designer_stand_in.py exited with exit status: 0";
  struct Row {
    std::string name;
    std::string afterwards;  // what the stand-in does once its first turn is over
    bool wait_for_the_end;   // whether the next message waits until the agent is gone
    std::string told;        // the error notice its end leaves, or nothing
  };
  const std::vector<Row> rows = {
      {"it exits with status 0", R"({"until":"go","exit":0})", true, ""},
      {"it is killed", R"({"until":"go","kill":9})", true, "designer_stand_in.py exited with exit status: 137. "},
      {"it exits with status 0 as the next message comes", R"({"until":"go","exit":0})", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string script = R"({"messages":["at your service"],"afterwards":)" + row.afterwards + "}";
    testing_support::ScopedEnv designer("MOCK_DESIGNER", script.c_str());
    orbrandd_test::TavikDaemon served(nlohmann::ordered_json::array(), "0", "designer_stand_in.py");
    ASSERT_TRUE(served.started()) << served.daemon->err();
    const std::string bot = new_scout(served);
    ASSERT_FALSE(bot.empty());

    const auto first = served.orbrandd({"send", bot, "hello"});
    ASSERT_EQ(first.exit_code, 0) << described(first);
    ASSERT_TRUE(first.err.starts_with("— done in ")) << first.err;

    // The agent sits idle, then ends on its own.
    const fs::path go = served.home.path() / "bots" / bot / "work" / "tmp" / "go";
    ASSERT_TRUE(fs::is_directory(go.parent_path())) << go;
    { std::ofstream created(go); }
    if (row.wait_for_the_end) {
      ASSERT_TRUE(stand_ins_gone("designer_stand_in")) << "the agent did not end";
      if (!row.told.empty()) {
        for (int i = 0; i < 2400 && error_notices(bot).empty(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(error_notices(bot), std::vector<std::string>{row.told});
        const auto listed = served.orbrandd({"bots"});
        EXPECT_NE(listed.out.find(" Failed  "), std::string::npos) << listed.out;
      }
    }

    // Bounded, so a send that never ends fails here instead of holding the whole run.
    orbrandd_test::Child send({{orbrandd_test::daemon_program(), "send", bot, "are you there?"}, {}});
    const auto status = send.wait_exit(120s);
    ASSERT_TRUE(status.has_value()) << "send still waits\nstderr:\n" << send.err() << "\ndaemon:\n"
                                    << served.daemon->err();
    EXPECT_EQ(*status, 0) << send.err();
    const auto runs = served.sql("SELECT status FROM runs WHERE bot_id = '" + bot + "' ORDER BY started_at;");
    if (!row.wait_for_the_end && send.err() == "error: " + stopped + "\n") {
      EXPECT_EQ(runs, "completed\nfailed\n");
      continue;
    }
    EXPECT_TRUE(send.err().starts_with("— done in ")) << send.err();
    EXPECT_EQ(send.out(), "\n");
    EXPECT_EQ(runs, "completed\ncompleted\n");
    const auto listed = served.orbrandd({"bots"});
    EXPECT_NE(listed.out.find(" Idle  "), std::string::npos) << listed.out;
  }
}

// The moment an agent ends on its own and a message comes, fifty times against the real daemon:
// an agent that answered the message before reads the next one and ends at once without a word
// of it (on a full disk), or ends while idle as the message is on its way. A message the agent
// took in is its run's: the run fails in the user's words and `send` says so. A message that
// came once its end was seen goes to a fresh agent, and `send` follows that run to the end.
// Every message is answered or failed, none in silence, none answered twice.
TEST(CommandLineEnds, EveryMessageIsAnsweredOrFailsAsTheAgentEnds) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  const std::string script = R"({"messages":["at your service"],"report":true,"afterwards":{"until":"go",)"
                             R"("on_prompt":{"exit":3,"stderr":"ENOSPC: no space left on device, write"}}})";
  testing_support::ScopedEnv designer("MOCK_DESIGNER", script.c_str());
  orbrandd_test::TavikDaemon served(nlohmann::ordered_json::array(), "0", "designer_stand_in.py");
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const std::string bot = new_scout(served);
  ASSERT_FALSE(bot.empty());
  const fs::path tmp = served.home.path() / "bots" / bot / "work" / "tmp";

  constexpr int rounds = 50;
  std::vector<std::string> sent = {"hello"};
  for (int round = 0; round < rounds; ++round) sent.push_back("message " + std::to_string(round));
  std::vector<std::string> answered;
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i]);
    // Every other round the agent is told to end while idle, right as the message goes.
    if (i % 2 == 0 && i > 0) std::ofstream(tmp / "go").flush();
    // Bounded, so a send that never ends fails here instead of holding the whole run.
    orbrandd_test::Child send({{orbrandd_test::daemon_program(), "send", bot, sent[i]}, {}});
    const auto status = send.wait_exit(120s);
    ASSERT_TRUE(status.has_value()) << "send still waits\nstderr:\n" << send.err() << "\ndaemon:\n"
                                    << served.daemon->err();
    ASSERT_EQ(*status, 0) << send.err();
    if (send.err().starts_with("error: ")) {
      const auto notices = error_notices(bot);
      ASSERT_FALSE(notices.empty());
      ASSERT_TRUE(send.err().ends_with("error: " + notices.back() + "\n")) << send.err();
      EXPECT_NE(notices.back().find("designer_stand_in.py exited with exit status: "), std::string::npos)
          << notices.back();
      failed.push_back(sent[i]);
      continue;
    }
    // The stand-in's message comes whole, without streamed words: its end is the line feed.
    ASSERT_EQ(send.out(), "\n") << send.err();
    ASSERT_TRUE(send.err().starts_with("— done in ")) << send.err();
    answered.push_back(sent[i]);
  }
  RecordProperty("answered", static_cast<int>(answered.size()));
  RecordProperty("failed", static_cast<int>(failed.size()));
  // One run a message, ended as `send` told.
  EXPECT_EQ(served.sql("SELECT count(*), count(*) FILTER (WHERE status = 'completed'), count(*) FILTER (WHERE "
                       "status = 'failed') FROM runs WHERE bot_id = '" + bot + "';"),
            std::to_string(sent.size()) + "|" + std::to_string(answered.size()) + "|" +
                std::to_string(failed.size()) + "\n");
  EXPECT_EQ(error_notices(bot).size(), failed.size());
  {
    auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
    std::size_t answers = 0;
    for (const auto& item : MUST(store.items(bot, std::nullopt, 1000)))
      if (const auto* said = std::get_if<model::Assistant>(&item.content)) answers += said->text == "at your service";
    EXPECT_EQ(answers, answered.size());
  }
  // What the agents that answered were given: each answered message once, and nothing of a
  // failed one.
  std::vector<std::string> reported;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (!entry.path().filename().string().starts_with("report-") || entry.path().extension() != ".json") continue;
    std::ifstream report(entry.path());
    reported.push_back(nlohmann::json::parse(report).at("prompt").get<std::string>());
  }
  std::sort(reported.begin(), reported.end());
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(reported, answered);
}

// A list of bots longer than its first part, whose reading fails part way (one row that another
// program made unreadable), cannot be finished: the daemon ends the connection, and `bots` says
// so and where the daemon's log is instead of a parser's complaint about the cut line. The
// daemon serves on.
TEST(CommandLineEnds, AListCutShortSaysTheDaemonEndedTheConnection) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  orbrandd_test::TerminalEnvironment environment("0");
  {
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    std::string instructions;
    while (instructions.size() < 20 * 1024) instructions += "Svar \"kunden\" på fredag, Blåbærveien 3. ";
    for (int i = 0; i < 60; ++i)
      MUST(store.create_bot(orbrand_ipc::NewBot{"Bot " + std::to_string(i), "", instructions,
                                                orbrand_ipc::AgentKind::Claude, std::nullopt}));
  }
  // Listed last (the list runs from the latest activity back), well past the first part: a
  // budget below zero, which only another program can write, does not read.
  const auto db = (environment.home.path() / "orbrand.db").string();
  const auto spoiled = testing_support::run(
      {"/usr/bin/sqlite3", db,
       "UPDATE bots SET last_activity_at = '2001-01-01T00:00:00Z', run_token_budget = -1 "
       "WHERE id = (SELECT id FROM bots LIMIT 1);"});
  ASSERT_EQ(spoiled.exit_code, 0) << spoiled.err;

  orbrandd_test::Child daemon({{orbrandd_test::daemon_program(), "serve"}, {{"ORBRAND_LOGIN_PATH", "off"}}});
  ASSERT_TRUE(daemon.started() && daemon.wait_for_err("listening on", 120s)) << daemon.err();

  const auto listed = testing_support::run({orbrandd_test::daemon_program(), "bots"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, "Error: orbrandd ended the connection in the middle of its answer; its log tells why (" +
                            (environment.home.path() / "logs" / "orbrandd.log").string() +
                            ", or the terminal it was started in)\n");
  EXPECT_TRUE(daemon.wait_for_err("the list of bots failed after part of it was sent")) << daemon.err();

  const auto status = testing_support::run({orbrandd_test::daemon_program(), "status"});
  EXPECT_EQ(status.exit_code, 0) << described(status);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(120s), std::optional<int>(0)) << daemon.err();
}

}  // namespace
