// Mail on Mac end to end from the terminal: the real daemon on a temporary home, Mail played by
// tests/fakes/applemail.py (started by the daemon itself through ORBRAND_APPLEMAIL, its Maildir
// fixture named in the daemon's environment), and a Claude Code bot played by the scripted
// stand-in. The user connects Mail; the bot lists the inbox and proposes an answer; the user
// approves it and the mail reaches the stand-in's outbox, read back with Python's email package.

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
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrandd_test::Child;
using testing_support::RunOutput;

std::string described(const RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

Json accounts(bool enabled) {
  return Json{{"accounts",
               Json::array({{{"name", "Privat"}, {"addresses", {"kari@privat.no"}}, {"enabled", enabled},
                             {"folder", "privat"}, {"archive", "Archive"}},
                            {{"name", "Jobb"}, {"addresses", {"kari@jobb.no"}}, {"enabled", enabled},
                             {"folder", "jobb"}}})},
              {"ids", {{"m1@kollega.example", 101}}}};
}

struct Daemon : orbrandd_test::TerminalEnvironment {
  fs::path fixture = user.path() / "mail";
  std::string bot;
  // Optional because the daemon can start only at the end of the constructor.
  std::optional<Child> daemon;

  // With `stand_in`, Mail is the stand-in; without, the daemon looks for the real osascript.
  explicit Daemon(bool stand_in) : TerminalEnvironment("47985") {
    for (const char* account : {"privat", "jobb"})
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(fixture / account / "inbox" / sub);
    // The suffix ":2," is Maildir's flag section with no flags set, so the mail counts as unread.
    // Its Message-ID has to match the key in accounts().
    std::ofstream(fixture / "privat/inbox/cur/k1:2,") << "From: Kari <kari.nordmann@kollega.example>\n"
                                                          "To: kari@privat.no\nSubject: Møtet\n"
                                                          "Date: Sat, 03 Oct 2026 10:00:00 +0000\n"
                                                          "Message-ID: <m1@kollega.example>\n"
                                                          "Content-Type: text/plain; charset=utf-8\n\n"
                                                          "Kan vi flytte møtet?\n";
    set_accounts(false);
    {
      // The inner block ends the store's life before the daemon is started on the same home.
      auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
      bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Post", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    }
    const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py";
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"ORBRAND_AGENT_CLAUDE", agent.string()},
                                                            {"ORBRAND_LOGIN_PATH", "off"},
                                                            {"ORBRAND_APPLEMAIL_FIXTURE", fixture.string()}};
    // The path is wrapped in std::optional because a plain string and std::nullopt have no common
    // type for the conditional.
    env.emplace_back("ORBRAND_APPLEMAIL",
                     stand_in ? std::optional((testing_support::source_dir() / "tests/fakes/applemail.py").string())
                              : std::nullopt);
    daemon.emplace(orbrandd_test::ChildOptions{{orbrandd_test::daemon_program(), "serve"}, env});
  }
  // Runs before the members and the base class are destroyed, so the temporary home still exists
  // while the daemon shuts down. A daemon that never started or has already ended gets no signal.
  ~Daemon() {
    if (daemon && !daemon->ended()) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(std::chrono::seconds(120));
    }
  }
  // Replaces the whole file, which is closed when the statement ends, so a connect made after this
  // call finds the complete new list.
  void set_accounts(bool enabled) { std::ofstream(fixture / "accounts.json") << accounts(enabled).dump(); }
  // A started process is not enough: commands sent before the daemon reports that it listens could
  // find nobody to answer.
  bool started() { return daemon->started() && daemon->wait_for_err("listening on", std::chrono::seconds(120)); }

  // The client is the same program as the daemon, run with other words; the call blocks until that
  // command ends.
  RunOutput orbrandd(std::vector<std::string> words) {
    words.insert(words.begin(), orbrandd_test::daemon_program());
    return testing_support::run(words);
  }
  // Opened read-only, so a check cannot change what the daemon stored. Each row ends in a newline,
  // which is why expected values read "0\n". Only standard output is returned, so a query that
  // fails gives an empty string.
  std::string sql(const std::string& query) {
    return testing_support::run({"/usr/bin/sqlite3", "-readonly", orbrand_ipc::database_path().string(), query}).out;
  }
  // The thread's text once it holds `wanted`, or what it holds after a minute.
  std::string thread_with(const std::string& wanted) {
    std::string thread;
    // Looks again because connect can return before its outcome is in the thread. The text is
    // returned whether or not `wanted` turned up, so callers search it once more.
    for (int i = 0; i < 600; ++i) {
      thread = sql("SELECT content FROM transcript_items ORDER BY seq;");
      if (thread.find(wanted) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return thread;
  }
  std::vector<std::string> scripts_run() {
    std::vector<std::string> out;
    std::ifstream in(fixture / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["script"]);
    return out;
  }
};

TEST(AppleMailEndToEnd, ConnectingListingAndSendingAnApprovedAnswer) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/python3");
  Daemon served(true);
  ASSERT_TRUE(served.started()) << served.daemon->err();

  // Only disabled accounts in Mail: the connection fails with the daemon's own words.
  auto connect = served.orbrandd({"connect", served.bot, "applemail"});
  // Status 0 although the connection fails: the command only starts the attempt, and the failure
  // arrives as a notice in the thread.
  ASSERT_EQ(connect.exit_code, 0) << described(connect);
  const std::string none =
      "The Mail on Mac connection failed: Mail has no account set up. Add your mail account in Mail first.";
  EXPECT_NE(served.thread_with(none).find(none), std::string::npos);
  EXPECT_EQ(served.sql("SELECT count(*) FROM connections WHERE connector = 'applemail';"), "0\n");

  // The daemon keeps running across this change, so the second connect succeeds only if the
  // accounts are read anew for each attempt.
  served.set_accounts(true);
  connect = served.orbrandd({"connect", served.bot, "applemail"});
  ASSERT_EQ(connect.exit_code, 0) << described(connect);
  const std::string connected = "✓ Connected to Mail on Mac as Privat, Jobb";
  EXPECT_NE(served.thread_with(connected).find(connected), std::string::npos) << served.daemon->err();
  // The stored account is the fixed name "Mail", while the notice lists the accounts found in it.
  EXPECT_EQ(served.sql("SELECT account FROM connections WHERE connector = 'applemail';"), "Mail\n");

  // The answer names the original mail by the same bracketed id that the inbox listing prints, so
  // the two steps check that the listing's ids are usable in a send.
  const Json steps = Json::array({
      {{"call", "applemail_list_inbox"}, {"arguments", Json::object()}},
      {{"call", "applemail_send"},
       {"arguments",
        {{"to", {"Kari <kari.nordmann@kollega.example>"}},
         {"subject", "Re: Møtet"},
         {"body", "Hei Kari, torsdag passer."},
         {"in_reply_to", "101:m1@kollega.example"}}}},
      {{"end", true}},
  });
  const auto sent = served.orbrandd({"send", served.bot, "Svar Kari\nemit: " + steps.dump()});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << "\ndaemon:\n" << served.daemon->err();
  const std::string thread = served.sql("SELECT content FROM transcript_items ORDER BY seq;");
  // The expected text stops at the "T" after the date, which leaves the time of day, and with it
  // any time zone shift, out of the comparison.
  EXPECT_NE(thread.find("[101:m1@kollega.example] Kari <kari.nordmann@kollega.example> — Møtet — 2026-10-03T"),
            std::string::npos)
      << thread;

  const std::string id = served.sql("SELECT id FROM actions WHERE status = 'pending' AND tool = 'applemail_send';");
  ASSERT_FALSE(id.empty()) << served.sql("SELECT tool, status, result FROM actions;");
  // Drops the newline sqlite3 puts after the row, so the bare id can be used as an argument and in
  // the next query.
  const std::string action = id.substr(0, id.size() - 1);
  // Two separate signs that nothing went out early: no compose script in the log, and no outbox
  // folder.
  const auto before = served.scripts_run();
  EXPECT_EQ(std::count(before.begin(), before.end(), "compose"), 0) << "nothing is composed before approval";
  EXPECT_FALSE(fs::exists(served.fixture / "outbox"));

  const auto approved = served.orbrandd({"approve", action});
  EXPECT_EQ(approved.exit_code, 0) << described(approved);
  // Read once, without waiting: approve has to return only after the action is carried out and its
  // result stored.
  EXPECT_EQ(served.sql("SELECT status || ' ' || result FROM actions WHERE id = '" + action + "';"),
            "done Sent to Kari <kari.nordmann@kollega.example>\n");

  std::vector<fs::path> outbox;
  // Iterating over a missing folder would throw; with the check, an unsent mail shows up as a
  // count of 0 in the assertion below.
  if (fs::exists(served.fixture / "outbox"))
    for (const auto& entry : fs::recursive_directory_iterator(served.fixture / "outbox"))
      if (entry.is_regular_file()) outbox.push_back(entry.path());
  ASSERT_EQ(outbox.size(), 1u);
  // Python decodes the headers, so "Møtet" compares equal however it was encoded in the file. The
  // strict policy raises on a malformed mail, which then shows as a non-zero exit code.
  const auto read = testing_support::run(
      {"/usr/bin/python3", "-c",
       "import email, email.policy, json, sys\n"
       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.strict)\n"
       "print(json.dumps([m['From'], m['To'], m['Subject'], m['In-Reply-To'], m.get_content().strip()]))\n",
       outbox[0].string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  // The sender is the address of Privat, the account whose inbox holds the answered mail. The
  // recipient is down to the bare address, and In-Reply-To is the Message-ID in angle brackets
  // without the "101:" prefix.
  EXPECT_EQ(Json::parse(read.out), Json::parse(R"(["kari@privat.no", "kari.nordmann@kollega.example", "Re: Møtet",
                                                   "<m1@kollega.example>", "Hei Kari, torsdag passer."])"));
}

TEST(AppleMailEndToEnd, WithoutMailOnThisSystemConnectingIsRefusedAtOnce) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  // Where osascript exists the daemon would find a real Mail, and the refusal could not be seen.
  if (fs::exists("/usr/bin/osascript")) GTEST_SKIP() << "this system has osascript";
  Daemon served(false);
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const auto connect = served.orbrandd({"connect", served.bot, "applemail"});
  // Unlike a connection that is tried and fails, which exits 0 and reports in the thread, this
  // refusal comes back from the command itself, with status 1 and the reason on standard error.
  EXPECT_EQ(connect.exit_code, 1) << described(connect);
  EXPECT_EQ(connect.out, "");
  EXPECT_EQ(connect.err, "Error: Mail on Mac is not available on this system\n");
  // Nothing was tried: no notice in the thread, no connection, no script run.
  EXPECT_EQ(served.sql("SELECT count(*) FROM transcript_items WHERE content LIKE '%Mail%';"), "0\n");
  EXPECT_EQ(served.sql("SELECT count(*) FROM connections;"), "0\n");
  EXPECT_TRUE(served.scripts_run().empty());
}

}  // namespace
