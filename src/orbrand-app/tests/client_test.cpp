// The daemon client against the fake daemon: what goes out, what comes back, how the daemon is
// found or started, and how a connection ends. The one test file that builds wire-model values.

#include "orbrand_app/client.hpp"
#include "orbrand_app/ask.hpp"
#include "../daemon_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "support/fake_daemon.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand::client::Client;
using orbrand::client::ConnectOptions;
using orbrand::client::Connection;
using orbrand::client::Incoming;
using orbrand_ipc::Request;

// One capture serves the whole process, since the static is made on the first call and kept. Lines
// from earlier tests therefore stay in it, and a test that counts must compare with a count taken
// before.
const testing_support::LogCapture& client_log() {
  static const testing_support::LogCapture capture("orbrand::client", 4096, "%l %v");
  return capture;
}

// Counts the lines that contain the text, so a line that has it twice still counts once.
std::size_t count_logged(std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : client_log().lines())
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

// Nothing beside the app: a test that reaches the fake must never start a daemon.
ConnectOptions no_daemon_program(const std::filesystem::path& home) {
  ConnectOptions options;
  // The folder is made and left empty, so the search for a daemon program beside the app finds
  // nothing and connecting fails instead of starting one.
  options.app_dir = app_testing::make_folder(home, "empty-app");
  options.started_wait = 300ms;
  return options;
}

// The text goes in without escaping, so it must not hold quotes, backslashes or control characters
// unless the test wants a broken line.
std::string delta(const std::string& text) {
  return R"({"kind":"event","event":"delta","bot":"b1","text":")" + text + R"("})";
}

// The next item, waiting at most long enough for a loaded machine.
Incoming next(orbrand::client::Receiver& receiver) {
  // An empty result has two causes, a reader that has ended and a wait that ran out. The error
  // below tells them apart with closed() and adds the client's log, since the failure often cannot
  // be repeated.
  auto item = receiver.receive_for(60s);
  if (!item) {
    std::string log;
    for (const auto& line : client_log().lines()) log += "\n  " + line;
    throw std::runtime_error((receiver.closed() ? "the reader ended" : "no item from the reader within 20 s") +
                             std::string("; the client's log:") + log);
  }
  // Moved out, because the item belongs to the caller from here on.
  return std::move(*item);
}

// Gives a reference into the message the item holds, so it must not be kept longer than the item.
// A message of another type makes std::get throw, which fails the test; a closed item must be
// ruled out before the call.
const orbrand_ipc::Event& event_of(const Incoming& item) {
  return std::get<orbrand_ipc::Event>(*item.message());
}

// Returns a copy of the text, so it can be called directly on the item that next hands back.
std::string delta_text(const Incoming& item) {
  return std::get<orbrand_ipc::Event::Delta>(event_of(item)).text;
}

// The reply to hello is delivered like any other message, and first. A test that looks at later
// items has to take it off the receiver before them. The asserts here leave only this helper, not
// the test that called it.
void expect_hello_reply(orbrand::client::Receiver& receiver) {
  auto item = next(receiver);
  ASSERT_FALSE(item.is_closed());
  const auto& reply = std::get<orbrand_ipc::Reply>(*item.message());
  EXPECT_EQ(reply.id, 1u);
  ASSERT_TRUE(reply.result.has_value());
  EXPECT_EQ(std::get<orbrand_ipc::Response::Hello>(*reply.result).version, 1u);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    // The capture is made on first use, so it has to be called before a client can log anything;
    // otherwise the first lines would be lost.
    client_log();
  }

  // Wraps the steps in the fake daemon's script form, {"after":{"hello":[...]}}, so they run once
  // hello has been handled and what they send follows its reply.
  std::string script_after_hello(const nlohmann::json& steps) {
    return nlohmann::json{{"after", {{"hello", steps}}}}.dump();
  }

  // googletest makes a new fixture object for each test, so each one gets its own home and with it
  // its own socket and logs.
  testing_support::TempHome home_;
};

TEST_F(ClientTest, HelloGoesFirstAndTheCallersFirstRequestIsTwo) {
  app_testing::FakeDaemon fake(home_.path());
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto connection = MUST(Client::connect(no_daemon_program(home_.path())));
  // connect has already used id 1 for hello, so the ids handed to callers begin at 2.
  EXPECT_EQ(connection.client->send(Request::ListBots{}), 2u);
  // send returns without an answer from the daemon, so the arrival of the lines is waited for
  // before they are read.
  ASSERT_TRUE(app_testing::eventually([&] { return fake.lines().size() == 2; }));
  EXPECT_EQ(fake.lines()[0], R"({"id":1,"method":"hello","params":{"version":1}})");
  EXPECT_EQ(fake.lines()[1], R"({"id":2,"method":"list_bots"})");
  expect_hello_reply(connection.receiver);
  // The daemon answered at once: nothing was started, so nothing was logged beside it.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "logs"));
}

TEST_F(ClientTest, EightThreadsWriteWholeLinesWithEveryIdOnce) {
  app_testing::FakeDaemon fake(home_.path());
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto connection = MUST(Client::connect(no_daemon_program(home_.path())));
  constexpr int threads = 8;
  constexpr int each = 1000;
  // Long lines of a different letter per thread, so a line cut by another would show.
  std::vector<std::vector<std::uint64_t>> ids(threads);
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      // Each thread has its own letter and its own length, from 700 to 707, so a mixed line would
      // differ from the expected one in both.
      const std::string query(700 + t, static_cast<char>('a' + t));
      // Each thread adds only to its own inner vector, and the outer one has its full size before
      // the threads start. No lock is needed, and the main thread reads the ids only after the
      // joins.
      for (int i = 0; i < each; ++i) ids[t].push_back(connection.client->send(Request::Search{query}));
    });
  }
  for (auto& sender : senders) sender.join();
  // 8 threads with 1000 requests each, and one line more for hello: 8001 in all.
  ASSERT_TRUE(app_testing::eventually([&] { return fake.lines().size() == threads * each + 1; }, 60s));

  // Maps each id that send returned to the line it must have produced. The lines can then be
  // checked whatever order the daemon got them in.
  std::map<std::uint64_t, std::string> expected;
  for (int t = 0; t < threads; ++t) {
    const std::string query(700 + t, static_cast<char>('a' + t));
    for (auto id : ids[t])
      expected[id] = R"({"id":)" + std::to_string(id) + R"(,"method":"search","params":{"query":")" + query + "\"}}";
  }
  // An id returned twice would overwrite its own entry and make the map smaller. 8000 different
  // ids with 2 as the lowest and 8001 as the highest leave no gap.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(threads * each));
  EXPECT_EQ(expected.begin()->first, 2u);
  EXPECT_EQ(expected.rbegin()->first, 8001u);
  std::set<std::uint64_t> seen;
  const auto lines = fake.lines();
  // Starts at 1 to pass over hello, which is not in the map of expected lines.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The false turns exceptions off: a line that is not whole JSON gives a discarded value, so
    // the assert can name the line.
    const auto value = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "line " << i << " is not whole";
    const auto id = value["id"].get<std::uint64_t>();
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
    EXPECT_EQ(lines[i], expected[id]);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * each));
}

TEST_F(ClientTest, UnreadableLinesAreLoggedBySizeAndSkipped) {
  // 200 opened arrays, to have a line that is refused while it nests deeply.
  const std::string deep(200, '[');
  // A readable frame with 3 MiB of picture text, larger than the longest unreadable line at 2 MiB.
  // Its delivery shows that the long line was not refused for its size.
  const std::string huge_frame = R"({"kind":"event","event":"frame","bot":"b1","jpeg":")" + std::string(3 << 20, 'A') +
                                 R"(","width":1280,"height":800})";
  // Several of the lines carry the word hunter2, which stands for content the user would not want
  // logged. The last check searches the log for it.
  const std::vector<std::string> unreadable = {
      "not json",
      "",
      R"({"kind":"event","event":"nope","text":"hunter2"})",
      R"({"kind":"chatter","text":"hunter2"})",
      R"({"kind":"event","event":"delta","bot":"b1"})",
      R"({"kind":"reply","id":"hunter2"})",
      deep,
      std::string(2 << 20, 'x') + "hunter2",
  };
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& line : unreadable) steps.push_back({{"line", line}});
  steps.push_back({{"line", huge_frame}});
  steps.push_back({{"line", delta("after")}});
  app_testing::FakeDaemon fake(home_.path(), script_after_hello(steps));
  ASSERT_TRUE(fake.ok()) << fake.error();

  // Taken before connecting, because the log is shared by the tests of the process and only the
  // growth belongs to this one.
  const std::size_t warned_before = count_logged("unreadable message from orbrandd: ");
  auto connection = MUST(Client::connect(no_daemon_program(home_.path())));
  expect_hello_reply(connection.receiver);
  // The frame is the first item after the reply to hello. None of the unreadable lines before it
  // was delivered in any form, and none of them ended the reading.
  auto frame = next(connection.receiver);
  ASSERT_FALSE(frame.is_closed());
  EXPECT_EQ(std::get<orbrand_ipc::Event::Frame>(event_of(frame)).jpeg.size(), std::size_t(3) << 20);
  EXPECT_EQ(delta_text(next(connection.receiver)), "after");

  EXPECT_EQ(count_logged("unreadable message from orbrandd: ") - warned_before, unreadable.size());
  for (const auto& line : unreadable) {
    SCOPED_TRACE(line.substr(0, 60));
    // Reads the same line with the protocol's own reader, so the expected log text comes from the
    // refusal and does not have to be spelled out for each line.
    const auto refusal = orbrand_ipc::read_server_message(line);
    ASSERT_FALSE(refusal.ok());
    EXPECT_TRUE(client_log().logged("unreadable message from orbrandd: " + refusal.error().to_log_string()));
  }
  EXPECT_FALSE(client_log().logged("hunter2"));
}

TEST_F(ClientTest, ARequestTheEncoderRefusesIsNotWritten) {
  app_testing::FakeDaemon fake(home_.path());
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto connection = MUST(Client::connect(no_daemon_program(home_.path())));

  struct Case {
    std::string_view name;
    Request request;
  };
  orbrand_ipc::BotPatch infinite_budget;
  // The value is NaN, for which JSON has no form, so the request cannot be written out.
  infinite_budget.daily_budget_usd = std::optional<double>(std::nan(""));
  const Case cases[] = {
      {"a budget that is not a number", Request::UpdateBot{"b1", infinite_budget}},
      {"a file path that is not UTF-8", Request::Send{"b1", "see the file", {"/home/kari/\xff\xfe.pdf"}}},
  };
  // A refused request still uses up its id: the two cases take 2 and 3, and the request after them
  // gets 4.
  std::uint64_t expected_id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken again in each round, as both cases log the same text and one line more is
    // expected each time.
    const std::size_t warned = count_logged("writing to orbrandd: protocol types serialize");
    EXPECT_EQ(connection.client->send(c.request), expected_id++);
    EXPECT_EQ(count_logged("writing to orbrandd: protocol types serialize"), warned + 1);
  }
  EXPECT_EQ(connection.client->send(Request::ListBots{}), 4u);
  // Two lines are hello and the request with id 4. Had a refused request been written, even in
  // part, it would stand before that one.
  ASSERT_TRUE(app_testing::eventually([&] { return fake.lines().size() == 2; }));
  EXPECT_EQ(fake.lines()[1], R"({"id":4,"method":"list_bots"})");
  EXPECT_FALSE(client_log().logged("see the file"));
}

TEST_F(ClientTest, LineEndsAndTheEndOfTheStream) {
  struct Case {
    std::string_view name;
    // The fake daemon's steps after hello. A line step gets its line feed added, while raw and
    // raw_hex send just the given bytes, which is how a last line without an end or a broken text
    // is made.
    nlohmann::json steps;
    std::vector<std::string> texts;  // the deltas delivered before Closed
  };
  const Case cases[] = {
      {"carriage return and line feed; a last line without a line feed",
       {{{"raw", delta("one") + "\r\n" + delta("two") + "\r\n" + delta("three")}}, {{"close", true}}},
       {"one", "two", "three"}},
      {"a line that is not UTF-8 ends the reading",
       {{{"line", delta("before")}}, {{"raw_hex", "7b22ff0a"}}, {{"line", delta("never")}}},
       {"before"}},
      {"a well-formed event with a byte that is not UTF-8 in its text ends the reading too",
       {{{"line", delta("before")}},
        {{"raw", R"({"kind":"event","event":"delta","bot":"b1","text":")"}},
        {{"raw_hex", "c0af"}},
        {{"raw", "\"}\n"}},
        {{"line", delta("never")}}},
       {"before"}},
      {"the daemon closes the connection", {{{"close", true}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home of its own for each row, since each starts another fake daemon and the socket lies
    // under the home.
    testing_support::TempHome home;
    app_testing::FakeDaemon fake(home.path(), script_after_hello(c.steps));
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto connection = MUST(Client::connect(no_daemon_program(home.path())));
    expect_hello_reply(connection.receiver);
    // The lines before the break or the end must still arrive, and in order. In the rows with a
    // bad byte, the later delta with the text never must not.
    for (const auto& text : c.texts) EXPECT_EQ(delta_text(next(connection.receiver)), text);
    EXPECT_TRUE(next(connection.receiver).is_closed());
    // Closed is delivered once, and after it there is nothing. The 20 seconds are only an upper
    // limit; closed() below tells the end of the reading from a wait that ran out.
    EXPECT_FALSE(connection.receiver.receive_for(20s).has_value());
    EXPECT_TRUE(connection.receiver.closed());
  }
}

TEST_F(ClientTest, AFailedWriteIsLoggedAndTheIdStillReturned) {
  app_testing::FakeDaemon fake(home_.path(), script_after_hello({{{"close", true}}}));
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto connection = MUST(Client::connect(no_daemon_program(home_.path())));
  expect_hello_reply(connection.receiver);
  // Waiting for Closed first makes sure that the connection has ended before the write is tried,
  // so that the write has to fail.
  EXPECT_TRUE(next(connection.receiver).is_closed());
  // The daemon's side is shut: the write fails without a signal ending the program.
  EXPECT_EQ(connection.client->send(Request::ListBots{}), 2u);
  // The failure shows only in the log, as the system's text for EPIPE. The caller learns of the
  // end from the Closed item, not from send.
  EXPECT_TRUE(client_log().logged("writing to orbrandd: Broken pipe"));
}

TEST_F(ClientTest, TheReaderNeverWaitsForTheReceiver) {
  // The fake daemon puts the repeat number, from 1 to 10000, in place of {n}. Each line is over
  // 160 bytes, so together they come to more than 1.6 million.
  const std::string line = delta("line {n} " + std::string(100, '.'));
  app_testing::FakeDaemon fake(home_.path(), script_after_hello({{{"line", line}, {"repeat", 10000}},
                                                                 {{"mark", "written"}}}));
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto connection = MUST(Client::connect(no_daemon_program(home_.path())));
  // Nobody receives while the daemon writes well over a socket buffer's worth.
  ASSERT_TRUE(app_testing::eventually([&] { return fake.saw_mark("written"); }, 60s));
  // The mark is set only after the daemon has written its lines, so by now the reader has taken
  // them off the socket while nobody received.
  expect_hello_reply(connection.receiver);
  // The items waited in the receiver; each number in turn shows that none was dropped and that
  // their order was kept.
  for (int n = 1; n <= 10000; ++n) {
    const auto item = next(connection.receiver);
    ASSERT_FALSE(item.is_closed());
    ASSERT_EQ(delta_text(item), "line " + std::to_string(n) + " " + std::string(100, '.'));
  }
}

TEST_F(ClientTest, DroppingTheClientEndsTheConnectionBothWays) {
  app_testing::FakeDaemon fake(home_.path());
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The thread count before the first connection is the mark to come back to, both after the block
  // and after the second client is gone.
  const std::size_t threads_before = app_testing::thread_count();
  {
    auto connection = MUST(Client::connect(no_daemon_program(home_.path())));
    ASSERT_TRUE(app_testing::eventually([&] { return fake.lines().size() == 1; }));
    // A connection costs exactly one thread, its reader.
    EXPECT_EQ(app_testing::thread_count(), threads_before + 1);
  }
  // The reader is joined before the client is gone; the kernel lists a joined thread a moment
  // longer, so its leaving is waited for.
  const auto threads_back = [&] { return app_testing::thread_count() == threads_before; };
  EXPECT_TRUE(app_testing::eventually(threads_back, 60s)) << app_testing::thread_count();
  EXPECT_TRUE(app_testing::eventually([&] { return fake.saw_eof(); }, 60s));

  // A receiver kept after its client learns of the end and then nothing more.
  auto connection = MUST(Client::connect(no_daemon_program(home_.path())));
  expect_hello_reply(connection.receiver);
  // Only the client goes here, while the receiver stays alive in the connection. Ending the client
  // has to stop the reader and still leave the Closed item to be received.
  connection.client.reset();
  EXPECT_TRUE(app_testing::eventually(threads_back, 60s)) << app_testing::thread_count();
  EXPECT_TRUE(next(connection.receiver).is_closed());
  EXPECT_FALSE(connection.receiver.receive_for(1s).has_value());
  // The 2 asks about the second connection to this fake daemon, as the first one's end was seen
  // above.
  EXPECT_TRUE(app_testing::eventually([&] { return fake.saw_eof(2); }, 60s));
}

TEST_F(ClientTest, NoDaemonProgramBesideTheAppFailsAtOnce) {
  // Points the client at a socket in this test's home, where nothing listens, so that a daemon
  // running on the machine cannot answer.
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home_.path() / "run" / "orbrandd.sock").c_str());
  for (auto lang : orbrand_i18n::LANGS) {
    SCOPED_TRACE(lang.code());
    // The error's text follows the current language, so the language has to be set before the
    // connect. CURRENT is shared by the whole process and is put back to English after the loop.
    orbrand_i18n::CURRENT.set(lang);
    const auto started = std::chrono::steady_clock::now();
    const auto result = Client::connect(no_daemon_program(home_.path()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), orbrand_i18n::lookup(lang, "app.errors.no_daemon_binary"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // no wait: nothing was started
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "logs"));
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

// The daemon programs a test starts are double-forked; as the nearest subreaper this test
// process inherits them, sees that nothing else of its own lingers, and reaps them.
class StartedDaemonTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Must be set before a daemon is started: a process whose parent has ended goes to the nearest
    // subreaper above it at that moment, and otherwise to one outside the test.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    // The leftover processes are ended while this process is still the subreaper, so that those
    // whose parents end now still come here to be reaped.
    app_testing::end_own_children();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST_F(StartedDaemonTest, TheDaemonBesideTheAppIsStartedDetached) {
  const auto app = app_testing::make_folder(home_.path(), "app");
  const auto program = app_testing::place_fake_orbrandd(app);
  const auto socket = home_.path() / "run" / "orbrandd.sock";
  const auto record = home_.path() / "daemon.jsonl";
  // The started program inherits the environment, which is how the fake learns where its socket
  // goes, where to record how it was started and what to print.
  testing_support::ScopedEnv socket_env("ORBRAND_SOCKET", socket.c_str());
  testing_support::ScopedEnv record_env("ORBRAND_FAKE_DAEMON_RECORD", record.c_str());
  testing_support::ScopedEnv say_env("ORBRAND_FAKE_DAEMON_SAY", "fake orbrandd here");
  std::filesystem::create_directories(home_.path() / "logs");
  // An earlier log that others may read, to show two things at once: the start adds to the file
  // and does not empty it, and it narrows the file's permissions.
  std::ofstream(home_.path() / "logs" / "orbrandd.log") << "an earlier line\n";
  std::filesystem::permissions(home_.path() / "logs" / "orbrandd.log", std::filesystem::perms(0644));

  ConnectOptions options;
  options.app_dir = app;
  options.started_wait = 20s;
  auto connection = MUST(Client::connect(options));

  const auto started = app_testing::read_started(record);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->argv, std::vector<std::string>{program.string()});  // no arguments
  // The daemon leads a process group of its own, so a signal sent to the app's group, such as
  // Ctrl-C in a terminal, does not reach it.
  EXPECT_EQ(started->pgid, started->pid);
  EXPECT_EQ(started->stdin_target, "/dev/null");
  // The middle process is gone and reaped; the daemon is the only process left of ours.
  const auto children = app_testing::own_children();
  // A middle process that had not been reaped would be listed here as a second child.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].pid, started->pid);
  EXPECT_FALSE(children[0].zombie);
  // The daemon's output reaches the file in its own time, so the whole check is repeated until it
  // holds. rfind with position 0 asks whether the text begins with the earlier line.
  ASSERT_TRUE(app_testing::eventually([&] {
    std::ifstream log(home_.path() / "logs" / "orbrandd.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.rfind("an earlier line\n", 0) == 0 &&
           text.find("fake orbrandd here (standard output)") != std::string::npos &&
           text.find("fake orbrandd here (standard error)") != std::string::npos;
  }));
  // The log was left readable by others; it is the user's alone now.
  EXPECT_EQ(std::filesystem::status(home_.path() / "logs" / "orbrandd.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  expect_hello_reply(connection.receiver);
}

// The wait for a daemon the app started lasts while it runs and has not bound its socket, so a
// slow start is waited for; it ends when the daemon ends, or the wait after it bound its socket.
// Each stand-in is held on a pipe until the app says it is starting it; a socket file left by an
// earlier daemon is there from the start and does not count as this one's.
TEST_F(StartedDaemonTest, WaitsForTheDaemonItStartedWhileItRuns) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  struct Case {
    std::string_view name;
    // Run by the stand-in once let go, with the socket's path as its argument.
    std::string_view then;
    // The limit that counts from the moment the daemon has bound its socket, not from its start.
    std::chrono::milliseconds wait;
    // The error's text with {socket} and {log} filled in; empty when the connect succeeds.
    std::string_view error;
  };
  // Bound beside the path, listening, then moved in place: the socket answers from the moment it
  // is there. And bound where it belongs, without listening: it never answers.
  const std::string listens =
      "exec /usr/bin/python3 -c 'import os, socket, sys, time\n"
      "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1] + \".new\"); s.listen(8)\n"
      "os.rename(sys.argv[1] + \".new\", sys.argv[1]); time.sleep(3600)' \"$1\"";
  // The stale socket file has to go first, because bind fails on a path that exists. As nothing
  // calls listen, each connect is refused.
  const std::string binds_only =
      "rm -f \"$1\"; exec /usr/bin/python3 -c 'import socket, sys, time\n"
      "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); time.sleep(3600)' \"$1\"";
  // The waits are chosen so that a wrong rule shows. With 0 ms the slow daemon would fail if its
  // starting time counted, and with an hour the test would hang if the daemon's end were not
  // noticed.
  const Case cases[] = {
      {"slow to listen: waited for with no wait left after it", listens, 0ms, ""},
      {"ends without answering", "exit 0", std::chrono::hours(1),
       "orbrandd ended before it answered; its log is {log}"},
      {"bound but silent", binds_only, 300ms, "orbrandd did not answer ({socket}): Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    const auto app = app_testing::make_folder(home.path(), "app");
    const auto socket = home.path() / "run" / "orbrandd.sock";
    const auto go = home.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // The script waits on the pipe, then makes the socket's path its first argument, which the
    // commands of the row use as $1.
    std::ofstream(app / "orbrandd") << "#!/bin/sh\nread go < '" << go.string() << "'\nset -- '" << socket.string()
                                    << "'\n" << c.then << "\n";
    std::filesystem::permissions(app / "orbrandd", std::filesystem::perms::owner_all);
    testing_support::ScopedEnv socket_env("ORBRAND_SOCKET", socket.c_str());
    // An earlier daemon's socket file, answering nobody.
    std::filesystem::create_directories(socket.parent_path());
    {
      // Binding creates the socket file, and closing the descriptor at the end of the block leaves
      // the file behind. A connect to it is refused, just as after a daemon that has ended.
      base::Fd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
      ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    ConnectOptions options;
    options.app_dir = app;
    options.started_wait = c.wait;
    int told = 0;
    options.starting = [&] {
      ++told;
      std::ofstream(go) << "go\n";  // opening waits for the stand-in to read
    };
    const auto result = Client::connect(options);
    EXPECT_EQ(told, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.ok());
      std::string want(c.error);
      // The lengths 8 and 5 are those of {socket} and {log}. The paths lie in a home made for the
      // row, so they can be filled in only here.
      if (const auto at = want.find("{socket}"); at != std::string::npos) want.replace(at, 8, socket.string());
      if (const auto at = want.find("{log}"); at != std::string::npos)
        want.replace(at, 5, (home.path() / "logs" / "orbrandd.log").string());
      EXPECT_EQ(result.error().to_string(), want);
    }
    app_testing::end_own_children();
  }
}

// Starts made on several threads at once each return: the short-lived process between the app and
// the program keeps none of the descriptors another start has open at that moment, so no two of
// them wait on each other's pipes.
TEST_F(StartedDaemonTest, StartsOnSeveralThreadsAtOnceEachReturn) {
  constexpr int threads = 8;
  constexpr int rounds = 25;
  // ready is the starting line: the threads spin until all 8 have arrived, so that their starts
  // overlap as much as possible. done tells the main thread who has finished without it having to
  // join.
  std::atomic<int> ready{0}, done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> starting;
  for (int t = 0; t < threads; ++t) {
    starting.emplace_back([&] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      // 25 rounds on each of 8 threads make 200 starts. stop is looked at between rounds, so a
      // thread that is let go does not begin another start.
      for (int round = 0; round < rounds && !stop; ++round)
        if (!orbrand::client::start_program("/bin/true").ok()) ++failed;
      ++done;
    });
  }
  const bool all_returned = app_testing::eventually([&] { return done.load() == threads; }, 60s);
  // Stuck ones are let go by ending the processes between, so that the threads can be joined.
  if (!all_returned) {
    stop = true;
    // Repeated until each thread has reported in, because the join below has no time limit and
    // would wait for a stuck one.
    app_testing::eventually([&] {
      app_testing::end_own_children();
      return done.load() == threads;
    }, 60s);
  }
  // The threads use this function's own variables by reference, so they have to be joined before
  // it returns, whatever the outcome.
  for (auto& thread : starting) thread.join();
  EXPECT_TRUE(all_returned) << done.load() << " of " << threads << " threads returned";
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(StartedDaemonTest, AProgramThatCannotRunIsNamed) {
  const auto app = app_testing::make_folder(home_.path(), "app");
  // A file written this way has no execute permission. The program is found beside the app, so the
  // failure comes from running it and not from looking for it.
  std::ofstream(app / "orbrandd") << "not a program\n";  // not executable
  testing_support::ScopedEnv socket_env("ORBRAND_SOCKET", (home_.path() / "run" / "orbrandd.sock").c_str());
  ConnectOptions options;
  options.app_dir = app;
  const auto result = Client::connect(options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "starting " + (app / "orbrandd").string() + ": Permission denied");
  // The causes hold the system's reason alone, without the sentence in front that names the
  // program.
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"Permission denied"});
}

TEST_F(ClientTest, AManagedDaemonIsKickStartedOnceAfterTheFirstWait) {
  struct Case {
    std::string_view name;
    bool daemon_comes;
  };
  for (const Case c : {Case{"the kick-start brings the daemon", true}, Case{"nothing comes", false}}) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    const auto socket = home.path() / "run" / "orbrandd.sock";
    testing_support::ScopedEnv socket_env("ORBRAND_SOCKET", socket.c_str());
    // Declared outside the callback, so that the daemon made in it lives on while connect tries
    // again.
    std::unique_ptr<app_testing::FakeDaemon> fake;
    int kicks = 0;
    // The app's folder is empty here too. A managed daemon that stays silent gives the error about
    // no answer, not the one about a missing program, so nothing beside the app is looked for.
    auto options = no_daemon_program(home.path());
    options.managed = true;
    options.managed_wait = 300ms;
    // Long when a daemon comes, because the fake needs time to start; short when none does,
    // because that row waits it out in full.
    options.kicked_wait = c.daemon_comes ? 20s : 300ms;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration kicked_after{};
    options.kickstart = [&] {
      ++kicks;
      // Measured from before the connect, so at least 300 ms means that the first wait had run out
      // before the kick-start.
      kicked_after = std::chrono::steady_clock::now() - started;
      if (c.daemon_comes) fake = std::make_unique<app_testing::FakeDaemon>(home.path());
    };
    const auto result = Client::connect(options);
    EXPECT_EQ(kicks, 1);
    EXPECT_GE(kicked_after, 300ms);
    EXPECT_EQ(result.ok(), c.daemon_comes);
    if (!c.daemon_comes) {
      // Only the beginning is compared, up to the system's reason, which this test leaves open.
      EXPECT_EQ(result.error().to_string().rfind("orbrandd did not answer (" + socket.string() + "): ", 0), 0u);
    }
    // The app started no program itself, so it opened no log for one.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "logs"));
  }
}

TEST(WaitFor, FailsOnlyAfterAnAttemptPastTheDeadline) {
  testing_support::TempHome home;
  struct Case {
    std::string_view name;
    std::filesystem::path socket;
    std::string error;
  };
  // One path that could begin to answer later and two that never can: 120 characters do not fit in
  // the 108 bytes Linux has for a socket path, and a path with a NUL byte in it is refused. The
  // length 8 is given because the text would otherwise end at that byte.
  const Case cases[] = {
      {"nothing there", home.path() / "silent.sock", "No such file or directory"},
      {"too long for a socket address", home.path() / std::string(120, 's'), "File name too long"},
      {"a NUL byte", std::filesystem::path(std::string("/tmp/a\0b", 8)), "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    // A wait of zero still makes one attempt, so the error holds a real reason from the system.
    const auto once = orbrand::client::wait_for(c.socket, 0ms);
    ASSERT_FALSE(once.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // a single attempt, no pause
    EXPECT_EQ(once.error().to_string(), "orbrandd did not answer (" + c.socket.string() + "): " + c.error);

    const auto waited_from = std::chrono::steady_clock::now();
    // Tries again with pauses of 50 ms until 300 ms have passed. The two paths that can never work
    // are waited for just as long.
    EXPECT_FALSE(orbrand::client::wait_for(c.socket, 300ms, 50ms).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 300ms);
  }
}

// One-request calls: whatever the daemon does, the outcome is the reply with the request's id or
// why there is none, and the daemon sees the connection end both ways.
TEST(AskDaemon, TheOutcomeIsTheRepliesOwnOrWhyThereIsNone) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  using orbrand::settings_window::StatsError;
  // An event in front of the reply. It carries no id and has to be passed over.
  const std::string event = delta("x");
  // A reply that would do, except for its id: the request has id 2, after hello's 1. Taking the
  // first reply without looking at the id would accept this one.
  const std::string decoy = R"({"kind":"reply","id":7,"result":{"type":"ok"}})";
  struct Case {
    const char* name;
    std::string script;
    bool answered;        // a reply with a result
    std::string failure;  // else the text shown
  };
  // A script either sets the reply to packs or lists steps after a method. The first row does
  // both, so the event and the foreign reply reach the client ahead of its own. When a reply has a
  // result and an error, the result counts.
  const std::vector<Case> cases = {
      {"hello, an event and another id come first",
       R"({"replies":{"packs":{"result":{"type":"ok"}}},"after":{"hello":[{"line":)" + app_testing::quoted(event) +
           R"(},{"line":)" + app_testing::quoted(decoy) + "}]}}",
       true, ""},
      {"a result with an error beside it", R"({"replies":{"packs":{"result":{"type":"ok"},"error":"ignored"}}})", true,
       ""},
      {"the stream ends first", R"({"after":{"packs":[{"sleep":0.05},{"close":true}]}})", false,
       "orbrandd did not answer"},
      {"neither result nor error", R"({"replies":{"packs":{}}})", false, "unexpected answer"},
      {"an error reply", R"({"replies":{"packs":{"error":"the pack store is locked"}}})", false,
       "the pack store is locked"},
  };
  for (const auto& c : cases) {
    testing_support::TempHome home;
    app_testing::FakeDaemon fake(home.path(), c.script);
    ASSERT_TRUE(fake.ok()) << fake.error();
    // Makes a connection of its own for the one request and gives back either the message or a
    // StatsError, so each row looks at one side of the variant.
    auto answer = orbrand::settings_window::ask_daemon(Request{orbrand_ipc::request::Packs{}}, no_daemon_program(home.path()));
    if (c.answered) {
      ASSERT_TRUE(std::holds_alternative<orbrand::client::MessagePtr>(answer)) << c.name;
      const auto& reply = std::get<orbrand_ipc::Reply>(*std::get<orbrand::client::MessagePtr>(answer));
      EXPECT_EQ(reply.id, 2U) << c.name;
      EXPECT_TRUE(reply.result.has_value()) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<StatsError>(answer)) << c.name;
      EXPECT_EQ(std::get<StatsError>(answer).text(), c.failure) << c.name;
    }
    // Argument 1 picks the lines of the first connection. The whole list is compared, so a request
    // sent twice or an extra one would show.
    EXPECT_EQ(fake.lines(1), (std::vector<std::string>{R"({"id":1,"method":"hello","params":{"version":1}})",
                                                        R"({"id":2,"method":"packs"})"}))
        << c.name;
    // Unless the daemon ended it first, it sees the client close.
    if (c.failure != "orbrandd did not answer") {
      // The message is still held in answer here, so keeping the reply does not keep the
      // connection open.
      EXPECT_TRUE(app_testing::eventually([&] { return fake.saw_eof(1); })) << c.name;
    }
  }
}

TEST(AskDaemon, AFailedConnectGivesTheConnectionErrorAndLookupsFollowTheLanguage) {
  testing_support::TempHome home;
  const auto options = no_daemon_program(home.path());
  // The same options are used for a plain connect first, so that its error can be compared with
  // what ask_daemon passes on.
  const auto expected = Client::connect(options);
  ASSERT_FALSE(expected.ok());
  const auto answer = orbrand::settings_window::ask_daemon(Request{orbrand_ipc::request::Packs{}}, options);
  ASSERT_TRUE(std::holds_alternative<orbrand::settings_window::StatsError>(answer));
  const auto& error = std::get<orbrand::settings_window::StatsError>(answer);
  // Failed carries the connection error's own text along, unlike NoAnswer below, which is made
  // with an empty text and looks its sentence up.
  EXPECT_EQ(error.kind, orbrand::settings_window::StatsError::Kind::Failed);
  EXPECT_EQ(error.text(), expected.error().to_string());
  EXPECT_EQ(error.text(), "orbrandd was not found next to the app");

  // The looked-up failures follow the language of the moment they are shown.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  // Made after the language was changed and with no text of its own, so the sentence it gives can
  // come only from the lookup.
  const orbrand::settings_window::StatsError silent{orbrand::settings_window::StatsError::Kind::NoAnswer, {}};
  EXPECT_EQ(silent.text(), orbrand_i18n::lookup(orbrand_i18n::Lang::Nb, "app.errors.no_answer"));
  EXPECT_NE(silent.text(), "orbrandd did not answer");
  // The language is shared by the process, so it goes back to English for the tests that compare
  // English texts.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

}  // namespace
