// The automatic theme against a fake settings portal on a session bus of its own (the runner,
// tests/e2e/session.sh, makes the bus and a virtual display): the main window follows the
// desktop's light or dark preference while "Automatisk" is in force, and only then, without
// touching "app.json".

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QTest>

#include <fstream>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/appearance.hpp"
#include "orbrand_app/ui/system_appearance.hpp"
#include "support/fake_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using ui_testing::wait_until;

// Follows the desktop's colour preference from a raw D-Bus value to pixels in the main window. The
// first test covers only the reading of the value. The others start a fake portal, write the
// stored settings, start a fake daemon and then the app, change the preference through the portal,
// and compare a pixel of the window with the theme's background. SystemAppearance is one instance
// for the whole process and keeps its state between tests, so the fixture sets the portal to light
// before each one.
TEST(SystemAppearanceValue, OnlyTheNumberOneIsDark) {
  struct Case {
    const char* name;
    QVariant value;
    bool dark;
  };
  // Puts a value in one more D-Bus variant. Used twice it gives the nested form, which has to be
  // unwrapped down to the number.
  const auto wrapped = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
  // Only an integer 1, signed or unsigned, means dark. The text "1", the double 1.0 and true would
  // all convert to 1, so the type must be checked before the value.
  const std::vector<Case> cases = {
      {"unsigned 1", QVariant::fromValue(1U), true},
      {"signed 1", QVariant::fromValue(1), true},
      {"in two variants", wrapped(wrapped(QVariant::fromValue(1U))), true},
      {"no preference", QVariant::fromValue(0U), false},
      {"light", wrapped(QVariant::fromValue(2U)), false},
      {"a text", wrapped(QVariant(QStringLiteral("1"))), false},
      {"a double", QVariant(1.0), false},
      {"a bool", QVariant(true), false},
      {"nothing", QVariant(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(orbrand::SystemAppearance::dark_from(c.value), c.dark) << c.name;
}

class AutomaticThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("DISPLAY") == nullptr) {
      // In CI a missing bus or display fails the test, so that a broken setup cannot pass as a
      // skip; elsewhere the test is skipped.
      if (testing_support::in_ci()) FAIL() << "no session bus or display: run under tests/e2e/session.sh";
      GTEST_SKIP() << "skipped: no session bus or display";
    }
    REQUIRE_PYTHON_MODULE("dbus");
    REQUIRE_PYTHON_MODULE("gi");
    portal_ = std::make_unique<testing_support::FakeService>("fake_portal");
    ASSERT_TRUE(portal_->ok()) << portal_->error();
    // The process's watcher outlives a test: start each one light.
    set_scheme(0);
  }

  // The app goes first, while the daemon and the portal it talks to are still running.
  void TearDown() override {
    app_.reset();
    fake_.reset();
    portal_.reset();
  }

  // Returns once the process's watcher has seen the new value. The signal arrives asynchronously,
  // so a check made right after the call could still see the old preference.
  void set_scheme(unsigned scheme) {
    call(QStringLiteral("SetScheme"), QVariant::fromValue(scheme));
    const bool dark = scheme == 1;
    ASSERT_TRUE(wait_until([&] { return orbrand::SystemAppearance::instance()->dark() == dark; }));
  }

  // Blocks until the fake portal has replied, for at most ten seconds, and fails with the D-Bus
  // error text if the reply is not a normal one.
  void call(const QString& method, const QVariant& argument) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.orbrand.test.FakePortal"), method);
    message << argument;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  void start(const std::string& stored) {
    // The settings must be on disk before the app starts. The temporary stream is closed at the
    // end of this statement, which flushes them.
    std::ofstream(home_.path() / "app.json", std::ios::binary) << stored;
    fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path());
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    app_ = ui_testing::start_app(home_.path());
    ASSERT_NE(window(), nullptr);
    // The window has to be on the display before its picture can be taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
  }

  // Null while the router has recorded no main window, which start checks before it waits for the
  // window.
  QQuickWindow* window() const {
    const auto& recorded = app_->router().main_window();
    return recorded ? recorded->window.data() : nullptr;
  }

  // The window's background where nothing is drawn over it: below the sidebar's last row.
  QString background() const {
    const QImage picture = window()->grabWindow();
    // Three pixels in from the bottom right corner, which keeps clear of the very edge. The name
    // has the form #rrggbb, the same as the colours in the tests.
    return picture.pixelColor(picture.width() - 3, picture.height() - 3).name();
  }

  // Takes new pictures until the colour matches or the wait runs out, as repainting follows the
  // change of theme with a delay.
  bool background_becomes(const char* colour) {
    return wait_until([&] { return background() == QLatin1String(colour); });
  }

  // The file's modification time stands in for "was it saved", and would also reveal a rewrite
  // with the same content.
  std::filesystem::file_time_type stored_time() const {
    return std::filesystem::last_write_time(home_.path() / "app.json");
  }

  testing_support::TempHome home_;
  std::unique_ptr<testing_support::FakeService> portal_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(AutomaticThemeTest, TheAutomaticThemeFollowsTheDesktopWithoutSaving) {
  start(R"({"theme": "Automatisk"})");
  // Taken after the app has started, so only writes caused by the later theme changes can make a
  // difference.
  const auto written = stored_time();
  ASSERT_TRUE(background_becomes("#ffffff")) << background().toStdString();
  steps_.shot(window(), "light");

  set_scheme(1);
  ASSERT_TRUE(background_becomes("#1a1b26")) << background().toStdString();
  EXPECT_EQ(orbrand::Theme::instance()->name(), "Tokyo Night");
  steps_.shot(window(), "dark");

  set_scheme(0);
  ASSERT_TRUE(background_becomes("#ffffff")) << background().toStdString();
  EXPECT_EQ(stored_time(), written);
  // The stored choice is still the automatic one, although the theme in force was Tokyo Night a
  // moment ago.
  EXPECT_EQ(orbrand::settings_window::current_appearance().theme, "Automatisk");

  // A value of the wrong type counts as light.
  set_scheme(1);
  ASSERT_TRUE(background_becomes("#1a1b26"));
  // The preference is dark before this call, so the turn to light can only come from the text
  // value.
  call(QStringLiteral("SetText"), QVariant(QStringLiteral("1")));
  ASSERT_TRUE(wait_until([] { return !orbrand::SystemAppearance::instance()->dark(); }));
  ASSERT_TRUE(background_becomes("#ffffff"));
  EXPECT_EQ(stored_time(), written);
}

TEST_F(AutomaticThemeTest, AChosenThemeStaysWhateverTheDesktopSays) {
  start(R"({"theme": "Nord"})");
  ASSERT_TRUE(background_becomes("#2e3440")) << background().toStdString();
  set_scheme(1);
  // There is no change to wait for, so a fixed pause gives a wrong repaint time to appear. The
  // watcher has already seen the new preference when set_scheme returns.
  QTest::qWait(300);
  EXPECT_EQ(background(), "#2e3440");
  EXPECT_EQ(orbrand::Theme::instance()->name(), "Nord");
  steps_.shot(window(), "nord-at-night");
  set_scheme(0);
  QTest::qWait(300);
  EXPECT_EQ(background(), "#2e3440");
}

}  // namespace

// With a display present, the platform setting is replaced by xcb before the harness starts,
// whatever value was inherited. Without one the environment is left alone, and the window tests
// skip or fail in SetUp.
int main(int argc, char** argv) {
  // The desktop's bus and display, which the runner made.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
