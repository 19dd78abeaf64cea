// Copy as text on the month summary card, on a real X display (the runner, tests/e2e/session.sh,
// makes one): the clipboard then holds the summary in the app's language, as xclip reads it.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/settings_panes.hpp"
#include "orbrand_app/ui/texts.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/summary.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

using ui_testing::wait_until;

// What the clipboard holds, read by xclip while this process keeps serving it.
std::string clipboard() {
  QProcess xclip;
  xclip.start("/usr/bin/xclip", {"-o", "-selection", "clipboard"});
  if (!wait_until([&] { return xclip.state() == QProcess::NotRunning; }, std::chrono::seconds(30))) {
    xclip.kill();
    xclip.waitForFinished(5000);
    return "(xclip did not finish)";
  }
  return xclip.readAllStandardOutput().toStdString();
}

TEST(SummaryClipboard, CopyAsTextPutsTheSummaryInTheCurrentLanguageOnTheClipboard) {
  if (std::getenv("DISPLAY") == nullptr) {
    if (testing_support::in_ci()) FAIL() << "no display: run under tests/e2e/session.sh";
    GTEST_SKIP() << "skipped: no display";
  }
  REQUIRE_PROGRAM("/usr/bin/xclip");
  REQUIRE_PROGRAM("/usr/bin/python3");
  const testing_support::TempHome home;
  const testing_support::ScopedTz tz("Europe/Oslo");
  const char* const summary_json = R"({"from":"2025-02-28T23:00:00Z","to":"2025-03-31T22:00:00Z","runs":4,
    "cost_usd":1234.5,"mails_read":12,"files_read":0,"files_done":1,"drafts":2,"documents":0,"archived":5,"sent":1,
    "proposals_decided":3,"approved_unchanged":1,"approved_edited":1,"rejected":1,"warned":1,"warned_rejected":0,
    "cases_opened":1,"cases_closed":0})";
  app_testing::FakeDaemon fake(home.path(), std::string(R"({"replies":{"summary":{"result":{"type":"summary","data":)") +
                                                summary_json + "}}}}");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto app = ui_testing::start_app(home.path());
  app->settings().open_at("statistics");
  QQuickWindow* window = app->settings().open_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  auto* stats = window->property("statistics").value<orbrand::settings_window::StatisticsSettings*>();
  ASSERT_NE(stats, nullptr);
  QQuickItem* copy = ui_testing::wait_for_item(window, "summary-copy");
  ASSERT_NE(copy, nullptr);

  orbrand_ipc::Summary expected;
  expected.from = base::Instant::from_unix(1740783600).value();
  expected.to = base::Instant::from_unix(1743458400).value();
  expected.runs = 4;
  expected.cost_usd = 1234.5;
  expected.mails_read = 12;
  expected.files_done = 1;
  expected.drafts = 2;
  expected.archived = 5;
  expected.sent = 1;
  expected.proposals_decided = 3;
  expected.approved_unchanged = 1;
  expected.approved_edited = 1;
  expected.rejected = 1;
  expected.warned = 1;
  expected.cases_opened = 1;
  for (const orbrand_i18n::Lang lang : orbrand_i18n::LANGS) {
    SCOPED_TRACE(std::string(lang.code()));
    orbrand_i18n::CURRENT.set(lang);
    orbrand::language_changed();
    const std::string want = orbrand_ipc::describe_summary(lang, expected);
    // On a loaded machine the first press right after the window appeared did not always reach the
    // X clipboard: Copy is pressed again until the clipboard holds the text (it only ever puts
    // this same text there, so a wrong text still fails).
    std::string held;
    wait_until([&] {
      ui_testing::click(copy);
      held = clipboard();
      return held == want;
    });
    EXPECT_EQ(held, want);
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  orbrand::language_changed();
  app.reset();
}

}  // namespace

int main(int argc, char** argv) {
  // The display the runner made.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
