// The tray's waiting count against the real daemon, on a virtual display with a session bus of
// its own (tests/e2e/session.sh) and the fake tray host: a claude bot (the scripted stand-in)
// sends a test mail, which waits for the user as a proposal; the tray's first entry counts it,
// and once a decide request rejects it, counts none.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/tray.hpp"
#include "real_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"
#include "tray_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using ui_testing::wait_until;

TEST(TrayRealDaemon, TheFirstEntryCountsTheProposalUntilItIsRejected) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PYTHON_MODULE("dbus");
  REQUIRE_PYTHON_MODULE("gi");
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("DISPLAY") == nullptr) {
    if (testing_support::in_ci()) FAIL() << "no display or session bus: run under tests/e2e/session.sh";
    GTEST_SKIP() << "skipped: needs a display and a session bus (run through tests/e2e/session.sh)";
  }
  REQUIRE_REAL_DAEMON();
  testing_support::TempHome home;
  const fs::path user = home.path() / "user";
  fs::create_directories(user);
  const std::string agent = (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").string();
  const std::string confine = (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").string();
  // The bots' folders go below the home folder: this test's own.
  testing_support::ScopedEnv home_folder("HOME", user.c_str());
  testing_support::ScopedEnv claude("ORBRAND_AGENT_CLAUDE", agent.c_str());
  testing_support::ScopedEnv sandbox("ORBRAND_CONFINE", confine.c_str());
  testing_support::ScopedEnv undo("ORBRAND_UNDO_SECONDS", "0");
  testing_support::ScopedEnv local("ORBRAND_LOCAL_MODEL", "off");
  testing_support::ScopedEnv webhooks("ORBRAND_WEBHOOK_PORT", "0");

  // Its socket in this test's own folder, which goes with the test.
  testing_support::FakeService host_service("tray_host", {"--socket", (home.path() / "tray-host.sock").string()});
  ASSERT_TRUE(host_service.ok()) << host_service.error();
  ui_testing::TrayHost host(host_service.socket_path());
  auto app = ui_testing::start_app(home.path());
  ASSERT_NE(orbrand::tray::installed(), nullptr);
  ui_testing::RealDaemon daemon;
  std::string error;
  ASSERT_TRUE(daemon.start(home.path(), error)) << error;
  const std::string bot = daemon.created_bot("Post", "claude", error);
  ASSERT_FALSE(bot.empty()) << error;

  EXPECT_EQ(ui_testing::labels(host.item_when("No approvals waiting")).front(), "No approvals waiting");

  // The agent's testpost_send waits for the user.
  const json steps = json::array(
      {{{"call", "testpost_send"},
        {"arguments", {{"to", {"kari@example.no"}}, {"subject", "Møtet"}, {"body", "Torsdag passer."}}}},
       {{"end", true}}});
  const json send = {{"id", 2},
                     {"method", "send"},
                     {"params", {{"bot", bot}, {"text", "Svar Kari\nemit: " + steps.dump()}}}};
  const auto sent = daemon.ask({send.dump()});
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[1].contains("result")) << sent[1].dump();
  std::string action;
  json last;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto listed = daemon.ask({R"({"id":2,"method":"actions","params":{"bot":null,"all":false}})"});
        if (listed.size() == 2) last = listed[1];
        if (listed.size() != 2 || !listed[1].contains("result")) return false;
        for (const auto& entry : listed[1]["result"]["data"])
          if (entry.value("status", "") == "pending") action = entry["id"];
        return !action.empty();
      },
      120s))
      << "no proposal waits: " << last.dump();
  const json shown = host.item_when("1 approval waiting");
  EXPECT_EQ(ui_testing::labels(shown).front(), "1 approval waiting") << shown.dump();

  // Rejected by a raw decide line: nothing waits any more.
  const json decide = {{"id", 2}, {"method", "decide"}, {"params", {{"action", action}, {"approve", false}}}};
  const auto decided = daemon.ask({decide.dump()});
  ASSERT_EQ(decided.size(), 2u);
  ASSERT_TRUE(decided[1].contains("result")) << decided[1].dump();
  EXPECT_EQ(ui_testing::labels(host.item_when("No approvals waiting")).front(), "No approvals waiting");
  app.reset();
}

}  // namespace

int main(int argc, char** argv) {
  // The tray is the desktop's: on the display the runner made.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
