// Preparing a bot's agent run: the files each family leaves on disk, the session configuration
// each family gets, every failure's text, hostile bot ids, and links an agent planted in its own
// folders. Every row goes through the real sandbox launcher.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "orbrand_engine/agent/prompt.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_sandbox/isolation.hpp"
#include "prepare_world.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace prepare_test;
namespace agent = orbrand_engine::agent;
using orbrand_ipc::AgentKind;
using Pairs = tavik_provider::Pairs;

// Ends the calling test where the sandbox cannot run: a failure in CI, so that a missing sandbox
// cannot pass unnoticed there, and a skip elsewhere. FAIL and GTEST_SKIP return from the function
// they stand in, which is why this is a macro and not a helper. The do/while makes it one
// statement that takes a semicolon.
#define REQUIRE_SANDBOX()                                                                                       \
  do {                                                                                                          \
    REQUIRE_PROGRAM("/usr/bin/bwrap");                                                                          \
    if (auto _available = orbrand_sandbox::available(orbrand_sandbox::Tools::installed()); !_available.ok()) { \
      if (::testing_support::in_ci()) FAIL() << _available.error().to_string();                                \
      GTEST_SKIP() << "skipped: " << _available.error().to_string();                                           \
    }                                                                                                           \
  } while (0)

// Reads the expected text from the source tree. The tests compare it with a written file as whole
// strings, so a change in a single byte of what a launch writes, a space or line break included,
// needs the golden file changed with it.
std::string golden(const std::string& name) {
  return read_file(testing_support::source_dir() / "src/orbrand-engine/tests/golden/prepare" / name);
}

const std::string python_agent = "#!/usr/bin/python3\nimport sys\n";

class Prepare : public ::testing::Test {
 protected:
  // A failure or skip raised in SetUp keeps gtest from running the test's body. The three programs
  // are written into the folder that comes first on the world's PATH, so a test meets a missing
  // program only if it removes one or points elsewhere.
  void SetUp() override {
    REQUIRE_SANDBOX();
    for (const char* name : {"claude", "grok", "tavik"}) write_program(world.bin() / name, python_agent);
  }

  // gtest builds a new fixture for each test, so this world is shared by the rows of one test but
  // not between tests. Tests whose rows must not see each other's files or variables build a World
  // of their own inside the loop.
  World world;
};

// ---- Files on disk ----

TEST_F(Prepare, GrokConfigIsTheGoldenTextAtEveryLaunchAndSharedByItsBots) {
  const fs::path config = world.home() / "agents/grok/config.toml";
  MUST(world.prepare(bot(AgentKind::Grok)));
  EXPECT_EQ(read_file(config), golden("config.toml"));
  // Pins the golden file itself: changing the writer and the golden text together still fails here
  // until the size is changed, too.
  EXPECT_EQ(golden("config.toml").size(), 455u);

  // The second launch is for another bot and finds a config with different text. Getting the
  // golden text back shows that the file is written at each launch, not just when it is missing,
  // and that both bots use the same one.
  write_file(config, "[sandbox]\nprofile = \"on\"\n");
  MUST(world.prepare(bot(AgentKind::Grok, "xai/grok-4", "second-bot")));
  EXPECT_EQ(read_file(config), golden("config.toml"));
  // A leftover from writing beside the file and renaming would show as a second entry, so the
  // folder must hold config.toml alone after two launches.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(config.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside it";
}

TEST_F(Prepare, EachFamilyMakesItsFolders) {
  // One family with the paths it must make, beneath the bot's folder and beneath the daemon's
  // home. Grok has no instructions.md in its list because its prompt travels in the session
  // configuration, as GrokBuildSession checks.
  struct Case {
    AgentKind kind;
    std::vector<std::string> in_bot;
    std::vector<std::string> in_home;
  };
  const Case cases[] = {
      {AgentKind::Claude, {"home", "work", "work/tmp", "instructions.md"}, {"agents/claude"}},
      {AgentKind::Grok, {"home", "work", "work/tmp"}, {"agents/grok", "agents/grok/config.toml"}},
      {AgentKind::Tavik,
       {"agent", "home", "work", "work/tmp", "agent/sessions", "agent/settings.json", "instructions.md"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(orbrand_ipc::wire_name(c.kind));
    // A new world for each row is what gives the checks for other families' folders their meaning:
    // in a shared one, agents/claude from the first row would still stand when Grok's row looks
    // for it.
    World fresh;
    fresh.sign_in();
    for (const char* name : {"claude", "grok", "tavik"}) write_program(fresh.bin() / name, python_agent);
    const auto b = bot(c.kind);
    MUST(fresh.prepare(b));
    for (const auto& path : c.in_bot) EXPECT_TRUE(fs::exists(fresh.bot_folder(b) / path)) << path;
    for (const auto& path : c.in_home) EXPECT_TRUE(fs::exists(fresh.home() / path)) << path;
    // Nothing of another family.
    EXPECT_EQ(fs::exists(fresh.bot_folder(b) / "agent"), c.kind == AgentKind::Tavik);
    EXPECT_EQ(fs::exists(fresh.home() / "agents/claude"), c.kind == AgentKind::Claude);
    EXPECT_EQ(fs::exists(fresh.home() / "agents/grok"), c.kind == AgentKind::Grok);
  }
}

// The bots' folder and each bot's folder are the user's alone, also when an earlier launch (or a
// copy of the home) left them open to others.
TEST_F(Prepare, BotFoldersAreTheUsersAlone) {
  // Reads the mode with lstat, so a link in the folder's place is not followed. The mask drops the
  // file type but keeps the set-id and sticky bits, so a result of 0700 rules those out as well.
  // If lstat fails, the zeroed struct gives mode 0, which fails the caller's comparison too.
  const auto mode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };
  world.sign_in();
  for (const AgentKind kind : {AgentKind::Claude, AgentKind::Grok, AgentKind::Tavik}) {
    SCOPED_TRACE(orbrand_ipc::wire_name(kind));
    // Each round has its own bot id, such as bot-new- or bot-open- followed by the family's name,
    // so the first round really makes its bot folder. The folder of all bots is new in the very
    // first round alone; after that it already exists.
    for (const bool left_open : {false, true}) {
      SCOPED_TRACE(left_open ? "left open before" : "made now");
      const auto b = bot(kind, std::nullopt, std::string("bot-") + (left_open ? "open-" : "new-") +
                                                 std::string(orbrand_ipc::wire_name(kind)));
      if (left_open) {
        fs::create_directories(world.bot_folder(b));
        // The modes are set after the folders are made because the umask would narrow a mode given
        // at creation, while setting permissions afterwards applies them exactly.
        fs::permissions(world.home() / "bots", fs::perms(0755));
        fs::permissions(world.bot_folder(b), fs::perms(0777));
      }
      MUST(world.prepare(b));
      EXPECT_EQ(mode(world.home() / "bots"), 0700u);
      EXPECT_EQ(mode(world.bot_folder(b)), 0700u);
    }
  }
}

TEST_F(Prepare, TavikSettingsCarryTheTenMembersAndTheUsersThree) {
  // One state of the user's settings and the golden file it must lead to. No row is a failure: a
  // launch with unusable user settings goes on with the fixed ones.
  struct Case {
    const char* name;
    std::optional<std::string> user;  // U/settings.json; none: missing
    const char* want;
  };
  // 200 opening and 200 closing brackets are well-formed JSON, so depth is the one reason to
  // refuse the row that uses them. That row also has a proper defaultProvider, and still expects
  // the fixed text: the whole file is dropped, not just the deep member.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"missing", std::nullopt, "settings_fixed.json"},
      {"all three, any JSON type, other members dropped",
       R"({"theme":"dark","defaultThinkingLevel":3,"defaultModel":{"id":"claude-sonnet","tiers":[1,2.5,null,true],)"
       R"("note":"blåbær \"x\""},"packages":["a"],"defaultProvider":"anthropic"})",
       "settings_copied.json"},
      {"some, with null and empty values", R"({"defaultThinkingLevel":[],"defaultModel":null})", "settings_some.json"},
      {"an array", R"([{"defaultProvider":"anthropic"}])", "settings_fixed.json"},
      {"not JSON", R"({"defaultProvider":"anthropic")", "settings_fixed.json"},
      {"a string", R"("anthropic")", "settings_fixed.json"},
      {"a member twice", R"({"defaultProvider":"a","defaultProvider":"b"})", "settings_fixed.json"},
      {"nested beyond the cap", R"({"defaultProvider":"anthropic","x":)" + deep + "}", "settings_fixed.json"},
      {"empty", "", "settings_fixed.json"},
  };
  world.sign_in();
  const auto b = bot(AgentKind::Tavik);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, which the missing row and the rows after it rely on. The bot
    // stays the same throughout, so a row that expects settings_fixed.json after
    // settings_copied.json also shows that members copied at an earlier launch do not linger in
    // the bot's settings.
    fs::remove(world.user_tavik() / "settings.json");
    if (c.user) write_file(world.user_tavik() / "settings.json", *c.user);
    MUST(world.prepare(b));
    EXPECT_EQ(read_file(world.bot_folder(b) / "agent/settings.json"), golden(c.want));
  }
  // A folder in the place of the user's file counts as none, too.
  fs::remove(world.user_tavik() / "settings.json");
  // Here the path exists but cannot be read as a file, which is a different way to fail than the
  // missing file of the first row.
  fs::create_directories(world.user_tavik() / "settings.json");
  MUST(world.prepare(b));
  EXPECT_EQ(read_file(world.bot_folder(b) / "agent/settings.json"), golden("settings_fixed.json"));
}

// Follows one bot through four states: signed in, signed out, signed in again, and a link replaced
// by a file. The same bot folder is used all the way, since each step depends on what the launch
// before it left there.
TEST_F(Prepare, TavikSignInLinksFollowTheUsersFiles) {
  world.sign_in();
  const auto b = bot(AgentKind::Tavik);
  const fs::path agent_folder = world.bot_folder(b) / "agent";
  auto prepared = MUST(world.prepare(b));
  for (const char* name : {"auth.json", "models.json"}) {
    ASSERT_TRUE(is_link(agent_folder / name)) << name;
    EXPECT_EQ(fs::read_symlink(agent_folder / name), world.user_tavik() / name);
  }
  // The vector is compared whole, so its order counts: the bot's folder, then auth.json, then
  // models.json. The links point into the user's tavik folder, which the sandbox hides (see
  // TavikSession), so each target must be revealed by its own path or the link would lead nowhere
  // inside.
  EXPECT_EQ(prepared.confinement.revealed,
            (std::vector<fs::path>{world.bot_folder(b), world.user_tavik() / "auth.json",
                                   world.user_tavik() / "models.json"}));

  // Signed out: the stale link goes and the run goes on with models.json.
  fs::remove(world.user_tavik() / "auth.json");
  prepared = MUST(world.prepare(b));
  // symlink_status looks at the link itself. A plain exists would follow it to the removed
  // auth.json and answer false even if the stale link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(agent_folder / "auth.json")));
  EXPECT_TRUE(is_link(agent_folder / "models.json"));
  EXPECT_EQ(prepared.confinement.revealed,
            (std::vector<fs::path>{world.bot_folder(b), world.user_tavik() / "models.json"}));

  // Signed in again: linked again. A plain file the agent left in the link's place is replaced.
  write_file(world.user_tavik() / "auth.json", "{}");
  // The link is removed before the plain file is written, so the planted text lands in the agent's
  // folder and not, through the link, in the user's models.json.
  fs::remove(agent_folder / "models.json");
  write_file(agent_folder / "models.json", "planted");
  MUST(world.prepare(b));
  EXPECT_TRUE(is_link(agent_folder / "auth.json"));
  EXPECT_TRUE(is_link(agent_folder / "models.json"));
  // Reads through the new link. Getting the user's text back shows both that the planted file is
  // gone and that its content never reached the user's file.
  EXPECT_EQ(read_file(agent_folder / "models.json"), R"({"providers":{}})");
}

// Covers the two families that get their prompt as a file. The bot's folder is the same for all
// four launches, so each must overwrite the prompt of the one before; the text depends on whether
// there are any tools, which is the second argument of system_prompt.
TEST_F(Prepare, InstructionsFileHoldsTheSystemPrompt) {
  world.sign_in();
  agent::Known known;
  known.memories.push_back({"m1", "b", "The books close on Fridays.", "user", false, {}});
  known.skills.push_back({"s1", "b", "Invoice", "Open the ledger\nAdd the line", "", "", "", {}});
  world.set("ORBRAND_AGENT_TAVIK", (world.bin() / "tavik").c_str());  // tools without an extension
  for (const auto kind : {AgentKind::Claude, AgentKind::Tavik}) {
    SCOPED_TRACE(orbrand_ipc::wire_name(kind));
    const auto b = bot(kind);
    for (const std::vector<std::string>& tools : {std::vector<std::string>{}, std::vector<std::string>{"mail_send"}}) {
      MUST(world.prepare(b, tools, known));
      EXPECT_EQ(read_file(world.bot_folder(b) / "instructions.md"), agent::system_prompt(b, !tools.empty(), known));
    }
  }
}

// ---- Session configuration ----

// The run environment this world gives, before each family's own pairs.
Pairs run_environment(const World& world, const fs::path& home, const fs::path& tmp,
                      const std::optional<std::string>& proxy) {
  // The result is compared with the configuration as an ordered list, so the order here is part of
  // what is tested. Without a proxy there are 6 pairs; with one there are 12, as the proxy and its
  // exceptions are each given in upper and lower case, because programs differ in which spelling
  // they read. The exceptions keep loopback connections off the proxy.
  Pairs env = {{"PATH", world.bin().string() + ":/usr/bin:/bin"},
               {"LANG", "C.UTF-8"},
               {"HOME", home.string()},
               {"TMPDIR", tmp.string()},
               {"TMP", tmp.string()},
               {"TEMP", tmp.string()}};
  if (proxy) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env.emplace_back(name, *proxy);
    for (const char* name : {"NO_PROXY", "no_proxy"}) env.emplace_back(name, "127.0.0.1,localhost,::1");
  }
  return env;
}

// Appends b after a and keeps duplicates. The left side is taken by value, so neither caller's
// list changes, and the order of the sum is the order the comparison expects.
Pairs operator+(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The named private paths, then the one hidden entry the world's home holds (the user's tavik
// folder's parent), hidden as every unknown one is.
std::vector<fs::path> private_paths(const World& world) {
  // The order is part of the expected value: the named paths as the engine lists them, then
  // .tavik, then /run/user. Each test puts its family's own entries before and after this block.
  std::vector<fs::path> out;
  for (const auto path : agent::private_paths_in_home()) out.push_back(world.user_home() / path);
  out.push_back(world.user_home() / ".tavik");
  out.push_back("/run/user");
  return out;
}

// The same joining for path lists, so that a test can write the hidden list as its parts in order.
std::vector<fs::path> operator+(std::vector<fs::path> a, const std::vector<fs::path>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ports bubblewrap's launcher hands to the sandbox: the words after "--ports".
std::vector<std::string> launcher_ports(const tavik_provider::SessionConfig& config) {
  // A missing launcher or a missing --ports comes back as a telling word rather than an empty
  // list, so a failed comparison prints which of the two it was, and an empty list can only mean
  // that no port followed.
  if (!config.launcher) return {"no launcher"};
  const auto& args = config.launcher->args;
  auto at = std::find(args.begin(), args.end(), "--ports");
  if (at == args.end()) return {"no --ports"};
  std::vector<std::string> out;
  // Collects up to the "--" that ends the launcher's own options. From "--ports 4100 4200 -- ..."
  // it returns 4100 and 4200; stopping at the end as well covers a list that closes the arguments.
  for (++at; at != args.end() && *at != "--"; ++at) out.push_back(*at);
  return out;
}

// What every family's configuration shares, and that no secret is among its arguments.
void expect_common(const agent::Prepared& prepared, const fs::path& bot_folder) {
  // The assertions here return from this helper alone, not from the test that called it, so the
  // test goes on to its own checks after one of them fails.
  const auto& c = prepared.config;
  EXPECT_EQ(c.cwd, bot_folder / "work");
  EXPECT_TRUE(c.clear_env);
  EXPECT_FALSE(c.fork);
  EXPECT_EQ(c.permission_mode, tavik_provider::PermissionMode::Ask);
  EXPECT_TRUE(c.mcp_servers.empty());
  EXPECT_FALSE(c.effort);
  ASSERT_TRUE(c.launcher);
  // orbrand-confine's step before the sandbox (which joins the launch's process group where it has
  // one), then bubblewrap.
  EXPECT_EQ(c.launcher->program.filename(), "orbrand-confine");
  const auto& args = c.launcher->args;
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[0], "--outside");
  // The launcher's own options come before the first "--" and the command it starts comes right
  // after it, so the next word must be the sandbox program by its full path.
  const auto bwrap = std::find(args.begin(), args.end(), "--") + 1;
  ASSERT_LT(bwrap, args.end());
  EXPECT_EQ(*bwrap, "/usr/bin/bwrap");
  EXPECT_TRUE(c.hand_off && c.hand_off->fd);
  // The ports a test asks for appear among the launcher's arguments, where launcher_ports reads
  // them, and not in this field, which stays empty even for a run with two ports.
  EXPECT_TRUE(prepared.confinement.ports.empty());
  for (const auto& arg : c.extra_args) EXPECT_EQ(arg.find("sk-"), std::string::npos) << arg;
}

// Checks the whole configuration of one Claude run with everything given: model, tools, ports,
// proxy and a session to resume. Lists are compared entire, so an extra argument, variable or path
// fails as surely as a missing one.
TEST_F(Prepare, ClaudeCodeSession) {
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path B = world.bot_folder(b);
  const fs::path A = world.home() / "agents/claude";
  // Made before the launch, because a bot's own folder is opened only where it already exists.
  // GrokBuildSession leaves it out and expects nothing opened.
  fs::create_directories(world.folders() / "Ledger");
  const std::string proxy = "http://" + b.id + ":x@127.0.0.1:4100";
  // The names are deliberately not in alphabetical order and one holds spaces and quotes: they
  // must come out joined in the given order with their characters unchanged.
  const std::vector<std::string> tools = {"mail_send", "odd name, with \"quotes\"", "calendar_read"};
  const std::vector<std::uint16_t> ports = {4100, 4200};
  // Set so that it could leak. The program is found on the PATH and is no substitute, so the full
  // comparison of the environment below must not find this variable.
  world.set("MOCK_FIRST", "1");

  auto prepared = MUST(world.prepare(b, tools, {}, ports, proxy, "session-7"));
  const auto& c = prepared.config;
  expect_common(prepared, B);
  EXPECT_EQ(c.program, world.bin() / "claude");
  EXPECT_TRUE(c.args.empty());
  // The two empty strings are arguments in their own right, the values of --tools and
  // --setting-sources. If one were dropped, the option after it would be taken as the value.
  EXPECT_EQ(c.extra_args,
            (std::vector<std::string>{"--strict-mcp-config", "--tools", "", "--setting-sources", "",
                                      "--system-prompt-file", (B / "instructions.md").string(), "--allowedTools",
                                      "mail_send,odd name, with \"quotes\",calendar_read"}));
  // Claude keeps the user's own HOME, while Grok and Tavik get the home folder inside the bot's.
  // Its temporary files still go to the bot's work/tmp, and its own configuration to the folder
  // that all Claude bots share.
  EXPECT_EQ(c.env, (run_environment(world, world.user_home(), B / "work/tmp", proxy) +
                    Pairs{{"CLAUDE_CONFIG_DIR", A.string()},
                          {"DISABLE_AUTOUPDATER", "1"},
                          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                          {"DISABLE_TELEMETRY", "1"},
                          {"DISABLE_ERROR_REPORTING", "1"}}));
  // The provider prefix is cut off: "anthropic/claude-sonnet" becomes "claude-sonnet". SessionRows
  // has the cases without a prefix and with another provider's.
  EXPECT_EQ(c.model, "claude-sonnet");
  EXPECT_EQ(c.resume, "session-7");
  // Empty because the prompt is handed over through --system-prompt-file; Grok is the family that
  // carries it in this field.
  EXPECT_FALSE(c.instructions);
  EXPECT_TRUE(c.no_skip_permissions);
  EXPECT_FALSE(c.no_client_files);
  EXPECT_EQ(prepared.label, "claude-code");
  EXPECT_EQ(prepared.confinement.writable, (std::vector<fs::path>{B, A}));
  // The daemon's whole home is hidden, and the bot's folder and the family's folder, which lie
  // inside it, are then revealed again. Other bots' folders therefore stay out of sight without
  // being named.
  EXPECT_EQ(prepared.confinement.hidden,
            (std::vector<fs::path>{world.home()} + private_paths(world) +
             std::vector<fs::path>{world.user_tavik(), world.folders()}));
  EXPECT_EQ(prepared.confinement.revealed, (std::vector<fs::path>{B, A}));
  // The bot's own folder in the folder of bot folders, shown as it was opened.
  ASSERT_EQ(prepared.confinement.opened.size(), 1u);
  EXPECT_EQ(prepared.confinement.opened[0].at, fs::canonical(world.folders()) / "Ledger");
  EXPECT_EQ(launcher_ports(c), (std::vector<std::string>{"4100", "4200"}));
}

TEST_F(Prepare, GrokBuildSession) {
  const auto b = bot(AgentKind::Grok, "xai/grok-4");
  const fs::path B = world.bot_folder(b);
  const fs::path A = world.home() / "agents/grok";
  world.set("MOCK_FIRST", "1");
  // Names the very program the PATH would give, so Grok now runs as a substitute. The missing
  // MOCK_ variable is then due to the family and not to the lack of a substitute.
  world.set("ORBRAND_AGENT_GROK", (world.bin() / "grok").c_str());
  const std::vector<std::string> tools = {"mail_send"};
  agent::Known known;
  known.memories.push_back({"m1", "b", "Likes tea.", "user", false, {}});

  auto prepared = MUST(world.prepare(b, tools, known, {4100}, std::nullopt, std::nullopt));
  const auto& c = prepared.config;
  expect_common(prepared, B);
  EXPECT_EQ(c.program, world.bin() / "grok");
  // Grok's launch words are built in args, with the model set between "agent" and "stdio", and
  // extra_args stays empty. The other two families do it the other way round.
  EXPECT_EQ(c.args, (std::vector<std::string>{"agent", "--model", "grok-4", "stdio"}));
  EXPECT_TRUE(c.extra_args.empty());
  EXPECT_EQ(c.env, (run_environment(world, B / "home", B / "work/tmp", std::nullopt) +
                    Pairs{{"GROK_HOME", A.string()}, {"GROK_TELEMETRY_ENABLED", "false"}, {"GROK_SANDBOX", "off"}}))
      << "no MOCK_ variable for Grok Build";
  EXPECT_EQ(c.model, "grok-4");
  EXPECT_FALSE(c.resume);
  // The prompt is passed as text in the configuration, with true for having tools, since one was
  // given. No instructions.md is written for this family.
  EXPECT_EQ(c.instructions, agent::system_prompt(b, true, known));
  EXPECT_FALSE(c.no_skip_permissions);
  EXPECT_TRUE(c.no_client_files);
  EXPECT_EQ(prepared.label, "grok-build");
  EXPECT_EQ(prepared.confinement.writable, (std::vector<fs::path>{B, A}));
  // Besides the daemon's home, the user's own .grok folder is hidden, as this family works in the
  // shared agents/grok folder instead.
  EXPECT_EQ(prepared.confinement.hidden, (std::vector<fs::path>{world.home(), world.user_home() / ".grok"} +
                                          private_paths(world) +
                                          std::vector<fs::path>{world.user_tavik(), world.folders()}));
  EXPECT_EQ(prepared.confinement.revealed, (std::vector<fs::path>{B, A}));
  EXPECT_TRUE(prepared.confinement.opened.empty()) << "no folder of its own yet";
  EXPECT_EQ(launcher_ports(c), std::vector<std::string>{"4100"});
}

TEST_F(Prepare, TavikSession) {
  world.sign_in();
  const auto b = bot(AgentKind::Tavik, "anthropic/claude/sonnet");
  const fs::path B = world.bot_folder(b);
  // An installed tavik with its MCP extension in both places: the one in node_modules wins.
  const fs::path program = world.root() / "tavik-install/lib/cli/bin/tavik";
  // The program lies in bin beneath the package's folder, and the two extension files sit at
  // places relative to that install. The search can find them only from the program's real
  // location.
  write_program(program, python_agent);
  const fs::path extension = world.root() / "tavik-install/lib/cli/node_modules/@tavikcode/mcp/extensions/index.ts";
  write_file(extension, "export {};");
  write_file(world.root() / "tavik-install/lib/mcp/extensions/index.ts", "export {};");
  // SetUp has already written a plain file of this name, and a symlink cannot be created over an
  // existing path. The link takes its place, so the lookup on the PATH must be resolved before the
  // extension is searched for.
  fs::remove(world.bin() / "tavik");
  fs::create_symlink(program, world.bin() / "tavik");
  world.set("MOCK_FIRST", "1");

  auto prepared = MUST(world.prepare(b, {"mail_send", "mail_read"}, {}, {4100, 4200}, "http://p", "s-1"));
  const auto& c = prepared.config;
  expect_common(prepared, B);
  EXPECT_EQ(c.program, program) << "the link resolved";
  // The general loading of extensions is switched off and the MCP extension is then named by its
  // full path after "-e", so it is the one asked for. The session folder lies inside the bot's
  // agent folder, which keeps one bot's sessions apart from another's.
  EXPECT_EQ(c.extra_args,
            (std::vector<std::string>{"--no-extensions", "--no-context-files", "--no-skills", "--no-prompt-templates",
                                      "-e", extension.string(), "--tools", "mail_send,mail_read", "--system-prompt",
                                      (B / "instructions.md").string(), "--session-dir",
                                      (B / "agent/sessions").string()}));
  EXPECT_EQ(c.env, (run_environment(world, B / "home", B / "work/tmp", "http://p") +
                    Pairs{{"TAVIK_CODING_AGENT_DIR", (B / "agent").string()}, {"TAVIK_OFFLINE", "1"}}))
      << "MOCK_ variables only with a substitute program";
  // Tavik gets the model whole, provider and further slashes included. The label further down is
  // the part before the first slash, so "anthropic/claude/sonnet" gives "anthropic".
  EXPECT_EQ(c.model, "anthropic/claude/sonnet");
  EXPECT_EQ(c.resume, "s-1");
  EXPECT_FALSE(c.instructions);
  EXPECT_EQ(prepared.label, "anthropic");
  // There is no shared family folder for Tavik: all it writes is in the bot's own folder, so that
  // is the single writable path.
  EXPECT_EQ(prepared.confinement.writable, std::vector<fs::path>{B});
  // The user's tavik folder comes second here, ahead of the private paths, while the other
  // families have it after them. It appears once in either case.
  EXPECT_EQ(prepared.confinement.hidden,
            (std::vector<fs::path>{world.home(), world.user_tavik()} + private_paths(world) +
             std::vector<fs::path>{world.folders()}));
  EXPECT_EQ(launcher_ports(c), (std::vector<std::string>{"4100", "4200"}));

  // Without the one in node_modules, the one beside the install's folder.
  fs::remove(extension);
  prepared = MUST(world.prepare(b, {"mail_send"}));
  const auto& args = prepared.config.extra_args;
  // Indexing the found position with 1 gives the word after "-e", which is the extension's path.
  EXPECT_EQ(std::find(args.begin(), args.end(), "-e")[1],
            (world.root() / "tavik-install/lib/mcp/extensions/index.ts").string());
}

// Rows that change one thing each: models, labels, tools, substitutes and their MOCK_ variables,
// PATH, no HOME, and the designer's call.
TEST_F(Prepare, SessionRows) {
  // A row names what it changes and the values it must lead to. The optionals tell none from
  // empty: a bot without a model expects no model at all, while "anthropic/" expects a model that
  // is an empty string.
  struct Case {
    const char* name;
    AgentKind kind;
    std::optional<std::string> model;
    std::vector<std::string> tools;
    bool substitute = false;            // ORBRAND_AGENT_{family} names the program
    std::optional<std::string> user;    // U/settings.json
    std::optional<std::string> want_model;
    std::optional<std::string> want_label;
    std::vector<std::string> want_args;  // extra_args for claude and tavik, args for grok
    bool want_mock = false;
  };
  const std::string mock_first = "MOCK_FIRST", mock_second = "MOCK_SECOND";
  const auto& tavik_tail = [](const fs::path& B) {
    return std::vector<std::string>{"--system-prompt", (B / "instructions.md").string(), "--session-dir",
                                    (B / "agent/sessions").string()};
  };
  const auto b_id = bot(AgentKind::Tavik).id;
  // The expected paths are built once, on the first world, although each row runs in a world of
  // its own; the loop moves them over. This works because bot gives the same default id for every
  // family used here.
  const fs::path B = world.home() / "bots" / b_id;
  const auto claude_args = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--strict-mcp-config", "--tools", "", "--setting-sources", "",
                                     "--system-prompt-file", (B / "instructions.md").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The words that vary with the tools go between the four switches that turn things off and the
  // prompt and session paths that end the list.
  const auto tavik_args = [&](std::vector<std::string> middle) {
    std::vector<std::string> args = {"--no-extensions", "--no-context-files", "--no-skills", "--no-prompt-templates"};
    args.insert(args.end(), middle.begin(), middle.end());
    const auto tail = tavik_tail(B);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  // Claude and Grok each strip their own provider's prefix, so "xai/grok" under Claude stays
  // whole. Tavik's label is the model's part before the slash, else the user's defaultProvider if
  // that is text, else none: "xai/grok-4" gives xai although the user has openai, "sonnet" with
  // google gives google, and "sonnet" with 7 gives none.
  const Case cases[] = {
      {"claude, anthropic without slash", AgentKind::Claude, "anthropic", {}, false, {}, "anthropic", "claude-code",
       claude_args({})},
      {"claude, only the prefix", AgentKind::Claude, "anthropic/", {}, false, {}, "", "claude-code", claude_args({})},
      {"claude, no model", AgentKind::Claude, std::nullopt, {}, false, {}, std::nullopt, "claude-code",
       claude_args({})},
      {"claude, another provider kept", AgentKind::Claude, "xai/grok", {"t"}, false, {}, "xai/grok", "claude-code",
       claude_args({"--allowedTools", "t"})},
      {"claude substitute with MOCK_", AgentKind::Claude, "m", {}, true, {}, "m", "claude-code", claude_args({}), true},
      {"grok, no model", AgentKind::Grok, std::nullopt, {}, false, {}, std::nullopt, "grok-build", {"agent", "stdio"}},
      {"grok, only the prefix", AgentKind::Grok, "xai/", {}, false, {}, "", "grok-build",
       {"agent", "--model", "", "stdio"}},
      {"grok, model as one argument", AgentKind::Grok, "grok 4 --fast", {}, false, {}, "grok 4 --fast", "grok-build",
       {"agent", "--model", "grok 4 --fast", "stdio"}},
      {"grok substitute, never MOCK_", AgentKind::Grok, "xai/g", {}, true, {}, "g", "grok-build",
       {"agent", "--model", "g", "stdio"}},
      {"tavik, no model, label from the user", AgentKind::Tavik, std::nullopt, {}, false,
       R"({"defaultProvider":"openai"})", std::nullopt, "openai", tavik_args({"--no-tools"})},
      {"tavik, model without slash", AgentKind::Tavik, "sonnet", {}, false, R"({"defaultProvider":"google"})", "sonnet",
       "google", tavik_args({"--no-tools"})},
      {"tavik, user provider not text", AgentKind::Tavik, "sonnet", {}, false, R"({"defaultProvider":7})", "sonnet",
       std::nullopt, tavik_args({"--no-tools"})},
      {"tavik, model wins over the user", AgentKind::Tavik, "xai/grok-4", {}, false,
       R"({"defaultProvider":"openai"})", "xai/grok-4", "xai", tavik_args({"--no-tools"})},
      {"tavik substitute with tools: no extension", AgentKind::Tavik, std::nullopt, {"a", "b c"}, true, {},
       std::nullopt, std::nullopt, tavik_args({"--tools", "a,b c"}), true},
  };
  world.sign_in();
  world.set(mock_first.c_str(), "one");
  world.set("NOT_MOCK_X", "x");
  // The value holds an equals sign of its own, so an environment entry must be split at the first
  // one to give MOCK_SECOND and "two=2".
  world.set(mock_second.c_str(), "two=2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World fresh;  // the variables of the row go with it
    fresh.sign_in();
    for (const char* name : {"claude", "grok", "tavik"}) write_program(fresh.bin() / name, python_agent);
    if (c.user) write_file(fresh.user_tavik() / "settings.json", *c.user);
    const char* variable = c.kind == AgentKind::Claude ? "ORBRAND_AGENT_CLAUDE"
                           : c.kind == AgentKind::Grok ? "ORBRAND_AGENT_GROK"
                                                       : "ORBRAND_AGENT_TAVIK";
    const fs::path substitute = fresh.root() / "substitute";
    if (c.substitute) {
      write_program(substitute, python_agent);
      fresh.set(variable, substitute.c_str());
    }
    auto b = bot(c.kind, c.model);
    auto prepared = MUST(fresh.prepare(b, c.tools));
    const fs::path fresh_b = fresh.bot_folder(b);
    // The rows name B of the first world; the paths differ only in the root.
    auto want_args = c.want_args;
    // Moves the expected paths to this row's world by swapping the leading root. Words that do not
    // begin with it, such as "--tools" or "a,b c", are left alone.
    const std::string first_root = world.root().string();
    for (auto& arg : want_args)
      if (arg.starts_with(first_root)) arg = fresh.root().string() + arg.substr(first_root.size());
    const auto& config = prepared.config;
    EXPECT_EQ(c.kind == AgentKind::Grok ? config.args : config.extra_args, want_args);
    EXPECT_EQ(config.model, c.want_model);
    EXPECT_EQ(prepared.label, c.want_label);
    // For a program found on the PATH, its file name is the same word as the family's wire name; a
    // substitute is expected at exactly the path its variable gives.
    EXPECT_EQ(config.program, c.substitute ? substitute : fresh.bin() / orbrand_ipc::wire_name(c.kind));
    std::vector<std::pair<std::string, std::string>> mock;
    for (const auto& pair : config.env)
      if (pair.first.starts_with("MOCK_")) mock.push_back(pair);
    // Compared as a list, so the two variables must come in this order, and a row without
    // want_mock must have none of them although both are set for the process.
    EXPECT_EQ(mock, c.want_mock ? (Pairs{{mock_first, "one"}, {mock_second, "two=2"}}) : Pairs{});
    EXPECT_EQ(std::count_if(config.env.begin(), config.env.end(), [](const auto& p) { return p.first == "PATH"; }), 1);
    EXPECT_TRUE(fs::exists(fresh_b / "work"));
  }
}

TEST_F(Prepare, SearchPathForAScriptAgentReplacesEveryOtherPath) {
  // A program whose interpreter lies only in its own folder needs that folder on its PATH: it
  // replaces the run environment's PATH, at the end of that environment (for tavik, at the very end).
  struct Case {
    AgentKind kind;
    const char* variable;
    std::optional<std::string> next;  // the pair after PATH; none: PATH is last
  };
  const Case cases[] = {
      {AgentKind::Claude, "ORBRAND_AGENT_CLAUDE", "CLAUDE_CONFIG_DIR"},
      {AgentKind::Grok, "ORBRAND_AGENT_GROK", "GROK_HOME"},
      {AgentKind::Tavik, "ORBRAND_AGENT_TAVIK", std::nullopt},
  };
  // The agent's first line asks env for agent-python, a name that exists only as a link in this
  // folder. Without the folder on its PATH, the program could not start.
  const fs::path folder = world.root() / "agent-install";
  write_program(folder / "agent", "#!/usr/bin/env agent-python\nimport sys\n");
  fs::create_symlink("/usr/bin/python3", folder / "agent-python");
  // The program's folder goes in front and the usual search path is kept behind it, so the tools
  // the agent could find before are still found.
  const std::string want = folder.string() + ":" + world.bin().string() + ":/usr/bin:/bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    world.set(c.variable, (folder / "agent").c_str());
    // Gives the environment one more pair whose position could matter. For Tavik the PATH must
    // come after this one, too, to be the last of all.
    world.set("MOCK_LAST", "1");
    const auto prepared = MUST(world.prepare(bot(c.kind)));
    const auto& env = prepared.config.env;
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& p) { return p.first == "PATH"; }), 1);
    const auto path = std::find_if(env.begin(), env.end(), [](const auto& p) { return p.first == "PATH"; });
    ASSERT_NE(path, env.end());
    EXPECT_EQ(path->second, want);
    if (c.next) {
      // Checked before the next pair is read, since the position after the last one cannot be
      // looked at.
      ASSERT_NE(path + 1, env.end());
      EXPECT_EQ(path[1].first, *c.next);
    } else {
      EXPECT_EQ(path + 1, env.end());
    }
  }
}

TEST_F(Prepare, ClaudeWithoutHomeRunsInTheBotsHome) {
  world.set("HOME", nullptr);
  const auto b = bot(AgentKind::Claude);
  const auto prepared = MUST(world.prepare(b));
  const auto& env = prepared.config.env;
  // The bot's home folder is made for Claude at each launch, though it is normally not the HOME in
  // use; here it stands in for the missing one.
  const std::pair<std::string, std::string> home = {"HOME", (world.bot_folder(b) / "home").string()};
  EXPECT_NE(std::find(env.begin(), env.end(), home), env.end());
  EXPECT_EQ(prepared.confinement.hidden,
            (std::vector<fs::path>{world.home(), "/run/user", world.folders()}))
      << "nothing of a user's home to hide but its runtime folder and the bots' folders, which ORBRAND_FOLDERS places";
}

TEST_F(Prepare, DesignerCall) {
  // This world is not signed in. Naming a substitute program lets the Tavik run be prepared all
  // the same, as NotErrors also shows.
  world.set("ORBRAND_AGENT_TAVIK", (world.bin() / "tavik").c_str());
  auto designer = bot(AgentKind::Tavik, std::nullopt, "designer");
  const auto prepared = MUST(world.prepare(designer, {}, {}, {4100}, "http://designer:x@127.0.0.1:4100"));
  const auto& args = prepared.config.extra_args;
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-tools"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "-e"), args.end());
  // A call without tools still gets the port it was given, since its proxy address points to that
  // port.
  EXPECT_EQ(launcher_ports(prepared.config), std::vector<std::string>{"4100"});
  EXPECT_TRUE(prepared.confinement.ports.empty());
  EXPECT_TRUE(fs::is_directory(world.home() / "bots/designer/work"));
}

// ---- Failures ----

TEST_F(Prepare, FailureRows) {
  // The two lists of paths pin the order of the steps. For Tavik the rows together show: the
  // program is looked up first, then come the agent folders, the user's configuration,
  // settings.json, the sign-in, instructions.md, and last the MCP extension. Moving a step changes
  // what is on disk when a later one fails.
  struct Case {
    const char* name;
    AgentKind kind;
    std::function<void(World&, const fs::path& B)> arrange;
    std::function<std::string(const World&, const fs::path& B)> want;  // the whole error text
    std::vector<std::string> made;      // in B, made before the failure
    std::vector<std::string> not_made;  // in B
    std::vector<std::string> tools = {};
  };
  // The message names the folder that was to be made, not what stood in its way: with a plain file
  // at "agents", the text speaks of "agents/claude".
  const auto not_a_folder = [](const fs::path& path) { return "creating " + path.string() + ": Not a directory"; };
  // What an agent can leave in its own folders is mended instead (WhatTheAgentLeftInItsOwnFoldersIsMended).
  const auto unset_program = [](World& w) {
    // The loop below writes all three programs for each row, so a row about a missing one has to
    // take them away again.
    fs::remove(w.bin() / "claude");
    fs::remove(w.bin() / "grok");
    fs::remove(w.bin() / "tavik");
  };
  const Case cases[] = {
      {"claude: the agent folder cannot be made", AgentKind::Claude,
       [](World& w, const fs::path&) { write_file(w.home() / "agents", "file"); },
       [&](const World& w, const fs::path&) { return not_a_folder(w.home() / "agents/claude"); }, {"work/tmp"}, {}},
      {"claude not installed", AgentKind::Claude, [&](World& w, const fs::path&) { unset_program(w); },
       [](const World&, const fs::path&) { return std::string("Claude Code (`claude`) is not on the PATH"); },
       {}, {"work"}},
      {"grok not installed", AgentKind::Grok, [&](World& w, const fs::path&) { unset_program(w); },
       [](const World&, const fs::path&) { return std::string("Grok Build (`grok`) is not on the PATH"); },
       {}, {"work"}},
      {"tavik not installed", AgentKind::Tavik,
       [&](World& w, const fs::path&) {
         unset_program(w);
         w.sign_in();
       },
       [](const World&, const fs::path&) { return std::string("Tavik (`tavik`) is not on the PATH"); },
       {}, {"agent", "instructions.md"}},
      {"no Tavik folder", AgentKind::Tavik, [](World& w, const fs::path&) { w.set("HOME", nullptr); },
       [](const World&, const fs::path&) { return std::string("found no Tavik configuration"); }, {"agent/sessions"},
       {"agent/settings.json"}},
      {"tavik not signed in", AgentKind::Tavik, [](World&, const fs::path&) {},
       [](const World&, const fs::path&) {
         return std::string("Tavik is not signed in. Run `tavik` and sign in first.");
       },
       {"agent/settings.json"}, {"instructions.md"}},
      {"tavik with tools and no MCP extension", AgentKind::Tavik, [](World& w, const fs::path&) { w.sign_in(); },
       [](const World&, const fs::path&) {
         return std::string("Could not find Tavik's MCP extension (@tavikcode/mcp)");
       },
       {"instructions.md"}, {}, {"mail_send"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World fresh;
    for (const char* name : {"claude", "grok", "tavik"}) write_program(fresh.bin() / name, python_agent);
    const auto b = bot(c.kind);
    const fs::path B = fresh.bot_folder(b);
    // Made before the row is arranged, so the checks on paths inside it speak of what the launch
    // itself did, even when it fails before making anything.
    fs::create_directories(B);
    c.arrange(fresh, B);
    const auto prepared = fresh.prepare(b, c.tools);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().to_string(), c.want(fresh, B));
    // Looks at the entry itself, so a link whose target is missing still counts as made, and one
    // left behind cannot pass as absent.
    for (const auto& path : c.made) EXPECT_TRUE(fs::exists(fs::symlink_status(B / path))) << path;
    for (const auto& path : c.not_made) EXPECT_FALSE(fs::exists(fs::symlink_status(B / path))) << path;
    // Never a half-written file.
    for (const auto& entry : fs::recursive_directory_iterator(fresh.home()))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// What an agent leaves in its own folders in place of a folder or file a launch makes there (a
// link to a folder of the user's, a file, a folder, a folder it may not enter) is mended, once,
// and logged: the preparation goes on, the place holds the daemon's folder or file again, nothing
// is made or written through a link, and the user's folder is as it was. A folder where a file
// belongs is moved aside, its content kept.
TEST_F(Prepare, WhatTheAgentLeftInItsOwnFoldersIsMended) {
  // What is left in a place, the start of the log line it must cause, and the kind of entry that
  // must stand there afterwards. For auth.json that kind is a link, since the launch puts the link
  // to the user's file there.
  struct Case {
    const char* name;
    AgentKind kind;
    const char* place;  // beneath B, or beneath H for "agents/…"
    std::function<void(World&, const fs::path& at)> leave;
    std::string logged;    // what the log says, before the place's path
    fs::file_type after;  // what the place holds afterwards
  };
  constexpr auto folder = fs::file_type::directory, file_kind = fs::file_type::regular;
  // Makes the parent first, so that for "work/tmp" a real work folder holds the planted link. The
  // target is the folder with the canary file, where anything made through the link would show.
  const auto link_to_private = [](World& w, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(w.user_home() / "private", at);
  };
  const auto a_file = [](World&, const fs::path& at) { write_file(at, "the agent's"); };
  // The folder is given a file inside, so it is not empty and simply removing it as a folder would
  // fail.
  const auto a_folder = [](World&, const fs::path& at) { write_file(at / "inside", "the agent's"); };
  // The folder is taken from its own owner as well, so nothing can be made inside until the rights
  // are given back.
  const auto closed = [](World&, const fs::path& at) {
    fs::create_directories(at);
    fs::permissions(at, fs::perms::none);
  };
  // Each text ends just before the path. The loop adds the place to it and, when it counts the
  // mends, looks for it at the start of a line.
  const std::string link = "a link stood where the folder ", file = "a file stood where the folder ",
                    rights = "the folder ", moved = "a folder stood where the file ";
  const Case cases[] = {
      {"work, a link", AgentKind::Claude, "work", link_to_private, link, folder},
      {"home, a link", AgentKind::Grok, "home", link_to_private, link, folder},
      {"work/tmp, a link", AgentKind::Claude, "work/tmp", link_to_private, link, folder},
      {"agent, a link", AgentKind::Tavik, "agent", link_to_private, link, folder},
      {"agent/sessions, a link", AgentKind::Tavik, "agent/sessions", link_to_private, link, folder},
      {"work, a file", AgentKind::Claude, "work", a_file, file, folder},
      {"home, a file", AgentKind::Grok, "home", a_file, file, folder},
      {"work/tmp, a file", AgentKind::Tavik, "work/tmp", a_file, file, folder},
      {"work, closed to its owner", AgentKind::Claude, "work", closed, rights, folder},
      {"the bot's folder, closed to its owner", AgentKind::Grok, ".", closed, rights, folder},
      {"instructions.md, a folder", AgentKind::Claude, "instructions.md", a_folder, moved, file_kind},
      {"agent/settings.json, a folder", AgentKind::Tavik, "agent/settings.json", a_folder, moved, file_kind},
      {"agent/auth.json, a folder", AgentKind::Tavik, "agent/auth.json", a_folder, moved, fs::file_type::symlink},
      {"the Grok folder's config.toml, a folder", AgentKind::Grok, "agents/grok/config.toml", a_folder, moved, file_kind},
      {"the Grok folder itself, closed", AgentKind::Grok, "agents/grok", closed, rights, folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log("orbrand_engine", 16);
    World fresh;
    for (const char* name : {"claude", "grok", "tavik"}) write_program(fresh.bin() / name, python_agent);
    fresh.sign_in();
    write_file(fresh.user_home() / "private" / "canary", "the user's");
    const auto b = bot(c.kind);
    const std::string_view place = c.place;
    // Three forms of place: "agents/grok" lies beneath the daemon's home, "." is the bot's folder
    // itself, and anything else lies beneath the bot's folder.
    const fs::path at = place.starts_with("agents/") ? fresh.home() / place
                        : place == "."               ? fresh.bot_folder(b)
                                                     : fresh.bot_folder(b) / place;
    fs::create_directories(fresh.bot_folder(b));
    c.leave(fresh, at);
    const auto prepared = fresh.prepare(b);
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    // Read without following links, so a link that is still in place shows as a link and not as
    // the folder it points to.
    const auto status = fs::symlink_status(at);
    EXPECT_EQ(status.type(), c.after) << at;
    if (c.after == folder) {
      EXPECT_EQ(status.permissions() & fs::perms::owner_all, fs::perms::owner_all);
    }
    // The user's folder must hold the canary and nothing else; a tmp folder made through a planted
    // work link, for instance, would turn up as a second entry.
    std::vector<fs::path> in_private;
    for (const auto& entry : fs::recursive_directory_iterator(fresh.user_home() / "private")) in_private.push_back(entry.path());
    EXPECT_EQ(in_private, std::vector<fs::path>{fresh.user_home() / "private" / "canary"});
    EXPECT_EQ(read_file(fresh.user_home() / "private" / "canary"), "the user's");
    EXPECT_TRUE(log.logged(c.logged + at.string()))
        << testing::PrintToString(log.lines());
    // Once: the next launch finds it the daemon's.
    const auto again = fresh.prepare(b);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    // Counts over both launches, as the same capture is still running. A mend that did not last
    // would be logged again by the second launch and give 2.
    std::size_t mends = 0;
    for (const auto& line : log.lines()) mends += line.find(c.logged) == 0;
    EXPECT_EQ(mends, 1u) << testing::PrintToString(log.lines());
  }
}

// With nothing on the PATH and no program named in the daemon's variables, every family's run
// fails on the missing program before anything else it lacks (a tavik bot's sign-in) and before
// anything of the run is made. No sandbox is needed to get there.
TEST(PrepareProgram, AMissingOneIsSaidFirstForEveryFamily) {
  // These rows use plain TEST and not the fixture, so they also run on a machine without
  // bubblewrap, where the fixture's SetUp would skip them.
  struct Case {
    const char* name;
    AgentKind kind;
    std::function<void(World&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"tavik, not signed in", AgentKind::Tavik, [](World&) {}, "Tavik (`tavik`) is not on the PATH"},
      {"tavik, signed in", AgentKind::Tavik, [](World& w) { w.sign_in(); }, "Tavik (`tavik`) is not on the PATH"},
      {"claude", AgentKind::Claude, [](World&) {}, "Claude Code (`claude`) is not on the PATH"},
      {"grok", AgentKind::Grok, [](World&) {}, "Grok Build (`grok`) is not on the PATH"},
      {"in Norwegian Bokmål", AgentKind::Claude, [](World&) { orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb); },
       "Claude Code (`claude`) finnes ikke på PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World fresh;
    fresh.set("PATH", "");
    c.arrange(fresh);
    const auto b = bot(c.kind);
    // A tool is asked for although no MCP extension is installed, so a Tavik run has that lacking
    // as well, and the missing program must still be the one reported.
    const auto prepared = fresh.prepare(b, {"mail_send"});
    // The language is shared by the whole process. It is set back before the first assertion,
    // because a failing ASSERT returns at once and would leave the later tests in Norwegian.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().to_string(), c.want);
    EXPECT_FALSE(fs::exists(fresh.bot_folder(b)));
    EXPECT_FALSE(fs::exists(fresh.home() / "agents"));
  }
}

TEST_F(Prepare, NotErrors) {
  // A program path with no canonical form is used as given; a substitute is not looked at.
  world.set("ORBRAND_AGENT_CLAUDE", "/nonexistent/claude");
  auto prepared = MUST(world.prepare(bot(AgentKind::Claude)));
  EXPECT_EQ(prepared.config.program, fs::path("/nonexistent/claude"));
  // With a tavik substitute and no sign-in files, there is no old link to remove and none to make.
  world.set("ORBRAND_AGENT_TAVIK", "/nonexistent/tavik");
  const auto b = bot(AgentKind::Tavik);
  prepared = MUST(world.prepare(b));
  EXPECT_EQ(prepared.config.program, fs::path("/nonexistent/tavik"));
  // An old auth.json that is a folder, while the user has none to link: the folder is moved aside
  // and the run goes on.
  write_file(world.user_tavik() / "models.json", "{}");
  // The folder holds another one, so it is not empty and has to be moved rather than just removed.
  fs::create_directories(world.bot_folder(b) / "agent/auth.json/inside");
  prepared = MUST(world.prepare(b));
  // With no auth.json of the user's there is nothing to link, so the place must end up empty,
  // while models.json beside it is linked as usual.
  EXPECT_FALSE(fs::exists(fs::symlink_status(world.bot_folder(b) / "agent/auth.json")));
  EXPECT_TRUE(is_link(world.bot_folder(b) / "agent/models.json"));
}

TEST_F(Prepare, SandboxUnavailablePassesItsMessageOn) {
  // Points the launcher's path at a file that does not exist, which makes the sandbox unusable
  // although bubblewrap itself is installed. Just the start of the message is compared, leaving
  // room for the details after it.
  world.set("ORBRAND_CONFINE", (world.root() / "no-confine").c_str());
  const auto prepared = world.prepare(bot(AgentKind::Claude));
  ASSERT_FALSE(prepared.ok());
  EXPECT_TRUE(prepared.error().to_string().starts_with(
      "Agents cannot be started safely here: the sandbox (bubblewrap) does not work."))
      << prepared.error().to_string();
}

TEST_F(Prepare, BotIdsThatNameAnotherPlace) {
  // The last id is built with an explicit length of 3 to keep the zero byte in it. From a plain C
  // string it would end at "a", which is an ordinary id.
  std::vector<std::string> ids = {"", ".", "..", "a/b", "../escape", "/abs", std::string("a\0b", 3)};
  // Signed in and with all programs in place, so the bot id is what stops each run, for Tavik as
  // for the others.
  world.sign_in();
  for (const auto kind : {AgentKind::Claude, AgentKind::Grok, AgentKind::Tavik}) {
    for (const auto& id : ids) {
      SCOPED_TRACE(std::string(orbrand_ipc::wire_name(kind)) + " " + id);
      const auto prepared = world.prepare(bot(kind, std::nullopt, id));
      ASSERT_FALSE(prepared.ok());
      // The expected path is joined as the filesystem library does it: an absolute id replaces
      // everything before it, so "/abs" must be reported as "creating /abs", and the empty id
      // leaves the bots path with a slash at its end.
      EXPECT_TRUE(prepared.error().to_string().starts_with("creating " + (world.home() / "bots" / id).string()))
          << prepared.error().to_string();
    }
  }
  // Nothing was made anywhere: not in H beyond its own folder, not beside it.
  EXPECT_FALSE(fs::exists(world.home() / "bots"));
  // This is where "../escape" leads when it is followed from the bots folder.
  EXPECT_FALSE(fs::exists(world.home() / "escape"));
  EXPECT_FALSE(fs::exists(world.root() / "b"));
  EXPECT_FALSE(fs::exists(world.home() / "agents"));
}

// ---- Links an agent planted in the folders it may write ----

TEST_F(Prepare, PlantedLinksNeverLeadTheDaemonOut) {
  world.sign_in();
  const fs::path outside = world.root() / "user-file.txt";
  const std::string kept = "the user's own file";
  // One place the daemon writes, replaced by a link. For a file the link points to the user's
  // file, for a folder to the world's root.
  struct Case {
    const char* name;
    AgentKind kind;
    std::string place;  // relative to H
    bool folder;        // a folder that is a link: made again in the link's place
  };
  // The bot's default id does not depend on its family, so this one path serves the rows of all
  // three.
  const std::string B = "bots/" + bot(AgentKind::Claude).id;
  const Case cases[] = {
      {"grok config.toml", AgentKind::Grok, "agents/grok/config.toml", false},
      {"tavik settings.json", AgentKind::Tavik, B + "/agent/settings.json", false},
      {"tavik instructions.md", AgentKind::Tavik, B + "/instructions.md", false},
      {"claude instructions.md", AgentKind::Claude, B + "/instructions.md", false},
      {"tavik agent folder", AgentKind::Tavik, B + "/agent", true},
      {"tavik sessions folder", AgentKind::Tavik, B + "/agent/sessions", true},
      {"claude work folder", AgentKind::Claude, B + "/work", true},
      {"grok work/tmp folder", AgentKind::Grok, B + "/work/tmp", true},
      {"grok home folder", AgentKind::Grok, B + "/home", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = bot(c.kind);
    MUST(world.prepare(b));  // the folders exist, as after an earlier launch
    write_file(outside, kept);
    const fs::path place = world.home() / c.place;
    // Clears the place first, as a link cannot be created over an existing entry. Whatever is
    // inside a folder goes with it.
    fs::remove_all(place);
    // A folder link leads to the world's root, so anything made through it would appear there:
    // work/tmp, for example, would become a tmp folder in the root.
    const fs::path target = c.folder ? world.root() : outside;
    fs::create_symlink(target, place);
    const auto prepared = world.prepare(b);
    // Checked ahead of the assertion on the result, so the user's file is looked at even when the
    // launch failed.
    EXPECT_EQ(read_file(outside), kept);
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    EXPECT_FALSE(is_link(place));
    // is_directory follows links and would accept a planted link to a folder, so it counts only
    // together with the check before it that the place is no link.
    EXPECT_EQ(fs::is_directory(place), c.folder);
  }
  EXPECT_FALSE(fs::exists(world.root() / "tmp")) << "nothing made through the planted work folder";
}

}  // namespace
