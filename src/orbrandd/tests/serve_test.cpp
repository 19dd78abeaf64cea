// serve() in this process, with short waits: folders and modes, the lock, the hand-over against
// the old daemon, the socket and its faults, and clients that misbehave.

#include "orbrandd/serve.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "orbrand_ipc/pack_version.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/version.hpp"
#include "serve_support.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace orbrandd_test;
using testing_support::ScopedEnv;
using testing_support::TempHome;

mode_t mode_of(const fs::path& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) return 0;
  return found.st_mode & 07777;
}

bool socket_file_at(const fs::path& path) {
  struct stat found {};
  return ::lstat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode);
}

// A socket file with nobody listening, as a daemon that was killed leaves it.
void leave_dead_socket(const fs::path& path) {
  const auto made = testing_support::python(
      "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.close()", {path.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_TRUE(socket_file_at(path));
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The first start on no home folder: home and run folder made and private, the socket private
// whatever the mask, the lock held while serving; the orderly stop leaves nothing behind.
TEST(Serve, FirstStartMakesPrivateFoldersAndStopsInOrder) {
  REQUIRE_PROGRAM("/usr/bin/flock");
  TempHome parent;
  const fs::path home = parent.path() / "a" / "home";
  ScopedEnv home_env("ORBRAND_HOME", home.c_str());
  ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  ScopedUmask mask(0);
  const fs::path socket = home / "run" / "orbrandd.sock";
  {
    InProcessDaemon daemon;
    ASSERT_TRUE(daemon.wait_listening());
    EXPECT_TRUE(daemon.log().logged("info orbrandd " + std::string(orbrandd::VERSION) + " listening on " + socket.string()));
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(home / "run"), 0700u);
    EXPECT_EQ(mode_of(socket), 0600u);
    EXPECT_TRUE(socket_file_at(socket));
    EXPECT_FALSE(lock_is_free(lock_path()));
    EXPECT_EQ(ask_hello(socket), hello_reply(orbrandd::VERSION));

    daemon.terminate();
    auto result = daemon.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().to_string();
    EXPECT_EQ(daemon.log().count("info stopping"), 1u);
    EXPECT_EQ(daemon.log().count("the engine is shut down"), 1u);
  }
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(lock_is_free(lock_path()));
  EXPECT_TRUE(fs::exists(home / "orbrand.db"));
}

TEST(Serve, AHomeOpenToOthersIsClosedAndASocketFolderIsMade) {
  TempHome home;
  fs::permissions(home.path(), fs::perms(0755));
  const fs::path socket = home.path() / "elsewhere" / "deeper" / "s.sock";
  ScopedEnv socket_env("ORBRAND_SOCKET", socket.c_str());
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.wait_listening());
  EXPECT_EQ(mode_of(home.path()), 0700u);
  EXPECT_EQ(ask_hello(socket), hello_reply(orbrandd::VERSION));
  EXPECT_FALSE(fs::exists(home.path() / "run" / "orbrandd.sock"));
}

// A second daemon of this version, started while one serves: left alone, success, and the first
// serves on.
TEST(Serve, ASecondDaemonLeavesTheFirstBe) {
  TempHome home;
  ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  InProcessDaemon first;
  ASSERT_TRUE(first.wait_listening());
  {
    InProcessDaemon second;
    auto result = second.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(second.log().logged("info orbrandd is already running (" + orbrand_ipc::socket_path().string() +
                                    "); leaving it be"));
    EXPECT_FALSE(second.log().logged("taking over"));
  }
  EXPECT_EQ(ask_hello(orbrand_ipc::socket_path()), hello_reply(orbrandd::VERSION));
}

// The hand-over against a daemon that already holds the lock.
TEST(Serve, HandsOverFromAnOlderDaemonOnly) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/bin/kill");
  REQUIRE_PROGRAM("/usr/bin/flock");
  // The rows' versions stand in relation to this build's.
  ASSERT_TRUE(orbrand_ipc::pack::newer(orbrandd::VERSION, "0.37.9"));
  ASSERT_FALSE(orbrand_ipc::pack::newer(orbrandd::VERSION, "0.39.0"));

  enum class Outcome { TakesOver, TakesOverByKilling, LeavesItBe, ServesOnceLetGo };
  struct Case {
    const char* name;
    std::string version;
    const char* reply;
    const char* on_term;
    Outcome want;
  };
  const Case cases[] = {
      {"an older daemon that stops when asked", "0.37.9", "hello", "exit", Outcome::TakesOver},
      {"an older daemon that ignores the terminate signal", "0.37.9", "hello", "ignore", Outcome::TakesOverByKilling},
      {"the same version", std::string(orbrandd::VERSION), "hello", "exit", Outcome::LeavesItBe},
      {"a newer daemon", "0.39.0", "hello", "exit", Outcome::LeavesItBe},
      {"an error reply to hello", "0.37.9", "error", "exit", Outcome::LeavesItBe},
      {"no reply to hello", "0.37.9", "silent", "exit", Outcome::LeavesItBe},
      // Asked in its last moment, it answers nothing and is gone: leaving then would leave none.
      {"the same version, stopping as it is asked", std::string(orbrandd::VERSION), "stop", "exit",
       Outcome::ServesOnceLetGo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
    const fs::path socket = orbrand_ipc::socket_path();
    OldDaemon old(c.version, c.reply, c.on_term);
    ASSERT_TRUE(old.ready()) << old.child().err();
    const std::string pid = std::to_string(old.pid());

    InProcessDaemon daemon;
    if (c.want == Outcome::LeavesItBe) {
      auto result = daemon.result();
      ASSERT_TRUE(result);
      EXPECT_TRUE(*result) << result->error().to_string();
      EXPECT_TRUE(daemon.log().logged("info orbrandd is already running (" + socket.string() + "); leaving it be"));
      EXPECT_FALSE(daemon.log().logged("taking over"));
      EXPECT_EQ(old.signals(), "");
      EXPECT_FALSE(old.child().ended());
      EXPECT_FALSE(lock_is_free(lock_path()));
      continue;
    }
    ASSERT_TRUE(daemon.wait_listening()) << old.child().err();
    if (c.want == Outcome::ServesOnceLetGo) {
      EXPECT_EQ(old.child().wait_exit(), 0);
      EXPECT_FALSE(daemon.log().logged("leaving it be"));
      EXPECT_FALSE(daemon.log().logged("taking over"));
      EXPECT_EQ(old.signals(), "");
      EXPECT_EQ(ask_hello(socket), hello_reply(orbrandd::VERSION));
      continue;
    }
    EXPECT_TRUE(daemon.log().logged("info orbrandd 0.37.9 (pid " + pid + ") is running; this is " +
                                    std::string(orbrandd::VERSION) + ", taking over"));
    EXPECT_EQ(old.signals(), "TERM\n");
    const auto status = old.child().wait_exit();
    ASSERT_TRUE(status);
    const std::string warning = "warning orbrandd (pid " + pid + ") did not stop when asked; stopping it";
    if (c.want == Outcome::TakesOverByKilling) {
      EXPECT_EQ(*status, 128 + SIGKILL);
      EXPECT_EQ(daemon.log().count(warning), 1u);
    } else {
      EXPECT_EQ(*status, 0);
      EXPECT_FALSE(daemon.log().logged(warning));
    }
    EXPECT_EQ(ask_hello(socket), hello_reply(orbrandd::VERSION));
  }
}

// A lock held by a process that never answers on the socket: the attempts run out, and nothing
// is signalled.
TEST(Serve, ALockHeldWithoutASocketIsLeftAlone) {
  REQUIRE_PROGRAM("/usr/bin/flock");
  TempHome home;
  ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  auto holder = hold_lock_elsewhere();
  ASSERT_FALSE(lock_is_free(lock_path())) << holder->err();

  InProcessDaemon daemon;
  auto result = daemon.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(daemon.log().logged("info orbrandd is already running (" + orbrand_ipc::socket_path().string() +
                                  "); leaving it be"));
  EXPECT_FALSE(holder->ended());
}

// Only "would block" means another daemon: any other failure to lock is an error, so no start
// ends in success while nothing serves.
TEST(Serve, AFailureToLockIsAnError) {
  TempHome home;
  auto options = short_waits();
  options.lock = [](int) { return ENOLCK; };
  InProcessDaemon daemon(options);
  auto result = daemon.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "locking " + lock_path().string());
  EXPECT_EQ(result->error().causes(), std::vector<std::string>{"No locks available"});
  EXPECT_FALSE(daemon.log().logged("leaving it be"));
  EXPECT_TRUE(lock_is_free(lock_path()));
}

TEST(Serve, ReplacesTheSocketOfAKilledDaemon) {
  TempHome home;
  ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  fs::create_directories(run_folder());
  leave_dead_socket(orbrand_ipc::socket_path());
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.wait_listening());
  EXPECT_EQ(ask_hello(orbrand_ipc::socket_path()), hello_reply(orbrandd::VERSION));
}

// Failures before serving: the error as main reports it, no socket left, the lock free at once.
TEST(Serve, FailsBeforeServing) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& home)> socket;  // ORBRAND_SOCKET, or empty for the default
    std::function<void(const fs::path& home)> arrange;
    std::function<std::string(const fs::path& home, const fs::path& socket)> message;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {"a regular file at the socket path stays", [](const fs::path& home) { return home / "notes.txt"; },
       [](const fs::path& home) { std::ofstream(home / "notes.txt") << "keep me"; },
       [](const fs::path&, const fs::path& socket) { return "binding " + socket.string(); },
       {"Address already in use"}},
      {"a socket path of 104 bytes", [](const fs::path& home) { return fs::path(path_of_length(home, 104)); }, nullptr,
       [](const fs::path&, const fs::path& socket) { return "binding " + socket.string(); },
       {"File name too long"}},
      {"an empty socket path", [](const fs::path&) { return fs::path(); }, nullptr,
       [](const fs::path&, const fs::path&) { return std::string("binding "); }, {"No such file or directory"}},
      {"a database that cannot be opened", nullptr,
       [](const fs::path& home) { fs::create_directories(home / "orbrand.db"); },
       [](const fs::path& home, const fs::path&) { return "opening " + (home / "orbrand.db").string(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path socket = c.socket ? c.socket(home.path()) : home.path() / "run" / "orbrandd.sock";
    std::optional<ScopedEnv> socket_env;
    if (c.socket)
      socket_env.emplace("ORBRAND_SOCKET", socket.c_str());
    else
      socket_env.emplace("ORBRAND_SOCKET", nullptr);
    if (c.arrange) c.arrange(home.path());

    InProcessDaemon daemon;
    auto result = daemon.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), c.message(home.path(), socket));
    if (!c.causes.empty()) {
      EXPECT_EQ(result->error().causes(), c.causes);
    }
    EXPECT_FALSE(daemon.log().logged("listening on"));
    EXPECT_TRUE(lock_is_free(lock_path()));
    if (socket.filename() == "notes.txt") {
      EXPECT_EQ(read_file(socket), "keep me");
    } else if (!socket.empty()) {
      EXPECT_FALSE(fs::exists(socket));
    }
  }
}

// The longest socket path that binds everywhere.
TEST(Serve, BindsASocketPathOf103Bytes) {
  TempHome home;
  const std::string path = path_of_length(home.path(), 103);
  ScopedEnv socket_env("ORBRAND_SOCKET", path.c_str());
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.wait_listening());
  EXPECT_EQ(ask_hello(path), hello_reply(orbrandd::VERSION));
}

TEST(Serve, AHomeThatCannotBeMadeFails) {
  TempHome parent;
  std::ofstream(parent.path() / "file") << "x";
  ScopedEnv home_env("ORBRAND_HOME", (parent.path() / "file" / "home").c_str());
  InProcessDaemon daemon;
  auto result = daemon.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "Not a directory");
  EXPECT_TRUE(result->error().causes().empty());
}

// Clients that connect and say nothing, or garbage, hold up neither the accept loop nor the
// others; at the stop every client sees the end of its connection.
TEST(Serve, QuietAndGarbledClientsDisturbNobody) {
  TempHome home;
  ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  const fs::path socket = orbrand_ipc::socket_path();
  std::optional<base::Result<void>> result;
  std::vector<std::unique_ptr<Client>> clients;
  {
    InProcessDaemon daemon;
    ASSERT_TRUE(daemon.wait_listening());
    clients.push_back(std::make_unique<Client>(socket));  // says nothing
    clients.push_back(std::make_unique<Client>(socket));
    clients.back()->send("\x00\x01 not json\n{\"id\":2}\n\n"s);
    clients.push_back(std::make_unique<Client>(socket));
    clients.back()->send(std::string(100000, 'x'));  // a line without its end, so far
    for (const auto& client : clients) ASSERT_TRUE(client->connected());

    Client asking(socket);
    ASSERT_TRUE(asking.send(hello_request));
    EXPECT_EQ(asking.read_line(), hello_reply(orbrandd::VERSION));
    for (const auto& client : clients) EXPECT_TRUE(client->stays_open(100ms));
    // The garbled one is still served.
    ASSERT_TRUE(clients[1]->send(hello_request));
    EXPECT_EQ(clients[1]->read_line(), hello_reply(orbrandd::VERSION));

    daemon.terminate();
    result = daemon.result();
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  for (const auto& client : clients) EXPECT_TRUE(client->sees_end());
}

// Failures to accept that pass by themselves (descriptors, buffers or memory short for a while,
// a client gone before it was accepted) are waited out; any other ends serving.
TEST(Serve, TellsPassingAcceptFailuresFromLastingOnes) {
  struct Case {
    int error;
    bool passes;
  };
  const Case cases[] = {{EMFILE, true},  {ENFILE, true},  {ENOBUFS, true}, {ENOMEM, true},  {ECONNABORTED, true},
                        {EPROTO, true},  {EINTR, true},   {EINVAL, false}, {EBADF, false},  {ENOTSOCK, false},
                        {EOPNOTSUPP, false}, {EFAULT, false}};
  for (const auto& c : cases)
    EXPECT_EQ(orbrandd::accept_failure_passes(boost::system::error_code(c.error, boost::system::system_category())),
              c.passes)
        << std::strerror(c.error);
  EXPECT_FALSE(orbrandd::accept_failure_passes(boost::asio::error::operation_aborted));
  EXPECT_FALSE(orbrandd::accept_failure_passes(boost::system::error_code(EMFILE, boost::system::generic_category())))
      << "only the system's own errors";
}

// A process of another user on the socket is never taken for the daemon to stop, whatever
// version it says. Needs root, to run the old daemon as an unprivileged user.
TEST(Serve, NeverSignalsAnotherUsersProcess) {
  if (::getuid() != 0) GTEST_SKIP() << "skipped: needs root to run the old daemon as another user";
  REQUIRE_PROGRAM("/usr/bin/setpriv");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempHome home;
  ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  fs::create_directories(run_folder());
  for (const auto& path : {home.path(), run_folder()}) ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const fs::path signals = home.path() / "signals";
  Child old({{"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "/usr/bin/python3",
              (testing_support::source_dir() / "tests/fakes/old_daemon.py").string(), "--socket",
              orbrand_ipc::socket_path().string(), "--lock", lock_path().string(), "--version", "0.0.1",
              "--signals", signals.string()},
             {}});
  ASSERT_TRUE(old.wait_for_out("ready\n")) << old.err();

  InProcessDaemon daemon;
  auto result = daemon.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(daemon.log().logged("orbrandd is already running"));
  EXPECT_FALSE(daemon.log().logged("taking over"));
  EXPECT_FALSE(old.ended());
  EXPECT_FALSE(fs::exists(signals) && !read_file(signals).empty());
}

}  // namespace

// The tool gateway's requests reach the gateway the engine started: the check of a bot without
// services, and undo of a scheduled proposal, refused once it is no longer scheduled. The
// engine's shared state is the gateway's hooks: a subscribed app sees the changed proposal.
TEST(Serve, CheckAndUndoReachTheGateway) {
  TempHome home;
  ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.wait_listening());

  std::string action;
  std::string bot;
  {
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    orbrand_ipc::NewBot ann;
    ann.name = "Ann";
    bot = MUST(store.create_bot(ann)).id;
    orbrand_store::NewAction proposal;
    proposal.bot = bot;
    proposal.tool = "mail_send";
    proposal.klass = orbrand_policy::ActionClass::Send;
    proposal.proposal.title = "Mail to Bo";
    proposal.content_hash = "hash";
    proposal.payload = MUST(base::json::Value::parse("{}"));
    action = MUST(store.propose(proposal)).action.id;
    (void)MUST(store.approve(action, std::nullopt, {}, store.now().plus_seconds(3600), orbrand_ipc::DecidedVia::App,
                             std::nullopt));
  }

  Client app(orbrand_ipc::socket_path());
  ASSERT_TRUE(app.connected() && app.send(hello_request));
  ASSERT_TRUE(app.read_line());
  ASSERT_TRUE(app.send("{\"id\":2,\"method\":\"subscribe\"}\n"));
  ASSERT_EQ(app.read_line(), R"({"kind":"reply","id":2,"result":{"type":"ok"}})");

  Client client(orbrand_ipc::socket_path());
  ASSERT_TRUE(client.connected() && client.send(hello_request));
  ASSERT_TRUE(client.read_line());
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(client.send(line + "\n"));
    return client.read_line().value_or("(no reply)");
  };
  EXPECT_EQ(ask(R"({"id":2,"method":"check","params":{"bot":")" + bot + R"("}})"),
            R"({"kind":"reply","id":2,"result":{"type":"checked","data":[]}})");
  const std::string undone = ask(R"({"id":3,"method":"undo","params":{"action":")" + action + R"("}})");
  EXPECT_NE(undone.find(R"("type":"action")"), std::string::npos) << undone;
  EXPECT_NE(undone.find(R"("status":"rejected")"), std::string::npos) << undone;
  EXPECT_NE(undone.find("Taken back before it went."), std::string::npos) << undone;
  const auto event = app.read_line().value_or("(no event)");
  EXPECT_TRUE(event.starts_with(R"({"kind":"event","event":"action",)")) << event;
  EXPECT_NE(event.find(R"("status":"rejected")"), std::string::npos) << event;
  const auto bot_event = app.read_line().value_or("(no event)");
  EXPECT_TRUE(bot_event.starts_with(R"({"kind":"event","event":"bot",)")) << bot_event;
  const std::string again = ask(R"({"id":4,"method":"undo","params":{"action":")" + action + R"("}})");
  EXPECT_NE(again.find("It has gone already, or was taken back."), std::string::npos) << again;
}
