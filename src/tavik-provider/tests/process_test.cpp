// The JSON-lines child process with real children (small python3 scripts): exit texts, line
// handling, argument vector and environment, writing, shutdown, and what must not hang.

#include "tavik_provider/process.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json_nlohmann.hpp"
#include "testing/log_capture.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/receiver_awaitable.hpp"
#include "testing/support.hpp"

namespace {

using namespace tavik_provider_test;
using tavik_provider::process::JsonlProcess;
using tavik_provider::process::OwnedProcess;

// Captures the library's debug log.
const testing_support::LogCapture& log_sink() {
  // Created on first use and kept for the whole run. The pattern puts the level before the
  // message, which is why the expected texts start with "debug" or "warning".
  static const testing_support::LogCapture capture("tavik_provider::process", 20000, "%l %v");
  return capture;
}

// Nothing here clears the capture between tests, so look for a text that no earlier test can have
// logged.
bool logged(std::string_view text) { return log_sink().logged(text); }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes sure the capture exists before the first child starts; otherwise lines logged before
    // the first call to logged() would be missed.
    log_sink();
    REQUIRE_PROGRAM("/usr/bin/python3");
  }
};

// For tests in which the start must succeed; those about failures call JsonlProcess::spawn
// themselves. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
JsonlProcess::Spawned spawned(tavik_provider::process::Spawn spawn) {
  auto result = JsonlProcess::spawn(std::move(spawn));
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  return std::move(result).value();
}

TEST_F(ProcessTest, ExitTextsAndLines) {
  struct Case {
    std::string_view name;
    std::string script;
    // A case that sets this must print a line first, since the test waits for an event before it
    // shuts the child down.
    bool shut_down_after_first_event;
    std::vector<std::string> messages;
    // Empty for exit status 0, even when the child wrote to stderr; otherwise the status followed
    // by the end of stderr.
    std::optional<std::string> exited;
  };
  std::string twenty_five = "import sys\nfor i in range(1, 26): sys.stderr.write(f'line {i}\\n')\nsys.exit(1)";
  std::string last_twenty;
  for (int i = 6; i <= 25; ++i) last_twenty += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const Case cases[] = {
      {"stderr, then exit 0", "import sys; sys.stderr.write('just a warning\\n')", false, {}, std::nullopt},
      {"3 stderr lines, exit 2", "import sys; sys.stderr.write('a\\nb\\nc\\n'); sys.exit(2)", false, {},
       "python3 exited with exit status: 2. a\nb\nc"},
      {"CR LF and no final LF on stderr", "import sys; sys.stderr.write('a\\r\\nb'); sys.exit(3)", false, {},
       "python3 exited with exit status: 3. a\nb"},
      {"25 stderr lines, exit 1", twenty_five, false, {}, "python3 exited with exit status: 1. " + last_twenty},
      {"nothing on stderr, exit 1", "import sys; sys.exit(1)", false, {}, "python3 exited with exit status: 1. "},
      {"killed by a signal", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)", false, {},
       "python3 exited with signal: 15 (SIGTERM). "},
      {"still running at shutdown",
       "import sys, time\nsys.stderr.write('busy\\n'); sys.stderr.flush()\nprint('{}', flush=True)\ntime.sleep(300)", true,
       {"{}"}, "python3 exited with signal: 9 (SIGKILL). busy"},
      {"output closed, still running at shutdown",
       "import os, time\nprint('{}', flush=True)\nos.close(1)\ntime.sleep(300)", true, {"{}"},
       "python3 exited with signal: 9 (SIGKILL). "},
      {"blank, CR-only, non-JSON lines; CR CR LF; last line without LF",
       "import sys\nw = sys.stdout.buffer.write\n"
       "w(b'\\r\\n'); w(b'\\n'); w(b'   \\t \\n'); w(b'\\r\\r\\n'); w(b'not json\\n'); w(b'{\"a\": 1,\\n');\n"
       "w(b'{}\\r\\r\\n'); w(b'[1, \"x\"]'); sys.stdout.flush()",
       false, {"{}", R"([1,"x"])"}, std::nullopt},
      {"any JSON value is a line", "print('5'); print('\"s\"'); print('null'); print(' {\"k\" : [ ] } ')", false,
       {"5", R"("s")", "null", R"({"k":[]})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [process, events] = spawned(python_child(c.script));
    std::vector<ProviderEvent> got;
    if (c.shut_down_after_first_event) {
      // Waiting for the event fixes the order: the script flushes "busy" to stderr before it
      // prints, so that text is already in the pipe when the kill comes.
      auto first = next_event(events);
      ASSERT_TRUE(first);
      got.push_back(std::move(*first));
      process->shutdown();
    }
    // Reads until the channel closes, so exit_text can check that Exited came once and last.
    for (auto& e : all_events(events)) got.push_back(std::move(e));
    EXPECT_EQ(messages(got), c.messages);
    EXPECT_EQ(exit_text(got), c.exited);
    // Polled, so the test does not depend on whether the reap or the closing of the channel is
    // seen first.
    EXPECT_TRUE(eventually([&] { return reaped(process->pid()); })) << "the child was not reaped";
  }
}

TEST_F(ProcessTest, BadOutputIsSkipped) {
  // Nested deeper than the JSON reader allows; invalid UTF-8 inside a string.
  const std::string script =
      "import sys\nw = sys.stdout.buffer.write\n"
      "w(b'[' * 200 + b']' * 200 + b'\\n'); w(b'{\"t\": \"a\\xffb\"}\\n'); w(b'garbage here\\n'); w(b'[true]\\n')";
  auto [process, events] = spawned(python_child(script));
  const auto got = all_events(events);
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD) and the line is still delivered, while the
  // lines that do not parse give no event. The literal is split before "b" because the hex escape
  // would otherwise take that letter in as a digit.
  EXPECT_EQ(messages(got), (std::vector<std::string>{"{\"t\":\"a\xEF\xBF\xBD" "b\"}", "[true]"}));
  EXPECT_EQ(exit_text(got), std::nullopt);
  EXPECT_TRUE(logged("debug python3 non-json stdout: [[[[")) << "too deep is logged and skipped";
  EXPECT_TRUE(logged("debug python3 non-json stdout: garbage here"));
}

TEST_F(ProcessTest, ArgumentsLauncherAndThreadNames) {
  // /usr/bin/env as the launcher starts python, which then sees the agent program's path and the
  // rest as its own arguments.
  const std::string script =
      "import sys, json\nprint(json.dumps(sys.argv), flush=True)\nsys.stdin.readline()";
  tavik_provider::SessionConfig config;
  config.extra_args = {"extra 1", "extra 2"};
  // The full command is env, LAUNCHED=yes, python3, -c, the script, then the agent program, its
  // own arguments and the extra ones. Python reports its arguments from "-c" on, so the expected
  // list starts there.
  config.launcher = tavik_provider::CommandLine{"/usr/bin/env", {"LAUNCHED=yes", "/usr/bin/python3", "-c", script}};
  tavik_provider::process::Spawn spawn;
  // This path need not exist: behind the launcher it is only an argument to python.
  spawn.program = "/opt/agents/agent-zz";
  spawn.args = {"--dialect", "word"};
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.on_line = message_per_line();
  auto [process, events] = spawned(std::move(spawn));
  auto first = next_event(events);
  ASSERT_TRUE(first);
  EXPECT_EQ(messages({*first}),
            std::vector<std::string>{R"(["-c","/opt/agents/agent-zz","--dialect","word","extra 1","extra 2"])"});

  // Thread names come from the agent program, not the launcher.
  std::set<std::string> names;
  // These are the threads of the test process itself. The child is still waiting in readline, so
  // both of its reader threads are running and can be found by name.
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    ::closedir(tasks);
  }
  EXPECT_TRUE(names.count("agent-zz-stdout")) << "threads: " << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("agent-zz-stderr"));

  // Any line ends the child's readline. It then exits with status 0, so Exited carries no text.
  ASSERT_TRUE(process->write(base::json::Value("bye")).ok());
  EXPECT_EQ(exit_text(all_events(events)), std::nullopt);
}

TEST_F(ProcessTest, LongProgramNamesAreCutForThreadNames) {
  tavik_provider::process::Spawn spawn = python_child("import sys; print('{}', flush=True); sys.stdin.readline()");
  spawn.launch.launcher = tavik_provider::CommandLine{"/usr/bin/env", {}};
  // env runs python3 by its path; the label is the last component of the program's path.
  spawn.program = "/usr/bin/python3";
  spawn.launch.launcher = tavik_provider::CommandLine{"/usr/bin/env", {}};
  auto [process, events] = spawned(std::move(spawn));
  // Once an event has arrived the stdout reader is known to be running, so its name can be looked
  // up.
  ASSERT_TRUE(next_event(events));
  std::set<std::string> names;
  for (const auto& dir : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(dir.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  EXPECT_TRUE(names.count("python3-stdout"));
  process->shutdown();
  all_events(events);

  // A name longer than Linux keeps: cut to 15 bytes.
  tavik_provider::process::Spawn long_name;
  // Python runs the launcher's script and ignores this path, which is there only to supply the
  // thread label.
  long_name.program = "/nowhere/a-rather-long-agent-name";
  long_name.launch.launcher = tavik_provider::CommandLine{"/usr/bin/python3", {"-c", "import sys; print('{}', flush=True); sys.stdin.readline()"}};
  long_name.on_line = message_per_line();
  auto [process2, events2] = spawned(std::move(long_name));
  ASSERT_TRUE(next_event(events2));
  // Drops the names gathered for the first child, so the check below sees only threads that run
  // now.
  names.clear();
  for (const auto& dir : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(dir.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  // "a-rather-long-agent-name-stdout" is cut to its first 15 bytes, "a-rather-long-a". The suffix
  // is lost, so the stdout and stderr readers would share this name and the set would hold it
  // once.
  EXPECT_TRUE(names.count("a-rather-long-a")) << ::testing::PrintToString(names);
  process2->shutdown();
  all_events(events2);
}

TEST_F(ProcessTest, Environment) {
  // /proc/self/environ is what the child was started with, before python adjusts its locale.
  const std::string script =
      "import json\nraw = open('/proc/self/environ', 'rb').read().split(b'\\0')\n"
      "print(json.dumps([e.decode() for e in raw if e]))";
  // A function checks each case because a cleared environment can be compared as a whole, while an
  // inherited one holds whatever the test was started with.
  struct Case {
    std::string_view name;
    bool clear_env;
    tavik_provider::Pairs env;
    std::function<void(const std::vector<std::string>&)> check;
  };
  ::setenv("ORBRAND_INHERITED", "from the test", 1);
  ::setenv("ORBRAND_REPLACED", "old", 1);
  // The cleared case compares the whole list, so it fixes the order too: A=3 stands before B
  // although the winning pair came last. In the inherited case, "x=y" shows that a value may
  // itself contain an equals sign.
  const Case cases[] = {
      {"cleared: exactly the pairs, a later duplicate winning", true, {{"A", "1"}, {"B", "2 two"}, {"A", "3"}},
       [](const std::vector<std::string>& env) { EXPECT_EQ(env, (std::vector<std::string>{"A=3", "B=2 two"})); }},
      {"cleared and no pairs", true, {}, [](const std::vector<std::string>& env) { EXPECT_TRUE(env.empty()); }},
      {"inherited, with pairs over it", false, {{"ORBRAND_REPLACED", "new"}, {"ORBRAND_ADDED", "x=y"}},
       [](const std::vector<std::string>& env) {
         // Compares whole NAME=value entries, so the old value of a replaced variable would show
         // up as an entry of its own.
         auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
         EXPECT_TRUE(has("ORBRAND_INHERITED=from the test"));
         EXPECT_TRUE(has("ORBRAND_REPLACED=new"));
         EXPECT_FALSE(has("ORBRAND_REPLACED=old"));
         EXPECT_TRUE(has("ORBRAND_ADDED=x=y"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawn = python_child(script);
    spawn.launch.clear_env = c.clear_env;
    spawn.env = c.env;
    auto [process, events] = spawned(std::move(spawn));
    const auto got = all_events(events);
    ASSERT_EQ(messages(got).size(), 1u);
    // The script prints the list as one JSON line, so it arrives as a single message and is parsed
    // back here.
    auto list = base::json::Value::parse(messages(got)[0]);
    ASSERT_TRUE(list.ok());
    std::vector<std::string> env;
    for (const auto& e : base::json::raw(*list)) env.push_back(e.get<std::string>());
    c.check(env);
  }
}

TEST_F(ProcessTest, WorkingFolder) {
  testing_support::TempHome folder;
  auto spawn = python_child("import os, json; print(json.dumps(os.getcwd()))");
  spawn.cwd = folder.path();
  auto [process, events] = spawned(std::move(spawn));
  const auto got = messages(all_events(events));
  ASSERT_EQ(got.size(), 1u);
  // getcwd in the child gives the path with links resolved, so the expected path is resolved as
  // well. The quotes are there because the message is the JSON text of a string.
  EXPECT_EQ(got[0], "\"" + std::filesystem::canonical(folder.path()).string() + "\"");
}

// In a death-test child: uses up the descriptors but `free`, then tries to spawn.
void spawn_with_free_descriptors(int free) {
  // A low limit makes filling the table quick. Lowering the hard limit cannot be undone by an
  // ordinary process, which is one reason this runs only in a death-test child.
  rlimit limit{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> held;
  // Opens until the first failure, which leaves no free descriptor below the limit.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // Gives back exactly `free` descriptors; `free` must not exceed the number held.
  for (int i = 0; i < free; ++i) {
    ::close(held.back());
    held.pop_back();
  }
  auto r = JsonlProcess::spawn(python_child("print(1)"));
  // EXPECT_EXIT matches its pattern against stderr, so the result is printed there. The exit code
  // is 0 either way, and only this text tells success from failure.
  std::fprintf(stderr, "%s\n", r.ok() ? "started" : r.error().to_string().c_str());
  std::_Exit(0);
}

TEST_F(ProcessTest, StartFailures) {
  tavik_provider::process::Spawn missing;
  missing.program = "/nonexistent/agent";
  missing.on_line = message_per_line();
  // A program that cannot be executed is reported by spawn itself, not later through an Exited
  // event.
  auto result = JsonlProcess::spawn(std::move(missing));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "starting /nonexistent/agent: No such file or directory");

  auto bad_folder = python_child("print(1)");
  bad_folder.cwd = "/nonexistent/folder";
  result = JsonlProcess::spawn(std::move(bad_folder));
  ASSERT_FALSE(result.ok());
  // A missing working folder also fails the start, and the message names the program rather than
  // the folder.
  EXPECT_EQ(result.error().message(), "starting /usr/bin/python3");

  // A missing pipe names the stream: run out of descriptors after k free ones.
  struct Case {
    int free_descriptors;
    std::string_view want;
  };
  // Each pipe takes two descriptors. With none free the stdin pipe fails, with two stdin is made
  // and stdout fails, and with four only stderr is left without.
  for (const Case c : {Case{0, "stdin: Too many open files"}, Case{2, "stdout: Too many open files"},
                       Case{4, "stderr: Too many open files"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EXIT(spawn_with_free_descriptors(c.free_descriptors), ::testing::ExitedWithCode(0), std::string(c.want));
  }
}

TEST_F(ProcessTest, WritingAndShutdown) {
  // An echoing child: every line read is written back.
  const std::string echo = "import sys\nfor line in sys.stdin: sys.stdout.write(line); sys.stdout.flush()";
  auto [process, events] = spawned(python_child(echo));
  // The keys are deliberately not in alphabetical order: "b" before "a" must survive parsing,
  // writing, the echo and the second parse.
  ASSERT_TRUE(process->write(*base::json::Value::parse(R"({"b":1,"a":[true,null]})")).ok());
  auto echoed = next_event(events);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(messages({*echoed}), std::vector<std::string>{R"({"b":1,"a":[true,null]})"});

  process->shutdown();
  // After shutdown a write must return an error at once, whether or not the child has been reaped
  // yet.
  auto after = process->write(base::json::Value(1));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "the session is closed");
  process->shutdown();  // harmless
  const auto rest = all_events(events);
  // Closing the input ends the echo loop; the kill may come first. Either way the child is gone.
  EXPECT_TRUE(eventually([&] { return reaped(process->pid()); }));
  process->shutdown();  // after the reap: nothing to kill, nothing to close
}

// Whether the child can take no more input is known without the consumer: once it has exited
// (its `Exited` still unread), or once a write found its input without a reader while it runs on.
TEST_F(ProcessTest, EndedIsKnownBeforeTheExitIsRead) {
  {
    // The child blocks in readline after its first line, so it is certain to be running when
    // ended() is first checked.
    auto [process, events] = spawned(python_child("import sys; print('{}', flush=True); sys.stdin.readline()"));
    ASSERT_TRUE(next_event(events));
    EXPECT_FALSE(process->ended());
    ASSERT_TRUE(process->write(base::json::Value(1)).ok());
    // No event is taken from the channel while waiting, so ended() must turn true without the
    // consumer's help.
    EXPECT_TRUE(eventually([&] { return process->ended(); }));
    EXPECT_TRUE(eventually([&] { return reaped(process->pid()); }));
    EXPECT_TRUE(process->ended());
    ASSERT_TRUE(events.wait_for(60s));
    // The only message was taken above, so the next event has to be Exited, still waiting unread.
    EXPECT_TRUE(std::holds_alternative<ProviderEvent::Exited>(events.try_receive()->variant()));
  }
  {
    // It closes its input and says so, then waits to be killed.
    auto [process, events] =
        spawned(python_child("import os, sys\nos.close(0)\nprint('{}', flush=True)\n"
                             "import time\nwhile True: time.sleep(60)"));
    // The child prints only after closing its input, so once this event is here the write below is
    // sure to find no reader.
    ASSERT_TRUE(next_event(events));
    // The closed input is not noticed by itself; it takes a failed write to learn of it.
    EXPECT_FALSE(process->ended());
    const auto written = process->write(base::json::Value(1));
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(process->ended());
    // Here ended() speaks of the input only: the child is still running and needs the shutdown
    // below.
    EXPECT_FALSE(reaped(process->pid()));
    process->shutdown();
  }
}

TEST_F(ProcessTest, ConcurrentWritesStayWhole) {
  const std::string echo = "import sys\nfor line in sys.stdin: sys.stdout.write(line)\nsys.stdout.flush()";
  auto [process, events] = spawned(python_child(echo));
  const std::string padding(300, 'p');
  std::vector<std::thread> writers;
  // Eight threads with 1000 lines each give 8000 lines. `t` is captured by value because it
  // changes while the threads run.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        nlohmann::ordered_json line{{"thread", t}, {"i", i}, {"padding", padding}};
        auto r = process->write(base::json::from_raw(line));
        if (!r.ok()) ADD_FAILURE() << r.error().to_string();
      }
    });
  }
  // Read while writing, so neither pipe fills up.
  std::vector<ProviderEvent> got;
  while (got.size() < 8000) {
    auto e = next_event(events);
    if (!e) break;
    got.push_back(std::move(*e));
  }
  for (auto& w : writers) w.join();
  process->shutdown();
  all_events(events);

  ASSERT_EQ(got.size(), 8000u);
  // The next number expected from each thread. Threads may interleave in any way, but a lost,
  // repeated or reordered line breaks the count of its own thread.
  std::vector<int> next(8, 0);
  for (const auto& text : messages(got)) {
    auto v = base::json::Value::parse(text);
    ASSERT_TRUE(v.ok()) << text;
    const auto& j = base::json::raw(*v);
    const int t = j["thread"].get<int>();
    EXPECT_EQ(j["i"].get<int>(), next[t]++) << "lines of one thread stay in order";
    // Intact padding shows that no other thread's bytes were written into the middle of the line.
    EXPECT_EQ(j["padding"], padding);
  }
}

TEST_F(ProcessTest, DroppingTheSessionKillsTheChild) {
  pid_t pid = -1;
  tavik_provider::EventReceiver* kept = nullptr;
  auto [process, events] = spawned(python_child("import time; print(1, flush=True); time.sleep(300)"));
  ASSERT_TRUE(next_event(events));
  // Taken now because the process object is moved away below.
  pid = process->pid();
  {
    // The owner goes out of scope at the closing brace, and that alone must end the child. The
    // receiver lives on and still delivers the events left.
    OwnedProcess owner(std::move(process));
  }
  kept = &events;
  // The child sleeps for 300 seconds, so a channel that closes within 10 can only be the result of
  // the kill.
  const auto rest = all_events(*kept, 10s);
  EXPECT_EQ(exit_text(rest), "python3 exited with signal: 9 (SIGKILL). ");
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

TEST_F(ProcessTest, DroppedReceiverStopsTheReader) {
  // The child prints without end; once nobody listens, the reader stops reading, the child dies
  // of the closed pipe and is reaped, with no shutdown.
  auto [process, events] = spawned(python_child("import itertools\nfor i in itertools.count(): print(i, flush=True)"));
  ASSERT_TRUE(next_event(events));
  // `process` stays in scope and is never shut down before the check, so only the dropped receiver
  // can bring the child to its end.
  const pid_t pid = process->pid();
  { auto gone = std::move(events); }
  EXPECT_TRUE(eventually([&] { return reaped(pid); }, 60s));
}

TEST_F(ProcessTest, ReaderNeverWaitsForTheConsumer) {
  auto [process, events] = spawned(python_child("import sys\nsys.stdout.write('{\"n\": 1}\\n' * 100000)"));
  // The child can exit only when all its output has been taken from the pipe. If the reader waited
  // for the consumer, the pipe would fill and the reap below would never come.
  const pid_t pid = process->pid();
  // All 100k events are sent and the child reaped before anyone looks at the channel.
  ASSERT_TRUE(eventually([&] { return reaped(pid); }, 30s));

  boost::asio::io_context io;
  std::size_t count = 0;
  bool exited_last = false, closed = false;
  // The coroutine refers to locals by reference. They outlive it, as io.run() below returns only
  // when it has finished.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto event = co_await tavik_provider::receive(events)) {
          // Overwritten by each event, so after the loop it tells whether the very last one was
          // Exited.
          exited_last = std::holds_alternative<ProviderEvent::Exited>(event->variant());
          if (!exited_last) ++count;
        }
        closed = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(count, 100000u);
  EXPECT_TRUE(exited_last);
  EXPECT_TRUE(closed);
}

TEST_F(ProcessTest, AwaitingConsumerWokenFromTheReaderThread) {
  // The consumer waits first; events arrive later from the reader thread.
  auto [process, events] = spawned(python_child(
      "import sys, time\nfor i in range(5):\n    time.sleep(0.02); print(i, flush=True)"));
  boost::asio::io_context io;
  std::vector<std::string> got;
  bool closed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The pauses in the script let the consumer wait on an empty channel, so an event from the
        // reader thread has to wake it. Exited is received too but is not a Message and adds
        // nothing to the list.
        while (auto event = co_await tavik_provider::receive(events)) {
          if (auto* m = std::get_if<ProviderEvent::Message>(&event->variant())) got.push_back(m->text);
        }
        closed = true;
      },
      boost::asio::detached);
  io.run();  // returns only once the channel has closed: the wait keeps the context busy
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_TRUE(closed);
}

TEST_F(ProcessTest, InvalidStderrDoesNotBlockTheChild) {
  // An invalid line, then far more than a pipe holds, then a line on stdout.
  const std::string script =
      "import sys\ne = sys.stderr.buffer\ne.write(b'bad \\xff\\xfe line\\n')\n"
      "for i in range(16384): e.write(b'x' * 63 + b'\\n')\n"
      "e.write(b'the end\\n'); e.flush()\nprint('{\"done\": true}', flush=True)";
  // The script writes 16384 lines of 64 bytes, 1 MiB in all, against the 64 KiB a Linux pipe
  // usually holds. If reading stopped at the invalid line, the child would block and never print
  // its JSON.
  auto [process, events] = spawned(python_child(script));
  const auto got = all_events(events);
  EXPECT_EQ(messages(got), std::vector<std::string>{R"({"done":true})"});
  EXPECT_EQ(exit_text(got), std::nullopt);
  // Each of the two invalid bytes is replaced by its own U+FFFD, and the rest of the line is kept.
  EXPECT_TRUE(logged("debug python3 stderr: bad \xEF\xBF\xBD\xEF\xBF\xBD line"));
  EXPECT_TRUE(logged("debug python3 stderr: the end"));
}

TEST_F(ProcessTest, GrandchildHoldingTheOutputDoesNotKeepTheSession) {
  // The child leaves `sleep 300` behind, holding its standard output.
  const std::string script =
      "import subprocess, sys, json\np = subprocess.Popen(['/bin/sleep', '300'])\n"
      "print(json.dumps(p.pid), flush=True)\nsys.stdin.readline()";
  // Both ways out are tried, since the sleeping grandchild holds the output open whether the child
  // is killed or ends normally.
  for (const std::string how : {"shut down", "exits by itself"}) {
    SCOPED_TRACE(how);
    auto [process, events] = spawned(python_child(script));
    auto first = next_event(events);
    ASSERT_TRUE(first);
    // The message is the JSON text of a plain number, so it can be read directly as the process
    // id.
    const pid_t sleeper = std::stoi(messages({*first}).at(0));
    ASSERT_TRUE(alive(sleeper));
    if (how == "shut down") {
      process->shutdown();
    } else {
      ASSERT_TRUE(process->write(base::json::Value(1)).ok());  // the child reads a line and ends
    }
    const auto started = std::chrono::steady_clock::now();
    const auto rest = all_events(events, 10s);
    // Far below the 300 seconds of the sleep, so the end cannot have come from the grandchild
    // finishing by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(std::holds_alternative<ProviderEvent::Exited>(rest.back().variant()));
    // The sleep is not a child of this process, so the test cannot count on its being reaped;
    // `alive` treats a zombie as ended.
    EXPECT_TRUE(eventually([&] { return !alive(sleeper); })) << "the sleep still runs";
  }
}

TEST_F(ProcessTest, ShutdownUnblocksAWriterStuckOnAFullPipe) {
  // The child never reads its input, so writes block once the pipe is full.
  auto [process, events] = spawned(python_child("import time; print(1, flush=True); time.sleep(300)"));
  ASSERT_TRUE(next_event(events));
  std::atomic<bool> writer_done{false};
  // One such line already exceeds the 64 KiB a Linux pipe usually holds, and 64 of them come to 4
  // MiB.
  base::json::Value big(std::string(64 * 1024, 'z'));
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i)
      if (!process->write(big).ok()) break;
    writer_done = true;
  });
  std::this_thread::sleep_for(200ms);
  // If the writer had finished by now, no write would be blocked and the rest of the test would
  // prove nothing.
  ASSERT_FALSE(writer_done) << "the pipe never filled";
  const auto started = std::chrono::steady_clock::now();
  process->shutdown();
  // Shutdown must not wait for the write in progress, which cannot end by itself because the child
  // never reads.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(eventually([&] { return writer_done.load(); }));
  writer.join();
  EXPECT_EQ(exit_text(all_events(events)), "python3 exited with signal: 9 (SIGKILL). ");
}

TEST_F(ProcessTest, OverlongLineIsSkipped) {
  const std::string script =
      "import sys\nw = sys.stdout.buffer.write\nw(b'[1]\\n')\n"
      "w(b'\"' + b'y' * (64 * 1024 * 1024) + b'\"\\n')\nw(b'[2]\\n')";
  // The long line is 64 MiB of "y" plus two quotes, 67108866 bytes, just 2 over the limit in the
  // log text. It is valid JSON, so only its length can be the reason for skipping it, and reading
  // must go on with the next line.
  auto [process, events] = spawned(python_child(script));
  const auto got = all_events(events, 60s);
  EXPECT_EQ(messages(got), (std::vector<std::string>{"[1]", "[2]"}));
  EXPECT_TRUE(logged("warning python3 stdout line longer than 67108864 bytes skipped"));
}

// A program outside the child's group keeps the output open: releasing the process stops its
// readers after their moment, logs it, and still returns with every thread joined.
TEST_F(ProcessTest, OutputHeldOpenOutsideTheGroupIsCutOnRelease) {
  // Taken after SetUp has created the log capture, so what that needs is already counted.
  const auto before = testing_support::own_resources();
  const std::string script =
      "import subprocess, json\np = subprocess.Popen(['/bin/sleep', '300'], start_new_session=True)\n"
      "print(json.dumps(p.pid), flush=True)\nimport time; time.sleep(300)";
  pid_t sleeper = -1;
  {
    // start_new_session puts the sleep in a session and group of its own, so a signal to the
    // child's group does not reach it and it keeps the output open.
    auto [process, events] = spawned(python_child(script));
    auto first = next_event(events);
    ASSERT_TRUE(first);
    sleeper = std::stoi(messages({*first}).at(0));
    const auto started = std::chrono::steady_clock::now();
    // Released without a call to shutdown, so releasing has to stop the child as well as the
    // readers.
    process.reset();
    // Leaves room for the 2 seconds the readers are given, but is far below the 300 of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // The events outlive the process object, and Exited is still delivered although the output
    // never reached its end.
    EXPECT_EQ(exit_text(all_events(events)), "python3 exited with signal: 9 (SIGKILL). ");
  }
  EXPECT_TRUE(logged("debug python3: output still open 2 s after the child was stopped; its readers stop"));
  ASSERT_TRUE(alive(sleeper)) << "the program outside the group was not the process's to end";
  ::kill(sleeper, SIGKILL);
  // Compared only after the block has closed, when the process and the receiver are both gone.
  EXPECT_EQ(testing_support::own_resources(), before);
}

// Started and released again and again while the child writes without pause, the process leaves
// no thread and no descriptor behind, and every child is reaped.
TEST_F(ProcessTest, StartAndReleaseUnderTrafficLeaveNoThreadOrDescriptor) {
  REQUIRE_PROGRAM("/usr/bin/yes");
  const auto before = testing_support::own_resources();
  std::vector<pid_t> children;
  std::size_t lines = 0;
  for (int round = 0; round < 200; ++round) {
    tavik_provider::process::Spawn spawn;
    spawn.program = "/usr/bin/yes";
    spawn.args = {R"({"n":1})"};
    spawn.on_line = message_per_line();
    auto [process, events] = spawned(std::move(spawn));
    ASSERT_TRUE(process);
    children.push_back(process->pid());
    // Every second round waits for a line, so the child is known to be writing; the others release
    // it at whatever point its start has reached. Together with the test on 3 below, all four
    // combinations come up within every six rounds.
    if (round % 2 == 0) {
      ASSERT_TRUE(next_event(events));
      ++lines;
    }
    if (round % 3 == 0) {
      OwnedProcess owner(std::move(process));  // shut down, then released
    } else {
      process.reset();
    }
    // Released: the readers are gone, so once what they sent is taken the channel is closed.
    while (events.try_receive()) {
    }
    // Checked after the queue is emptied, since the channel counts as closed only when nothing is
    // left to take.
    EXPECT_TRUE(events.is_closed()) << round;
  }
  // Even rounds from 0 to 198 make 100.
  EXPECT_EQ(lines, 100u);
  EXPECT_EQ(testing_support::own_resources(), before);
  // Not polled, unlike in the other tests: release must have reaped the child by the time it
  // returns.
  for (const pid_t pid : children) EXPECT_TRUE(reaped(pid)) << pid;
}

TEST(ExitStatusText, Forms) {
  struct Case {
    int status;
    std::string_view want;
  };
  // These are raw wait statuses as Linux encodes them: the exit code in the second byte, so 2 << 8
  // is status 2, the signal in the low seven bits, and 0x80 set when a core was dumped.
  const Case cases[] = {
      {0, "exit status: 0"},
      {2 << 8, "exit status: 2"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavik_provider::process::exit_status_text(c.status), c.want);
}

}  // namespace
