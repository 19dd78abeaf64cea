// The command line against tests/fakes/fake_daemon.py: the connection (hello, ids, skipped
// lines, replies, closing, unreadable lines), the command table's words and usage texts, and
// the output of the bot and message commands, each run as the real program.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "command_line.hpp"
#include "orbrandd/commands.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_store/store.hpp"
#include "support/fake_daemon.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_ipc;
using app_testing::FakeDaemon;
using namespace std::chrono_literals;
using namespace command_line_test;

Memory memory(std::string id, std::string text, bool after_outside_text) {
  Memory made;
  made.id = std::move(id);
  made.bot = "b1";
  made.text = std::move(text);
  made.written_by = after_outside_text ? "bot" : "user";
  made.after_outside_text = after_outside_text;
  return made;
}

// A fake daemon's script: the replies, then after the reply to `method` (none for a null one) the
// bytes as they stand and the end of the connection.
std::string ending(const std::string& replies, const std::string& method, const std::string& bytes) {
  std::string hex;
  for (const unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  return R"({"replies":{)" + replies + R"(},"after":{")" + method + R"(":[{"raw_hex":")" + hex +
         R"("},{"close":true}]}})";
}

TEST(CommandLineClientTest, NotRunningNamesTheSocketAndTheSystemsError) {
  testing_support::TempHome home;
  const auto socket = home.path() / "elsewhere.sock";
  testing_support::ScopedEnv env("ORBRAND_SOCKET", socket.c_str());

  auto missing = run_orbrandd({"bots"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: orbrandd is not running (" + socket.string() +
                             ")\n\nCaused by:\n    No such file or directory\n");

  // A socket file that nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  auto refused = run_orbrandd({"status"});
  ::close(fd);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: orbrandd is not running (" + socket.string() +
                             ")\n\nCaused by:\n    Connection refused\n");
}

TEST(CommandLineClientTest, CommandsAgainstTheFakeDaemon) {
  const std::string bots_reply =
      result_json(Response{response::Bots{{bot("b1", "Inbox Manager", BotStatus::Idle, "3 new mails"),
                                           bot("b2", "æøå", BotStatus::Running, std::nullopt),
                                           bot("b3", "Post 📮", BotStatus::Waiting, "ok"),
                                           bot("b4", "A name of twenty-five ch.", BotStatus::Failed, "")}}});
  const std::string bots_out =
      "b1  Inbox Manager        Idle  3 new mails\n"
      "b2  æøå                  Running  \n"
      "b3  Post 📮               Waiting  ok\n"
      "b4  A name of twenty-five ch. Failed  \n";
  const std::string list_bots = R"({"id":2,"method":"list_bots"})";
  const std::string delete_text = "Deleted. Its thread and audit trail are kept; its mail is disconnected.\n";
  const std::string event = R"({"kind":"event","event":"delta","bot":"b1","text":"hi"})";
  const std::string unreadable = R"({"kind":"reply","id":2,"result":{"type":"no_such_kind"}})";
  const auto reader_text = read_server_message(unreadable);
  ASSERT_FALSE(reader_text);

  const std::vector<command_line_test::Case> cases = {
      {"bots lists in reply order, names padded to 20 code points",
       {"bots"}, R"({"replies":{"list_bots":)" + bots_reply + "}}", 0, bots_out, "", {hello_line, list_bots}},
      {"no bots prints nothing",
       {"bots"}, R"({"replies":{"list_bots":{"result":{"type":"bots","data":[]}}}})", 0, "", "", {hello_line, list_bots}},
      {"events and replies to other ids are skipped, CR LF reads like LF",
       {"bots"},
       script_with_lines("list_bots", {event, reply_line(7, Response{response::Spoken{"no"}}),
                                       reply_line(2, Response{response::Bots{{bot("b1", "Kari", BotStatus::Idle, "x")}}}) + "\r"}),
       0, "b1  Kari                 Idle  x\n", "", {hello_line, list_bots}},
      {"a reply with result and error gives the result",
       {"status"}, R"({"replies":{"status":{"result":{"type":"spoken","data":"All quiet."},"error":"ignored"}}})", 0,
       "All quiet.\n", "", {hello_line, R"({"id":2,"method":"status"})"}},
      {"a reply with neither fails with an empty message",
       {"status"}, script_with_lines("status", {R"({"kind":"reply","id":2})"}), 1, "", "Error: \n",
       {hello_line, R"({"id":2,"method":"status"})"}},
      {"an error reply to hello ends the command with the daemon's text",
       {"status"}, R"({"replies":{"hello":{"error":"the app speaks protocol 1, this daemon 2; update the older one"}}})",
       1, "", "Error: the app speaks protocol 1, this daemon 2; update the older one\n", {hello_line}},
      {"the daemon closing mid-wait",
       {"status"}, R"({"replies":{"status":null},"after":{"status":[{"close":true}]}})", 1, "",
       "Error: orbrandd closed the connection\n", {hello_line, R"({"id":2,"method":"status"})"}},
      {"an unreadable line ends the command with the reader's text",
       {"status"}, script_with_lines("status", {unreadable}), 1, "", "Error: " + reader_text.error().message() + "\n",
       {hello_line, R"({"id":2,"method":"status"})"}},
      {"unknown word", {"Bots"}, "{}", 1, "", "Error: unknown command Bots; `orbrandd help` lists them\n", {}},
      {"new alone", {"new"}, "{}", 1, "", "Error: usage: orbrandd new <name> [role]\n", {}},
      {"delete alone", {"delete"}, "{}", 1, "", "Error: usage: orbrandd delete <bot>\n", {}},
      {"suggest alone", {"suggest"}, "{}", 1, "", "Error: usage: orbrandd suggest <description>\n", {}},
      {"a description beginning with a dash is the description",
       {"suggest", "-ish: sorts my mail"}, R"({"replies":{"suggest_bot":{"error":"no model"}}})", 1, "",
       "Error: no model\n",
       {hello_line, R"({"id":2,"method":"suggest_bot","params":{"description":"-ish: sorts my mail"}})"}},
      {"remember with one word", {"remember", "b1"}, "{}", 1, "", "Error: usage: orbrandd remember <bot> <text>\n", {}},
      {"accept-memories alone", {"accept-memories"}, "{}", 1, "", "Error: usage: orbrandd accept-memories <bot>\n", {}},
      {"new Scout makes a bot with empty role and instructions",
       {"new", "Scout"}, R"({"replies":{"create_bot":)" + result_json(Response{response::Bot{bot("b9", "Scout", BotStatus::Idle, std::nullopt)}}) + "}}",
       0, "b9\n", "",
       {hello_line, R"({"id":2,"method":"create_bot","params":{"name":"Scout","role":"","instructions":"","agent":null,"model":null}})"}},
      {"new with a role, a reply of another kind prints nothing",
       {"new", "Scout", "Finds things"}, R"({"replies":{"create_bot":{"result":{"type":"ok"}}}})", 0, "", "",
       {hello_line, R"({"id":2,"method":"create_bot","params":{"name":"Scout","role":"Finds things","instructions":"","agent":null,"model":null}})"}},
      {"delete prints its text on any reply",
       {"delete", "b1"}, R"({"replies":{"delete_bot":{"result":{"type":"spoken","data":"x"}}}})", 0, delete_text, "",
       {hello_line, R"({"id":2,"method":"delete_bot","params":{"bot":"b1"}})"}},
      {"delete prints nothing on an error",
       {"delete", "b1"}, R"({"replies":{"delete_bot":{"error":"no bot b1"}}})", 1, "", "Error: no bot b1\n",
       {hello_line, R"({"id":2,"method":"delete_bot","params":{"bot":"b1"}})"}},
      {"remember is acknowledged",
       {"remember", "b1", "Kari likes tea"}, R"({"replies":{"save_memory":{"result":{"type":"ok"}}}})", 0, "ok\n", "",
       {hello_line, R"({"id":2,"method":"save_memory","params":{"bot":"b1","id":null,"text":"Kari likes tea"}})"}},
      {"accept-memories saves only those after outside text, in order, ids 2, 3, 4",
       {"accept-memories", "b1"},
       R"({"replies":{"memories":)" +
           result_json(Response{response::Memories{{memory("m1", "one", true), memory("m2", "two", false),
                                                    memory("m3", "three", true)}}}) +
           R"(,"save_memory":{"result":{"type":"ok"}}}})",
       0, "ok\n", "",
       {hello_line, R"({"id":2,"method":"memories","params":{"bot":"b1"}})",
        R"({"id":3,"method":"save_memory","params":{"bot":"b1","id":"m1","text":"one"}})",
        R"({"id":4,"method":"save_memory","params":{"bot":"b1","id":"m3","text":"three"}})"}},
      {"accept-memories with only the user's memories sends no save",
       {"accept-memories", "b1"},
       R"({"replies":{"memories":)" + result_json(Response{response::Memories{{memory("m2", "two", false)}}}) + "}}", 0,
       "ok\n", "", {hello_line, R"({"id":2,"method":"memories","params":{"bot":"b1"}})"}},
      {"accept-memories stops at a failed save",
       {"accept-memories", "b1"},
       R"({"replies":{"memories":)" +
           result_json(Response{response::Memories{{memory("m1", "one", true), memory("m3", "three", true)}}}) +
           R"(,"save_memory":{"error":"too long"}}})",
       1, "", "Error: too long\n",
       {hello_line, R"({"id":2,"method":"memories","params":{"bot":"b1"}})",
        R"({"id":3,"method":"save_memory","params":{"bot":"b1","id":"m1","text":"one"}})"}},
  };

  run_cases(cases);
}

// A daemon that ends the connection in the middle of a line (a list whose reading failed after
// its first part went out) is told as that, with where its log is, whatever the line was: a
// reply or an event. A whole last line without its line feed still reads.
TEST(CommandLineClientTest, AnAnswerCutShortSaysTheDaemonEndedTheConnection) {
  const std::string spoken = reply_line(2, Response{response::Spoken{"All quiet."}});
  const std::string delta = event_line(Event{event::Delta{"b1", "Hel"}});
  const std::string ok = R"({"result":{"type":"ok"}})";
  struct Row {
    std::string name;
    std::vector<std::string> words;
    std::string script;
    int status;
    std::string out;
    bool cut;  // the failure is the one for a line cut short
  };
  const std::vector<Row> rows = {
      {"a reply cut in the middle of a text", {"status"}, ending(R"("status":null)", "status", spoken.substr(0, 40)), 1,
       "", true},
      {"a reply cut before its last brace", {"status"},
       ending(R"("status":null)", "status", spoken.substr(0, spoken.size() - 1)), 1, "", true},
      {"an event cut short while a run is followed", {"send", "b1", "hi"},
       ending(R"("subscribe":)" + ok + R"(,"send":)" + ok, "send", delta + "\n" + delta.substr(0, 30)), 1, "Hel", true},
      {"a whole last line without its line feed", {"status"}, ending(R"("status":null)", "status", spoken), 0,
       "All quiet.\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempHome home;
    FakeDaemon fake(home.path(), row.script);
    ASSERT_TRUE(fake.ok()) << fake.error();
    const auto ran = run_orbrandd(row.words);
    EXPECT_EQ(ran.out, row.out);
    if (row.cut) {
      EXPECT_EQ(ran.exit_code, 1);
      EXPECT_EQ(ran.err, "Error: orbrandd ended the connection in the middle of its answer; its log tells why (" +
                             (home.path() / "logs" / "orbrandd.log").string() +
                             ", or the terminal it was started in)\n");
    } else {
      EXPECT_EQ(ran.exit_code, 0);
      EXPECT_EQ(ran.err, "");
    }
  }
}

// The daemon's connection ending right after a whole line that lacks its line feed: the line
// reads, and a command that waits for more is told at once that the daemon closed the
// connection, every time, rather than waiting for ever. Each run is bounded, so a command that
// waits on fails here.
TEST(CommandLineClientTest, TheEndRightAfterAWholeLineIsHeard) {
  const std::string ok = R"({"result":{"type":"ok"}})";
  const std::string bots =
      result_json(Response{response::Bots{{bot("b1", "Kari", BotStatus::Idle, std::nullopt)}}});
  struct Row {
    std::string name;
    std::vector<std::string> words;
    std::string script;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"send, its reply the last line", {"send", "b1", "hi"},
       ending(R"("subscribe":)" + ok + R"(,"send":null)", "send", reply_line(3, Response{response::Ok{}})), ""},
      {"send, an event the last line", {"send", "b1", "hi"},
       ending(R"("subscribe":)" + ok + R"(,"send":)" + ok, "send", event_line(Event{event::Delta{"b1", "Hel"}})),
       "Hel"},
      {"ask, its reply the last line", {"ask", "b1", "hi"},
       ending(R"("list_bots":)" + bots + R"(,"subscribe":)" + ok + R"(,"send":null)", "send",
              reply_line(4, Response{response::Ok{}})),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempHome home;
    FakeDaemon fake(home.path(), row.script);
    ASSERT_TRUE(fake.ok()) << fake.error();
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<std::string> argv{orbrandd_test::daemon_program()};
      argv.insert(argv.end(), row.words.begin(), row.words.end());
      orbrandd_test::Child command({argv, {}});
      const auto status = command.wait_exit(60s);
      ASSERT_TRUE(status.has_value()) << "the command still waits";
      EXPECT_EQ(*status, 1);
      EXPECT_EQ(command.out(), row.out);
      EXPECT_EQ(command.err(), "Error: orbrandd closed the connection\n");
    }
  }
}

// A daemon of one connection on `socket` that answers `hello` and then goes before the command's
// next request is read: having stopped reading before its answer (so that request cannot be
// written), or closing with that request unread (so the connection is reset). Each wait is
// bounded; the thread ends with the client.
class Going {
 public:
  Going(const std::filesystem::path& socket, bool stops_reading_first)
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    listening_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 1) == 0;
    if (listening_) thread_ = std::thread([this, stops_reading_first] { serve(stops_reading_first); });
  }
  ~Going() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  Going(const Going&) = delete;
  Going& operator=(const Going&) = delete;
  bool listening() const { return listening_; }
  // Whether the daemon went as it was meant to.
  bool went() {
    if (thread_.joinable()) thread_.join();
    return went_;
  }

 private:
  // Whether `events` came on the connection within a minute.
  static bool waited(int fd, short events) {
    pollfd one{fd, events, 0};
    return ::poll(&one, 1, 60'000) == 1 && (one.revents & events) != 0;
  }

  void serve(bool stops_reading_first) {
    pollfd accepting{listener_, POLLIN, 0};
    if (::poll(&accepting, 1, 60'000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string line;
    for (char c = 0; line.find('\n') == std::string::npos && ::read(fd, &c, 1) == 1;) line += c;
    const std::string hello =
        reply_line(1, Response{response::Hello{protocol_version, "0.38.2"}}) + "\n";
    if (stops_reading_first) {
      went_ = ::shutdown(fd, SHUT_RD) == 0 && ::write(fd, hello.data(), hello.size()) == ssize_t(hello.size()) &&
              waited(fd, POLLHUP);
    } else {
      // The request is there, and left unread as the connection closes.
      went_ = ::write(fd, hello.data(), hello.size()) == ssize_t(hello.size()) && waited(fd, POLLIN);
    }
    ::close(fd);
  }

  int listener_;
  bool listening_ = false;
  bool went_ = false;
  std::thread thread_;
};

// The daemon's end of the connection going right after a reply, before the command's next
// request: the command is told that orbrandd closed the connection, whether the request could
// not be written or was never read, as it is told when the end comes while it reads.
TEST(CommandLineClientTest, TheDaemonGoingBeforeTheNextRequestClosedTheConnection) {
  struct Row {
    std::string name;
    bool stops_reading_first;
  };
  const Row rows[] = {
      {"the daemon stops reading before its reply: the next request is refused", true},
      {"the daemon closes with the next request unread: the connection is reset", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempHome home;
    const auto socket = home.path() / "going.sock";
    testing_support::ScopedEnv env("ORBRAND_SOCKET", socket.c_str());
    Going daemon(socket, row.stops_reading_first);
    ASSERT_TRUE(daemon.listening()) << std::strerror(errno);
    const auto ran = run_orbrandd({"status"});
    EXPECT_TRUE(daemon.went());
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "Error: orbrandd closed the connection\n");
  }
}

// The suggestion as indented JSON, checked against python3's own indented form of the same
// object: "routine" second, null without a routine.
TEST(CommandLineClientTest, SuggestPrintsIndentedJson) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Suggestion without;
  without.bot.name = "Inbox Manager";
  without.bot.role = "Sorts mail «fast»";
  without.bot.instructions = "Line one\nline two";
  Suggestion with = without;
  with.routine = SuggestedRoutine{"Morning", "Sort the inbox", {}, std::nullopt};
  with.bot.model = "small";

  for (const auto& suggestion : {without, with}) {
    testing_support::TempHome home;
    const std::string reply = result_json(Response{response::Suggestion{suggestion}});
    FakeDaemon fake(home.path(), R"({"replies":{"suggest_bot":)" + reply + "}}");
    ASSERT_TRUE(fake.ok()) << fake.error();
    const auto ran = run_orbrandd({"suggest", "sorts my mail"});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    const auto oracle = testing_support::python(
        "import json, sys\n"
        "data = json.loads(sys.argv[1])['result']['data']\n"
        "sys.stdout.write(json.dumps(data, indent=2, ensure_ascii=False) + '\\n')\n",
        {reply_line(0, Response{response::Suggestion{suggestion}})});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    EXPECT_EQ(ran.out, oracle.out);
    const auto routine_at = ran.out.find("\n  \"routine\": ");
    EXPECT_NE(routine_at, std::string::npos);
    if (!suggestion.routine) {
      EXPECT_NE(ran.out.find("\n  \"routine\": null\n}"), std::string::npos);
    }
    EXPECT_EQ(fake.lines().at(1), R"({"id":2,"method":"suggest_bot","params":{"description":"sorts my mail"}})");
  }
}

// The audit log is checked from the store itself, with no daemon: whole, tampered with behind
// its triggers, and while another program holds a write transaction open.
TEST(CommandLineClientTest, VerifyAuditReadsTheStoreWithoutTheDaemon) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  testing_support::TempHome home;
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
  const auto database = orbrand_ipc::database_path();
  {
    auto store = MUST(orbrand_store::Store::open(database));
    for (int i = 1; i <= 5; ++i) {
      orbrand_store::AuditEntry entry;
      entry.kind = "tool_call";
      entry.detail = "entry " + std::to_string(i) + " æøå";
      entry.ok = true;
      ASSERT_TRUE(store.audit(entry));
    }
  }
  auto whole = run_orbrandd({"verify-audit"});
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, "5 entries, chain intact\n");

  {
    // A write transaction held open by another program does not stop the walk.
    orbrandd_test::Child holder({{"/usr/bin/python3", "-c",
                                  "import sqlite3, sys, time\n"
                                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                  "db.execute('BEGIN IMMEDIATE')\n"
                                  "db.execute('CREATE TABLE held (x)')\n"
                                  "print('held', flush=True)\n"
                                  "time.sleep(120)\n",
                                  database.string()},
                                 {}});
    ASSERT_TRUE(holder.wait_for_out("held")) << holder.err();
    auto held = run_orbrandd({"verify-audit"});
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(held.out, "5 entries, chain intact\n");
  }

  // A copy in a home of its own, changed behind the log's triggers.
  const auto copy_home = home.path() / "copy";
  std::filesystem::create_directories(copy_home);
  const auto tampered = copy_home / database.filename();
  std::filesystem::copy_file(database, tampered);
  auto changed = testing_support::run({"/usr/bin/sqlite3", tampered.string(),
                                       "DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete; "
                                       "UPDATE audit_log SET detail = 'changed' WHERE id = 3;"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  testing_support::ScopedEnv copy_env("ORBRAND_HOME", copy_home.c_str());
  auto broken = run_orbrandd({"verify-audit"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "Error: the audit log is broken at entry 3\n");
}

// The help comes from the command table: each word it lists is a command (none answers "unknown
// command"), the three ways of asking print the same text without a daemon, and the README
// shows that same text.
TEST(CommandLineClientTest, HelpListsEveryWordAndTheReadmeShowsIt) {
  testing_support::TempHome home;
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
  const auto help = run_orbrandd({"help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.err, "");
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}}) {
    SCOPED_TRACE(words.front());
    const auto again = run_orbrandd(words);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, help.out);
    EXPECT_EQ(again.err, "");
  }

  // Command lines are "  word ..."; group headings end with a colon and hold commands.
  std::vector<std::string> words;
  std::size_t groups = 0, in_group = 0;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == ':') {
      if (groups > 0) {
        EXPECT_GT(in_group, 0u) << "an empty group before " << line;
      }
      ++groups;
      in_group = 0;
    } else if (line.starts_with("  ") && line[2] != ' ') {
      words.push_back(line.substr(2, line.find(' ', 2) - 2));
      ++in_group;
    }
  }
  EXPECT_GE(groups, 5u);
  for (const auto& word : words) {
    SCOPED_TRACE(word);
    if (word == "help" || word == "--version") continue;
    const auto ran = run_orbrandd({word});
    EXPECT_EQ(ran.err.find("unknown command"), std::string::npos) << ran.err;
  }
  for (const char* word : {"bots", "send", "approve", "verify-audit", "verify-proof", "pack", "help", "--version"})
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word;

  std::ifstream readme_file(testing_support::source_dir() / "README.md");
  std::stringstream readme;
  readme << readme_file.rdbuf();
  std::string indented;
  std::istringstream help_lines(help.out);
  for (std::string line; std::getline(help_lines, line);) indented += (line.empty() ? "" : "    " + line) + "\n";
  EXPECT_NE(readme.str().find(indented), std::string::npos) << "the README's command words are not the help:\n"
                                                              << indented;
}

// `<word> --help` and `<word> -h`, for every word of the command table: the word's line of the
// help, as its usage line and its summary, and status 0. Nothing else is done: no connection to a
// running daemon (so `new --help` makes no bot and `claude-token -h` sends no piped token), none
// needed when no daemon runs, and no offline work (verify-audit in a home without a store still
// succeeds, and nothing is made there).
TEST(CommandLineClientTest, EveryWordAnswersHelpAndDoesNothingElse) {
  std::map<std::string, std::string> lines;  // word → what its help prints
  {
    testing_support::TempHome home;
    testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
    const auto help = run_orbrandd({"help"});
    ASSERT_EQ(help.exit_code, 0) << help.err;
    // "  word arguments" and, after two spaces or more or on the next line, the summary.
    std::istringstream text(help.out);
    std::string pending;  // a call whose summary is on the next line
    for (std::string line; std::getline(text, line);) {
      if (!pending.empty()) {
        const std::string summary = line.substr(line.find_first_not_of(' '));
        lines[pending.substr(0, pending.find(' '))] = "usage: orbrandd " + pending + "\n" + summary + "\n";
        pending.clear();
      } else if (line.starts_with("  ") && line[2] != ' ') {
        const auto gap = line.find("  ", 2);
        if (gap == std::string::npos) {
          pending = line.substr(2);
          continue;
        }
        const std::string call = line.substr(2, gap - 2);
        lines[call.substr(0, call.find(' '))] =
            "usage: orbrandd " + call + "\n" + line.substr(line.find_first_not_of(' ', gap)) + "\n";
      }
    }
  }

  struct Asked {
    std::string name;
    std::vector<std::string> words;
    std::string out;
  };
  std::vector<Asked> asked;
  for (const std::string_view word : orbrandd::command_words()) {
    ASSERT_TRUE(lines.contains(std::string(word))) << word << " is not in the help";
    for (const char* flag : {"--help", "-h"})
      asked.push_back({std::string(word) + " " + flag, {std::string(word), flag}, lines[std::string(word)]});
  }
  asked.push_back({"new --help with a name after it", {"new", "--help", "Scout"}, lines["new"]});
  asked.push_back({"send -h with a bot and a text", {"send", "-h", "b1", "hello"}, lines["send"]});

  testing_support::TempHome home;
  testing_support::ScopedEnv no_store("ORBRAND_HOME", (home.path() / "home").c_str());
  const auto ask_all = [&](const std::string& running) {
    for (const auto& a : asked) {
      SCOPED_TRACE(a.name + ", " + running);
      // A token on standard input, for a word that would read one.
      const auto ran = run_orbrandd(a.words, "a piped token\n");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_EQ(ran.out, a.out);
      EXPECT_EQ(ran.err, "");
    }
  };
  {
    FakeDaemon fake(home.path(), "{}");
    ASSERT_TRUE(fake.ok()) << fake.error();
    ask_all("a daemon running");
    for (const auto& entry : fake.records()) EXPECT_NE(entry.kind, "accepted") << "a word connected";
  }
  testing_support::ScopedEnv no_daemon("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
  ask_all("no daemon");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "home"));
}

TEST(CommandLineClientTest, VersionIsTheProjectsVersion) {
  std::ifstream lists(testing_support::source_dir() / "CMakeLists.txt");
  std::stringstream text;
  text << lists.rdbuf();
  std::smatch found;
  const std::string cmake = text.str();
  ASSERT_TRUE(std::regex_search(cmake, found, std::regex(R"(project\(orbrand VERSION ([0-9.]+))")));
  const auto ran = run_orbrandd({"--version"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "orbrandd " + found[1].str() + "\n");
}

// Output that cannot be written fails the command, whichever command printed it; a command that
// prints nothing has nothing to fail.
TEST(CommandLineClientTest, AFailedWriteFailsTheCommand) {
  const std::string one_bot = result_json(Response{response::Bots{{bot("b1", "Kari", BotStatus::Idle, "x")}}});
  const std::string no_bots = result_json(Response{response::Bots{}});
  orbrand_ipc::recipe::Recipe recipe;
  recipe.name = "Post";
  const std::string recipe_reply = result_json(Response{response::Recipe{recipe}});
  struct Row {
    std::string name;
    std::vector<std::string> words;
    std::string script;
    int status;
    std::string err;
  };
  const std::string full = "Error: writing output: No space left on device\n";
  const std::vector<Row> rows = {
      {"bots", {"bots"}, R"({"replies":{"list_bots":)" + one_bot + "}}", 1, full},
      {"bots with none to list", {"bots"}, R"({"replies":{"list_bots":)" + no_bots + "}}", 0, ""},
      {"export", {"export", "b1"}, R"({"replies":{"export_bot":)" + recipe_reply + "}}", 1, full},
      {"status", {"status"}, R"({"replies":{"status":{"result":{"type":"spoken","data":"All quiet."}}}})", 1, full},
      {"remember is acknowledged", {"remember", "b1", "tea"}, R"({"replies":{"save_memory":{"result":{"type":"ok"}}}})",
       1, full},
      {"send, streaming",
       {"send", "b1", "hi"},
       script({{"subscribe", R"({"result":{"type":"ok"}})"}, {"send", R"({"result":{"type":"ok"}})"}}, "send",
              {event_line(Event{event::Delta{"b1", "Hello"}})}),
       1, full},
      {"help", {"help"}, "{}", 1, full},
      {"--version", {"--version"}, "{}", 1, full},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempHome home;
    FakeDaemon fake(home.path(), row.script);
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", orbrandd_test::daemon_program()};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    const auto ran = testing_support::run(argv);
    EXPECT_EQ(ran.exit_code, row.status);
    EXPECT_EQ(ran.err, row.err);
  }
}

}  // namespace
