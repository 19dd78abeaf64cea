// The tray item over real D-Bus, on a virtual display with a session bus of its own
// (tests/e2e/session.sh): a fake tray host (tests/fakes/tray_host.py, python3-dbus) registers
// as the desktop's StatusNotifierWatcher, reads what the item shows (its tooltip, its icon's
// pixels and its dbusmenu layout) and clicks its entries as a panel does.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <QGuiApplication>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTest>

#include <cmath>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "tray_host.hpp"
#include "orbrand_app/client.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/tray.hpp"
#include "orbrand_i18n/lang.hpp"
#include "support/fake_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ui_testing::wait_until;

std::string hex(const QColor& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x%02x", colour.red(), colour.green(), colour.blue());
  return text;
}

using Host = ui_testing::TrayHost;
using ui_testing::labels;

// The icons' fingerprints, one a size.
std::vector<std::string> icon_prints(const json& shown) {
  std::vector<std::string> out;
  for (const auto& icon : shown["icons"]) out.push_back(icon["sha"].get<std::string>());
  return out;
}

bool any_icon(const json& shown, const std::function<bool(const json&)>& holds) {
  for (const auto& icon : shown["icons"])
    if (holds(icon)) return true;
  return false;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_PYTHON_MODULE("dbus");
    REQUIRE_PYTHON_MODULE("gi");
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "skipped: needs a display and a session bus (run through tests/e2e/session.sh)";
  }

  void start_app() {
    fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path());
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    app_ = ui_testing::start_app(home_.path(), [this] { ++quits_; });
  }

  void TearDown() override {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    app_.reset();
    fake_.reset();
  }

  orbrand::ViewModel* view() const {
    const auto& recorded = app_->router().main_window();
    return recorded ? recorded->view.data() : nullptr;
  }
  bool page_is(const char* name) {
    return wait_until([&] { return view() != nullptr && view()->page() == QLatin1String(name); });
  }

  testing_support::TempHome home_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  std::unique_ptr<orbrand::App> app_;
  int quits_ = 0;
};

TEST_F(TrayTest, TheItemShowsTheCountAndItsMenuRoutesTheApp) {
  // Its socket in this test's own folder, which goes with the test.
  testing_support::FakeService host_service("tray_host", {"--socket", (home_.path() / "tray-host.sock").string()});
  ASSERT_TRUE(host_service.ok()) << host_service.error();
  Host host(host_service.socket_path());
  start_app();
  ASSERT_NE(orbrand::tray::installed(), nullptr);
  EXPECT_FALSE(orbrand::tray::install());  // a second install adds nothing

  // Never set: no number, and the entries in their order.
  json shown = host.item_when("No approvals waiting");
  ASSERT_TRUE(shown.contains("menu")) << shown.dump();
  EXPECT_EQ(labels(shown), (std::vector<std::string>{"No approvals waiting", "---", "Open Orbrand", "Quit Orbrand"}));
  const auto& entries = shown["menu"]["children"];
  EXPECT_EQ(entries[3]["shortcut"], json::parse(R"([["Control","Q"]])"));
  EXPECT_EQ(entries[0]["shortcut"], json::array());
  EXPECT_EQ(entries[2]["shortcut"], json::array());
  EXPECT_EQ(shown["tooltip"]["title"], "No approvals waiting");
  ASSERT_FALSE(shown["icons"].empty());
  const std::string ink = hex(QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText));
  for (const auto& icon : shown["icons"]) {
    EXPECT_GT(icon["opaque"].get<int>(), 0);
    EXPECT_EQ(icon["red"], 0);
    // One colour: the text colour of the desktop's appearance.
    EXPECT_EQ(icon["ink"], json::array({ink})) << icon.dump();
  }
  const auto plain = icon_prints(shown);

  // 0: the same plain icon.
  orbrand::tray::set_pending(0);
  shown = host.item_when("No approvals waiting");
  EXPECT_EQ(icon_prints(shown), plain);

  // 1 and 12: the number on a red badge, the tooltip the first entry's text.
  orbrand::tray::set_pending(1);
  shown = host.item_when("1 approval waiting");
  EXPECT_EQ(shown["tooltip"]["title"], "1 approval waiting");
  EXPECT_TRUE(any_icon(shown, [](const json& icon) { return icon["red"].get<int>() > 0 && icon["white"].get<int>() > 0; }))
      << shown["icons"].dump();
  const auto one = icon_prints(shown);
  EXPECT_NE(one, plain);
  orbrand::tray::set_pending(12);
  shown = host.item_when("12 approvals waiting");
  EXPECT_EQ(shown["tooltip"]["title"], "12 approvals waiting");
  EXPECT_TRUE(any_icon(shown, [](const json& icon) { return icon["red"].get<int>() > 0; }));
  EXPECT_NE(icon_prints(shown), one);
  EXPECT_EQ(labels(shown)[2], "Open Orbrand");

  // Off the UI thread nothing happens.
  std::thread([] { orbrand::tray::set_pending(5); }).join();
  QTest::qWait(300);
  EXPECT_EQ(labels(host.item())[0], "12 approvals waiting");

  // The first entry shows the queue.
  ASSERT_TRUE(page_is("welcome"));
  EXPECT_EQ(host.click("12 approvals waiting"), json({{"ok", true}}));
  ASSERT_TRUE(page_is("queue"));
  // "Open Orbrand" only brings the window forward.
  view()->openCases();
  ASSERT_TRUE(page_is("cases"));
  EXPECT_EQ(host.click("Open Orbrand"), json({{"ok", true}}));
  QTest::qWait(300);
  EXPECT_EQ(view()->page(), "cases");
  // After the main window was closed, the first entry opens a new one on the queue.
  QPointer<QQuickWindow> first = app_->router().main_window()->window;
  first->close();
  ASSERT_TRUE(wait_until([&] { return first.isNull(); }));
  EXPECT_EQ(host.click("12 approvals waiting"), json({{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return app_->router().main_window()->window != nullptr; }));
  ASSERT_TRUE(page_is("queue"));

  // A new language shows at the next count.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  QTest::qWait(200);
  EXPECT_EQ(labels(host.item())[2], "Open Orbrand");
  orbrand::tray::set_pending(12);
  shown = host.item_when("12 godkjenninger venter");
  EXPECT_EQ(labels(shown), (std::vector<std::string>{"12 godkjenninger venter", "---", "\xC3\x85pne Orbrand", "Avslutt Orbrand"}));

  // A dark appearance: the mark takes the light text colour.
  orbrand::tray::set_pending(0);
  QPalette dark = QGuiApplication::palette();
  dark.setColor(QPalette::WindowText, Qt::white);
  QGuiApplication::setPalette(dark);
  ASSERT_TRUE(wait_until([&] {
    const json now = host.item();
    return now.contains("icons") && !now["icons"].empty() && now["icons"][0]["ink"] == json::array({"ffffff"});
  }));
  QGuiApplication::setPalette(QPalette());

  // Quit ends the app, sending nothing more to the daemon.
  const auto lines_before = fake_->records().size();
  EXPECT_EQ(host.click("Avslutt Orbrand"), json({{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return quits_ == 1; }));
  QTest::qWait(300);
  std::size_t requests_after = 0;
  const auto records = fake_->records();
  for (std::size_t i = lines_before; i < records.size(); ++i)
    if (records[i].kind == "line") ++requests_after;
  EXPECT_EQ(requests_after, 0u);
}

TEST_F(TrayTest, WithoutATrayHostTheAppRunsOn) {
  // The tray is the process's: only a process that never had one can show that none comes.
  if (orbrand::tray::installed() != nullptr) GTEST_SKIP() << "skipped: needs a process of its own";
  start_app();
  EXPECT_EQ(orbrand::tray::installed(), nullptr);
  orbrand::tray::set_pending(3);  // nothing to show it on
  orbrand::tray::clicked(orbrand::tray::TrayAction::Quit);
  ASSERT_TRUE(page_is("welcome"));
  EXPECT_EQ(quits_, 0);
}

TEST(TrayPicture, TheMarkTheBadgeAndThePlainDisc) {
  const auto opaque_at = [](const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) >= 128; };
  const auto count_where = [](const QImage& image, const std::function<bool(QRgb)>& holds) {
    int found = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) found += holds(image.pixel(x, y)) ? 1 : 0;
    return found;
  };
  const auto red = [](QRgb pixel) { return qAlpha(pixel) >= 128 && qRed(pixel) > 180 && qGreen(pixel) < 110; };

  // Without the built-in mark: a plain disc in the ink colour.
  const QImage disc = orbrand::tray::picture(QIcon(), QColor(0x20, 0x20, 0x20), "", 64);
  EXPECT_TRUE(opaque_at(disc, 32, 32));
  EXPECT_FALSE(opaque_at(disc, 1, 1));
  const int covered = count_where(disc, [](QRgb pixel) { return qAlpha(pixel) >= 128; });
  EXPECT_NEAR(covered, M_PI * 25.6 * 25.6, 150);
  EXPECT_EQ(count_where(disc, red), 0);

  // The built-in mark: a ring around a dot, hollow between them.
  const QIcon mark(QString::fromLatin1(orbrand::tray::mark_resource));
  ASSERT_FALSE(mark.isNull());
  const QImage plain = orbrand::tray::picture(mark, Qt::black, "", 64);
  EXPECT_TRUE(opaque_at(plain, 32, 32));
  EXPECT_FALSE(opaque_at(plain, 32, 32 - 14));
  EXPECT_TRUE(opaque_at(plain, 32, 32 - 21));

  // A badge sits in the upper right corner, wider for more digits.
  const QImage one = orbrand::tray::picture(mark, Qt::black, "1", 64);
  const QImage many = orbrand::tray::picture(mark, Qt::black, "1234", 64);
  EXPECT_GT(count_where(one, red), 0);
  EXPECT_GT(count_where(many, red), count_where(one, red));
  EXPECT_TRUE(red(one.pixel(60, 16)));
  EXPECT_FALSE(red(one.pixel(4, 60)));
}

}  // namespace

int main(int argc, char** argv) {
  // The tray is the display's: on the virtual display the runner made, never offscreen.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
