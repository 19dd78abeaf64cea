// The everyday commands against the real daemon (orbrandd-testing, a send-class test tool in the
// test mailbox's slot) on a temporary home: a bot is made, told to mail Kari, its agent calls the
// outward tool through the gateway over MCP under the real sandbox, the proposal is listed,
// approved into its undo window and taken back, the bot is asked what it did, and the audit log's
// chain is checked while the daemon runs and after it stopped. Once with a scripted stand-in for
// the maker's agent, once with the pinned Claude Code behind a fake Messages API.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent_wrapper.hpp"
#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrandd_test::Child;
using testing_support::RunOutput;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The outward tool: a mail that waits for the user and can be taken back while it waits to go.
constexpr std::string_view connector_json = R"({"id":"testpost","label":"Test mail","tools":[
  {"name":"testpost_send","class":"send","description":"Sends a mail",
   "schema":{"type":"object","properties":{"to":{"type":"string"},"subject":{"type":"string"},
                                           "body":{"type":"string"}}},
   "undoable":true,"recipients":["kari@example.com"],
   "describe":{"title":"Mail to Kari","recipients":["kari@example.com"],"subject":"The report",
               "body":"Here is the report.\r\nBest, Scout"},
   "execute":{"kind":"text","text":"sent"}}]})";

const Json mail_arguments = {{"to", "kari@example.com"}, {"subject", "The report"}, {"body", "Here is the report."}};

// orbrandd-testing serving a temporary home, bots' agents under the real sandbox.
struct Served {
  // The user's home folder first: each temporary home names itself ORBRAND_HOME, the last wins.
  testing_support::TempHome user;
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv socket{"ORBRAND_SOCKET", nullptr};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "600"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv local_model{"ORBRAND_LOCAL_MODEL", "off"};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  std::optional<Child> daemon;

  Served() {
    std::ofstream(home.path() / "connector.json") << connector_json;
    // The maker's agent looks for its user folder before it starts.
    fs::create_directories(user.path() / ".tavik" / "agent");
  }
  ~Served() {
    if (daemon && !daemon->ended()) stop();
  }

  // Started with these variables besides the test's own; waits until it listens.
  bool start(std::vector<std::pair<std::string, std::optional<std::string>>> environment) {
    environment.emplace_back("ORBRAND_TEST_CONNECTOR", (home.path() / "connector.json").string());
    environment.emplace_back("ORBRAND_LOGIN_PATH", "off");
    daemon.emplace(orbrandd_test::ChildOptions{
        {(testing_support::binary_dir() / "src/orbrandd/orbrandd-testing").string(), "serve"}, environment});
    return daemon->started() && daemon->wait_for_err("listening on", std::chrono::seconds(120));
  }
  int stop() {
    daemon->signal(SIGTERM);
    return daemon->wait_exit(std::chrono::seconds(120)).value_or(-1);
  }

  RunOutput orbrandd(std::vector<std::string> words, const std::vector<std::string>& env = {}) {
    words.insert(words.begin(), orbrandd_test::daemon_program());
    return testing_support::run(words, {}, env);
  }

  // Started with the stand-in for the maker's agent playing the turns, then `new Scout`: the
  // new bot's id, empty (with the failure reported) when either went wrong.
  std::string scout_of_the_makers_agent(const Json& turns) {
    const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures/mailing_tavik.py";
    if (!start({{"ORBRAND_AGENT_TAVIK", agent.string()}, {"MOCK_TAVIK", turns.dump()}})) {
      ADD_FAILURE() << "the daemon did not start: " << daemon->err();
      return {};
    }
    const auto made = orbrandd({"new", "Scout"});
    if (made.exit_code != 0 || !made.out.ends_with("\n")) {
      ADD_FAILURE() << "new Scout: " << made.out << made.err;
      return {};
    }
    return made.out.substr(0, made.out.size() - 1);
  }

  std::string sql(const std::string& query) {
    return testing_support::run({"/usr/bin/sqlite3", "-readonly", (home.path() / "orbrand.db").string(), query}).out;
  }
};

std::string described(const RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

// The local time "%H:%M:%S" of an RFC 3339 instant in the zone, by python3's zoneinfo.
std::string local_time(const std::string& instant, const std::string& zone) {
  return testing_support::run({"/usr/bin/python3", "-c",
                               "import sys, datetime, zoneinfo\n"
                               "t = datetime.datetime.fromisoformat(sys.argv[1].replace('Z', '+00:00'))\n"
                               "print(t.astimezone(zoneinfo.ZoneInfo(sys.argv[2])).strftime('%H:%M:%S'))",
                               instant, zone})
      .out;
}

// What the bot's agent did in the round, as the test expects it on the command line.
struct Expected {
  std::string streamed;    // standard output of `send`
  std::string tool_line;   // "· name {input}"
  std::string asked;       // the answer `ask` prints
};

// The round every bot goes through once its agent has been set up: send, status, actions,
// approve into the undo window, undo, ask, and the audit log checked with the daemon running
// and after it stopped.
void proposal_round(Served& served, const std::string& bot, const std::string& name, const Expected& expected) {
  const auto sent = served.orbrandd({"send", bot, "Mail Kari the report"});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << "\ndaemon:\n" << served.daemon->err();
  EXPECT_EQ(sent.out, expected.streamed) << described(sent);

  // One proposal, the one the gateway stored for the call.
  const std::string action = served.sql("SELECT id FROM actions;");
  ASSERT_FALSE(action.empty());
  const std::string id = action.substr(0, action.size() - 1);
  ASSERT_EQ(id.find('\n'), std::string::npos) << action;
  const std::regex summary("— done in [0-9]+\\.[0-9]s, \\$[0-9]+\\.[0-9]{4}\n$");
  EXPECT_TRUE(sent.err.starts_with(expected.tool_line + "⏸ waiting for approval [" + id + "]: Mail to Kari\n"))
      << described(sent);
  EXPECT_TRUE(std::regex_search(sent.err, summary)) << described(sent);

  const auto status = served.orbrandd({"status"});
  EXPECT_EQ(status.exit_code, 0) << described(status);
  EXPECT_EQ(status.out, "One proposal is waiting for you: Mail to Kari.\n") << described(status);

  const auto listed = served.orbrandd({"actions"});
  EXPECT_EQ(listed.exit_code, 0) << described(listed);
  EXPECT_EQ(listed.out, id + "  Mail to Kari\n    Subject: The report\n    | Here is the report.\n    | Best, Scout\n")
      << described(listed);

  // Approved in the terminal: it waits in its undo window, which the line names in local time.
  const auto approved = served.orbrandd({"approve", id}, {"TZ=Europe/Oslo"});
  ASSERT_EQ(approved.exit_code, 0) << described(approved);
  const std::string goes_at = served.sql("SELECT execute_at FROM actions WHERE id = '" + id + "';");
  ASSERT_FALSE(goes_at.empty());
  EXPECT_EQ(approved.out, "Scheduled: goes at " +
                              local_time(goes_at.substr(0, goes_at.size() - 1), "Europe/Oslo").substr(0, 8) +
                              ". `orbrandd undo " + id + "` takes it back.\n")
      << described(approved);
  EXPECT_EQ(served.sql("SELECT status, decided_via FROM actions WHERE id = '" + id + "';"), "scheduled|terminal\n");
  // Deciding twice is refused with the gateway's text, and changes nothing.
  const auto again = served.orbrandd({"reject", id});
  EXPECT_EQ(again.exit_code, 1) << described(again);
  EXPECT_EQ(served.sql("SELECT status FROM actions WHERE id = '" + id + "';"), "scheduled\n");

  const auto taken_back = served.orbrandd({"undo", id});
  EXPECT_EQ(taken_back.exit_code, 0) << described(taken_back);
  EXPECT_EQ(taken_back.out, "Rejected: Taken back before it went.\n") << described(taken_back);

  const auto asked = served.orbrandd({"ask", name, "what did you do?"});
  EXPECT_EQ(asked.exit_code, 0) << described(asked);
  EXPECT_EQ(asked.out, expected.asked) << described(asked);

  const std::string entries = served.sql("SELECT count(*) FROM audit_log;");
  ASSERT_NE(entries, "0\n");
  const std::string intact = entries.substr(0, entries.size() - 1) + " entries, chain intact\n";
  const auto running = served.orbrandd({"verify-audit"});
  EXPECT_EQ(running.exit_code, 0) << described(running);
  EXPECT_EQ(running.out, intact) << described(running);

  EXPECT_EQ(served.stop(), 0) << served.daemon->err();
  const auto stopped = served.orbrandd({"verify-audit"});
  EXPECT_EQ(stopped.exit_code, 0) << described(stopped);
  EXPECT_EQ(stopped.out, intact) << described(stopped);
}

TEST(CommandLineEndToEnd, AScoutOfTheMakersAgentMailsKariAndTheUserTakesItBack) {
  Served served;
  const Json turns = Json::array(
      {{{"say", {"I will write ", "to Kari."}},
        {"call", {{"name", "testpost_send"}, {"arguments", mail_arguments}}},
        {"then", {"I asked you to approve the mail to Kari."}},
        {"cost", 0.0123}},
       {{"say", {"I proposed a mail to Kari with the report."}}}});
  const std::string bot = served.scout_of_the_makers_agent(turns);
  ASSERT_FALSE(bot.empty());
  ASSERT_EQ(served.sql("SELECT name || '|' || agent FROM bots WHERE id = '" + bot + "';"), "Scout|tavik\n");

  proposal_round(served, bot, "Scout",
                 {.streamed = "I will write to Kari.\nI asked you to approve the mail to Kari.\n",
                  .tool_line = "· mcp__orbrand__testpost_send " + mail_arguments.dump() + "\n",
                  .asked = "I proposed a mail to Kari with the report.\n"});
  EXPECT_TRUE(std::regex_search(read_file(served.home.path() / "bots" / bot / "work" / "tmp" / "mailing_tavik.jsonl"),
                                std::regex("\"tool\": \"testpost_send\", \"answer\": \"[^\"]+\", "
                                           "\"is_error\": false")));
}

// One request on the daemon's socket after `hello`, as the app writes it; the reply line.
std::string request_on_socket(const std::string& method, const Json& params) {
  const Json hello = {{"id", 1}, {"method", "hello"}, {"params", {{"version", 1}}}};
  const Json request = {{"id", 2}, {"method", method}, {"params", params}};
  return testing_support::run({"/usr/bin/python3", "-c",
                               "import socket, sys\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.settimeout(60)\n"
                               "s.connect(sys.argv[1])\n"
                               "s.sendall((sys.argv[2] + '\\n' + sys.argv[3] + '\\n').encode())\n"
                               "got = b''\n"
                               "while got.count(b'\\n') < 2:\n"
                               "    piece = s.recv(65536)\n"
                               "    if not piece: break\n"
                               "    got += piece\n"
                               "print(got.decode().split('\\n')[1])",
                               orbrand_ipc::socket_path().string(), hello.dump(), request.dump()})
      .out;
}

// The decision reaches the gateway with what the request carried: the way (none stored when none
// is named), a later time, the user's edited arguments.
TEST(CommandLineEndToEnd, DecisionsCarryTheirWayTimeAndEdits) {
  struct Row {
    std::string name;
    Json params;  // besides the action
    std::string stored;  // status|decided_via|execute_at|edited|payload
  };
  const Json edited = {{"to", "per@example.com"}, {"subject", "The report"}, {"body", "Here it is."}};
  const std::vector<Row> rows = {
      {"approved, no way named", {{"approve", true}}, "scheduled||*|0|{\"to\":\"kari@example.com\",\"body\":\"1\"}"},
      {"approved for a time, on the phone",
       {{"approve", true}, {"at", "2030-01-01T08:00:00Z"}, {"via", "phone"}},
       "scheduled|phone|2030-01-01T08:00:00Z|0|{\"to\":\"kari@example.com\",\"body\":\"2\"}"},
      {"approved with edits, in the chat",
       {{"approve", true}, {"payload", edited}, {"via", "chat"}},
       "scheduled|chat|*|1|" + edited.dump()},
      {"rejected, no way named", {{"approve", false}}, "rejected|||0|{\"to\":\"kari@example.com\",\"body\":\"4\"}"},
  };
  Served served;
  Json turns = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i)
    turns.push_back({{"say", {"Writing."}},
                     {"call",
                      {{"name", "testpost_send"},
                       {"arguments", {{"to", "kari@example.com"}, {"body", std::to_string(i + 1)}}}}},
                     {"then", {"Asked."}}});
  const std::string bot = served.scout_of_the_makers_agent(turns);
  ASSERT_FALSE(bot.empty());

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sent = served.orbrandd({"send", bot, "Mail Kari"});
    ASSERT_EQ(sent.exit_code, 0) << described(sent);
    const std::string pending = served.sql("SELECT id FROM actions WHERE status = 'pending';");
    ASSERT_FALSE(pending.empty()) << described(sent);
    const std::string id = pending.substr(0, pending.size() - 1);
    Json params = {{"action", id}};
    params.update(row.params);
    const Json reply = Json::parse(request_on_socket("decide", params));
    EXPECT_EQ(reply["id"], 2) << reply.dump();
    EXPECT_EQ(reply["result"]["type"], "action") << reply.dump();
    EXPECT_EQ(reply["result"]["data"]["id"], id) << reply.dump();
    std::string stored = served.sql(
        "SELECT status || '|' || coalesce(decided_via, '') || '|' || "
        "coalesce(strftime('%Y-%m-%dT%H:%M:%SZ', execute_at), '') || '|' || edited || '|' || payload "
        "FROM actions WHERE id = '" + id + "';");
    // A time of the undo window is the daemon's own: only its presence is checked.
    if (row.stored.find("|*|") != std::string::npos)
      stored = std::regex_replace(stored, std::regex("\\|20[0-9T:Z-]+\\|"), "|*|");
    EXPECT_EQ(stored, row.stored + "\n");
  }
  // Decided once: a second decision is refused with the gateway's text.
  const std::string first = served.sql("SELECT id FROM actions ORDER BY created_at LIMIT 1;");
  const Json again = Json::parse(request_on_socket("decide", {{"action", first.substr(0, first.size() - 1)},
                                                              {"approve", false}}));
  EXPECT_TRUE(again.contains("error")) << again.dump();
}

TEST(CommandLineEndToEnd, AClaudeBotMailsKariFromUnderTheSandbox) {
  const fs::path claude = REQUIRE_PEER(testing_support::peers::claude);
  Served served;
  std::string bot;
  {
    auto store = MUST(orbrand_store::Store::open(served.home.path() / "orbrand.db"));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Claudia", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt}))
              .id;
  }
  // Inside the sandbox only the bot's own folder is writable.
  const fs::path log = served.home.path() / "bots" / bot / "work" / "tmp" / "api.log";
  const fs::path wrapper = orbrandd_test::behind_fake_api(
      served.user.path() / "claude-wrapper",
      {{"fake", {"/usr/bin/python3", orbrandd_test::fake_api("anthropic_api.py")}},
       {"script", "MOCK_FAKE_API"},
       {"env", {{"ANTHROPIC_BASE_URL", "{url}"}, {"ANTHROPIC_API_KEY", "sk-fake-key"}}},
       {"program", {claude.string()}},
       {"log", log.string()}});
  const Json script = {"--tool", "mcp__orbrand__testpost_send", "--tool-input", mail_arguments.dump(), "--reply",
                       "I asked you to approve the mail to Kari."};
  ASSERT_TRUE(served.start({{"ORBRAND_AGENT_CLAUDE", wrapper.string()}, {"MOCK_FAKE_API", script.dump()}}))
      << served.daemon->err();

  proposal_round(served, bot, "claudia",
                 {.streamed = "I asked you to approve the mail to Kari.\n",
                  .tool_line = "· mcp__orbrand__testpost_send " + mail_arguments.dump() + "\n",
                  .asked = "I asked you to approve the mail to Kari.\n"});
}

}  // namespace

namespace {

// Every word that takes a bot, given one that is not there, says so and ends with status 1, the
// daemon's lists that are empty alike for a bot without entries and for no bot included; nothing
// is written. The same words given the bot there is answer as before.
TEST(CommandLineEndToEnd, EveryWordGivenABotThatIsNotThereSaysSo) {
  Served served;
  ASSERT_TRUE(served.start({})) << served.daemon->err();
  const auto made = served.orbrandd({"new", "Kari"});
  ASSERT_EQ(made.exit_code, 0) << described(made);
  const std::string kari = made.out.substr(0, made.out.size() - 1);
  const std::string no_post = "Error: no bot Post\n";
  struct Row {
    std::vector<std::string> words;
    std::string input;  // standard input
    int exit_code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{"delete", "Post"}, "", 1, "", no_post},
      {{"remember", "Post", "Tea, no sugar"}, "", 1, "", no_post},
      {{"accept-memories", "Post"}, "", 1, "", no_post},
      {{"send", "Post", "hi"}, "", 1, "", no_post},
      {{"ask", "Post", "hi"}, "", 1, "", "Error: no bot is called «Post»\n"},
      {{"connect", "Post", "gmail"}, "", 1, "", no_post},
      {{"connect", "Post", "applemail"}, "", 1, "", no_post},
      {{"connect", "Post", "github"}, "ghp_token", 1, "", no_post},
      {{"disconnect", "Post", "testpost"}, "", 1, "", no_post},
      {{"check", "Post"}, "", 1, "", no_post},
      {{"skill", "list", "Post"}, "", 1, "", no_post},
      {{"export", "Post"}, "", 1, "", no_post},
      {{"daily", "Post", "2"}, "", 1, "", no_post},
      {{"budget", "Post", "1000"}, "", 1, "", no_post},
      {{"rehearsal", "Post", "on"}, "", 1, "", no_post},
      {{"mail-alias", "Post", "post@example.com"}, "", 1, "", no_post},
      {{"redact-ids", "Post", "on"}, "", 1, "", no_post},
      {{"confidential", "Post", "example.com"}, "", 1, "", no_post},
      {{"browser-domains", "Post", "example.com"}, "", 1, "", no_post},
      {{"allow-domain", "Post", "example.com"}, "", 1, "", no_post},
      {{"require-approval", "Post", "send"}, "", 1, "", no_post},
      {{"proof", "--from", "2026-01-01", "--bot", "Post"}, "", 1, "", no_post},
      // The bot that is there: nothing to accept, no skills, nothing to take away.
      {{"accept-memories", kari}, "", 0, "ok\n", ""},
      {{"skill", "list", kari}, "", 0, "[]\n", ""},
      {{"disconnect", kari, "testpost"}, "", 0, "ok\n", ""},
      {{"check", kari}, "", 0, "no mail connection\n", ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv{orbrandd_test::daemon_program()};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    std::string line;
    for (const auto& word : row.words) line += word + " ";
    SCOPED_TRACE(line);
    const auto ran = testing_support::run(argv, row.input);
    EXPECT_EQ(ran.exit_code, row.exit_code) << described(ran);
    EXPECT_EQ(ran.out, row.out);
    EXPECT_EQ(ran.err, row.err);
  }
  EXPECT_EQ(served.sql("SELECT count(*) FROM memories;"), "0\n");
  EXPECT_EQ(served.sql("SELECT count(*) FROM bots;"), "1\n");
  EXPECT_EQ(served.sql("SELECT count(*) FROM connections;"), "0\n");
}

// The social settings set and read from the command line, kept across a restart of the daemon.
TEST(CommandLineEndToEnd, SocialSettingsFromTheCommandLine) {
  Served served;
  ASSERT_TRUE(served.start({})) << served.daemon->err();
  const struct {
    std::vector<std::string> words;
    int exit_code;
    std::string out;
    std::string err;
  } steps[] = {
      {{"social", "x-premium"}, 0, "off\n", ""},
      {{"social", "x-premium", "on"}, 0, "on\n", ""},
      {{"social", "mastodon-server", "https://Mastodon.Example/@someone/123"}, 0, "mastodon.example\n", ""},
      {{"social", "mastodon-server", "no dot"}, 1, "",
       "Error: «no dot» is not a Mastodon server: write it like mastodon.social\n"},
      {{"social", "mastodon-server"}, 0, "mastodon.example\n", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.words.back());
    const auto ran = served.orbrandd(step.words);
    EXPECT_EQ(ran.exit_code, step.exit_code) << ran.err;
    EXPECT_EQ(ran.out, step.out);
    EXPECT_EQ(ran.err, step.err);
  }
  EXPECT_EQ(served.stop(), 0);
  ASSERT_TRUE(served.start({})) << served.daemon->err();
  EXPECT_EQ(served.orbrandd({"social", "x-premium"}).out, "on\n");
  EXPECT_EQ(served.orbrandd({"social", "x-premium", "off"}).out, "off\n");
  EXPECT_EQ(served.orbrandd({"social", "mastodon-server"}).out, "mastodon.example\n");
}

// A slow login profile does not keep clients from the socket: the daemon listens while its login
// shell still works out the PATH, and a bot whose agent only that PATH reaches is run once the
// answer is in. The shell here answers when the test lets it, after a request waits for it.
TEST(CommandLineEndToEnd, ServesBeforeTheLoginShellAnswersAndAnAgentWaitsForItsPath) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  // Signed in, as the maker's agent must be when it is found rather than given.
  std::ofstream(served.user.path() / ".tavik" / "agent" / "auth.json") << "{}\n";
  // Installed as npm would, with the MCP extension beside it.
  const fs::path tools = served.user.path() / "login-tools" / "bin";
  const fs::path extension = tools.parent_path() / "node_modules" / "@tavikcode" / "mcp" / "extensions";
  fs::create_directories(tools);
  fs::create_directories(extension);
  std::ofstream(extension / "index.ts") << "\n";
  const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures/inbox_tavik.py";
  std::ofstream(tools / "tavik") << "#!/bin/sh\nexec /usr/bin/python3 '" << agent.string() << "' \"$@\"\n";
  fs::permissions(tools / "tavik", fs::perms(0755));
  const fs::path answer = served.home.path() / "login-answer";
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  const fs::path shell = served.home.path() / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\nread path < '" << answer.string() << "'\nprintf '%s' \"$path\"\n";
  fs::permissions(shell, fs::perms(0700));

  served.daemon.emplace(orbrandd_test::ChildOptions{
      {(testing_support::binary_dir() / "src/orbrandd/orbrandd-testing").string(), "serve"},
      {{"ORBRAND_LOGIN_PATH", std::nullopt},
       {"SHELL", shell.string()},
       {"ORBRAND_AGENT_TAVIK", std::nullopt},
       // Only the answer ends the shell's wait, however slow the machine.
       {"ORBRAND_TEST_LOGIN_SHELL_SECONDS", "3600"}}});
  ASSERT_TRUE(served.daemon->wait_for_err("listening on", std::chrono::seconds(120))) << served.daemon->err();
  EXPECT_EQ(served.daemon->count_in_err("PATH from the login shell"), 0u);

  // A bot of the maker's agent is made and asked; somewhere on the way a request waits.
  Child asking({{"/bin/sh", "-c", "bot=$(\"$0\" new Scout) && exec \"$0\" ask \"$bot\" hello",
                 orbrandd_test::daemon_program()},
                {}});
  ASSERT_TRUE(served.daemon->wait_for_err("waiting for the login shell's PATH", std::chrono::seconds(120)))
      << served.daemon->err() << asking.err();
  EXPECT_FALSE(asking.ended());
  std::ofstream(answer) << tools.string() << ":/usr/bin:/bin\n";
  ASSERT_EQ(asking.wait_exit(std::chrono::seconds(120)), 0) << asking.out() << asking.err() << served.daemon->err();
  EXPECT_NE(asking.out().find("heard: "), std::string::npos) << asking.out();
  const std::string err = served.daemon->err();
  EXPECT_LT(err.find("listening on"), err.find("PATH from the login shell")) << err;
}

}  // namespace
