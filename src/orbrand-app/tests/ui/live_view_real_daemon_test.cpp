// The live view of a bot's browser against the real daemon, on a virtual display with a session
// bus of its own (tests/e2e/session.sh): the daemon runs Debian's Chromium for the bot (through
// tests/peers/chromium), whose sites are 127.0.0.1, where tests/fakes/pages.py serves a page with
// a big button that turns it green. The user takes over and clicks the button with the X pointer
// (xdotool, at the screen position of the picture's middle); the pictures that follow show the
// page green. Then the bot asks the user to sign in, and the login card hands the browser over
// and back, and tells the bot.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/view.hpp"
#include "real_daemon.hpp"
#include "scripted_claude.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;
namespace model = tavik_core::model;

bool green(const QColor& colour) { return colour.green() > 150 && colour.red() < 80 && colour.blue() < 80; }

TEST(LiveViewRealDaemon, TakeOverClickTheButtonGiveBackAndSignIn) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/xdotool");
  REQUIRE_PROGRAM("/usr/lib/chromium/chromium");
  if (std::getenv("DISPLAY") == nullptr) {
    if (testing_support::in_ci()) FAIL() << "no display: run under tests/e2e/session.sh";
    GTEST_SKIP() << "skipped: needs a display (run through tests/e2e/session.sh)";
  }
  REQUIRE_REAL_DAEMON();
  testing_support::TempHome home;
  const std::string chrome = (testing_support::source_dir() / "tests/peers/chromium").string();
  // The daemon gives Chromium two minutes to start: a busy machine starts it slowly.
  ui_testing::ScriptedClaude claude(home.path(), {{"ORBRAND_CHROME", chrome},
                                                  {"FONTCONFIG_PATH", "/etc/fonts"},
                                                  {"ORBRAND_BROWSER_START_SECONDS", "120"}});
  testing_support::FakeService pages("pages");
  ASSERT_TRUE(pages.ok()) << pages.error();

  ui_testing::RealDaemon daemon;
  std::string error;
  ASSERT_TRUE(daemon.start(home.path(), error)) << error;
  const std::string bot = daemon.created_bot("Surfer", "claude", error);
  ASSERT_FALSE(bot.empty()) << error;
  const json sites = {{"id", 2},
                      {"method", "update_bot"},
                      {"params", {{"id", bot}, {"patch", {{"browser_domains", json::array({"127.0.0.1"})}}}}}};
  const auto updated = daemon.ask({sites.dump()});
  ASSERT_EQ(updated.size(), 2u);
  ASSERT_TRUE(updated[1].contains("result")) << updated[1].dump();

  auto app = ui_testing::start_app(home.path());
  QQuickWindow* window = app->router().main_window()->window.data();
  orbrand::ViewModel* view = app->router().main_window()->view.data();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_until([&] { return view->view().is_connected(); }, 60s));
  ui_testing::Steps steps;
  const auto text_of = [&](const QString& name) { return ui_testing::text_of(window, name); };
  const auto shown = [&](const QString& name) { return ui_testing::shown(window, name); };
  const auto items = [&]() -> std::vector<model::TranscriptItem> {
    const auto found = view->view().state().threads.find(bot);
    return found == view->view().state().threads.end() ? std::vector<model::TranscriptItem>{} : found->second.items;
  };
  const auto turns_ended = [&] {
    std::size_t count = 0;
    for (const auto& item : items()) count += std::holds_alternative<model::TurnSummary>(item.content) ? 1 : 0;
    return count;
  };
  const auto turn = [&](const json& steps_of_agent) {
    const json send = {{"id", 2},
                       {"method", "send"},
                       {"params", {{"bot", bot}, {"text", "Go on\nemit: " + steps_of_agent.dump()}}}};
    const auto sent = daemon.ask({send.dump()});
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[1].contains("result")) << sent[1].dump();
  };
  QQuickItem* row = wait_for_item(window, QString::fromStdString("bot-" + bot), 30s);
  ASSERT_NE(row, nullptr);
  click(row);
  ASSERT_TRUE(wait_until([&] { return view->page() == "thread"; }));

  // The bot opens the page in its browser.
  turn(json::array({{{"call", "browser_open"}, {"arguments", {{"url", pages.url() + "/green"}}}}, {{"end", true}}}));
  ASSERT_TRUE(wait_until([&] { return turns_ended() == 1; }, 120s));

  // The view: pictures of the page come.
  click(wait_for_item(window, "bot-computer"));
  QQuickItem* picture = wait_for_item(window, "computer-picture", 30s);
  ASSERT_NE(picture, nullptr);
  const auto centre_colour = [&] {
    const QImage shot = window->grabWindow();
    const QPointF centre = picture->mapToScene(QPointF(picture->width() / 2, picture->height() / 2));
    return shot.pixelColor(centre.toPoint());
  };
  ASSERT_TRUE(wait_until([&] { return text_of("computer-title") == "Green"; }, 60s)) << text_of("computer-title").toStdString();
  ASSERT_TRUE(wait_until([&] { return centre_colour().lightness() > 150 && !green(centre_colour()); }, 30s));
  steps.shot(window, "watching");

  // Take over, and click the button with the pointer: the page turns green in the pictures.
  click(find(window, "computer-take-over"));
  ASSERT_TRUE(wait_until([&] { return shown("computer-give-back"); }, 30s)) << text_of("computer-status").toStdString();
  const QPoint on_screen =
      picture->mapToGlobal(QPointF(picture->width() / 2, picture->height() / 2)).toPoint();
  const auto pressed = testing_support::run({"/usr/bin/xdotool", "mousemove", std::to_string(on_screen.x()),
                                             std::to_string(on_screen.y()), "click", "1"});
  ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  ASSERT_TRUE(wait_until([&] { return green(centre_colour()); }, 30s)) << centre_colour().name().toStdString();
  steps.shot(window, "green");
  click(find(window, "computer-give-back"));
  ASSERT_TRUE(wait_until([&] { return shown("computer-take-over"); }, 30s));

  // The bot asks the user to sign in: the card opens the view in the user's control.
  turn(json::array(
      {{{"call", "browser_request_login"}, {"arguments", {{"site", "127.0.0.1"}, {"reason", "The page needs you"}}}},
       {{"end", true}}}));
  QQuickItem* open = nullptr;
  ASSERT_TRUE(wait_until([&] { return (open = ui_testing::drawn_starting(window, "login-open-login:")) != nullptr; }, 120s));
  const QString request = open->objectName().mid(QString("login-open-").size());
  ui_testing::bring_into_view(find(window, "thread-list"), open);
  steps.shot(window, "login-card");
  click(open);
  ASSERT_TRUE(wait_until([&] { return view->live_open() && shown("computer-give-back"); }, 30s));

  // Done, continue: control goes back and the bot is told.
  QQuickItem* done = find(window, "login-done-" + request);
  ASSERT_NE(done, nullptr);
  ui_testing::bring_into_view(find(window, "thread-list"), done);
  click(done);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& item : items())
      if (const auto* said = std::get_if<model::User>(&item.content); said && said->text == "I've signed in to 127.0.0.1. Go on.")
        return true;
    return false;
  }, 60s));
  ASSERT_TRUE(wait_until([&] { return shown("computer-take-over"); }, 30s));
  ASSERT_TRUE(wait_until([&] { return text_of("login-state-" + request) == "Done"; }, 30s))
      << text_of("login-state-" + request).toStdString();
  steps.shot(window, "signed-in");
  app.reset();
}

}  // namespace

int main(int argc, char** argv) {
  // The pointer is the X server's: the window on the display the runner made.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
