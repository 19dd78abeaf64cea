// Tavik Workspace through the started engine: connecting a bot with what the user pasted, and an
// approved coding task whose follow-up tells the user and wakes the bot. The app is
// tests/fakes/workspace_mcp.py; the bot's agent is the scripted stand-in for Claude Code under
// the real sandbox; banners go to a notify-send stand-in that writes them to a file.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "orbrand_connectors/workspace.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrandd::Engine;
namespace fs = std::filesystem;
namespace model = tavik_core::model;
namespace fake = testing_support::http_fake;

// 64 characters. The first test pastes 63, one fewer, and expects a refusal.
const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A file that does not exist yet reads as the empty string, so the banner checks can poll before
// the first banner is written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One scripted HTTP answer: a JSON-RPC result whose content is a single text, the form in which
// the app's tools reply.
Json text_answer(std::string_view text) {
  return {{"status", 200},
          {"json", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}}};
}

struct World {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  // A folder that nothing here creates, so a Tavik installation of the person running the tests is
  // not picked up.
  testing_support::ScopedEnv tavik_home{"TAVIK_HOME", (user.path() / "no-tavik").c_str()};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  testing_support::ScopedEnv notify{"ORBRAND_NOTIFY", nullptr};
  fs::path banners = home.path() / "banners.txt";
  // Optional because its value needs the `bin` folder and the old PATH, which the constructor
  // works out.
  std::optional<testing_support::ScopedEnv> path;
  testing_support::FakeService app{"workspace_mcp", {"--token", token}};
  // Empty until a test sets it. The first test leaves it so and takes the address from the paste.
  std::optional<testing_support::ScopedEnv> endpoint;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::string bot;
  std::shared_ptr<Engine> engine;

  World() {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    // notify-send's stand-in: "<title>|<body>" per banner.
    fs::create_directories(home.path() / "bin");
    const auto stand_in = home.path() / "bin" / "notify-send";
    // Title and body are the fourth and fifth arguments of the engine's call. Should that order
    // change, the banner checks fail even though banners are still sent.
    std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s|%s\\n' \"$4\" \"$5\" >> '" << banners.string() << "'\n";
    fs::permissions(stand_in, fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    path.emplace("PATH", ((home.path() / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    // The bot's name is also the banner's title: the checks look for `Coder|`.
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Coder", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    auto start = Engine::start(home.path(), std::move(store), orbrandd::StartOptions{});
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~World() {
    // The second test has already shut the engine down when it gets here, so `shutdown` must bear
    // a second call. The runtime is left last, after this owner has let go of the engine.
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }

  // Null when no connector has this id; a test that runs tools through it checks that first.
  std::shared_ptr<orbrand_connectors::Connector> workspace() {
    for (const auto& connector : engine->connectors())
      if (connector->id() == "workspace") return connector;
    return nullptr;
  }
  // T is a kind of conversation item with a `text` field; the tests use Notice and Assistant.
  // Items of other kinds are passed over.
  template <class T>
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& item : MUST(engine->with_store([&](orbrand_store::Store& s) { return s.items(bot, std::nullopt, 1000); })))
      if (const auto* found = std::get_if<T>(&item.content)) out.push_back(found->text);
    return out;
  }
  // Waits, bounded, until `done` holds.
  template <class F>
  bool wait_until(F done, int seconds = 60) {
    // Twenty rounds a second: the default of 60 seconds gives 1200 rounds of 50 ms, plus the time
    // `done` itself takes. The check after the loop covers a change during the last sleep.
    for (int i = 0; i < seconds * 20; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
  // The whole text must be equal; a notice that merely contains it does not count.
  bool has_notice(const std::string& text) {
    const auto notices = texts<model::Notice>();
    return std::find(notices.begin(), notices.end(), text) != notices.end();
  }
};

TEST(WorkspaceEngine, APastedClientIsCheckedThenStoredForTheBot) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  ASSERT_TRUE(w.app.ok()) << w.app.error();
  const std::string url = w.app.url() + "/mcp";

  // Read-only, unknown and unreadable pastes store nothing.
  fake::script(w.app.url(), R"([{"status":200,"json":{"result":{"tools":[{"name":"list_threads"}]}}}])");
  // The paste is a loose piece, not valid JSON: address and token have to be picked out of the
  // text around them.
  EXPECT_EQ(w.engine->connect_token(w.bot, "workspace", "\"url\": \"" + url + "\", \"Bearer " + token + "\"")
                .error()
                .to_string(),
            "The Tavik Workspace connection failed: That client has read-only access: pair a full-access client "
            "instead, so the bots can start threads (each one only after you approve it).");
  EXPECT_FALSE(w.engine->connect_token(w.bot, "workspace", std::string(63, 'a')));
  // Checked after both refusals: neither the vault nor the connector may know of a client.
  EXPECT_EQ(MUST(w.engine->vault()->get(orbrand_connectors::workspace::vault_service, "Tavik Workspace")), std::nullopt);
  EXPECT_FALSE(w.workspace()->available_for(w.bot));

  // This time a whole JSON configuration. The name returned is also the one under which the vault
  // keeps the client.
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "workspace", "{\"url\":\"" + url + "\",\"headers\":{\"Authorization\":\"Bearer " +
                                                                  token + "\"}}")),
            "Tavik Workspace");
  // The vault keeps the address beside the token, so a later call needs no new paste. The text is
  // compared exactly, including the order of the keys.
  EXPECT_EQ(MUST(w.engine->vault()->get(orbrand_connectors::workspace::vault_service, "Tavik Workspace")),
            "{\"token\":\"" + token + "\",\"url\":\"" + url + "\"}");
  EXPECT_TRUE(w.has_notice("✓ Connected to Tavik Workspace: the bot can give coding tasks there, each after you "
                           "approve it"));
  EXPECT_TRUE(w.workspace()->available_for(w.bot));
}

TEST(WorkspaceEngine, AFinishedCodingTaskTellsTheUserAndWakesTheBot) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  ASSERT_TRUE(w.app.ok()) << w.app.error();
  // The paste below is the bare token and names no address, so the address has to come from here,
  // set before connecting.
  w.endpoint.emplace("ORBRAND_WORKSPACE_MCP", (w.app.url() + "/mcp").c_str());
  MUST(w.engine->connect_token(w.bot, "workspace", token));
  const auto workspace = w.workspace();
  ASSERT_TRUE(workspace);

  // Idle after three rounds of "Still running": a notice, a banner and the bot's next turn.
  Json answers = Json::array({text_answer(R"({"thread_id":"th-1"})"), text_answer("Still running…"),
                              text_answer("Still running…"), text_answer("Still running…"),
                              text_answer("Status: idle\nThread: th-1\nLast reply: Done.")});
  fake::script(w.app.url(), answers.dump());
  // Counted before the task starts, so the turn that its end brings shows up as growth.
  const auto replies = w.texts<model::Assistant>().size();
  // Returns as soon as the thread has started; the answers still in the script are for the
  // follow-up that goes on behind it.
  EXPECT_EQ(MUST(workspace->execute(w.bot, "workspace_start", MUST(base::json::Value::parse(
                                                                     R"({"project":"web","prompt":"Fix it","title":"Fix"})")))),
            "Started «Fix» in Tavik Workspace (thread th-1). The thread here is told when it is done.");
  // The title comes from the request, the last paragraph from the text after `Last reply:` in the
  // app's answer.
  const std::string done = "Tavik Workspace: «Fix» is done.\n\nDone.";
  ASSERT_TRUE(w.wait_until([&] { return w.has_notice(done); }));
  // Twice the usual limit, since a whole agent run lies in between: launch, sandbox and reply.
  ASSERT_TRUE(w.wait_until([&] { return w.texts<model::Assistant>().size() > replies; }, 120));
  // The scripted agent repeats its prompt in its reply, so the reply shows what the bot was told.
  EXPECT_NE(w.texts<model::Assistant>().back().find("The coding task «Fix» you started in Tavik Workspace (thread th-1) is done"),
            std::string::npos)
      << w.texts<model::Assistant>().back();
  // The banner is written by a separate process and may come after the notice, so it is waited
  // for.
  EXPECT_TRUE(w.wait_until([&] { return read_file(w.banners).find("Coder|Tavik Workspace: «Fix» is done.") != std::string::npos; }))
      << read_file(w.banners);
  // The stored trigger shows that the thread's end started the run, not a message from the user.
  EXPECT_EQ(MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.last_run_trigger(w.bot); })),
            std::optional<std::string>("workspace:th-1"));

  // Waiting for approval in the app: told, but no turn.
  ASSERT_TRUE(w.wait_until([&] { return MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.bot(w.bot); })).status == orbrand_ipc::BotStatus::Idle; }, 120));
  const auto before = w.texts<model::Assistant>().size();
  answers = Json::array({text_answer("Sent."), text_answer("Status: needs_approval\nLast reply: May I run it?")});
  fake::script(w.app.url(), answers.dump());
  MUST(workspace->execute(w.bot, "workspace_send", MUST(base::json::Value::parse(R"({"thread_id":"th-1","text":"Go"})"))));
  // The call to send gives no title, so the notice names the thread by its id, `th-1` instead of
  // `Fix`.
  const std::string waits = "Tavik Workspace: «th-1» waits for your approval in Tavik Workspace.\n\nMay I run it?";
  ASSERT_TRUE(w.wait_until([&] { return w.has_notice(waits); }));
  EXPECT_TRUE(w.wait_until([&] { return read_file(w.banners).find("Coder|Tavik Workspace: «th-1» waits") != std::string::npos; }));
  // That something does not happen cannot be waited for, so a turn started by mistake gets one
  // second to show itself.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w.texts<model::Assistant>().size(), before);

  // A wait under way at the daemon's stop is aborted: the stop does not wait for the app, and
  // nothing is told afterwards.
  answers = Json::array({text_answer("Sent."), {{"status", 200}, {"delay", 60}, {"json", Json::object()}}});
  fake::script(w.app.url(), answers.dump());
  MUST(workspace->execute(w.bot, "workspace_send", MUST(base::json::Value::parse(R"({"thread_id":"th-2","text":"Go"})"))));
  // `following` belongs to the concrete type, not to the Connector interface that the engine hands
  // out.
  const auto followed = std::dynamic_pointer_cast<orbrand_connectors::workspace::Workspace>(workspace);
  ASSERT_TRUE(followed);
  // The one follow-up is that of `th-2`; those for `th-1` are over. Stopping before it has begun
  // would leave nothing to abort.
  ASSERT_TRUE(w.wait_until([&] { return followed->following() == 1; }));
  const auto notices = w.texts<model::Notice>().size();
  w.engine->shutdown();
  // Read straight after the stop: the follow-up must be gone when `shutdown` returns, although the
  // app's answer is delayed by 60 seconds.
  EXPECT_EQ(followed->following(), 0u);
  EXPECT_EQ(w.texts<model::Notice>().size(), notices);
}

}  // namespace
