// The status of the three agent families, and the list of refused logins in the store.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.hpp"
#include "orbrand_engine/agent/claude_token.hpp"
#include "orbrand_engine/agent/status.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_sandbox/env.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_tests::AgentWorld;
using engine_tests::Behaviour;
using orbrand_ipc::AgentInfo;
using orbrand_ipc::AgentKind;

std::string grok_not_installed() {
  return orbrand_i18n::lookup(orbrand_i18n::Lang::En, "daemon.agent.grok_not_installed");
}

Behaviour prints(std::string out) {
  Behaviour behaviour;
  behaviour.out = std::move(out);
  return behaviour;
}

enum class GrokAuth { Absent, File, Folder, LinkToFile, DanglingLink };

struct Given {
  std::optional<std::string> tavik_auth;  // U/auth.json; none: no U at all
  bool tavik = true, claude = true, grok = true;
  Behaviour claude_does = prints(R"({"loggedIn": false})");
  GrokAuth grok_auth = GrokAuth::Absent;
  bool token_kept = false, token_in_vault = false, vault_fails = false;
  std::optional<std::string> refused;  // the stored setting
};

void arrange(AgentWorld& world, const Given& setup) {
  if (setup.tavik_auth) engine_tests::write_file(world.user_tavik_folder() / "auth.json", *setup.tavik_auth);
  if (setup.tavik) world.fake("tavik");
  if (setup.claude) world.fake("claude", setup.claude_does);
  if (setup.grok) world.fake("grok");
  const fs::path auth = world.grok_folder() / "auth.json";
  fs::create_directories(world.grok_folder());
  switch (setup.grok_auth) {
    case GrokAuth::Absent: break;
    case GrokAuth::File: engine_tests::write_file(auth, "{}"); break;
    case GrokAuth::Folder: fs::create_directories(auth); break;
    case GrokAuth::LinkToFile:
      engine_tests::write_file(world.grok_folder() / "elsewhere.json", "{}");
      fs::create_symlink(world.grok_folder() / "elsewhere.json", auth);
      break;
    case GrokAuth::DanglingLink: fs::create_symlink(world.grok_folder() / "gone.json", auth); break;
  }
  if (setup.token_kept) world.set(orbrand_engine::claude_token_kept_setting, "1");
  if (setup.token_in_vault)
    MUST(world.vault().set(orbrand_engine::claude_token_service, orbrand_engine::claude_token_account,
                           "sk-ant-oat01-" + std::string(60, 'a')));
  if (setup.refused) world.set(orbrand_engine::refused_setting, *setup.refused);
}

TEST(AllAgents, OneTable) {
  REQUIRE_AGENT_SANDBOX();
  const AgentInfo tavik_no_login{AgentKind::Tavik, true, false, "Sign in with `tavik` first"};
  const AgentInfo claude_not_connected{AgentKind::Claude, true, false, "Not connected to Orbrand"};
  const AgentInfo grok_not_connected{AgentKind::Grok, true, false, "Not connected to Orbrand"};
  const std::string three_megabytes_of_log(3 << 20, 'x');

  struct Case {
    std::string name;
    Given setup;
    std::vector<AgentInfo> want;
    std::size_t claude_runs;
  };
  const auto claude_prints = [](std::string out) {
    Given setup;
    setup.claude_does = prints(std::move(out));
    return setup;
  };
  const auto with = [](Given setup, auto change) {
    change(setup);
    return setup;
  };
  const std::vector<Case> cases = {
      {"every family signed in",
       with(claude_prints(R"({"loggedIn": true, "email": "ada@example.com"})"),
            [](Given& s) {
              s.tavik_auth = R"({"anthropic": {}, "openai": {}})";
              s.grok_auth = GrokAuth::File;
            }),
       {{AgentKind::Tavik, true, true, "anthropic, openai"},
        {AgentKind::Claude, true, true, "ada@example.com"},
        {AgentKind::Grok, true, true, "Signed in"}},
       1},
      {"providers keep the file's order",
       with({}, [](Given& s) { s.tavik_auth = R"({"openai": {"key": 1}, "anthropic": {}, "xai": null})"; }),
       {{AgentKind::Tavik, true, true, "openai, anthropic, xai"}, claude_not_connected, grok_not_connected},
       1},
      {"tavik auth.json is an empty object", with({}, [](Given& s) { s.tavik_auth = "{}"; }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"no user tavik folder", {}, {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"tavik auth.json is an array", with({}, [](Given& s) { s.tavik_auth = R"(["anthropic"])"; }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"tavik auth.json is not JSON", with({}, [](Given& s) { s.tavik_auth = "anthropic\n"; }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"tavik missing, providers listed",
       with({}, [](Given& s) {
         s.tavik = false;
         s.tavik_auth = R"({"anthropic": {}})";
       }),
       {{AgentKind::Tavik, false, true, "Not installed"}, claude_not_connected, grok_not_connected}, 1},
      {"claude signed in without an email", claude_prints(R"({"loggedIn": true, "authMethod": "oauth"})"),
       {tavik_no_login, {AgentKind::Claude, true, true, "signed in"}, grok_not_connected}, 1},
      {"an email that is no string", claude_prints(R"({"loggedIn": true, "email": 7})"),
       {tavik_no_login, {AgentKind::Claude, true, true, "signed in"}, grok_not_connected}, 1},
      {"loggedIn as a string", claude_prints(R"({"loggedIn": "true", "email": "ada@example.com"})"),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"claude output is not JSON", claude_prints("You are signed in as ada@example.com\n"),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"claude output is a JSON array", claude_prints(R"([{"loggedIn": true}])"),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"claude fails",
       with({}, [](Given& s) {
         s.claude_does = prints("");
         s.claude_does.err = "error: unknown command auth\n";
         s.claude_does.exit = 2;
       }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"claude's status exits 1 and is read all the same",
       with(claude_prints(R"({"loggedIn": true, "email": "ada@example.com"})"), [](Given& s) { s.claude_does.exit = 1; }),
       {tavik_no_login, {AgentKind::Claude, true, true, "ada@example.com"}, grok_not_connected}, 1},
      {"claude output is not UTF-8",
       with({}, [](Given& s) {
         s.claude_does = prints(R"({"loggedIn": true, "email": ")");
         s.claude_does.out_hex = "fffe227d";
       }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"claude output beyond 1 MiB is cut",
       with(claude_prints(R"({"loggedIn": true, "email": ")" + std::string((1 << 20) + 10, 'a') + "\"}"),
            [](Given&) {}),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"megabytes on standard error are drained",
       with(claude_prints(R"({"loggedIn": true, "email": "ada@example.com"})"),
            [](Given& s) { s.claude_does.err_fill = 3 << 20; }),
       {tavik_no_login, {AgentKind::Claude, true, true, "ada@example.com"}, grok_not_connected}, 1},
      {"claude missing, no token", with({}, [](Given& s) { s.claude = false; }),
       {tavik_no_login, {AgentKind::Claude, false, false, "Not installed"}, grok_not_connected}, 0},
      {"grok auth.json is a folder", with({}, [](Given& s) { s.grok_auth = GrokAuth::Folder; }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"grok auth.json links to a file", with({}, [](Given& s) { s.grok_auth = GrokAuth::LinkToFile; }),
       {tavik_no_login, claude_not_connected, {AgentKind::Grok, true, true, "Signed in"}}, 1},
      {"grok auth.json is a dangling link", with({}, [](Given& s) { s.grok_auth = GrokAuth::DanglingLink; }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"grok missing", with({}, [](Given& s) { s.grok = false; }),
       {tavik_no_login, claude_not_connected, {AgentKind::Grok, false, false, grok_not_installed()}}, 1},
      {"grok missing, its sign-in kept",
       with({}, [](Given& s) {
         s.grok = false;
         s.grok_auth = GrokAuth::File;
       }),
       {tavik_no_login, claude_not_connected, {AgentKind::Grok, false, true, grok_not_installed()}}, 1},
      {"token kept and in the vault, claude missing",
       with({}, [](Given& s) {
         s.claude = false;
         s.token_kept = s.token_in_vault = true;
       }),
       {tavik_no_login, {AgentKind::Claude, false, true, "Connected with a long-lived token"}, grok_not_connected},
       0},
      {"token kept and in the vault, claude installed and not asked",
       with({}, [](Given& s) { s.token_kept = s.token_in_vault = true; }),
       {tavik_no_login, {AgentKind::Claude, true, true, "Connected with a long-lived token"}, grok_not_connected},
       0},
      {"token kept, claude refused",
       with({}, [](Given& s) {
         s.claude = false;
         s.token_kept = s.token_in_vault = true;
         s.refused = R"(["claude"])";
       }),
       {tavik_no_login, {AgentKind::Claude, false, false, "The login was refused: sign in again"}, grok_not_connected},
       0},
      {"token kept but gone from the vault: the folder's sign-in is asked",
       with(claude_prints(R"({"loggedIn": true, "email": "ada@example.com"})"),
            [](Given& s) { s.token_kept = true; }),
       {tavik_no_login, {AgentKind::Claude, true, true, "ada@example.com"}, grok_not_connected}, 1},
      {"token kept but gone, claude missing",
       with({}, [](Given& s) {
         s.claude = false;
         s.token_kept = true;
       }),
       {tavik_no_login, {AgentKind::Claude, false, false, "Not installed"}, grok_not_connected}, 0},
      {"token kept, the vault fails",
       with({}, [](Given& s) { s.token_kept = s.token_in_vault = s.vault_fails = true; }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"refused kinds that are not signed in keep their details",
       with({}, [](Given& s) { s.refused = R"(["grok","tavik","claude"])"; }),
       {tavik_no_login, claude_not_connected, grok_not_connected}, 1},
      {"refused kinds that are signed in",
       with(claude_prints(R"({"loggedIn": true})"),
            [](Given& s) {
              s.tavik_auth = R"({"anthropic": {}})";
              s.grok_auth = GrokAuth::File;
              s.refused = R"(["tavik","grok"])";
            }),
       {{AgentKind::Tavik, true, false, "The login was refused: sign in again"},
        {AgentKind::Claude, true, true, "signed in"},
        {AgentKind::Grok, true, false, "The login was refused: sign in again"}},
       1},
      {"a refused list with an unknown kind refuses nothing",
       with(claude_prints(R"({"loggedIn": true})"), [](Given& s) { s.refused = R"(["claude","codex"])"; }),
       {tavik_no_login, {AgentKind::Claude, true, true, "signed in"}, grok_not_connected}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world;
    arrange(world, c.setup);
    engine_tests::FailingVault failing;
    orbrand_vault::Vault& vault = c.setup.vault_fails ? static_cast<orbrand_vault::Vault&>(failing) : world.vault();
    EXPECT_EQ(orbrand_engine::all_agents(world.home(), world.store(), vault, world.runs()), c.want);
    EXPECT_EQ(world.calls("claude", world.claude_folder()).size(), c.claude_runs);
  }
}

// Each family's program counts where a run finds it: the one its ORBRAND_AGENT_ variable names,
// with none on the search path, is installed, and Claude Code's sign-in is asked of it.
TEST(AllAgents, TheProgramsTheVariablesNameAreInstalled) {
  REQUIRE_AGENT_SANDBOX();
  AgentWorld world;
  const fs::path elsewhere = world.user_home() / "stand-ins";
  testing_support::ScopedEnv tavik("ORBRAND_AGENT_TAVIK", world.fake("tavik-dev", {}, elsewhere).c_str());
  testing_support::ScopedEnv claude(
      "ORBRAND_AGENT_CLAUDE",
      world.fake("claude-dev", prints(R"({"loggedIn": true, "email": "ada@example.com"})"), elsewhere).c_str());
  testing_support::ScopedEnv grok("ORBRAND_AGENT_GROK", world.fake("grok-dev", {}, elsewhere).c_str());
  EXPECT_EQ(orbrand_engine::all_agents(world.home(), world.store(), world.vault(), world.runs()),
            (std::vector<AgentInfo>{{AgentKind::Tavik, true, false, "Sign in with `tavik` first"},
                                    {AgentKind::Claude, true, true, "ada@example.com"},
                                    {AgentKind::Grok, true, false, "Not connected to Orbrand"}}));
  EXPECT_EQ(world.calls("claude-dev", world.claude_folder()).size(), 1u);
}

// A host port that counts the connections it was offered.
class HostPort {
 public:
  HostPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HostPort() { ::close(fd_); }
  int port() const { return port_; }
  bool offered_any() const {
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection >= 0) ::close(connection);
    return connection >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ClaudeStatus, RunsConfinedAndIsStillRead) {
  REQUIRE_AGENT_SANDBOX();
  AgentWorld world;
  HostPort host;
  Behaviour behaviour = prints(R"({"loggedIn": true, "email": "ada@example.com"})");
  behaviour.probe_port = host.port();
  world.fake("claude", behaviour);

  EXPECT_EQ(orbrand_engine::agent::claude_status(world.home(), world.runs()),
            (AgentInfo{AgentKind::Claude, true, true, "ada@example.com"}));

  const auto calls = world.calls("claude", world.claude_folder());
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.argv, (std::vector<std::string>{"auth", "status", "--json"}));
  EXPECT_EQ(call.cwd, world.claude_folder().string());
  EXPECT_EQ(call.stdin_is, "/dev/null");
  EXPECT_EQ(call.home_write, "Read-only file system");
  EXPECT_FALSE(fs::exists(world.user_home() / "planted-by-agent"));
  EXPECT_NE(call.connect, "ok");
  EXPECT_FALSE(host.offered_any());
  // The run environment and the configuration folder, nothing of the daemon's own.
  std::map<std::string, std::string> want;
  for (const auto& [name, value] :
       orbrand_sandbox::env::for_run(world.user_home(), world.claude_folder() / "tmp", std::nullopt))
    want[name] = value;
  want["CLAUDE_CONFIG_DIR"] = world.claude_folder().string();
  auto got = call.env;
  // Python sets LC_CTYPE itself under the C locale.
  if (!want.contains("LC_CTYPE")) got.erase("LC_CTYPE");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::is_directory(world.claude_folder() / "tmp"));
}

TEST(ClaudeStatus, AHungProgramIsKilledAtTheTimeLimit) {
  REQUIRE_AGENT_SANDBOX();
  AgentWorld world;
  Behaviour behaviour = prints(R"({"loggedIn": true})");
  behaviour.sleep = 600;
  world.fake("claude", behaviour);
  testing_support::LogCapture log("orbrand_engine", 16);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(orbrand_engine::agent::claude_status(world.home(), world.runs(1s)),
            (AgentInfo{AgentKind::Claude, true, false, "Not connected to Orbrand"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(log.logged("checking Claude Code's sign-in: timed out"));
  spdlog::drop("orbrand_engine");
}

TEST(ClaudeStatus, NoSandboxIsNotConnected) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  AgentWorld world;
  world.fake("claude", prints(R"({"loggedIn": true})"));
  testing_support::LogCapture log("orbrand_engine", 16);
  auto runs = world.runs();
  runs.sandbox = orbrand_sandbox::Tools{world.bin() / "no-bwrap", world.bin() / "no-confine"};

  EXPECT_EQ(orbrand_engine::agent::claude_status(world.home(), runs),
            (AgentInfo{AgentKind::Claude, true, false, "Not connected to Orbrand"}));
  EXPECT_TRUE(world.calls("claude", world.claude_folder()).empty());
  EXPECT_TRUE(log.logged("checking Claude Code's sign-in: Agents cannot be started safely here"));
  spdlog::drop("orbrand_engine");
}

TEST(ClaudeStatus, TheRealClaudeCodeReadsNotConnected) {
  const fs::path peer = REQUIRE_PEER(testing_support::peers::claude);
  REQUIRE_AGENT_SANDBOX();
  AgentWorld world;
  fs::create_symlink(peer, world.bin() / "claude");

  EXPECT_EQ(orbrand_engine::agent::claude_status(world.home(), world.runs(60s)),
            (AgentInfo{AgentKind::Claude, true, false, "Not connected to Orbrand"}));
  // It ran: inside the sandbox it could write only its configuration folder, and did.
  EXPECT_TRUE(fs::exists(world.claude_folder() / ".claude.json"));
}

TEST(RefusedLogins, SetRefusedTable) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    AgentKind kind;
    bool refused;
    bool changed;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"first refusal", std::nullopt, AgentKind::Claude, true, true, R"(["claude"])"},
      {"appended at the end", R"(["grok"])", AgentKind::Claude, true, true, R"(["grok","claude"])"},
      {"already refused: nothing written", R"([ "claude" ])", AgentKind::Claude, true, false, R"([ "claude" ])"},
      {"not refused: nothing written", R"([ "grok" ])", AgentKind::Claude, false, false, R"([ "grok" ])"},
      {"nothing stored, nothing to clear", std::nullopt, AgentKind::Tavik, false, false, std::nullopt},
      {"cleared", R"(["tavik","claude","grok"])", AgentKind::Claude, false, true, R"(["tavik","grok"])"},
      {"the last kind removes the setting", R"(["grok"])", AgentKind::Grok, false, true, std::nullopt},
      {"every copy removed", R"(["grok","claude","grok"])", AgentKind::Grok, false, true, R"(["claude"])"},
      {"not an array reads as empty", R"({"claude": true})", AgentKind::Claude, true, true, R"(["claude"])"},
      {"not JSON reads as empty", "claude", AgentKind::Claude, false, false, "claude"},
      {"an unknown kind reads as empty", R"(["claude","codex"])", AgentKind::Claude, true, true, R"(["claude"])"},
      {"a number in it reads as empty", R"(["claude",1])", AgentKind::Grok, true, true, R"(["grok"])"},
      {"a name in another case is unknown", R"(["Claude"])", AgentKind::Claude, true, true, R"(["claude"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world;
    world.set(orbrand_engine::refused_setting, c.before);
    EXPECT_EQ(orbrand_engine::set_refused(world.store(), c.kind, c.refused), c.changed);
    EXPECT_EQ(world.setting(orbrand_engine::refused_setting), c.after);
  }
}

TEST(RefusedLogins, ReadsOnlyAnArrayOfKinds) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<AgentKind> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {R"(["grok","tavik"])", {AgentKind::Grok, AgentKind::Tavik}},
      {R"([])", {}},
      {R"("claude")", {}},
      {R"(["claude",null])", {}},
      {"", {}},
      {"\xff\xfe", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    AgentWorld world;
    world.set(orbrand_engine::refused_setting, c.stored);
    EXPECT_EQ(orbrand_engine::refused_logins(world.store()), c.want);
  }
}

TEST(RefusedLogins, AFailedWriteIsLoggedAndStillAChange) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  AgentWorld world;
  // The real SQLite refuses every write of the setting, as a full disk would.
  const auto made = testing_support::run(
      {"/usr/bin/sqlite3", (world.home() / "orbrand.db").string(),
       "CREATE TRIGGER no_refusals BEFORE INSERT ON settings WHEN NEW.key = 'agent_logins_refused' "
       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  testing_support::LogCapture log("orbrand_engine", 16);

  EXPECT_TRUE(orbrand_engine::set_refused(world.store(), AgentKind::Grok, true));
  EXPECT_TRUE(log.logged("keeping which logins were refused: disk I/O error"));
  EXPECT_EQ(world.setting(orbrand_engine::refused_setting), std::nullopt);
  spdlog::drop("orbrand_engine");
}

}  // namespace
