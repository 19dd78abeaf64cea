// A bot's settings page against the real daemon: the bot is of agent `claude` (the scripted
// stand-in, src/orbrandd/tests/fixtures/scripted_claude.py), made over the daemon's socket.
// Covered: a rename and a site added, saved and read back from the daemon's record, the sidebar
// and the header; a routine made in the form, paused from its chip and deleted from the panel,
// with `orbrandd routines` asked at each step; a GitHub token refused with the daemon's words and
// one accepted, against tests/fakes/github.py behind ORBRAND_GITHUB_API.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "real_daemon.hpp"
#include "scripted_claude.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

class BotSettingsRealDaemonTest : public ::testing::Test, public ui_testing::PageUser {
 protected:
  QQuickWindow* page_window() const override {
    const auto& recorded = app_->router().main_window();
    return recorded ? recorded->window.data() : nullptr;
  }

  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_REAL_DAEMON();
    github_ = std::make_unique<testing_support::FakeService>(
        "github", std::vector<std::string>{"--login", "kari-dev", "--token", "ghp_Right42"});
    ASSERT_TRUE(github_->ok()) << github_->error();
    claude_ = std::make_unique<ui_testing::ScriptedClaude>(
        home_.path(), std::vector<std::pair<std::string, std::string>>{{"ORBRAND_GITHUB_API", github_->url()}});
    std::string error;
    ASSERT_TRUE(daemon_.start(home_.path(), error)) << error;
    bot_ = daemon_.created_bot("Innboks", "claude", error);
    ASSERT_FALSE(bot_.empty()) << error;
    // One site the bot has already, to which the user adds one.
    const json sites = {{"id", 2},
                        {"method", "update_bot"},
                        {"params", {{"id", bot_}, {"patch", {{"browser_domains", {"127.0.0.1"}}}}}}};
    const auto patched = daemon_.ask({sites.dump()});
    ASSERT_EQ(patched.size(), 2u);
    ASSERT_TRUE(patched[1].contains("result")) << patched[1].dump();

    app_ = ui_testing::start_app(home_.path());
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(wait_until([&] { return view()->view().is_connected(); }, 60s));
  }

  void TearDown() override { app_.reset(); }

  QQuickWindow* window() const { return page_window(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }
  std::string text(const QString& name) const { return ui_testing::text_of(window(), name).toStdString(); }

  // Leaves the settings page without saving: back to the conversation.
  void close_settings() {
    press("settings-cancel");
    ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  }
  // Selects the bot: its conversation with the routine chips in the header.
  void open_thread() {
    QQuickItem* row = wait_for_item(window(), QString::fromStdString("bot-" + bot_), 60s);
    ASSERT_NE(row, nullptr);
    click(row);
    ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  }
  // Opens the bot's settings page from the conversation's header.
  void open_settings() {
    ASSERT_NO_FATAL_FAILURE(open_thread());
    QQuickItem* button = wait_for_item(window(), "bot-settings");
    ASSERT_NE(button, nullptr);
    click(button);
    ASSERT_NE(wait_for_item(window(), "settings"), nullptr);
  }

  // What `orbrandd routines` prints, run as the user would in a terminal.
  std::string routines_command() const {
    const auto listed =
        testing_support::run({(testing_support::binary_dir() / "src/orbrandd/orbrandd").string(), "routines"});
    return listed.out + listed.err;
  }
  // The daemon's routines of the bot.
  json routines() const {
    const json request = {{"id", 2}, {"method", "routines"}, {"params", {{"bot", bot_}}}};
    const auto replies = daemon_.ask({request.dump()});
    if (replies.size() != 2 || !replies[1].contains("result")) return json::array();
    return replies[1]["result"]["data"];
  }

  testing_support::TempHome home_;
  std::unique_ptr<testing_support::FakeService> github_;
  std::unique_ptr<ui_testing::ScriptedClaude> claude_;
  ui_testing::RealDaemon daemon_;
  std::string bot_;
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(BotSettingsRealDaemonTest, ARenameAndAnAddedSiteReachTheDaemonTheSidebarAndTheHeader) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_TRUE(wait_until([&] { return text("input-sites") == "127.0.0.1"; })) << text("input-sites");
  type("input-name", "Innboks 2");
  // The site goes after the one there, as the user adds it at the end of the field.
  QQuickItem* sites = reveal("input-sites");
  ASSERT_NE(sites, nullptr);
  click(sites);
  ASSERT_TRUE(wait_until([&] { return sites->hasActiveFocus(); }));
  QTest::keyClick(window(), Qt::Key_End);
  for (const char c : std::string(", portal.example.no")) QTest::keyClick(window(), c);
  steps_.shot(window(), "typed");
  press("settings-save");

  ASSERT_TRUE(wait_until([&] { return daemon_.bot_record(bot_).value("name", "") == "Innboks 2"; }, 60s))
      << daemon_.bot_record(bot_).dump();
  EXPECT_EQ(daemon_.bot_record(bot_)["browser_domains"], json::parse(R"(["127.0.0.1","portal.example.no"])"));
  EXPECT_TRUE(wait_until([&] { return text("bot-name") == "Innboks 2"; })) << text("bot-name");
  EXPECT_TRUE(wait_until([&] {
    QQuickItem* header = find(window(), "thread-name");
    return header != nullptr && header->isVisible() && header->property("text").toString() == "Innboks 2";
  })) << text("thread-name");
  steps_.shot(window(), "saved");
}

TEST_F(BotSettingsRealDaemonTest, ARoutineMadePausedAndDeletedAsTheCommandLineSees) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  press("routine-new");
  ASSERT_TRUE(wait_until([&] { return shown("routine-form"); }));
  // Weekdays is the form's first choice.
  press("every-weekday");
  type("routine-name", "Morning");
  type("routine-prompt", "Sort the inbox");
  type("routine-time", "09:15");
  steps_.shot(window(), "routine-form");
  press("routine-save");
  ASSERT_TRUE(wait_until([&] { return routines().size() == 1; }, 60s)) << text("routine-message");
  const json made = routines()[0];
  EXPECT_EQ(made["name"], "Morning");
  EXPECT_EQ(made["prompt"], "Sort the inbox");
  EXPECT_EQ(made["schedule"]["kind"], "weekdays") << made.dump();
  EXPECT_EQ(made["schedule"]["time"], "09:15") << made.dump();
  EXPECT_EQ(made["enabled"], true);
  const std::string id = made["id"];
  const QString chip = QString::fromStdString("routine-" + id);

  // The chip reads what the daemon's description says, as the command line prints it.
  ASSERT_NO_FATAL_FAILURE(close_settings());
  ASSERT_NE(wait_for_item(window(), chip, 30s), nullptr);
  const std::string label = text(chip);
  ASSERT_TRUE(label.starts_with("Morning · ")) << label;
  const std::string described = label.substr(std::string("Morning · ").size());
  EXPECT_EQ(described, "every weekday at 09:15");
  std::string listed = routines_command();
  EXPECT_NE(listed.find(id + "  «Morning» " + described + "  next "), std::string::npos) << listed;
  steps_.shot(window(), "chip");

  // Paused from the chip: the daemon's changed routine comes back, and the command line agrees.
  click(find(window(), chip));
  ASSERT_TRUE(wait_until([&] { return text(chip) == label + " · paused"; }, 30s)) << text(chip);
  EXPECT_EQ(routines()[0]["enabled"], false);
  listed = routines_command();
  EXPECT_NE(listed.find(id + "  «Morning» " + described + " (paused)"), std::string::npos) << listed;
  steps_.shot(window(), "paused");

  // Deleted with two presses on the panel's row: the routine and its chip go.
  click(wait_for_item(window(), "bot-settings"));
  ASSERT_NE(wait_for_item(window(), QString::fromStdString("routine-row-" + id)), nullptr);
  press(QString::fromStdString("routine-delete-" + id));
  ASSERT_TRUE(wait_until([&] { return text(QString::fromStdString("routine-delete-" + id)) == "Delete it?"; }));
  EXPECT_EQ(routines().size(), 1u) << "one press deletes nothing";
  press(QString::fromStdString("routine-delete-" + id));
  ASSERT_TRUE(wait_until([&] { return routines().empty(); }, 30s));
  EXPECT_EQ(routines_command().find(id), std::string::npos) << routines_command();
  ASSERT_NO_FATAL_FAILURE(close_settings());
  EXPECT_TRUE(wait_until([&] { return find(window(), chip) == nullptr; }, 30s)) << text(chip);
  steps_.shot(window(), "deleted");
}

TEST_F(BotSettingsRealDaemonTest, AGitHubTokenRefusedWithTheDaemonsWordsThenConnected) {
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_TRUE(wait_until([&] { return text("connection-state-github") == "Not connected"; }, 30s))
      << text("connection-state-github");

  // A token GitHub does not know: the daemon's refusal, word for word, under the section.
  type("input-token-github", "ghp_Wrong1");
  press("github-connect");
  ASSERT_TRUE(wait_until([&] { return !text("connect-notice").empty(); }, 60s));
  const json refused = {{"id", 2},
                        {"method", "connect_token"},
                        {"params", {{"bot", bot_}, {"connector", "github"}, {"token", "ghp_Wrong1"}}}};
  const auto answer = daemon_.ask({refused.dump()});
  ASSERT_EQ(answer.size(), 2u);
  ASSERT_TRUE(answer[1].contains("error")) << answer[1].dump();
  EXPECT_EQ(text("connect-notice"), answer[1]["error"].get<std::string>());
  EXPECT_EQ(text("connection-state-github"), "Not connected");
  reveal("connect-notice");
  steps_.shot(window(), "refused");

  // The right one, pasted with spaces around it: connected as the token's owner.
  type("input-token-github", " ghp_Right42 ");
  QQuickItem* token = find(window(), "input-token-github");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->property("echoMode").toInt(), 2) << "password echo";
  EXPECT_FALSE(token->property("displayText").toString().contains("Right")) << "the token shows as dots";
  press("github-connect");
  ASSERT_TRUE(wait_until([&] { return text("connection-state-github") == "Connected to kari-dev"; }, 60s))
      << text("connection-state-github") << " / " << text("connect-notice");
  reveal("connection-github");
  steps_.shot(window(), "connected");
}

}  // namespace

int main(int argc, char** argv) {
  // Routine times in one zone, the app's and the daemon's alike.
  ::setenv("TZ", "Europe/Oslo", 1);
  return ui_testing::run(argc, argv);
}
