// The main window's layout in process, with the real QML on the offscreen platform against the
// fake daemon: the title, the sidebar's rows, counts, filter, update buttons and profile, the
// conversation's header, failed-run row, notices and activity box, the requests their buttons
// send, and the one-second clock changing texts without making rows anew.

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/sidebar.hpp"
#include "orbrand_app/ui/settings_window.hpp"
#include "orbrand_app/ui/updates.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// A bot as the daemon writes it; `extra` adds members.
std::string bot(std::string_view id, std::string_view name, std::string_view status, std::string_view extra = "",
                std::string_view role = "Reads the mail") {
  return fmt::format(
      R"({{"id":"{}","name":{},"role":{},"instructions":"","agent":"tavik","color":9,)"
      R"("status":"{}","created_at":"2025-03-01T08:00:00Z"{}}})",
      id, app_testing::quoted(name), app_testing::quoted(role), status, extra);
}

std::string tool_call_json(std::int64_t seq, std::string_view created) {
  return fmt::format(
      R"({{"id":"0190a5c5-0000-7000-8000-{:012}","thread_id":"0190a5c2-0000-7000-8000-000000000000","seq":{},)"
      R"("content":{{"kind":"tool_use","tool_use_id":"t1","name":"mcp__orbrand__testpost_list_inbox",)"
      R"("input":{{"query":"invoices"}}}},"created_at":"{}"}})",
      seq, seq, created);
}

class MainWindowUiTest : public ui_testing::MainWindowTest {
 protected:
  void TearDown() override {
    orbrand::set_update_available(std::nullopt);
    MainWindowTest::TearDown();
  }

  // Bots on start-up, with the replies of `more` beside list_bots.
  void start_with_bots(const std::vector<std::string>& bots, std::string_view more = "") {
    start(fmt::format(R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":{}}}}}{}}}}})",
                      app_testing::list(bots), more));
  }

  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  bool shown(const QString& name) const { return ui_testing::shown(window(), name); }
  QQuickItem* child(QQuickItem* parent, const QString& name) const {
    return parent ? parent->findChild<QQuickItem*>(name) : nullptr;
  }
  // How many requests of the method with exactly these parameters the window's connection sent.
  long sent(std::string_view method, std::string_view params) const {
    const std::string tail = fmt::format(R"("method":"{}","params":{}}})", method, params);
    const auto lines = fake_->lines(1);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(tail); });
  }
};

TEST_F(MainWindowUiTest, SidebarRowsCountsAndProfile) {
  const std::string running_start = base::Instant::from_unix(base::Instant::now().unix_seconds() - 5)->to_rfc3339();
  start_with_bots(
      {bot("a", "Innboks", "running", fmt::format(R"(,"pending":3,"run_started_at":"{}")", running_start)),
       bot("b", "Økonomi", "failed", R"(,"last_line":"The bank did not answer")"),
       bot("c", "Kalender", "idle", "", "")},
      fmt::format(R"(,"cases":{{"result":{{"type":"cases","data":[{},{},{}]}}}},)"
                  R"("actions":{{"result":{{"type":"actions","data":[{},{}]}}}})",
                  app_testing::case_json("c1"), app_testing::case_json("c2", "closed"), app_testing::case_json("c3"),
                  app_testing::action_json("p1"), app_testing::action_json("p2")));
  auto* row_a = wait_for_item(window(), "bot-a");
  ASSERT_NE(row_a, nullptr);
  ASSERT_TRUE(wait_until([&] { return view()->pending_count() == 2 && view()->open_cases() == 2; }));
  ASSERT_NE(wait_for_item(window(), "bot-c"), nullptr);

  // The running bot: its dot, its badge and what it does with the run's time.
  EXPECT_TRUE(child(row_a, "running-dot")->isVisible());
  EXPECT_EQ(child(row_a, "bot-pending")->property("count").toInt(), 3);
  EXPECT_TRUE(child(row_a, "bot-line")->property("text").toString().startsWith("Starting and reading your message… · 0:0"));
  EXPECT_EQ(child(row_a, "avatar-letter")->property("text").toString(), "I");
  // The failed bot's line in the danger colour, the idle one's role (here empty) muted.
  auto* row_b = find(window(), "bot-b");
  EXPECT_FALSE(child(row_b, "running-dot")->isVisible());
  EXPECT_FALSE(child(row_b, "bot-pending")->isVisible());
  EXPECT_EQ(child(row_b, "bot-line")->property("text").toString(), "The bank did not answer");
  const QColor danger = child(row_b, "bot-line")->property("color").value<QColor>();
  const QColor muted = child(find(window(), "bot-c"), "bot-line")->property("color").value<QColor>();
  EXPECT_NE(danger, muted);
  EXPECT_EQ(child(row_b, "bot-when")->property("text").toString(),
            QString::fromStdString(orbrand::view::when(*base::Instant::from_unix(1740816000), base::Instant::now(),
                                                       orbrand_i18n::Lang::En)));
  // The approvals badge and the count of open cases.
  EXPECT_EQ(find(window(), "queue-badge")->property("count").toInt(), 2);
  EXPECT_TRUE(shown("queue-badge"));
  EXPECT_EQ(text_of("cases-count"), "2");
  // The profile's initials follow the account's name.
  EXPECT_EQ(text_of("profile-initials"),
            QString::fromStdString(orbrand::view::initials(view()->view().state().user_name)));
  // The icons come from the app's own set.
  EXPECT_EQ(find(window(), "search-icon")->property("status").toInt(), 1);  // Image.Ready
  // Nothing between the list and the profile without updates.
  EXPECT_FALSE(shown("update-ready"));
  steps_.shot(window(), "sidebar");

  // The filter: by role too, case-blind; "No results" only when nothing passes.
  auto* bots = find(window(), "bots");
  auto* search = find(window(), "search");
  search->setProperty("text", "ØKONOMI");
  ASSERT_TRUE(wait_until([&] { return bots->property("count").toInt() == 1; }));
  EXPECT_FALSE(shown("no-results"));
  search->setProperty("text", "reads THE");
  ASSERT_TRUE(wait_until([&] { return bots->property("count").toInt() == 2; }));
  search->setProperty("text", "zzz");
  ASSERT_TRUE(wait_until([&] { return bots->property("count").toInt() == 0; }));
  EXPECT_TRUE(shown("no-results"));
  steps_.shot(window(), "no-results");
  search->setProperty("text", "");
  ASSERT_TRUE(wait_until([&] { return bots->property("count").toInt() == 3; }));
  EXPECT_FALSE(shown("no-results"));
}

TEST_F(MainWindowUiTest, UpdateButtonsOpenTheSettingsWindowOnTheirPane) {
  start_with_bots({bot("a", "Innboks", "idle")},
                  R"(,"packs":{"result":{"type":"packs","data":[]}})");
  ASSERT_NE(wait_for_item(window(), "bot-a"), nullptr);
  // An installed copy: its program lies in an Orbrand.app folder.
  orbrand::UpdateConfig config;
  config.install.program = home_.path() / "Applications" / "Orbrand.app" / "bin" / "orbrand";
  orbrand::configure_updates(config);
  orbrand::updater::Latest release;
  release.version = "0.39.0";
  orbrand::set_update_available(release);
  view()->view().state().pack_updates = {{"regnskap", "1.2.0"}};
  view()->view().render();
  auto* update = wait_for_item(window(), "update-ready");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->property("text").toString(), "Orbrand 0.39.0 is ready");
  auto* pack = wait_for_item(window(), "pack-update-regnskap");
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->property("text").toString(), "Update regnskap to 1.2.0");
  steps_.shot(window(), "updates");

  click(update);
  ASSERT_TRUE(wait_until([&] { return app_->settings().view() != nullptr; }));
  EXPECT_EQ(app_->settings().view()->property("pane").toString(), "about");
  click(pack);
  ASSERT_TRUE(wait_until([&] { return app_->settings().view()->property("pane").toString() == "packs"; }));
  orbrand::configure_updates({});
}

TEST_F(MainWindowUiTest, AnUpdateFoundShowsInTheSidebarAtOnce) {
  start_with_bots({bot("a", "Innboks", "idle")});
  ASSERT_NE(wait_for_item(window(), "bot-a"), nullptr);
  auto* update = find(window(), "update-ready");
  ASSERT_NE(update, nullptr);
  EXPECT_FALSE(update->isVisible());
  // What a check does when it finds a release; nothing else makes the view draw again, so the
  // offer is there before any event runs.
  orbrand::updater::Latest release;
  release.version = "0.39.0";
  orbrand::set_update_available(release);
  EXPECT_TRUE(update->isVisible());
  // This test program runs from the build folder: the release is only said to be out.
  EXPECT_EQ(update->property("text").toString(), "Orbrand 0.39.0 is out");
  steps_.shot(window(), "update-found");
  orbrand::set_update_available(std::nullopt);
  EXPECT_FALSE(update->isVisible());
}

TEST_F(MainWindowUiTest, HeaderButtonsAndTheirRequests) {
  const std::string start_time = base::Instant::from_unix(base::Instant::now().unix_seconds() - 3)->to_rfc3339();
  start_with_bots({bot("a", "Innboks", "running",
                       fmt::format(R"(,"run_started_at":"{}","browser_domains":["example.com"])", start_time))});
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  // The title is the selected bot's name, in the window and its title row.
  EXPECT_EQ(window()->title(), "Innboks");
  EXPECT_EQ(text_of("window-title"), "Innboks");
  EXPECT_EQ(text_of("thread-name"), "Innboks");
  EXPECT_EQ(text_of("thread-role"), "Reads the mail");
  EXPECT_EQ(find(window(), "thread-avatar")->property("tint").value<QColor>(), QColor("#F0A33A"));
  ASSERT_TRUE(shown("bot-stop"));
  ASSERT_TRUE(shown("bot-computer"));
  EXPECT_FALSE(shown("failed-run"));
  steps_.shot(window(), "running");

  click(find(window(), "bot-stop"));
  ASSERT_TRUE(app_testing::eventually([&] { return sent("interrupt", R"({"bot":"a"})") == 1; }));
  // The browser button opens the live view beside the conversation and shows it is open.
  click(find(window(), "bot-computer"));
  ASSERT_TRUE(wait_until([&] { return view()->live_open(); }));
  EXPECT_TRUE(find(window(), "bot-computer")->property("highlighted").toBool());
  EXPECT_TRUE(shown("live-view"));
  steps_.shot(window(), "live-view");
  click(find(window(), "bot-computer"));
  ASSERT_TRUE(wait_until([&] { return !view()->live_open(); }));

  // The activity box's Stop sends the same.
  auto* stop = wait_for_item(window(), "activity-stop-a");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(text_of("activity-counts").left(9), "0 steps ·");
  click(stop);
  ASSERT_TRUE(app_testing::eventually([&] { return sent("interrupt", R"({"bot":"a"})") == 2; }));

  // The settings button opens the bot's settings page.
  click(find(window(), "bot-settings"));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "settings"; }));
  ASSERT_NE(wait_for_item(window(), "settings"), nullptr);
}

TEST_F(MainWindowUiTest, FailedRunNoticesAndLongNames) {
  const std::string long_name = std::string(10000, 'W') + "\u202e\x07";
  start_with_bots({bot("a", long_name, "failed", "", "🙂 עברית \n second")});
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  EXPECT_FALSE(shown("bot-stop"));
  EXPECT_FALSE(shown("bot-computer"));
  ASSERT_TRUE(shown("failed-run"));
  click(find(window(), "bot-retry"));
  ASSERT_TRUE(app_testing::eventually([&] { return sent("retry", R"({"bot":"a"})") == 1; }));

  // A very long name is cut and leaves the layout as it was.
  auto* row = wait_for_item(window(), "bot-a");
  auto* bots = find(window(), "bots");
  EXPECT_LE(row->width(), bots->width());
  EXPECT_TRUE(child(row, "bot-name")->property("truncated").toBool());
  EXPECT_TRUE(find(window(), "thread-name")->property("truncated").toBool());
  EXPECT_LE(find(window(), "thread-header")->width(), find(window(), "conversation")->width());
  EXPECT_EQ(find(window(), "bots")->width(), 300 - 1 - 16);

  // The two notices, the dictation one first.
  EXPECT_FALSE(shown("listen-error"));
  view()->view().state().listen_error = "No microphone";
  view()->view().state().composer_notice = "That file is too large";
  view()->view().render();
  ASSERT_TRUE(wait_until([&] { return shown("listen-error") && shown("composer-notice"); }));
  EXPECT_TRUE(wait_until([&] { return find(window(), "listen-error")->y() < find(window(), "composer-notice")->y(); }));
  steps_.shot(window(), "failed-with-notices");

  // A lost connection: Try again sends nothing; the page becomes the connection page.
  fake_.reset();
  ASSERT_TRUE(wait_until([&] { return view()->page() == "down"; }));
  ASSERT_NE(wait_for_item(window(), "reconnect"), nullptr);
  // The name's turning and control characters are written visibly, as everywhere a name is shown.
  EXPECT_EQ(window()->title(), QString::fromStdString(std::string(10000, 'W') + "<U+202E>␇"));
}

TEST_F(MainWindowUiTest, TheClockChangesTextsWithoutMakingRowsAnew) {
  const std::string start_time = base::Instant::from_unix(base::Instant::now().unix_seconds() - 2)->to_rfc3339();
  start(fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{},{}]}}}},)"
      R"("items":{{"result":{{"type":"items","data":[{}]}}}}}}}})",
      bot("a", "Innboks", "running", fmt::format(R"(,"run_started_at":"{}")", start_time)), bot("b", "Other", "idle"),
      tool_call_json(1, start_time)));
  // The first bot is chosen by itself and its items asked for; the rows are made anew once they
  // come, so the items are waited for before any row is looked at.
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  auto* bots = find(window(), "bots");
  ASSERT_TRUE(wait_until([&] { return view()->thread_list().rowCount() == 2; }));
  QTest::qWait(300);
  auto* list = wait_for_item(window(), "thread-list");
  ASSERT_NE(list, nullptr);
  QPointer<QQuickItem> activity = wait_for_item(window(), "activity-text");
  ASSERT_NE(activity, nullptr);
  ASSERT_TRUE(wait_until([&] {
    return activity && activity->property("text").toString() == "Looking through the inbox (Testpost): «invoices»…";
  }));
  const int bot_rows = bots->property("delegatesMade").toInt();
  const int thread_rows = list->property("delegatesMade").toInt();
  QPointer<QQuickItem> row_line = child(find(window(), "bot-a"), "bot-line");
  QPointer<QQuickItem> dot = find(window(), "activity-dot");
  ASSERT_TRUE(row_line && dot);
  const QString counts = text_of("activity-counts");
  EXPECT_EQ(counts.left(8), "1 step ·");
  steps_.shot(window(), "tick-0");

  // Five ticks: the times move on and the dot blinks, in the rows that were there.
  std::set<double> opacities;
  std::set<QString> lines;
  const auto until = std::chrono::steady_clock::now() + 5500ms;
  while (std::chrono::steady_clock::now() < until) {
    QTest::qWait(250);
    ASSERT_TRUE(row_line && dot);  // the same rows all along
    opacities.insert(dot->property("opacity").toDouble());
    lines.insert(row_line->property("text").toString());
  }
  EXPECT_EQ(opacities, (std::set<double>{0.3, 1.0}));
  EXPECT_GE(lines.size(), 4u);
  EXPECT_NE(text_of("activity-counts"), counts);
  EXPECT_EQ(bots->property("delegatesMade").toInt(), bot_rows);
  EXPECT_EQ(list->property("delegatesMade").toInt(), thread_rows);
  EXPECT_EQ(child(find(window(), "bot-a"), "bot-line"), row_line.data());
  steps_.shot(window(), "tick-5");
}

TEST_F(MainWindowUiTest, QueueActionClosesTheDesignerAndTakesTheFocus) {
  start_with_bots({bot("a", "Innboks", "idle")});
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  view()->openNewBot();
  ASSERT_TRUE(wait_until([&] { return view()->page() == "new-bot"; }));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
  ui_testing::press(window(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(wait_until([&] { return view()->page() == "queue"; }));
  EXPECT_FALSE(view()->new_bot_open());
  auto* queue = wait_for_item(window(), "queue-view");
  ASSERT_TRUE(wait_until([&] { return ui_testing::has_focus_within(window(), queue); }));
  EXPECT_TRUE(find(window(), "queue")->property("active").toBool());
  // Clicking a bot row leaves the queue for the bot; the title follows the selection.
  click(find(window(), "bot-a"));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  view()->view().state().selected.reset();
  view()->view().render();
  ASSERT_TRUE(wait_until([&] { return window()->title() == "Orbrand"; }));
  EXPECT_EQ(view()->page(), "no-bot");
  ASSERT_NE(wait_for_item(window(), "first-bot"), nullptr);
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
