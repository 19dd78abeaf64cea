// The orbrandd program itself, started as the user's session would start it: its modes and
// report, the log file, the stop on signals, the hand-over with the real waits, another user's
// client, and running out of descriptors.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrandd/version.hpp"
#include "serve_support.hpp"
#include "terminal_environment.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orbrandd_test;
using testing_support::TempHome;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The daemon on the home of the test, without the login shell unless the test asks for it.
std::unique_ptr<Child> start(const std::vector<std::string>& words, Environment environment = {}) {
  std::vector<std::string> argv = {daemon_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  Environment base = {{"ORBRAND_LOGIN_PATH", "off"},
                      {"ORBRAND_SOCKET", std::nullopt},
                      {"ORBRAND_LOG_TO_FILE", std::nullopt},
                      {"ORBRAND_LOG_STYLE", "never"},
                      {"SPDLOG_LEVEL", std::nullopt}};
  base.insert(base.end(), environment.begin(), environment.end());
  return std::make_unique<Child>(ChildOptions{argv, base});
}

fs::path default_socket() { return run_folder() / "orbrandd.sock"; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// Stops a daemon that serves and checks that it ended well.
void stop(Child& daemon) {
  daemon.signal(SIGTERM);
  const auto status = daemon.wait_exit();
  ASSERT_TRUE(status) << daemon.err();
  EXPECT_EQ(*status, 0) << daemon.err();
}

TEST(Daemon, AnyOtherFirstWordIsACommand) {
  TempHome home;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string report;
  };
  const Case cases[] = {
      {"serve is case-sensitive", {"Serve"}, "Error: unknown command Serve; `orbrandd help` lists them\n"},
      {"a word that is not UTF-8", {"\xff"}, "Error: word 1 of the command line is not valid UTF-8 text\n"},
      {"a later word that is not UTF-8", {"Serve", "now", "\xc3"},
       "Error: word 3 of the command line is not valid UTF-8 text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command line never writes to the daemon's log file.
    auto command = start(c.words, {{"ORBRAND_LOG_TO_FILE", ""}});
    const auto status = command->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(command->err(), c.report);
    EXPECT_EQ(command->out(), "");
    EXPECT_FALSE(fs::exists(home.path() / "logs"));
    EXPECT_FALSE(fs::exists(home.path() / "run"));
  }
}

TEST(Daemon, ServesWithNoWordOrServeFirst) {
  const std::vector<std::vector<std::string>> word_lists = {{}, {"serve"}, {"serve", "now"}, {"serve", "\xff"}};
  for (const auto& words : word_lists) {
    SCOPED_TRACE(words.size());
    TempHome home;
    auto daemon = start(words);
    ASSERT_TRUE(daemon->wait_for_err("orbrandd " + std::string(orbrandd::VERSION) + " listening on " +
                                     default_socket().string()))
        << daemon->err();
    stop(*daemon);
  }
}

// With ORBRAND_LOG_TO_FILE set, even empty, everything goes to the log file, appended start
// after start. The file is the user's alone, also one left readable by others before.
TEST(Daemon, WritesItsLogFile) {
  TempHome home;
  const fs::path log_file = home.path() / "logs" / "orbrandd.log";
  fs::create_directories(log_file.parent_path());
  std::ofstream(log_file) << "an earlier line\n";
  fs::permissions(log_file, fs::perms(0644));
  for (int round = 1; round <= 2; ++round) {
    auto daemon = start({}, {{"ORBRAND_LOG_TO_FILE", ""}});
    for (int i = 0; i < 6000 && count(read_file(log_file), "listening on") < static_cast<std::size_t>(round); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(read_file(log_file), "listening on"), static_cast<std::size_t>(round));
    EXPECT_EQ(fs::status(log_file).permissions(), fs::perms(0600));
    stop(*daemon);
    EXPECT_EQ(daemon->err(), "");
  }
  EXPECT_EQ(count(read_file(log_file), "stopping"), 2u);
}

TEST(Daemon, TakesThePathOfTheLoginShell) {
  TempHome home;
  const fs::path shell = home.path() / "shell";
  std::ofstream(shell) << "#!/bin/sh\nprintf '%s' /from/login/shell\n";
  fs::permissions(shell, fs::perms(0700));
  auto daemon = start({}, {{"ORBRAND_LOGIN_PATH", std::nullopt}, {"SHELL", shell.string()}});
  // Asked beside serving: either may come first.
  ASSERT_TRUE(daemon->wait_for_err("listening on")) << daemon->err();
  EXPECT_TRUE(daemon->wait_for_err("PATH from the login shell")) << daemon->err();
  stop(*daemon);
}

// The daemon runs without the C library's per-thread caches of freed blocks, a setting the library
// reads only as a process starts, so the daemon starts itself again with it; the programs it starts
// (here the login shell) see the user's own setting, and a cache size the user chose stays.
TEST(Daemon, RunsWithoutThreadCachesAndHandsItsChildrenTheUsersSetting) {
  struct Case {
    std::string_view name;
    std::optional<std::string> user;
    std::string daemon_runs_with;
  };
  const Case cases[] = {
      {"none set", std::nullopt, "glibc.malloc.tcache_count=0"},
      // What the process shows of the variable ends at its first setting.
      {"another setting", "glibc.malloc.perturb=0", "glibc.malloc.tcache_count=0"},
      {"the user's cache size", "glibc.malloc.tcache_count=3", "glibc.malloc.tcache_count=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path shell = home.path() / "shell", seen = home.path() / "seen";
    std::ofstream(shell) << "#!/bin/sh\nprintf '%s|%s' \"${GLIBC_TUNABLES-unset}\" \"${ORBRAND_GLIBC_TUNABLES_BEFORE-unset}\" > "
                         << seen << "\nprintf '%s' /from/login/shell\n";
    fs::permissions(shell, fs::perms(0700));
    auto daemon = start({}, {{"ORBRAND_LOGIN_PATH", std::nullopt}, {"SHELL", shell.string()}, {"GLIBC_TUNABLES", c.user}});
    ASSERT_TRUE(daemon->wait_for_err("listening on")) << daemon->err();
    ASSERT_TRUE(daemon->wait_for_err("PATH from the login shell")) << daemon->err();
    std::string started_with;
    std::istringstream environment(read_file("/proc/" + std::to_string(daemon->pid()) + "/environ"));
    for (std::string variable; std::getline(environment, variable, '\0');)
      if (variable.starts_with("GLIBC_TUNABLES=")) started_with = variable.substr(variable.find('=') + 1);
    EXPECT_EQ(started_with, c.daemon_runs_with);
    EXPECT_EQ(read_file(seen), c.user.value_or("unset") + "|unset");
    stop(*daemon);
  }
}

// SIGTERM and SIGINT alike, with three clients connected.
TEST(Daemon, StopsInOrderOnASignal) {
  REQUIRE_PROGRAM("/usr/bin/flock");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempHome home;
    auto daemon = start({});
    ASSERT_TRUE(daemon->wait_for_err("listening on")) << daemon->err();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>(default_socket()));
      ASSERT_TRUE(clients.back()->send(hello_request));
      ASSERT_EQ(clients.back()->read_line(), hello_reply(orbrandd::VERSION));
    }
    daemon->signal(signal);
    const auto status = daemon->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << daemon->err();
    const std::string err = daemon->err();
    EXPECT_EQ(count(err, "] orbrandd: stopping\n"), 1u) << err;
    EXPECT_EQ(count(err, "the engine is shut down"), 1u) << err;
    EXPECT_FALSE(fs::exists(default_socket()));
    EXPECT_TRUE(lock_is_free(lock_path()));
    for (const auto& client : clients) EXPECT_TRUE(client->sees_end());

    // The next daemon takes the lock at its first attempt.
    auto next = start({});
    ASSERT_TRUE(next->wait_for_err("listening on")) << next->err();
    EXPECT_EQ(next->err().find("leaving it be"), std::string::npos);
    stop(*next);
  }
}

TEST(Daemon, ASecondDaemonOfTheSameVersionLeaves) {
  TempHome home;
  auto first = start({});
  ASSERT_TRUE(first->wait_for_err("listening on")) << first->err();
  auto second = start({});
  const auto status = second->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second->err().find("orbrandd is already running (" + default_socket().string() + "); leaving it be"),
            std::string::npos)
      << second->err();
  EXPECT_EQ(ask_hello(default_socket()), hello_reply(orbrandd::VERSION));
  stop(*first);
}

// The hand-over with the daemon's own waits.
TEST(Daemon, TakesOverFromAnOlderDaemon) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/bin/kill");
  TempHome home;
  OldDaemon old("0.37.9");
  ASSERT_TRUE(old.ready()) << old.child().err();
  auto daemon = start({});
  ASSERT_TRUE(daemon->wait_for_err("listening on")) << daemon->err();
  EXPECT_NE(daemon->err().find("orbrandd 0.37.9 (pid " + std::to_string(old.pid()) + ") is running; this is " +
                               std::string(orbrandd::VERSION) + ", taking over"),
            std::string::npos)
      << daemon->err();
  EXPECT_EQ(old.signals(), "TERM\n");
  EXPECT_EQ(old.child().wait_exit(), 0);
  EXPECT_EQ(ask_hello(default_socket()), hello_reply(orbrandd::VERSION));
  stop(*daemon);
}

TEST(Daemon, LeavesALockHeldWithoutASocketAfterItsAttempts) {
  REQUIRE_PROGRAM("/usr/bin/flock");
  TempHome home;
  auto holder = hold_lock_elsewhere();
  ASSERT_FALSE(lock_is_free(lock_path())) << holder->err();

  const auto started = std::chrono::steady_clock::now();
  auto daemon = start({});
  const auto status = daemon->wait_exit(90s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << daemon->err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);
  EXPECT_NE(daemon->err().find("orbrandd is already running (" + default_socket().string() + "); leaving it be"),
            std::string::npos)
      << daemon->err();
  EXPECT_FALSE(holder->ended());
}

// The moment the lock comes free, nothing of the daemon that held it has the database open any
// more: a daemon that takes the lock then never meets the store of the one before it.
TEST(Daemon, LetsGoOfItsLockOnlyOnceItsStoreIsClosed) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  TempHome home;
  auto daemon = start({});
  ASSERT_TRUE(daemon->wait_for_err("listening on")) << daemon->err();
  // Takes the lock as soon as it is free, then says how many descriptors the daemon still has on
  // the database's files (none once it has ended).
  Child watcher({{"/usr/bin/python3", "-c", R"py(
import fcntl, os, sys, time
lock, database, pid = sys.argv[1], sys.argv[2], sys.argv[3]
held = os.open(lock, os.O_WRONLY)
print("watching", flush=True)
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        time.sleep(0.0002)
        continue
    open_files = 0
    try:
        for fd in os.listdir("/proc/%s/fd" % pid):
            try:
                open_files += os.readlink("/proc/%s/fd/%s" % (pid, fd)).startswith(database)
            except OSError:
                pass
    except OSError:
        pass
    print("open on the database: %d" % open_files, flush=True)
    sys.exit(0)
print("the lock stayed held", flush=True)
)py", lock_path().string(), (orbrand_ipc::home() / "orbrand.db").string(), std::to_string(daemon->pid())},
                 {}});
  ASSERT_TRUE(watcher.wait_for_out("watching")) << watcher.err();
  EXPECT_EQ(ask_hello(default_socket()), hello_reply(orbrandd::VERSION));
  stop(*daemon);
  ASSERT_TRUE(watcher.wait_exit(120s)) << watcher.out();
  EXPECT_EQ(watcher.out(), "watching\nopen on the database: 0\n") << daemon->err();
}

// A daemon started 0 to 100 ms after the serving one was asked to stop, with no bot at work and
// with an agent in the middle of its turn: the old one stops in order, and the new one waits for
// the lock the old one lets go of last, then serves. Round after round, none ends with the
// database locked and none leaves while no daemon serves.
TEST(Daemon, AStartDuringTheStopEndsWithOneServing) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  struct Case {
    std::string_view name;
    bool agent_at_work;
  };
  const Case cases[] = {{"no agent at work", false}, {"an agent in the middle of its turn", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orbrandd_test::TerminalEnvironment environment("0");
    const testing_support::ScopedEnv agent(
        "ORBRAND_AGENT_TAVIK", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/hostile_tavik.py").c_str());
    auto serving = start({});
    ASSERT_TRUE(serving->wait_for_err("listening on")) << serving->err();
    int rounds = 0, served = 0;
    for (int delay = 0; delay <= 100; delay += 20) {
      SCOPED_TRACE(delay);
      std::optional<Child> sending;
      if (c.agent_at_work) {
        // A bot of the round's own, so no round begins with a run the last stop cut short.
        const auto made = testing_support::run({daemon_program(), "new", "Busy " + std::to_string(delay)});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::string bot = made.out.substr(0, made.out.size() - 1);
        sending.emplace(ChildOptions{{daemon_program(), "send", bot, "ignore interrupt"}, {}});
        ASSERT_TRUE(sending->wait_for_out("working", 120s)) << sending->err() << serving->err();
      }
      serving->signal(SIGTERM);
      // The moment of the start is what each round tries.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      auto next = start({});
      ++rounds;
      const auto stopped = serving->wait_exit(120s);
      ASSERT_TRUE(stopped) << serving->err();
      EXPECT_EQ(*stopped, 0) << serving->err();
      const bool listening = next->wait_for_err("listening on", 120s);
      EXPECT_TRUE(listening) << next->err();
      EXPECT_EQ(next->err().find("database is locked"), std::string::npos) << next->err();
      EXPECT_EQ(next->err().find("leaving it be"), std::string::npos) << next->err();
      if (listening && ask_hello(default_socket()) == hello_reply(orbrandd::VERSION)) ++served;
      if (sending) {
        EXPECT_TRUE(sending->wait_exit(120s)) << "send outlived its daemon";
      }
      serving = std::move(next);
      if (!listening) break;
    }
    std::cout << "[ figures  ] a start 0-100 ms after the stop, " << c.name << ": " << rounds << " rounds, "
              << served << " with a daemon serving at the end\n";
    EXPECT_EQ(served, rounds);
    if (!serving->ended()) stop(*serving);
  }
}

TEST(Daemon, ReportsAFailureToServe) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& home)> socket;
    std::function<void(const fs::path& home)> arrange;
    std::function<std::string(const fs::path& home, const std::string& socket)> report;
  };
  const Case cases[] = {
      {"a socket path of 104 bytes",
       [](const fs::path& home) { return path_of_length(home, 104); },
       nullptr,
       [](const fs::path&, const std::string& socket) {
         return "Error: binding " + socket + "\n\nCaused by:\n    File name too long\n";
       }},
      {"a database that cannot be opened", nullptr,
       [](const fs::path& home) { fs::create_directories(home / "orbrand.db"); },
       [](const fs::path& home, const std::string&) { return "Error: opening " + (home / "orbrand.db").string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string socket = c.socket ? c.socket(home.path()) : default_socket().string();
    if (c.arrange) c.arrange(home.path());
    auto daemon = start({}, {{"ORBRAND_SOCKET", socket}});
    const auto status = daemon->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The report starts a line; the engine's start may have logged before it.
    const auto at = daemon->err().find(c.report(home.path(), socket));
    EXPECT_TRUE(at != std::string::npos && (at == 0 || daemon->err()[at - 1] == '\n')) << daemon->err();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_TRUE(lock_is_free(lock_path()));
  }
}

// A client of another user is shut out, and the daemon serves its own user on. Needs root, to
// run the daemon as an unprivileged user and connect as root.
TEST(Daemon, RefusesAnotherUsersClient) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: needs root to run the daemon as another user";
  REQUIRE_PROGRAM("/usr/bin/setpriv");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  TempHome home;
  ASSERT_EQ(::chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid,
                                              "--clear-groups"};

  std::vector<std::string> argv = as_nobody;
  argv.push_back(daemon_program());
  Child daemon({argv,
                {{"ORBRAND_LOGIN_PATH", "off"}, {"ORBRAND_SOCKET", std::nullopt}, {"ORBRAND_LOG_STYLE", "never"}}});
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  Client root(default_socket());
  ASSERT_TRUE(root.connected());
  root.send(hello_request);
  EXPECT_TRUE(root.sees_end());
  EXPECT_TRUE(daemon.wait_for_err("refused a connection from another user"));

  std::vector<std::string> client = as_nobody;
  client.insert(client.end(),
                {"/usr/bin/python3", "-c",
                 "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                 "s.sendall(sys.argv[2].encode())\nprint(s.makefile().readline(), end='')",
                 default_socket().string(), std::string(hello_request)});
  const auto own = testing_support::run(client);
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.out, hello_reply(orbrandd::VERSION) + "\n");
  stop(daemon);
  EXPECT_EQ(count(daemon.err(), "refused a connection from another user"), 1u);
}

// Nothing the daemon holds open, its clients' connections above all, leaks into the programs it
// starts: a child that inherited a connection would keep it open after the daemon let it go.
TEST(Daemon, KeepsItsDescriptorsFromItsChildren) {
  TempHome home;
  auto daemon = start({});
  ASSERT_TRUE(daemon->wait_for_err("listening on")) << daemon->err();
  Client client(default_socket());
  ASSERT_TRUE(client.send(hello_request));
  ASSERT_EQ(client.read_line(), hello_reply(orbrandd::VERSION));

  // What this test itself passes on (the test runner's log, say) the daemon did not open.
  std::set<int> handed_down;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) handed_down.insert(fd);
  }
  const fs::path process = "/proc/" + std::to_string(daemon->pid());
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator(process / "fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2 || handed_down.count(fd) != 0) continue;
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    std::ifstream info(process / "fdinfo" / std::to_string(fd));
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    // A descriptor the daemon closed between the listing and now (a database file its threads
    // open for a moment) has nothing left to leak.
    if (error || key != "flags:") continue;
    if (target.rfind("socket:", 0) == 0) ++sockets;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "descriptor " << fd << " (" << target << ") is inherited";
  }
  EXPECT_GE(sockets, 2) << "the listener and the client";
  stop(*daemon);
}

// With its descriptors used up by clients, the daemon warns, waits and serves again once they go.
TEST(Daemon, LivesThroughRunningOutOfDescriptors) {
  // UndefinedBehaviorSanitizer checks an object's dynamic type only after copying the memory it
  // reads into a pipe of its own; with every descriptor taken it gets no pipe, calls a sound object
  // broken and ends the daemon.
  SKIP_UNDER_SANITIZER(testing_support::under_undefined_sanitizer(),
                       "UndefinedBehaviorSanitizer needs free descriptors for its type checks, and this row takes them all");
  REQUIRE_PROGRAM("/usr/bin/prlimit");
  TempHome home;
  auto daemon = start({});
  ASSERT_TRUE(daemon->wait_for_err("listening on")) << daemon->err();
  const auto limited =
      testing_support::run({"/usr/bin/prlimit", "--pid", std::to_string(daemon->pid()), "--nofile=64:64"});
  ASSERT_EQ(limited.exit_code, 0) << limited.err;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(std::make_unique<Client>(default_socket()));
      ASSERT_TRUE(clients.back()->connected()) << i;
    }
    EXPECT_TRUE(daemon->wait_for_err("accepting a connection: Too many open files; trying again")) << daemon->err();
    EXPECT_FALSE(daemon->ended());
  }
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 30 && !answer; ++attempt) answer = ask_hello(default_socket());
  EXPECT_EQ(answer, hello_reply(orbrandd::VERSION));
  EXPECT_FALSE(daemon->ended());
  stop(*daemon);
}

// The words that run a program as nobody, the home made theirs, when the tests run as root: the
// kernel never bounds root's processes. None otherwise.
std::vector<std::string> as_bounded_user(const TempHome& home) {
  if (::geteuid() != 0) return {};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return {};
  EXPECT_EQ(::chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
          "--clear-groups"};
}

// Asks hello over `clients` connections made at once, as the daemon's own user; the line each
// read, "" for a connection that ended without one.
std::vector<std::string> hellos_at_once(const std::vector<std::string>& as_user, int clients) {
  std::vector<std::string> argv = as_user;
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", R"py(
import json, socket, sys
sockets = []
for _ in range(int(sys.argv[3])):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(30)
    s.connect(sys.argv[1])
    sockets.append(s)
for s in sockets:
    s.sendall(sys.argv[2].encode())
lines = []
for s in sockets:
    try:
        lines.append(s.makefile().readline().rstrip("\n"))
    except OSError:
        lines.append("")
print(json.dumps(lines))
)py", default_socket().string(), std::string(hello_request), std::to_string(clients)});
  const auto ran = testing_support::run(argv);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  std::vector<std::string> lines;
  const auto parsed = base::json::Value::parse(ran.out);
  if (!parsed) return lines;
  for (const auto& line : base::json::raw(*parsed)) lines.push_back(line.get<std::string>());
  return lines;
}

// The user's processes all taken while clients connect (a fork bomb of the user's, say): no
// thread can start for their connections, yet each is answered, the daemon says so once, and it
// serves on once processes are there again.
TEST(Daemon, ServesOnWhenNoThreadCanStart) {
  REQUIRE_PROGRAM("/usr/bin/setpriv");
  REQUIRE_PROGRAM("/usr/bin/prlimit");
  REQUIRE_PROGRAM("/usr/bin/python3");
  TempHome home;
  const auto as_user = as_bounded_user(home);
  std::vector<std::string> argv = as_user;
  argv.push_back(daemon_program());
  Child daemon({argv,
                {{"ORBRAND_LOGIN_PATH", "off"}, {"ORBRAND_SOCKET", std::nullopt}, {"ORBRAND_LOG_STYLE", "never"}}});
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  // The user runs this daemon at least: with a limit of one, none more may start. Set by the
  // daemon's own user, which needs no privilege to lower it and raise it again.
  auto limit_processes = [&](const std::string& soft) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {"/usr/bin/prlimit", "--pid", std::to_string(daemon.pid()), "--nproc=" + soft + ":"});
    const auto set = testing_support::run(argv);
    EXPECT_EQ(set.exit_code, 0) << set.err;
  };
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &before), 0);  // the daemon's, which it inherited
  limit_processes("1");
  const auto answered = hellos_at_once(as_user, 6);
  EXPECT_EQ(answered, std::vector<std::string>(6, hello_reply(orbrandd::VERSION))) << daemon.err();
  EXPECT_FALSE(daemon.ended()) << daemon.err();
  EXPECT_EQ(daemon.count_in_err("no thread for a new connection lane: Resource temporarily unavailable"), 1u)
      << daemon.err();

  limit_processes(before.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_cur));
  EXPECT_EQ(hellos_at_once(as_user, 6), std::vector<std::string>(6, hello_reply(orbrandd::VERSION)));
  stop(daemon);
}

// A daemon that cannot start the threads it starts with ends with the reason, never with a core.
TEST(Daemon, EndsWithTheReasonWhenItsFirstThreadsCannotStart) {
  REQUIRE_PROGRAM("/usr/bin/setpriv");
  REQUIRE_PROGRAM("/usr/bin/prlimit");
  struct Case {
    std::string_view name;
    std::optional<std::string> login_path;
    std::string report;
  };
  const Case cases[] = {
      {"the login shell's question", std::nullopt,
       "Error: no thread could be started to ask the login shell for its PATH: Resource temporarily unavailable\n"},
      {"the runtime", "off", "Error: no thread could be started for the daemon's runtime: Resource temporarily unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::vector<std::string> argv = as_bounded_user(home);
    argv.insert(argv.end(), {"/usr/bin/prlimit", "--nproc=1", daemon_program(), "serve"});
    Child daemon({argv, {{"ORBRAND_LOGIN_PATH", c.login_path}, {"ORBRAND_SOCKET", std::nullopt},
                         {"ORBRAND_LOG_STYLE", "never"}, {"SHELL", "/bin/sh"}}});
    const auto status = daemon.wait_exit();
    ASSERT_TRUE(status) << daemon.err();
    EXPECT_EQ(*status, 1) << daemon.err();
    const auto at = daemon.err().find(c.report);
    EXPECT_TRUE(at != std::string::npos && (at == 0 || daemon.err()[at - 1] == '\n')) << daemon.err();
  }
}

}  // namespace
