// The Claude token button of a bot's settings page on a real X display (the runner,
// tests/e2e/session.sh, makes one): with its field empty it takes the token that xclip put on the
// clipboard; a typed token goes before the clipboard's; the field is emptied at the press.

#include <gtest/gtest.h>

#include <QProcess>
#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

using nlohmann::json;
using ui_testing::click;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

class BotSettingsClipboardTest : public ui_testing::MainWindowTest {
 protected:
  // The tokens of the claude_token requests the window sent, oldest first.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& line : fake_->lines(1)) {
      const json request = json::parse(line);
      if (request["method"] == "claude_token") out.push_back(request["params"]["token"]);
    }
    return out;
  }
};

TEST_F(BotSettingsClipboardTest, AnEmptyFieldTakesTheClipboardsToken) {
  if (std::getenv("DISPLAY") == nullptr) {
    if (testing_support::in_ci()) FAIL() << "no display: run under tests/e2e/session.sh";
    GTEST_SKIP() << "skipped: no display";
  }
  REQUIRE_PROGRAM("/usr/bin/xclip");
  start(R"({"replies":{"list_bots":{"result":{"type":"bots","data":[{"id":"a","name":"Innboks","role":"",)"
        R"("instructions":"","agent":"claude","color":1,"status":"idle","created_at":"2025-03-01T08:00:00Z"}]}},)"
        R"("agents":{"result":{"type":"agents","data":[{"kind":"claude","installed":true,"logged_in":false,)"
        R"("detail":"Not signed in"}]}}}})");
  QQuickItem* row = wait_for_item(window(), "bot-a");
  ASSERT_NE(row, nullptr);
  click(row);
  click(wait_for_item(window(), "bot-settings"));
  QQuickItem* use = wait_for_item(window(), "claude-token-save");
  ASSERT_NE(use, nullptr);

  // xclip holds the clipboard in the foreground until one paste was served, then ends.
  QProcess xclip;
  xclip.start("/usr/bin/xclip", {"-quiet", "-loops", "1", "-selection", "clipboard", "-i"});
  ASSERT_TRUE(xclip.waitForStarted(10000));
  xclip.write("  sk-ant-oat01-copied  \n");
  xclip.closeWriteChannel();
  QTest::qWait(500);  // xclip takes the selection once its input ended
  click(use);
  ASSERT_TRUE(wait_until([&] { return tokens().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(tokens()[0], "sk-ant-oat01-copied");
  if (!wait_until([&] { return xclip.state() == QProcess::NotRunning; }, std::chrono::seconds(30))) {
    xclip.kill();
    xclip.waitForFinished(5000);
  }

  // A typed token goes first, and the field is emptied at the press.
  QQuickItem* field = ui_testing::find(window(), "input-claude_token");
  ASSERT_NE(field, nullptr);
  click(field);
  for (const char c : std::string_view("sk-ant-oat01-typed")) QTest::keyClick(window(), c);
  ASSERT_TRUE(wait_until([&] { return field->property("text").toString() == "sk-ant-oat01-typed"; }));
  steps_.shot(window(), "typed-token");  // the field shows only dots
  click(use);
  ASSERT_TRUE(wait_until([&] { return tokens().size() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(tokens()[1], "sk-ant-oat01-typed");
  EXPECT_EQ(field->property("text").toString(), "");
}

}  // namespace

int main(int argc, char** argv) {
  // The display the runner made.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
