// The browser tools in the engine as serve starts it: offered once a bot is given sites, used by
// the MCP SDK's own client with a token the gateway issued, the sign-in card reaching the apps'
// event channel, and an approved click that reaches the fixture server once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct BrowsingEngine {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "-1"};
  testing_support::ScopedEnv brreg{"ORBRAND_BRREG_API", "http://127.0.0.1:9"};
  testing_support::ScopedEnv chrome{"ORBRAND_CHROME", (testing_support::source_dir() / "tests/peers/chromium").c_str()};
  testing_support::ScopedEnv start{"ORBRAND_BROWSER_START_SECONDS", "120"};  // a busy machine starts it slowly
  testing_support::ScopedEnv fonts{"FONTCONFIG_PATH", "/etc/fonts"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::string bot;
  std::shared_ptr<orbrandd::Engine> engine;

  BrowsingEngine() {
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Ada", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~BrowsingEngine() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }
  Json script(const Json& steps) {
    auto run = testing_support::run_mcp_script(engine->gateway().url(), steps.dump());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return Json::parse(run.out.empty() ? "[]" : run.out);
  }
  std::vector<std::string> browser_tools() {
    std::vector<std::string> names;
    const auto got = script(Json::array({{{"connect", engine->gateway().issue(bot)}}, {{"list", true}}}));
    for (const auto& tool : got[1]["tools"])
      if (tool["name"].get<std::string>().rfind("browser_", 0) == 0) names.push_back(tool["name"]);
    return names;
  }
};

TEST(EngineBrowserTools, OfferedWithSitesUsedOverMcpAndApprovedOnce) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  REQUIRE_PROGRAM("/usr/lib/chromium/chromium");
  BrowsingEngine e;
  testing_support::FakeService pages("pages");
  ASSERT_TRUE(pages.ok()) << pages.error();

  EXPECT_TRUE(e.browser_tools().empty());
  orbrand_ipc::BotPatch sites;
  sites.browser_domains = std::vector<std::string>{"127.0.0.1"};
  (void)MUST(e.engine->update_bot(e.bot, sites));
  EXPECT_EQ(e.browser_tools(), (std::vector<std::string>{"browser_open", "browser_snapshot", "browser_read",
                                                         "browser_fill", "browser_click", "browser_screenshot",
                                                         "browser_click_at", "browser_type", "browser_back",
                                                         "browser_request_login"}));

  auto events = e.engine->channels().events.subscribe();
  const std::string form = pages.url() + "/form";
  const auto got = e.script(Json::array({
      {{"connect", e.engine->gateway().issue(e.bot)}},
      {{"call", "browser_open"}, {"arguments", {{"url", form}}}},
      {{"call", "browser_snapshot"}, {"arguments", Json::object()}},
      {{"call", "browser_request_login"}, {"arguments", {{"site", "127.0.0.1"}, {"reason", "Your account"}}}},
  }));
  EXPECT_EQ(got[1]["content"][0]["text"], "Opened «Fixture» (" + form + "). Use browser_snapshot to see it.");
  const std::string snapshot = got[2]["content"][0]["text"];
  EXPECT_NE(snapshot.find("web page " + form), std::string::npos) << snapshot;
  EXPECT_EQ(got[3]["content"][0]["text"],
            "Asked the user to sign in to 127.0.0.1 in your browser. Stop now and wait: they will tell you when they "
            "are done.");

  // The sign-in card reaches the apps as an item, and the browser is announced with the page the
  // calls left. Calls close together share the announcement that still waits, so the three calls
  // bring one to three of them, besides one for each host the browser was refused.
  bool question = false;
  int browser_events = 0;
  Json shown = Json::object();  // the state the last announcement carried
  const auto until = std::chrono::steady_clock::now() + 60s;
  while ((!question || shown.value("url", "") != form) && std::chrono::steady_clock::now() < until) {
    auto next = events.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!next) continue;
    if (const auto* text = std::get_if<orbrandd::EventLine>(&*next)) {
      const Json event = Json::parse(**text);
      if (event["event"] == "browser" && event["bot"] == e.bot) {
        ++browser_events;
        shown = event["state"];
      }
      if (event["event"] == "item" && (**text).find("\"login:") != std::string::npos) {
        question = true;
        EXPECT_NE((**text).find("Sign in to 127.0.0.1"), std::string::npos) << **text;
      }
    }
  }
  EXPECT_TRUE(question);
  EXPECT_EQ(shown.value("url", ""), form) << shown.dump();
  EXPECT_EQ(shown.value("open", false), true) << shown.dump();
  EXPECT_GE(browser_events, 1);
  EXPECT_LE(browser_events, 3 + static_cast<int>(shown.value("refused", Json::array()).size())) << shown.dump();

  // The Send click of the post form waits; approved, the form is posted once.
  std::string send;
  for (const auto& line : {snapshot}) {
    const auto at = line.find("\"Send\"");
    const auto open = line.rfind("[e", at);
    if (at != std::string::npos && open != std::string::npos)
      send = line.substr(open + 1, line.find(']', open) - open - 1);
  }
  ASSERT_FALSE(send.empty()) << snapshot;
  const auto clicked = e.script(Json::array({
      {{"connect", e.engine->gateway().issue(e.bot)}},
      {{"call", "browser_click"}, {"arguments", {{"ref", send}, {"label", "Send"}}}},
  }));
  const auto pending = MUST(e.engine->gateway().core()->store().lock()->actions(e.bot, true));
  ASSERT_EQ(pending.size(), 1u) << clicked.dump();
  EXPECT_EQ(pending[0].proposal.title, "Click «Send» on 127.0.0.1");
  (void)MUST(e.engine->gateway().core()->decide(pending[0].id, true, std::nullopt, std::nullopt,
                                                orbrand_ipc::DecidedVia::App, std::nullopt));
  const auto posts = testing_support::python(
      "import sys, urllib.request\nprint(urllib.request.urlopen(sys.argv[1]).read().decode())", {pages.url() + "/posts"});
  EXPECT_EQ(posts.out, "1\n");
}

}  // namespace
