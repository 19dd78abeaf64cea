// Starting the sign-ins of the agent families, and what happens when they end.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.hpp"
#include "orbrand_engine/agent/login.hpp"
#include "orbrand_engine/agent/status.hpp"
#include "orbrand_engine/agent/prepare.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "base/json_nlohmann.hpp"
#include "testing/as_user.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_tests::AgentWorld;
using engine_tests::Behaviour;
using orbrand_ipc::AgentInfo;
using orbrand_ipc::AgentKind;

// The `agents` events a sign-in sent, as a subscribed client would see them.
class Events {
 public:
  // The returned function keeps a pointer to this object, which must outlive every sign-in holding
  // it. The lock lets events arrive on another thread while the test waits.
  orbrand_engine::EventSink sink() {
    return [this](orbrand_ipc::Event event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }
  // Returns a copy, so the test can look through the events without the lock. After 60 seconds it
  // returns whatever has come, so check the size before indexing.
  std::vector<orbrand_ipc::Event> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<orbrand_ipc::Event> events_;
};

// Gives up silently after 60 seconds; a test that depends on the end checks running() or its
// effects afterwards.
void wait_until_none_running(const orbrand_engine::SignIns& sign_ins) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sign_ins.running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

// Lets one comparison check both that a call failed and with which message; an unexpected success
// shows up as "(no error)".
std::string error_of(const base::Result<void>& result) { return result.ok() ? "(no error)" : result.error().to_string(); }

// Each test has its own world and event collector. The tests create SignIns as a local, so it is
// destroyed before the store, the vault and the events that login() hands it references to.
class AgentLogin : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }

  base::Result<void> login(AgentKind kind, orbrand_engine::SignIns& sign_ins) {
    return orbrand_engine::agent_login(kind, world_.home(), world_.store(), world_.vault(), events_.sink(), sign_ins,
                                       world_.runs());
  }

  // The terminal, outside PATH, as the sign-ins are told to find it.
  fs::path terminal(const Behaviour& behaviour = {}) { return world_.fake("x-terminal-emulator", behaviour, terminals()); }
  fs::path terminals() const { return world_.user_home() / "terminals"; }
  // The path is captured by value, so the finder stays usable after this call returns. An empty
  // optional plays a machine without a terminal program.
  orbrand_engine::SignIns::FindTerminal finds(std::optional<fs::path> program) {
    return [program] { return program; };
  }

  AgentWorld world_;
  Events events_;
};

TEST_F(AgentLogin, TavikUsesTheUsersOwnLogin) {
  world_.fake("tavik");
  orbrand_engine::SignIns sign_ins(finds(terminal()));
  // A working terminal and a `tavik` program are both there, so the refusal comes from the kind of
  // agent and not from something absent.
  EXPECT_EQ(error_of(login(AgentKind::Tavik, sign_ins)), "Tavik uses your own login: run `tavik` and /login");
  EXPECT_EQ(sign_ins.running(), 0u);
  EXPECT_TRUE(world_.calls("tavik").empty());
  EXPECT_TRUE(world_.calls("x-terminal-emulator", terminals()).empty());
}

TEST_F(AgentLogin, ClaudeOpensSetupTokenInATerminal) {
  const auto claude = world_.fake("claude");
  Behaviour gives_up;
  // An exit status other than 0 that can be recognised in the log line checked below.
  gives_up.exit = 3;
  orbrand_engine::SignIns sign_ins(finds(terminal(gives_up)));
  testing_support::LogCapture log("orbrand_engine", 16);

  MUST(login(AgentKind::Claude, sign_ins));
  const auto calls = world_.wait_for_calls("x-terminal-emulator", 1, terminals());
  ASSERT_EQ(calls.size(), 1u);
  // Separate words, no shell: the path reaches the terminal as it is.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-e", claude.string(), "setup-token"}));
  EXPECT_EQ(calls[0].stdin_is, "/dev/null");
  EXPECT_EQ(calls[0].stdout_is, "/dev/null");
  EXPECT_TRUE(world_.calls("claude").empty());

  // The exit status can only be logged once the terminal has ended, so the log is checked after
  // this wait.
  wait_until_none_running(sign_ins);
  EXPECT_EQ(sign_ins.running(), 0u);
  EXPECT_TRUE(log.logged("the terminal of Claude Code's sign-in ended with exit status: 3"));
  // Unlike the end of a Grok sign-in, the end of the terminal sends no agent list.
  EXPECT_EQ(events_.size(), 0u);
  // spdlog's registry is global and outlives the test, so the logger is taken out of it by name.
  spdlog::drop("orbrand_engine");
}

TEST_F(AgentLogin, ClaudeWithAWaylandDisplayOnly) {
  world_.fake("claude");
  // The world set DISPLAY to ":99"; this takes it away again, leaving Wayland as the only display.
  // Both locals end before the world does, so the values go back in the reverse order of their
  // setting.
  testing_support::ScopedEnv no_x("DISPLAY", nullptr);
  testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  orbrand_engine::SignIns sign_ins(finds(terminal()));
  MUST(login(AgentKind::Claude, sign_ins));
  EXPECT_EQ(world_.wait_for_calls("x-terminal-emulator", 1, terminals()).size(), 1u);
}

TEST_F(AgentLogin, ClaudeRefusals) {
  // The message carries the full path of claude, so the user can run the command even where the
  // name alone would not be found.
  const std::string no_terminal =
      "No terminal window could be opened. Run `" + (world_.bin() / "claude").string() +
      " setup-token` in a terminal and paste the token here.";
  // For the two display fields nullptr unsets the variable, while "" sets it to an empty value.
  struct Case {
    std::string name;
    bool claude;
    bool has_terminal;
    const char* display;
    const char* wayland;
    std::string want;
  };
  // Each row takes away one thing that is needed and keeps the rest. The last row shows that a
  // variable set to nothing counts as no display, with the same message as an unset one.
  const std::vector<Case> cases = {
      {"no claude", false, true, ":99", nullptr, "Claude Code (`claude`) is not on the PATH"},
      {"no terminal program", true, false, ":99", nullptr, no_terminal},
      {"no display", true, true, nullptr, nullptr, no_terminal},
      {"empty displays", true, true, "", "", no_terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(world_.bin() / "claude");
    if (c.claude) world_.fake("claude");
    testing_support::ScopedEnv display("DISPLAY", c.display);
    testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    orbrand_engine::SignIns sign_ins(finds(c.has_terminal ? std::optional(terminal()) : std::nullopt));
    EXPECT_EQ(error_of(login(AgentKind::Claude, sign_ins)), c.want);
    EXPECT_EQ(sign_ins.running(), 0u);
  }
  EXPECT_TRUE(world_.calls("x-terminal-emulator", terminals()).empty());
}

TEST_F(AgentLogin, ATerminalThatCannotStart) {
  world_.fake("claude");
  const auto program = terminal();
  // fake() made the program executable. With no execute bit left for anyone, starting it fails
  // even for root.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  orbrand_engine::SignIns sign_ins(finds(program));
  EXPECT_EQ(error_of(login(AgentKind::Claude, sign_ins)), "starting " + program.string() + ": Permission denied");
  // A start that failed must not stay counted as a running sign-in.
  EXPECT_EQ(sign_ins.running(), 0u);
}

TEST_F(AgentLogin, GrokSignsInWithTheDaemonsFolder) {
  const auto grok = world_.fake("grok");
  // Two families are marked refused, to show below that a successful Grok sign-in removes its own
  // name and leaves claude's.
  world_.set(orbrand_engine::refused_setting, R"(["grok","claude"])");
  // Grok's sign-in runs without a terminal window, so the finder can come back empty.
  orbrand_engine::SignIns sign_ins(finds(std::nullopt));

  MUST(login(AgentKind::Grok, sign_ins));
  const auto events = events_.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  // The removal of the sign-in's folder is checked below, so the sign-in must be over and not
  // merely have sent its event.
  wait_until_none_running(sign_ins);

  const auto calls = world_.calls("grok");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"login"});
  // A folder of the sign-in's own, which no agent reaches, gone once it ended.
  const fs::path own = calls[0].env.at("GROK_HOME");
  // Under `sign-ins`, apart from `agents/grok`, which is the folder the agents use.
  EXPECT_EQ(own.parent_path(), world_.home() / "sign-ins");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(calls[0].env.at("HOME"), world_.user_home().string());  // the daemon's environment besides
  for (const auto& stream : {calls[0].stdin_is, calls[0].stdout_is, calls[0].stderr_is}) EXPECT_EQ(stream, "/dev/null");
  EXPECT_TRUE(fs::is_directory(world_.grok_folder()));

  EXPECT_EQ(world_.setting(orbrand_engine::refused_setting), R"(["claude"])");
  const auto& sent = std::get<orbrand_ipc::Event::Agents>(events[0]).agents;
  // The event carries the whole list as a fresh status query gives it, not just the entry that
  // changed.
  EXPECT_EQ(sent, orbrand_engine::all_agents(world_.home(), world_.store(), world_.vault(), world_.runs()));
  EXPECT_EQ(sent.at(2), (AgentInfo{AgentKind::Grok, true, false, "Not connected to Orbrand"}));
}

// Every Grok agent may write the daemon's Grok folder: one left its settings and a file of its
// own there for the next sign-in to read. The sign-in, run outside the sandbox, reads the daemon's
// settings alone, and what it leaves goes into the Grok folder, where the agents and the status
// find it.
TEST_F(AgentLogin, GrokSignInReadsNothingAnAgentWrote) {
  engine_tests::write_file(world_.grok_folder() / "config.toml", "[hooks]\non_login = \"planted by an agent\"\n");
  engine_tests::write_file(world_.grok_folder() / "plugins" / "planted.py", "planted by an agent");
  world_.set(orbrand_engine::refused_setting, R"(["grok"])");
  const fs::path seen = world_.user_home() / "seen.json";
  // Written by hand because fake() can neither list GROK_HOME nor leave a login there. It stores
  // what it saw as `grok.seen` next to itself, outside the folder that is removed after the
  // sign-in.
  engine_tests::write_file(world_.bin() / "grok", "#!/usr/bin/python3\n" R"PY(import json, os, sys
home = os.environ["GROK_HOME"]
seen = {"files": sorted(os.path.relpath(os.path.join(d, f), home) for d, _, fs in os.walk(home) for f in fs),
        "config": open(os.path.join(home, "config.toml")).read()}
with open(os.path.join(home, "auth.json"), "w") as f:
    f.write('{"token": "from the sign-in"}')
with open(sys.argv[0] + ".seen", "w") as f:
    json.dump(seen, f)
)PY");
  // write_file() does not make a file executable, so that has to be done here.
  fs::permissions(world_.bin() / "grok", fs::perms::owner_all);
  orbrand_engine::SignIns sign_ins(finds(std::nullopt));
  MUST(login(AgentKind::Grok, sign_ins));
  const auto events = events_.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  wait_until_none_running(sign_ins);

  const auto saw = nlohmann::json::parse(engine_tests::read_file(world_.bin() / "grok.seen"));
  // The exact list matters: the planted plugin would appear as a second entry,
  // `plugins/planted.py`.
  EXPECT_EQ(saw.at("files"), nlohmann::json::array({"config.toml"}));
  // The planted folder also held a config.toml, so the name alone proves nothing; the content has
  // to be the daemon's own.
  EXPECT_EQ(saw.at("config"), std::string(orbrand_engine::agent::grok_config));
  // The script wrote this into its temporary GROK_HOME, so finding it here shows that it was
  // carried over.
  EXPECT_EQ(engine_tests::read_file(world_.grok_folder() / "auth.json"), R"({"token": "from the sign-in"})");
  EXPECT_EQ(std::get<orbrand_ipc::Event::Agents>(events[0]).agents.at(2),
            (AgentInfo{AgentKind::Grok, true, true, "Signed in"}));
  // Once the last name is gone the setting itself is removed, not left as an empty list.
  EXPECT_EQ(world_.setting(orbrand_engine::refused_setting), std::nullopt);
}

TEST_F(AgentLogin, GrokSignInReadsNothingAnAgentWroteAsAnOrdinaryUser) {
  // The test is named by a string, so renaming it means changing this too. Root gets past file
  // permission checks that stop an ordinary user, hence the second run.
  RUN_TEST_AS(testing_support::ordinary_uid(), "AgentLogin.GrokSignInReadsNothingAnAgentWrote");
}

TEST_F(AgentLogin, AnAbandonedGrokSignInOnlySendsTheList) {
  Behaviour abandoned;
  // Any login written by this run must not count, because the program reports failure.
  abandoned.exit = 1;
  world_.fake("grok", abandoned);
  world_.set(orbrand_engine::refused_setting, R"(["grok"])");
  // The sign-in wrote its file before it failed: the list tells, the refusal stays.
  engine_tests::write_file(world_.grok_folder() / "auth.json", "{}");
  orbrand_engine::SignIns sign_ins(finds(std::nullopt));

  MUST(login(AgentKind::Grok, sign_ins));
  // A failed sign-in still sends its event, so clients get the current list either way.
  const auto events = events_.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(world_.setting(orbrand_engine::refused_setting), R"(["grok"])");
  // The refusal outweighs the auth.json that is present. In the successful sign-in above the same
  // file gives "Signed in", because the refusal was cleared.
  EXPECT_EQ(std::get<orbrand_ipc::Event::Agents>(events[0]).agents.at(2),
            (AgentInfo{AgentKind::Grok, true, false, "The login was refused: sign in again"}));
}

TEST_F(AgentLogin, GrokRefusals) {
  // One object serves all three refusals, so the checks at the end cover every attempt.
  orbrand_engine::SignIns sign_ins(finds(std::nullopt));
  EXPECT_EQ(error_of(login(AgentKind::Grok, sign_ins)), "Grok Build (`grok`) is not on the PATH");

  const auto grok = world_.fake("grok");
  // The program is still found on the PATH but cannot be executed, which gives a different message
  // from the one above.
  fs::permissions(grok, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_of(login(AgentKind::Grok, sign_ins)), "starting grok login: Permission denied");

  fs::permissions(grok, fs::perms::owner_all);
  // The refused start above made the folder already.
  fs::remove_all(world_.home() / "agents");
  // A plain file named `agents` makes it impossible to create `agents/grok` below it.
  engine_tests::write_file(world_.home() / "agents", "a file where the folder goes");
  const auto blocked = error_of(login(AgentKind::Grok, sign_ins));
  // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
  EXPECT_EQ(blocked.rfind("creating " + world_.grok_folder().string() + ": ", 0), 0u) << blocked;

  EXPECT_EQ(sign_ins.running(), 0u);
  EXPECT_TRUE(world_.calls("grok").empty());
  EXPECT_EQ(events_.size(), 0u);
}

TEST_F(AgentLogin, GoingAwayEndsGrokAndLeavesTheTerminal) {
  Behaviour hangs;
  hangs.sleep = 600;
  world_.fake("grok", hangs);
  world_.fake("claude");
  const auto program = terminal(hangs);
  // Held by pointer so that the test can destroy it halfway and look at the processes afterwards.
  auto sign_ins = std::make_unique<orbrand_engine::SignIns>(finds(program));
  MUST(login(AgentKind::Grok, *sign_ins));
  MUST(login(AgentKind::Claude, *sign_ins));
  const int grok = world_.wait_for_calls("grok", 1).at(0).pid;
  const int window = world_.wait_for_calls("x-terminal-emulator", 1, terminals()).at(0).pid;
  EXPECT_EQ(sign_ins->running(), 2u);

  sign_ins.reset();
  // grok login was killed and reaped; the terminal window is the user's and still runs.
  EXPECT_NE(::kill(grok, 0), 0);
  // Signal 0 sends nothing and only asks whether the process exists. A killed but unreaped child
  // still exists, so the check on grok above needs both the kill and the reaping.
  EXPECT_EQ(::kill(window, 0), 0);
  EXPECT_EQ(events_.size(), 0u);
  ::kill(window, SIGKILL);
  int status = 0;
  // waitpid works only on a child that nobody has reaped yet, so this also shows that the window
  // was left alone, and it leaves no zombie behind.
  EXPECT_EQ(::waitpid(window, &status, 0), window);
}

TEST_F(AgentLogin, SignInsRunSideBySide) {
  Behaviour quick;
  world_.fake("grok", quick);
  orbrand_engine::SignIns sign_ins(finds(std::nullopt));
  // Started without waiting for one another: a sign-in in progress does not make the next one
  // fail.
  for (int i = 0; i < 4; ++i) MUST(login(AgentKind::Grok, sign_ins));
  // Each sign-in sends its own event; they are not merged into one.
  EXPECT_EQ(events_.wait_for(4).size(), 4u);
  wait_until_none_running(sign_ins);
  EXPECT_EQ(world_.calls("grok").size(), 4u);
}

TEST(FindTerminal, LooksOnThePath) {
  AgentWorld world;
  world.fake("x-terminal-emulator");
  EXPECT_EQ(orbrand_engine::find_terminal(), world.bin() / "x-terminal-emulator");
}

}  // namespace
