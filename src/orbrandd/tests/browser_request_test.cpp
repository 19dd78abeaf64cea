// A command on a bot's browser from the apps and the hand-over of a recorded demonstration, on a
// started engine with scripted browsers; the bot's agent is the tavik stand-in under the real
// sandbox, which answers every prompt with "echo: " and the prompt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrandd/browser_control.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace model = tavik_core::model;
using orbrand_ipc::BrowserCommand;
using orbrand_ipc::BrowserState;
namespace command = orbrand_ipc::browser_command;

// Browsers that do what the test says: a command fails with `failure` when it is set; giving
// control back moves the recording the test left in `recorded` to the kept demonstrations.
class ScriptedBrowsers final : public orbrandd::BrowserControl {
 public:
  boost::asio::awaitable<base::Result<BrowserState>> command(std::string bot, BrowserCommand command) override {
    std::lock_guard lock(mutex_);
    commands.push_back(command);
    if (failure) co_return base::fail(*failure);
    if (const auto* control = std::get_if<command::Control>(&command); control && !control->user) {
      if (auto found = recorded.find(bot); found != recorded.end()) {
        kept[bot] = std::move(found->second);
        recorded.erase(found);
      }
    }
    co_return state;
  }
  std::optional<std::vector<std::string>> take_demonstration(const std::string& bot) override {
    std::lock_guard lock(mutex_);
    ++takes;
    auto found = kept.find(bot);
    if (found == kept.end()) return std::nullopt;
    auto steps = std::move(found->second);
    kept.erase(found);
    return steps;
  }

  std::mutex mutex_;
  std::vector<BrowserCommand> commands;
  std::optional<std::string> failure;
  BrowserState state{true, "https://x.test/done", "Done", false, false, {}};
  std::map<std::string, std::vector<std::string>> recorded;
  std::map<std::string, std::vector<std::string>> kept;
  int takes = 0;
};

struct World {
  testing_support::TempHome user;
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv tavik_dir{"TAVIK_CODING_AGENT_DIR", nullptr};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_TAVIK",
      (testing_support::source_dir() / "src/tavik-provider/tests/fixtures/tavik_stand_in.py").c_str()};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  fs::path file = home.path() / "orbrand.db";
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<ScriptedBrowsers> browsers = std::make_shared<ScriptedBrowsers>();
  std::string bot;
  std::shared_ptr<orbrandd::Engine> engine;

  testing_support::ScopedEnv claude{
      "ORBRAND_AGENT_CLAUDE",
      (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};

  // `agent`: the tavik stand-in echoes; the Claude Code stand-in plays the steps of MOCK_CLAUDE.
  explicit World(bool with_browsers = true, orbrand_ipc::AgentKind agent = orbrand_ipc::AgentKind::Tavik) {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    fs::create_directories(user.path() / ".tavik" / "agent");
    auto store = MUST(orbrand_store::Store::open(file));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Shop", "", "", agent, std::nullopt})).id;
    orbrandd::StartOptions options;
    if (with_browsers) options.browsers = browsers;
    auto start = orbrandd::Engine::start(home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~World() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }

  base::Result<BrowserState> browser(BrowserCommand c) { return runtime.block_on(engine->browser(bot, std::move(c))); }

  void sql(const std::string& script) {
    const auto run = testing_support::run({"/usr/bin/sqlite3", "-bail", file.string()}, script);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  std::vector<model::TranscriptItem> items() {
    return MUST(engine->with_store([&](orbrand_store::Store& store) { return store.items(bot, std::nullopt, 1000); }));
  }
  template <class T>
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& item : items())
      if (const auto* found = std::get_if<T>(&item.content)) out.push_back(found->text);
    return out;
  }
  // The bot's agent's first reply, waited for (bounded).
  std::optional<std::string> reply(int seconds = 120) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (auto replies = texts<model::Assistant>(); !replies.empty()) return replies.front();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  bool has_agent() { return engine->live().lock()->count(bot) > 0; }
  // The thread's tool results once there are `count` of them, waited for (bounded).
  std::vector<std::string> wait_for_results(std::size_t count, int seconds = 120) {
    std::vector<std::string> out;
    for (int i = 0; i < seconds * 20; ++i) {
      out.clear();
      for (const auto& item : items())
        if (const auto* found = std::get_if<model::ToolResult>(&item.content)) out.push_back(found->content);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }
  // The proposals whose approval cards are in the thread.
  std::vector<std::string> cards() {
    std::vector<std::string> out;
    for (const auto& item : items())
      if (const auto* found = std::get_if<model::Approval>(&item.content)) out.push_back(found->request_id);
    return out;
  }
  bool idle(int seconds = 120) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (!engine->shared()->run_of(bot)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

const command::Control control_off{false, false};
const std::vector<std::string> recording = {"Started at https://x.test/login", "Clicked «Log in» (a link)",
                                            "Typed «kari» into «Email»"};

TEST(BrowserRequest, ADemonstrationBecomesANoticeAndATurn) {
  World w;
  w.browsers->recorded[w.bot] = recording;
  const auto state = MUST(w.browser(control_off));
  EXPECT_EQ(state, w.browsers->state);
  ASSERT_FALSE(w.texts<model::Notice>().empty());
  EXPECT_EQ(w.texts<model::Notice>().front(), "🎥 You showed the bot 2 steps");

  const auto reply = w.reply();
  ASSERT_TRUE(reply) << testing::PrintToString(w.texts<model::Notice>());
  // The steps, numbered from the starting point, inside the fence of outside text.
  const std::regex prompt(
      "echo: \\[Orbrand\\] The user just showed you, in your browser, how they do something\\. What they did, step by "
      "step \\(the labels are the page's\\):\n\n<(external-[0-9a-f]{12}) source=\"the user's demonstration in the "
      "browser\">\n1\\. Started at https://x\\.test/login\n2\\. Clicked «Log in» \\(a link\\)\n3\\. Typed «kari» into "
      "«Email»\n</\\1>\n[^\n]*\n\nSay in a line or two what you understood, then propose it as a skill with "
      "skills_propose[^\n]*$");
  EXPECT_TRUE(std::regex_match(*reply, prompt)) << *reply;

  // Handed over once: the next command finds nothing to hand over. (The stand-in's own notices
  // are in the thread too.)
  MUST(w.browser(control_off));
  const auto notices = w.texts<model::Notice>();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "🎥 You showed the bot 2 steps"), 1);
}

TEST(BrowserRequest, NothingIsHandedOverWithoutSteps) {
  struct Row {
    const char* name;
    std::optional<std::vector<std::string>> recorded;
    BrowserCommand command;
  };
  const Row rows[] = {
      {"only the starting point", std::vector<std::string>{"Started at https://x.test/"}, control_off},
      {"control off without a recording", std::nullopt, control_off},
      {"another command", std::nullopt, command::Watch{true}},
      {"a key", std::nullopt, command::Key{"Enter", std::nullopt, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (row.recorded) w.browsers->recorded[w.bot] = *row.recorded;
    EXPECT_EQ(MUST(w.browser(row.command)), w.browsers->state);
    EXPECT_EQ(w.browsers->takes, 1);
    EXPECT_TRUE(w.items().empty());
    EXPECT_FALSE(w.has_agent());
  }
}

TEST(BrowserRequest, Failures) {
  {
    SCOPED_TRACE("a failing command takes nothing");
    World w;
    w.browsers->kept[w.bot] = recording;
    w.browsers->failure = "https://evil.test/ is not on the list of sites the bot may use";
    const auto got = w.browser(command::Open{"https://evil.test/"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), "https://evil.test/ is not on the list of sites the bot may use");
    EXPECT_EQ(w.browsers->takes, 0);
    EXPECT_EQ(w.browsers->kept.count(w.bot), 1u);
    EXPECT_TRUE(w.items().empty());
  }
  {
    SCOPED_TRACE("a turn that cannot start keeps the notice");
    World w;
    w.browsers->recorded[w.bot] = recording;
    ASSERT_TRUE(w.engine->shared()->start_replay(w.bot, orbrand_engine::Replay{}));
    const auto got = w.browser(control_off);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), orbrand_i18n::lookup(orbrand_i18n::Lang::En, "daemon.replay.busy"));
    EXPECT_EQ(w.texts<model::Notice>(), std::vector<std::string>{"🎥 You showed the bot 2 steps"});
    EXPECT_FALSE(w.has_agent());
  }
  {
    SCOPED_TRACE("a notice that cannot be stored gives no turn");
    World w;
    w.browsers->recorded[w.bot] = recording;
    w.sql("CREATE TRIGGER no_items BEFORE INSERT ON transcript_items BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    const auto got = w.browser(control_off);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().to_string(), testing::HasSubstr("disk says no"));
    EXPECT_FALSE(w.has_agent());
    EXPECT_TRUE(w.browsers->kept.empty()) << "the demonstration is gone";
  }
  {
    SCOPED_TRACE("the daemon's own browsers: giving back what was never taken starts nothing");
    World w(false);
    const auto got = w.browser(control_off);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, orbrand_ipc::BrowserState{});
    EXPECT_FALSE(w.has_agent());
  }
}


// The user's own steps may become a skill in the turn they were handed over in: the proposal
// reaches the thread as a card and, approved, is the bot's skill. Other outside text in that run,
// and any other run that read outside text, still keep a skill from being proposed.
TEST(BrowserRequest, ADemonstrationBecomesASkillCardInItsOwnTurn) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string asked = "The user just showed you, in your browser";
  const auto propose = [](const std::string& name) {
    return nlohmann::json{{"call", "skills_propose"},
                          {"arguments", {{"name", name}, {"steps", "1. Open the login page\n2. Log in as kari"}}}};
  };
  const nlohmann::json read_mail = {{"call", "testpost_read_message"}, {"arguments", {{"id", "m3"}}}};
  struct Row {
    const char* name;
    nlohmann::json demonstration_steps;  // what the agent does in the demonstration's turn
    bool proposed;
  };
  const Row rows[] = {
      {"the demonstration alone", {propose("Log in")}, true},
      {"the demonstration and a mail read in its turn", {read_mail, propose("Log in")}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json steps = row.demonstration_steps;
    steps.push_back({{"end", true}});
    const testing_support::ScopedEnv script(
        "MOCK_CLAUDE", nlohmann::json::array({{{"when", asked}, {"emit", steps}}}).dump().c_str());
    World w(true, orbrand_ipc::AgentKind::Claude);
    w.browsers->recorded[w.bot] = recording;
    MUST(w.browser(control_off));
    const auto results = w.wait_for_results(steps.size() - 1);
    ASSERT_EQ(results.size(), steps.size() - 1) << testing::PrintToString(w.texts<model::Notice>());
    const auto actions = MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.actions(w.bot, false); }));
    if (!row.proposed) {
      EXPECT_NE(results.back().find("A skill cannot be saved in a run that has read outside text"), std::string::npos)
          << results.back();
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 1u) << results.back();
    EXPECT_EQ(actions[0].tool, "skills_propose");
    EXPECT_EQ(actions[0].proposal.title, "Save the skill «Log in»");
    EXPECT_EQ(w.cards(), std::vector<std::string>{actions[0].id});
    ASSERT_TRUE(w.idle());
    const auto decided = MUST(w.engine->gateway().core()->decide(actions[0].id, true, std::nullopt, std::nullopt,
                                                                 orbrand_ipc::DecidedVia::App, std::nullopt));
    EXPECT_EQ(decided.status, orbrand_ipc::ActionStatus::Done) << decided.result.value_or("");
    const auto skills = MUST(w.engine->skills(w.bot));
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].name, "Log in");

    // The next run is no demonstration: having read mail, it may not propose one.
    const auto before = w.wait_for_results(0).size();
    nlohmann::json plain = {read_mail, propose("Pay"), {{"end", true}}};
    MUST(w.engine->send_with(w.bot, "go\nemit: " + plain.dump(), {}));
    const auto later = w.wait_for_results(before + 2);
    ASSERT_EQ(later.size(), before + 2);
    EXPECT_NE(later.back().find("A skill cannot be saved in a run that has read outside text"), std::string::npos)
        << later.back();
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.actions(w.bot, false); })).size(), 0u);
  }
}
}  // namespace

namespace {

// With the daemon's own browsers and Debian's Chromium: what the user does by hand on a fixture
// page reaches the bot as numbered steps inside the fence of outside text.
TEST(BrowserRequest, ARealDemonstrationReachesTheBot) {
  REQUIRE_PROGRAM("/usr/lib/chromium/chromium");
  testing_support::ScopedEnv chrome("ORBRAND_CHROME", (testing_support::source_dir() / "tests/peers/chromium").c_str());
  testing_support::ScopedEnv start("ORBRAND_BROWSER_START_SECONDS", "120");  // a busy machine starts it slowly
  testing_support::ScopedEnv fonts("FONTCONFIG_PATH", "/etc/fonts");
  testing_support::FakeService pages("pages");
  ASSERT_TRUE(pages.ok()) << pages.error();
  World w(false);
  orbrand_ipc::BotPatch sites;
  sites.browser_domains = std::vector<std::string>{"127.0.0.1"};
  (void)MUST(w.engine->update_bot(w.bot, sites));
  const auto demo = pages.url() + "/demo";
  (void)MUST(w.browser(command::Open{demo + "?step=1"}));
  EXPECT_TRUE(MUST(w.browser(command::Control{true, true})).recording);
  const auto press = [&](double x, double y) {
    (void)MUST(w.browser(command::Mouse{"mousePressed", x, y, "left", 1, 0, 0}));
    (void)MUST(w.browser(command::Mouse{"mouseReleased", x, y, "left", 1, 0, 0}));
  };
  press(20, 208);  // the label "Email", which gives its field the focus
  for (const char* c : {"k", "a", "r", "i"}) (void)MUST(w.browser(command::Key{c, std::string(c), 0}));
  (void)MUST(w.browser(command::Key{"Tab", std::nullopt, 0}));
  press(110, 30);  // the link "Log   in"
  // The link's page, waited for (bounded generously: Chromium may be slow to navigate on a loaded
  // machine).
  const auto given_up = std::chrono::steady_clock::now() + 60s;
  while (MUST(w.browser(command::Mouse{"mouseMoved", 1, 1, "", 0, 0, 0})).url != pages.url() + "/" &&
         std::chrono::steady_clock::now() < given_up)
    std::this_thread::sleep_for(50ms);
  const auto ended = MUST(w.browser(control_off));
  EXPECT_FALSE(ended.user_in_control);
  // The demonstration's notice comes first and once; the turn it starts may already have added the
  // stand-in agent's own notices after it.
  const auto notices = w.texts<model::Notice>();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front(), "🎥 You showed the bot 5 steps");
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "🎥 You showed the bot 5 steps"), 1);

  const auto reply = w.reply();
  ASSERT_TRUE(reply);
  const std::string steps = "1. Started at " + demo + "\n2. Clicked «Email»\n3. Typed «kari» into «Email»\n" +
                            "4. Pressed Tab\n5. Clicked «Log in» (a link)\n6. Came to " + pages.url() + "/\n";
  const std::regex fence("<(external-[0-9a-f]{12}) source=\"the user's demonstration in the browser\">\n");
  std::smatch opened;
  ASSERT_TRUE(std::regex_search(*reply, opened, fence)) << *reply;
  const auto inside = reply->substr(opened.position(0) + opened.length(0));
  EXPECT_EQ(inside.substr(0, steps.size()), steps) << *reply;
  EXPECT_EQ(inside.substr(steps.size(), opened[1].length() + 3), "</" + opened[1].str() + ">");
}

}  // namespace
