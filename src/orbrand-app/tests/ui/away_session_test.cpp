// The away summary with real window activation under a virtual display: the focus goes to
// another X window (an xmessage) and comes back after two seconds; the window tells the daemon
// both changes and asks what happened, the panel shows, and its row opens that bot's thread.

#include <gtest/gtest.h>

#include <QProcess>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>

#include <cstdlib>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

std::string script() {
  return fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
      R"("items":{{"result":{{"type":"items","data":[{}]}}}},)"
      R"("away":{{"result":{{"type":"away","data":[{{"bot":"a","state":"finished","line":"Filed the receipts",)"
      R"("runs":1,"cost_usd":0.25,"pending":0}}]}}}}}}}})",
      app_testing::bot_json("a"), app_testing::item_json(1, "user", "hello"));
}

// Gives the X input focus to the window, as a window manager would on a click; without one,
// xdotool's activation has nothing to ask, so the focus is set directly.
void focus_x_window(const std::string& id) {
  const auto activated = testing_support::run({"/usr/bin/xdotool", "windowactivate", "--sync", id});
  if (activated.exit_code == 0 && activated.err.find("_NET_ACTIVE_WINDOW") == std::string::npos) return;
  const auto focused = testing_support::run({"/usr/bin/xdotool", "windowfocus", "--sync", id});
  ASSERT_EQ(focused.exit_code, 0) << focused.err;
}

class AwaySessionTest : public ui_testing::MainWindowTest {
 protected:
  void TearDown() override {
    if (other_) {
      other_->kill();
      other_->waitForFinished(10000);
      other_.reset();
    }
    ::unsetenv("ORBRAND_AWAY_SECONDS");
    MainWindowTest::TearDown();
  }
  std::unique_ptr<QProcess> other_;
};

TEST_F(AwaySessionTest, FocusElsewhereAndBack) {
  REQUIRE_DISPLAY();
  REQUIRE_PROGRAM("/usr/bin/xdotool");
  REQUIRE_PROGRAM("/usr/bin/xmessage");
  testing_support::set_env("ORBRAND_AWAY_SECONDS", "1");
  start(script());
  ASSERT_NE(wait_for_item(window(), "bot-a"), nullptr);
  const std::string own = std::to_string(window()->winId());
  focus_x_window(own);
  ASSERT_TRUE(wait_until([&] { return window()->isActive(); }));
  const auto presence_before = sent("presence").size();

  // Another X window takes the focus.
  other_ = std::make_unique<QProcess>();
  other_->start("/usr/bin/xmessage", {"-name", "orbrand-away-other", "-geometry", "+900+600", "elsewhere"});
  ASSERT_TRUE(other_->waitForStarted(10000));
  std::string other_id;
  ASSERT_TRUE(wait_until([&] {
    const auto found = testing_support::run({"/usr/bin/xdotool", "search", "--onlyvisible", "--classname", "orbrand-away-other"});
    if (found.exit_code != 0 || found.out.empty()) return false;
    other_id = found.out.substr(0, found.out.find('\n'));
    return true;
  }));
  focus_x_window(other_id);
  ASSERT_TRUE(wait_until([&] { return !window()->isActive(); }))
      << "focus on " << testing_support::run({"/usr/bin/xdotool", "getwindowfocus"}).out << " own " << own
      << " other " << other_id;
  ASSERT_TRUE(wait_sent("presence", presence_before + 1));
  EXPECT_EQ(sent("presence").back(), R"("method":"presence","params":{"active":false}})");
  EXPECT_TRUE(sent("away").empty());

  QTest::qWait(2000);
  focus_x_window(own);
  ASSERT_TRUE(wait_until([&] { return window()->isActive(); }));
  ASSERT_TRUE(wait_sent("away", 1));
  EXPECT_EQ(sent("presence").back(), R"("method":"presence","params":{"active":true}})");
  EXPECT_TRUE(sent("away").front().starts_with(R"("method":"away","params":{"since":")"));

  QQuickItem* row = wait_for_item(window(), "away-a");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(ui_testing::text_of(window(), "away-title").startsWith("While you were away ("));
  steps_.shot(window(), "away");
  ui_testing::click(row);
  ASSERT_TRUE(wait_until([&] { return !view()->away_shown() && view()->page() == "thread"; }));
  EXPECT_EQ(view()->view().state().selected, "a");
  ASSERT_NE(wait_for_item(window(), "thread"), nullptr);
  steps_.shot(window(), "thread");
}

}  // namespace

int main(int argc, char** argv) {
  // The display the runner made: focus moves between real X windows.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
