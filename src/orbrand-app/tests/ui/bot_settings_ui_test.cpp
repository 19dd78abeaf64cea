// A bot's settings page in process, with the real QML on the offscreen platform against the fake
// daemon: opened from the conversation's header, typed into, saved, with the rule preview shown,
// answered and sent, checked on the request lines the fake daemon records.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

std::string bot_line() {
  return R"({"id":"a","name":"Innboks","role":"Reads the mail","instructions":"Be brief","agent":"tavik",)"
         R"("color":1,"status":"idle","created_at":"2025-03-01T08:00:00Z","rehearsal":true,"spent_today_usd":1.5,)"
         R"("browser_domains":["example.com"],"policy":{"rules":[{"class":"finance","decision":"allow_logged"}]}})";
}

// Nine calls that would go without asking: eight rows and one more.
std::string preview() {
  std::vector<std::string> items;
  for (int i = 1; i <= 9; ++i) {
    items.push_back(fmt::format(R"({{"title":"Send mail {}","at":"2025-03-01T10:0{}:00Z","first_recipient":{},)"
                                R"("was":{}}})",
                                i, i, i == 1 ? "true" : "false", i == 1 ? R"("rejected")" : "null"));
  }
  return fmt::format(R"({{"days":30,"calls":40,"unasked":{},"asked":0}})", app_testing::list(items));
}

using ui_testing::PageUser;

class BotSettingsUiTest : public ui_testing::MainWindowTest, public PageUser {
 protected:
  QQuickWindow* page_window() const override { return window(); }

  void open_page() {
    start(fmt::format(R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
                      R"("preview_rules":{{"result":{{"type":"rule_preview","data":{}}}}}}}}})",
                      bot_line(), preview()));
    QQuickItem* row = wait_for_item(window(), "bot-a");
    ASSERT_NE(row, nullptr);
    click(row);
    QQuickItem* button = wait_for_item(window(), "bot-settings");
    ASSERT_NE(button, nullptr);
    click(button);
    ASSERT_NE(wait_for_item(window(), "settings"), nullptr);
  }

  // The requests of the method the window's connection sent, oldest first.
  std::vector<json> sent(std::string_view method) const {
    std::vector<json> out;
    for (const auto& line : fake_->lines(1)) {
      json request = json::parse(line);
      if (request.at("method") == method) out.push_back(std::move(request));
    }
    return out;
  }
};

TEST_F(BotSettingsUiTest, RenameAndANewSiteAreSavedAndThePageCloses) {
  open_page();
  ASSERT_TRUE(wait_until([&] { return text_of("settings-title") == "Settings for Innboks"; }));
  EXPECT_EQ(text_of("input-name"), "Innboks");
  EXPECT_EQ(text_of("input-sites"), "example.com");
  // The bot as reported is in rehearsal: the shadow buttons show.
  EXPECT_TRUE(shown("shadow"));
  EXPECT_TRUE(shown("models-loading"));
  EXPECT_EQ(find(window(), "budget-field")->property("label").toString(), "Daily budget in $ (spent today: $1.50)");
  // Finance cannot be chosen; the classes' chips follow the defaults.
  EXPECT_EQ(find(window(), "Draft-Allow")->property("kind").toString(), "primary");
  EXPECT_EQ(find(window(), "Send-Propose")->property("kind").toString(), "primary");
  EXPECT_EQ(find(window(), "Finance-Allow"), nullptr);
  steps_.shot(window(), "opened");

  type("input-name", "Innboks 2");
  type("input-sites", "example.com, https://www.Portal.no/login");
  steps_.shot(window(), "typed");
  press("settings-save");
  ASSERT_TRUE(wait_until([&] { return sent("update_bot").size() == 1; }));
  EXPECT_TRUE(sent("preview_rules").empty()) << "the finance rule is carried, so a rename needs no preview";
  const json patch = sent("update_bot")[0]["params"]["patch"];
  EXPECT_EQ(patch["name"], "Innboks 2");
  EXPECT_EQ(patch["browser_domains"], json::parse(R"(["example.com","portal.no"])"));
  EXPECT_EQ(patch["policy"], json::parse(R"({"rules":[{"class":"finance","decision":"allow_logged"}]})"));
  EXPECT_EQ(patch["instructions"], "Be brief");
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  steps_.shot(window(), "saved");
}

TEST_F(BotSettingsUiTest, TabMovesOutOfTheInstructionsAndCtrlTabTypesATab) {
  open_page();
  QQuickItem* instructions = reveal("input-instructions");
  ASSERT_NE(instructions, nullptr);
  window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
  instructions->forceActiveFocus();
  QTest::keyClick(window(), Qt::Key_End, Qt::ControlModifier);
  ui_testing::press(window(), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_TRUE(instructions->hasActiveFocus());
  EXPECT_EQ(text_of("input-instructions"), "Be brief\t");
  ui_testing::press(window(), Qt::Key_Tab);
  EXPECT_FALSE(ui_testing::has_focus_within(window(), instructions));
  instructions->forceActiveFocus();
  ui_testing::press(window(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_FALSE(ui_testing::has_focus_within(window(), instructions));
  EXPECT_EQ(text_of("input-instructions"), "Be brief\t");
  // Framed, as every multi-line field.
  auto* frame = instructions->property("background").value<QQuickItem*>();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isVisible());
}

TEST_F(BotSettingsUiTest, APolicyChangeShowsThePreviewFirst) {
  open_page();
  ASSERT_TRUE(wait_until([&] { return text_of("settings-title") == "Settings for Innboks"; }));
  type("input-role", "Sorts the mail");
  press("Internal-Propose");
  ASSERT_TRUE(wait_until([&] { return find(window(), "Internal-Propose")->property("kind") == "primary"; }));
  press("settings-save");
  ASSERT_TRUE(wait_until([&] { return shown("preview"); }));
  ASSERT_EQ(sent("preview_rules").size(), 1u);
  EXPECT_EQ(sent("preview_rules")[0]["params"]["policy"],
            json::parse(R"({"rules":[{"class":"internal","decision":"propose"},)"
                        R"({"class":"finance","decision":"allow_logged"}]})"));
  EXPECT_TRUE(sent("update_bot").empty());
  EXPECT_EQ(text_of("preview-title"), "With these rules, the last 30 days");
  EXPECT_EQ(text_of("preview-summary"),
            "9 of the bot's 40 calls would have gone without asking you: 1 to an address nothing has been sent to, "
            "and 1 that you rejected.");
  EXPECT_TRUE(shown("preview-row-7"));
  EXPECT_EQ(find(window(), "preview-row-8"), nullptr);
  EXPECT_EQ(text_of("preview-more"), "…and 1 more");
  EXPECT_FALSE(shown("preview-asked"));
  reveal("preview");
  steps_.shot(window(), "preview");

  // Back: the pending save goes, the inputs stay as typed.
  press("preview-back");
  ASSERT_TRUE(wait_until([&] { return !shown("preview"); }));
  EXPECT_EQ(text_of("input-role"), "Sorts the mail");
  EXPECT_TRUE(sent("update_bot").empty());

  // Saving again asks again; Save anyway sends the patch and closes the page.
  press("settings-save");
  ASSERT_TRUE(wait_until([&] { return shown("preview"); }));
  EXPECT_EQ(sent("preview_rules").size(), 2u);
  reveal("preview-save");
  steps_.shot(window(), "preview-again");
  press("preview-save");
  ASSERT_TRUE(wait_until([&] { return sent("update_bot").size() == 1; }));
  EXPECT_EQ(sent("update_bot")[0]["params"]["patch"]["role"], "Sorts the mail");
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
}

TEST_F(BotSettingsUiTest, ErrorsDeleteAndTheTokenField) {
  open_page();
  ASSERT_TRUE(wait_until([&] { return text_of("settings-title") == "Settings for Innboks"; }));
  type("input-run_tokens", "1.5");
  type("input-domains", "intranet");
  press("settings-save");
  ASSERT_TRUE(wait_until([&] { return shown("settings-error"); }));
  EXPECT_EQ(text_of("settings-error"), "«1.5» is not a number of tokens");
  EXPECT_TRUE(sent("update_bot").empty() && sent("preview_rules").empty());
  steps_.shot(window(), "error");

  // The Claude token field hides what is typed. It shows only for an installed Claude Code.
  EXPECT_EQ(find(window(), "input-claude_token")->property("echoMode").toInt(), 2);  // TextInput.Password

  // Delete: the first press arms, the second sends.
  press("settings-delete");
  ASSERT_TRUE(wait_until([&] { return text_of("settings-delete") == "Click again to delete «Innboks»"; }));
  EXPECT_EQ(find(window(), "settings-delete")->property("kind").toString(), "danger");
  EXPECT_TRUE(sent("delete_bot").empty());
  steps_.shot(window(), "delete-armed");
  press("settings-delete");
  ASSERT_TRUE(wait_until([&] { return sent("delete_bot").size() == 1; }));
  EXPECT_EQ(sent("delete_bot")[0]["params"]["bot"], "a");

  // Cancel leaves without a request.
  const auto before = fake_->lines(1).size();
  press("settings-cancel");
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  EXPECT_EQ(fake_->lines(1).size(), before);
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
