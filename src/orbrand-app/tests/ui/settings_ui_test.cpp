// The Settings window in process, with the real QML on the offscreen platform against the fake
// daemon: its frame and the one window there is, the About pane, the window's one-request calls,
// and the Appearance pane, whose every click is saved, applied and drawn before it returns.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontDatabase>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/app_menu.hpp"
#include "orbrand_app/ui/appearance.hpp"
#include "orbrand_i18n/lang.hpp"
#include "support/fake_daemon.hpp"
#include "support/wire.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand::prefs::Appearance;
using orbrand::settings_window::SettingsView;
using ui_testing::click;
using ui_testing::find;
using ui_testing::press;
using ui_testing::reveal;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// Takes the file's bytes as they are: binary mode keeps line ends untouched, which matters where a
// test compares the whole file with what it wrote. A path that can't be opened gives an empty
// string, not an error, so a caller who must tell a missing file from an empty one checks with
// exists() first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A null item reads as an empty text, so an object name that isn't found shows up as a failed
// comparison with the expected words, not as a crash.
QString text_of(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// The fixture each test here runs in. SetUp starts neither daemon nor app: the test calls start()
// itself, because some tests first have to set the environment, a stored record or the daemon's
// script.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    // The app looks for updates at its start and on the About pane: at a port where nothing
    // answers, never the default feed outside the machine.
    feed_ = std::make_unique<testing_support::ScopedEnv>("ORBRAND_UPDATE_URL", "http://127.0.0.1:1/latest.json");
  }

  // The app goes before the daemon it talks to, so its connections end while the other side is
  // still there, and both go before home_ removes their directory.
  void TearDown() override {
    app_.reset();
    fake_.reset();
    // The language is shared by the whole process, and a test may end in Norwegian, as the
    // keyboard test does; without this the next test would look for English texts and find
    // Norwegian ones.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  }

  // The app against the fake daemon, with "app.json" holding `stored` when given.
  void start(const std::string& stored = {}, const std::string& script = "{}") {
    // Has to be on disk before start_app. The stream is a temporary, so it is flushed and closed
    // at the end of this statement. With nothing to store no file is made at all, which lets a
    // test check that the app itself hasn't written one.
    if (!stored.empty()) std::ofstream(home_.path() / "app.json", std::ios::binary) << stored;
    fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path(), script);
    // ASSERT_TRUE leaves by a plain return, so start() has to stay a void function.
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    app_ = ui_testing::start_app(home_.path());
  }

  // Opens the Settings window, or raises the one there is, and waits until it is exposed, since
  // clicks and grabbed pictures need a window that is really shown. A null window is handed on for
  // the test to assert on; the wait is an EXPECT because ASSERT can't be used in a function that
  // returns a value.
  QQuickWindow* open() {
    app_->settings().open();
    QQuickWindow* window = app_->settings().open_window();
    if (window != nullptr) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    return window;
  }
  // Null when no Settings window is open, so a pointer taken from here must not be kept across a
  // close.
  SettingsView* view() const { return app_->settings().view(); }
  QQuickWindow* main_window() const {
    const auto& recorded = app_->router().main_window();
    return recorded ? recorded->window.data() : nullptr;
  }
  std::string stored() const { return read_file(home_.path() / "app.json"); }

  // Declared first and so destroyed last: the directory outlives everything below that may still
  // have files or a socket in it.
  testing_support::TempHome home_;
  std::unique_ptr<testing_support::ScopedEnv> feed_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(SettingsTest, OneWindowWithItsFrameAndPanes) {
  start();
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), QSize(900, 680));
  EXPECT_EQ(window->minimumSize(), QSize(720, 520));
  // No frameless flag means the window manager draws the title bar and its close button.
  EXPECT_FALSE(window->flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(text_of(find(window, "settings-title")), "Settings");
  EXPECT_EQ(text_of(find(window, "settings-saved")), "saved right away");
  EXPECT_EQ(text_of(find(window, "settings-footer-path")), QString::fromStdString((home_.path() / "app.json").string()));
  EXPECT_EQ(text_of(find(window, "settings-close-hint")), QStringLiteral("Ctrl+, or Esc closes"));
  EXPECT_EQ(view()->pane(), "appearance");
  ASSERT_NE(wait_for_item(window, "appearance-pane"), nullptr);
  steps_.shot(window, "appearance");

  // Every sidebar entry shows its pane, and showing one again asks again.
  QSignalSpy shown(view(), &SettingsView::shown);
  // Counts how often the General pane asks for its data. "general" stands three times in the list
  // below, the last two in a row, so a count of 3 shows that clicking the pane already on view
  // asks again.
  int general_asks = 0;
  view()->on_general = [&](SettingsView&) { ++general_asks; };
  for (const char* pane : {"general", "packs", "statistics", "about", "general", "general"}) {
    click(wait_for_item(window, pane));
    EXPECT_EQ(view()->pane(), pane);
    // Taking the signal off the spy ties one signal to each click: if a click sent none, an
    // earlier click's signal couldn't stand in for it.
    EXPECT_EQ(shown.takeLast().at(0).toString(), pane);
  }
  EXPECT_EQ(general_asks, 3);
  ASSERT_NE(wait_for_item(window, "general-pane"), nullptr);
  steps_.shot(window, "general");

  // Opening again raises the same window on the pane it shows.
  QPointer<SettingsView> first_view = view();
  EXPECT_EQ(open(), window);
  EXPECT_EQ(view(), first_view);
  EXPECT_EQ(view()->pane(), "general");

  // Escape inside the window closes it and forgets it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  press(window, Qt::Key_Escape);
  ASSERT_TRUE(wait_until([&] { return app_->settings().open_window() == nullptr; }));
  EXPECT_EQ(app_->settings().view(), nullptr);

  // Ctrl+, closes too.
  window = open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  press(window, Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return app_->settings().open_window() == nullptr; }));

  // After the window manager's close button the next open makes a fresh window on Appearance.
  window = open();
  // Moves away from the default pane before closing. Without this the last check would also pass
  // if the new window merely remembered the old one's pane.
  app_->settings().open_at("about");
  EXPECT_EQ(view()->pane(), "about");
  // Watches for the window object being destroyed, which is more than being hidden.
  QPointer<QQuickWindow> closed = window;
  window->close();
  ASSERT_TRUE(wait_until([&] { return closed.isNull(); }));
  QQuickWindow* fresh = open();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(view()->pane(), "appearance");
}

TEST_F(SettingsTest, TheAboutPaneShowsTheBuildAndThePathsEvenWhenNotUtf8) {
  // The byte E9 followed by a hyphen isn't valid UTF-8, yet it is a legal file name on Linux. The
  // hyphen also ends the hex escape, which would otherwise swallow any hex digit after it.
  const auto odd_home = home_.path() / "caf\xe9-home";
  std::filesystem::create_directories(odd_home);
  // Set before start(), so the app comes up with the odd directory as its home. The fake daemon is
  // still made under the plain temporary home, which is why its socket path below is expected
  // unrepaired.
  const testing_support::ScopedEnv env("ORBRAND_HOME", odd_home.c_str());
  start();
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  app_->settings().open_at("about");
  ASSERT_NE(wait_for_item(window, "about-pane"), nullptr);
  const QString repaired = QString::fromStdString((home_.path()).string()) + QString::fromUtf8("/caf\uFFFD-home");
  // A literal, so it has to be changed together with the app's version.
  EXPECT_EQ(text_of(find(window, "about-version-value")), "0.38.2");
  EXPECT_EQ(text_of(find(window, "about-data-value")), repaired);
  EXPECT_EQ(text_of(find(window, "about-daemon-value")),
            QString::fromStdString(fake_->socket().string()));
  EXPECT_EQ(text_of(find(window, "about-appearance-value")), repaired + "/app.json");
  EXPECT_EQ(text_of(find(window, "settings-footer-path")), repaired + "/app.json");
  steps_.shot(window, "about");
}

TEST_F(SettingsTest, TheWindowsCallsReachTheViewOnlyWhileItExists) {
  start("", R"({"replies":{"packs":{"error":"busy"},"phones":{"error":"late"}},"after":{"phones":[]}})");
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  std::optional<std::string> outcome;
  // The request is written with id 0, but the daemon sees another: the connection says hello as 1
  // and the request follows as 2, as the line looked for further down shows.
  view()->ask(*app_testing::request_of(R"({"id":0,"method":"packs"})"),
              [&](SettingsView&, orbrand::settings_window::Answer answer) {
                outcome = std::get<orbrand::settings_window::StatsError>(answer).text();
              });
  // The callback runs from the event loop some time after ask() has returned, so the test polls
  // for its result.
  ASSERT_TRUE(wait_until([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, "busy");

  // A closed window drops the outcome; the exchange still ends its connection.
  bool reached = false;
  // The window is closed straight after asking, before the event loop has had a chance to bring an
  // answer.
  view()->ask(*app_testing::request_of(R"({"id":0,"method":"phones"})"),
              [&](SettingsView&, orbrand::settings_window::Answer) { reached = true; });
  app_->settings().close();
  ASSERT_TRUE(wait_until([&] { return app_->settings().open_window() == nullptr; }));
  // Which connection number carried the request isn't fixed, so the first nine are searched. The
  // right one has the request as its last line and has seen the app close its end, which shows the
  // exchange finished though nobody was left to hear of it.
  ASSERT_TRUE(wait_until([&] {
    for (int conn = 1; conn < 10; ++conn) {
      const auto lines = fake_->lines(conn);
      if (!lines.empty() && lines.back() == R"({"id":2,"method":"phones"})" && fake_->saw_eof(conn)) return true;
    }
    return false;
  }));
  // That something doesn't happen can't be waited for, so the test gives a late callback 200 ms to
  // turn up.
  QTest::qWait(200);
  EXPECT_FALSE(reached);
}

TEST_F(SettingsTest, EveryClickIsSavedAppliedAndDrawnBeforeItReturns) {
  start();
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  auto* pane = wait_for_item(window, "appearance-pane");
  ASSERT_NE(pane, nullptr);
  for (const char* name : {"lang-en", "lang-nb", "ui-system", "size-\u2212", "size-+", "preview"})
    EXPECT_NE(find(window, name), nullptr) << name;
  // Opening the window writes nothing: app.json first comes into being with a click.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "app.json"));

  // The stored value, the theme in force and the painted palette are kept apart because they
  // differ for "Automatisk": the record keeps that word while the app draws with "Default Light".
  struct CardCase {
    const char* value;
    const char* applied;  // the theme in force after the click (the desktop here is light)
    const char* palette;  // the table row that paints the card
  };
  const CardCase cards[] = {{"Tokyo Night", "Tokyo Night", "Tokyo Night"}, {"Nord", "Nord", "Nord"},
                            {"Material", "Material", "Material"},          {"Darcula", "Darcula", "Darcula"},
                            {"Automatisk", "Default Light", "Default Light"}, {"Default Light", "Default Light", "Default Light"}};
  for (const auto& card : cards) {
    const QString name = QStringLiteral("theme-") + QString::fromUtf8(card.value);
    QQuickItem* item = reveal(window, name);
    ASSERT_NE(item, nullptr) << card.value;
    click(item);
    // Already saved, applied and drawn: no waiting.
    EXPECT_EQ(orbrand::prefs::parse(stored()).theme, card.value);
    EXPECT_EQ(orbrand::Theme::instance()->name(), card.applied);
    EXPECT_EQ(orbrand::settings_window::current_appearance().theme, card.value);
    EXPECT_TRUE(find(window, name + "-in-use")->isVisible()) << card.value;
    // The clicked card is known to show its mark, so a sum of 1 means the other five don't. This
    // is what tells "Automatisk" from "Default Light", as both put the same theme in force.
    int in_use = 0;
    for (const auto& other : cards)
      in_use += find(window, QStringLiteral("theme-") + other.value + "-in-use")->isVisible() ? 1 : 0;
    EXPECT_EQ(in_use, 1) << card.value;
    // The states above hold at once; this pause only lets the scene be rendered before its picture
    // is taken.
    QTest::qWait(50);
    const auto picture_file = steps_.shot(window, std::string("card-") + card.value);
    const QImage picture = window->grabWindow();
    // One pixel of the miniature's main area, below its bars: the card's background slot.
    QQuickItem* mini = find(window, name + "-mini");
    // The point is given in the miniature's own coordinates and turned into window coordinates,
    // since the card's place depends on layout and scrolling. Using it directly as a pixel
    // position relies on one unit being one pixel on this platform.
    const QPoint inside = mini->mapToScene(QPointF(60, 68)).toPoint();
    const QColor expected = orbrand::settings_window::to_color(
        orbrand::settings_window::rgb_hex((*orbrand::themes::find_def(card.palette))[orbrand::themes::Slot::background]));
    const QColor seen = picture.pixelColor(inside);
    // Rendering may shift a colour slightly, so the three channel differences together may be up
    // to 6: being off by 2 in each channel passes, by 3 in each fails.
    EXPECT_LE(std::abs(seen.red() - expected.red()) + std::abs(seen.green() - expected.green()) +
                  std::abs(seen.blue() - expected.blue()),
              6)
        << card.value << " " << seen.name().toStdString() << " " << expected.name().toStdString();
    // The automatic card is painted in two parts. The point tested above lies in its light part;
    // one 4 units from the right edge must have the dark colour, compared exactly.
    if (std::string_view(card.value) == "Automatisk") {
      const QPoint night = mini->mapToScene(QPointF(mini->width() - 4, 68)).toPoint();
      EXPECT_EQ(picture.pixelColor(night).name(), "#1a1b26");
    }
  }

  // The stepper: whole sizes, halves away from zero, within 11 to 22; every click writes.
  struct StepCase {
    float from;
    const char* button;
    float to;
    const char* label;
  };
  // From 16.5, up is 17.5 and becomes 18, down is 15.5 and becomes 16; cutting off the fraction
  // would give 17 and 15. At 22 and 11 the step is held at the limit and the size stays as it was.
  const StepCase steps[] = {{16.5F, "size-+", 18, "18 pt"}, {16.5F, "size-\u2212", 16, "16 pt"},
                            {22, "size-+", 22, "22 pt"},    {11, "size-\u2212", 11, "11 pt"},
                            {16, "size-+", 17, "17 pt"}};
  for (const auto& step : steps) {
    // Sets the starting size directly, since clicks can't produce a size such as 16.5.
    Appearance record = orbrand::settings_window::current_appearance();
    record.font_size = step.from;
    orbrand::settings_window::set_current_appearance(record);
    // Removed after the record is set and before the click, so what is read back can only have
    // been written by this click. That is how the rows at 22 and 11 show a write even though the
    // size didn't change.
    std::filesystem::remove(home_.path() / "app.json");
    click(reveal(window, QString::fromUtf8(step.button)));
    EXPECT_EQ(orbrand::prefs::parse(stored()).font_size, step.to) << step.from << step.button;
    EXPECT_EQ(orbrand::Theme::instance()->ui_size(), step.to);
    // Code is set one smaller than other text: 17 when the size is 18. The preview is held to the
    // same difference below, in the fonts it really uses.
    EXPECT_EQ(orbrand::Theme::instance()->mono_size(), step.to - 1);
    EXPECT_EQ(text_of(find(window, "size-label")), step.label);
  }
  EXPECT_EQ(find(window, "preview-code")->property("font").value<QFont>().pixelSize(),
            find(window, "preview-text")->property("font").value<QFont>().pixelSize() - 1);

  // The system font chip, and a font chip when one is installed.
  click(reveal(window, "ui-system"));
  EXPECT_EQ(orbrand::prefs::parse(stored()).ui_font, "");
  EXPECT_EQ(orbrand::Theme::instance()->ui_font(), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  // Which fonts there are depends on the machine, and constFirst() may not be called on an empty
  // list.
  if (!view()->code_fonts().isEmpty()) {
    const QString family = view()->code_fonts().constFirst();
    click(reveal(window, "mono-" + family));
    EXPECT_EQ(orbrand::prefs::parse(stored()).mono_font, family.toStdString());
    EXPECT_EQ(orbrand::Theme::instance()->mono_font(), family);
    EXPECT_EQ(find(window, "mono-" + family)->property("selected").toBool(), true);
    EXPECT_EQ(find(window, "preview-code")->property("font").value<QFont>().family(), family);
  }
  steps_.shot(window, "fonts");
}

TEST_F(SettingsTest, FontChipsAreTheInstalledCandidatesInOrder) {
  REQUIRE_PROGRAM("/usr/bin/fc-list");
  // The default record's code font is one packages.txt installs: its chip alone is selected.
  start();
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(wait_for_item(window, "appearance-pane"), nullptr);
  // Asks fontconfig directly, so the expected chips come from a source other than the app's own
  // list.
  const auto listed = testing_support::run({"/usr/bin/fc-list", ":", "family"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // fc-list prints a line for each font it matches, so a family with several styles comes up
  // repeatedly; the set folds these into one.
  std::set<std::string> families;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // One line can hold several names for the same font, parted by commas: "A,B" counts both A and
    // B as installed.
    std::istringstream names(line);
    for (std::string name; std::getline(names, name, ',');) families.insert(name);
  }
  QStringList code;
  QStringList ui;
  // Walks the candidates, not the installed families, so the result keeps the candidates' order;
  // the set's own order is alphabetical.
  for (const auto candidate : orbrand::prefs::CODE_FONTS)
    if (families.count(std::string(candidate))) code.append(QString::fromUtf8(candidate.data(), candidate.size()));
  for (const auto candidate : orbrand::prefs::UI_FONTS)
    if (families.count(std::string(candidate))) ui.append(QString::fromUtf8(candidate.data(), candidate.size()));
  EXPECT_EQ(view()->code_fonts(), code);
  // Text can also be set in a code font, so the interface row offers its own candidates first and
  // then the code fonts, while the code row offers code fonts alone.
  EXPECT_EQ(view()->fonts(), ui + code);
  // The fonts packages.txt brings for this: at least one of each list.
  EXPECT_TRUE(code.contains("JetBrains Mono") || code.contains("Hack")) << code.join(",").toStdString();
  EXPECT_TRUE(ui.contains("Inter")) << ui.join(",").toStdString();
  // An ASSERT, because the loop below expects this very chip to be the selected one.
  ASSERT_TRUE(code.contains("JetBrains Mono")) << code.join(",").toStdString();
  for (const auto& family : code) {
    auto* chip = find(window, "mono-" + family);
    ASSERT_NE(chip, nullptr) << family.toStdString();
    EXPECT_EQ(chip->property("selected").toBool(), family == "JetBrains Mono") << family.toStdString();
  }
  for (const auto& family : view()->fonts()) EXPECT_NE(find(window, "ui-" + family), nullptr) << family.toStdString();
  EXPECT_TRUE(find(window, "ui-system")->property("selected").toBool());
  EXPECT_EQ(find(window, "mono-Menlo"), nullptr);
}

// An unknown theme name is drawn as "Default Light", but the fallback touches neither the record
// nor the file, so the user's own words survive opening the window.
TEST_F(SettingsTest, AHandEditedChoiceThatMatchesNothingSelectsNothingAndStays) {
  const std::string edited = R"({"theme": "Solarized", "mono_font": "No Such Mono", "ui_font": "No Such Sans"})";
  start(edited);
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(wait_for_item(window, "appearance-pane"), nullptr);
  EXPECT_EQ(orbrand::Theme::instance()->name(), "Default Light");
  // "Default Light" is in this list on purpose: it is the theme in force, yet its card isn't
  // marked, because the mark follows the stored choice and not what is drawn.
  for (const char* value : {"Automatisk", "Default Light", "Tokyo Night", "Nord", "Material", "Darcula"})
    EXPECT_FALSE(find(window, QStringLiteral("theme-") + value + "-in-use")->isVisible()) << value;
  // A font name that isn't found doesn't count as having chosen the system font.
  EXPECT_FALSE(find(window, "ui-system")->property("selected").toBool());
  EXPECT_EQ(orbrand::settings_window::current_appearance().theme, "Solarized");
  // Compared byte for byte: writing the same values back in another layout would fail here too.
  EXPECT_EQ(stored(), edited);
  steps_.shot(window, "nothing-selected");
}

TEST_F(SettingsTest, ALanguageChipSwitchesEveryWindowAndTellsTheDaemon) {
  start();
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(wait_for_item(window, "appearance-pane"), nullptr);
  // Lets the app's first connection get going before any click, so its start isn't mixed up with
  // the language requests counted below.
  ASSERT_TRUE(wait_until([&] { return !fake_->lines(1).empty(); }));
  // Reads the quit entry's text from the menu afresh on each call, so it shows the language in
  // force at that moment; an empty string means there is no such entry.
  const auto menu_text = [] {
    for (const auto& entry : orbrand::AppMenu::instance()->entries())
      if (entry.toMap().value("name") == "app-menu-quit") return entry.toMap().value("text").toString();
    return QString();
  };
  const std::string set_nb = R"({"id":2,"method":"set_language","params":{"lang":"nb"}})";
  // The connections that carried only hello and the language.
  const auto language_connections = [&](const std::string& line) {
    std::vector<int> found;
    for (int conn = 1; conn < 20; ++conn)
      if (fake_->lines(conn) == std::vector<std::string>{R"({"id":1,"method":"hello","params":{"version":1}})", line})
        found.push_back(conn);
    return found;
  };

  // The second round clicks the language already chosen. It must be sent again, on a connection of
  // its own, so the count is 1 after the first round and 2 after the second.
  for (int round = 1; round <= 2; ++round) {
    click(reveal(window, "lang-nb"));
    EXPECT_EQ(orbrand_i18n::CURRENT.get(), orbrand_i18n::Lang::Nb);
    EXPECT_EQ(orbrand::prefs::parse(stored()).language, "nb");
    EXPECT_EQ(text_of(find(window, "settings-title")), "Innstillinger");
    EXPECT_EQ(menu_text(), "Avslutt Orbrand");
    EXPECT_TRUE(find(window, "lang-nb")->property("selected").toBool());
    EXPECT_FALSE(find(window, "lang-en")->property("selected").toBool());
    std::vector<int> sent;
    // The lambda fills the outer list on each poll, so after success it holds the connections
    // found and its last entry is this round's.
    ASSERT_TRUE(wait_until([&] {
      sent = language_connections(set_nb);
      return static_cast<int>(sent.size()) == round;
    })) << round;
    // Closed about 200 ms after sending.
    ASSERT_TRUE(wait_until([&] { return fake_->saw_eof(sent.back()); }));
  }
  // The main window's texts follow at once.
  QQuickWindow* main = main_window();
  ASSERT_NE(main, nullptr);
  steps_.shot(window, "norwegian");
  steps_.shot(main, "norwegian-main");

  click(reveal(window, "lang-en"));
  EXPECT_EQ(orbrand_i18n::CURRENT.get(), orbrand_i18n::Lang::En);
  EXPECT_EQ(text_of(find(window, "settings-title")), "Settings");
  EXPECT_EQ(menu_text(), "Quit Orbrand");
  EXPECT_EQ(orbrand::prefs::parse(stored()).language, "en");
}


// A keyboard's or a screen reader's user changes everything the Appearance pane offers and moves
// between the panes: Space, Return, Enter and Press each do what the click does, and the arrow
// keys move between the theme cards and between the chips of a row.
TEST_F(SettingsTest, TheWindowIsUsedByTheKeyboardAloneAndByPress) {
  // Accessibility is a switch for the whole process: on before the app builds its windows, and off
  // again at the end so it doesn't leak into another test.
  QAccessible::setActive(true);
  start();
  QQuickWindow* window = open();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(wait_for_item(window, "appearance-pane"), nullptr);
  const auto current = [] { return orbrand::settings_window::current_appearance(); };
  const auto space = [window] { QTest::keyClick(window, Qt::Key_Space); };
  // Qt has two keys here: Key_Return is the main one and Key_Enter the keypad's, which comes with
  // the keypad modifier. A control that handles just one of them would fail one of the cases.
  const auto enter = [window] { QTest::keyClick(window, Qt::Key_Return); };
  const auto keypad = [window] { QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier); };
  struct Case {
    const char* control;
    const char* how;
    std::function<bool()> done;
  };
  // The order matters, as each case starts from what the one before left: the size goes 16, 17,
  // 16, 15, and the language goes to Norwegian and back. The panes come last because the cards,
  // chips and stepper are reached on the Appearance pane.
  const Case cases[] = {
      {"theme-Nord", "Space", [&] { return current().theme == "Nord"; }},
      {"theme-Darcula", "Return", [&] { return current().theme == "Darcula"; }},
      {"theme-Material", "Press", [&] { return current().theme == "Material"; }},
      {"theme-Automatisk", "Enter", [&] { return current().theme == "Automatisk"; }},
      {"size-+", "Space", [&] { return current().font_size == 17; }},
      {"size-\u2212", "Press", [&] { return current().font_size == 16; }},
      {"size-\u2212", "Return", [&] { return current().font_size == 15; }},
      {"lang-nb", "Return", [&] { return orbrand_i18n::CURRENT.get() == orbrand_i18n::Lang::Nb; }},
      {"lang-en", "Press", [&] { return orbrand_i18n::CURRENT.get() == orbrand_i18n::Lang::En; }},
      {"general", "Return", [&] { return view()->pane() == "general"; }},
      {"about", "Press", [&] { return view()->pane() == "about"; }},
      {"appearance", "Space", [&] { return view()->pane() == "appearance"; }},
  };
  // The sizes 17, 16 and 15 expected above are counted from this start.
  ASSERT_EQ(current().font_size, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " " + c.how);
    QQuickItem* control = reveal(window, QString::fromUtf8(c.control));
    ASSERT_NE(control, nullptr);
    // Focus is set directly because these cases test what a key does on a control; how focus
    // travels is tested by the steps further down.
    control->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasActiveFocus());
    const std::string how = c.how;
    if (how == "Space") space();
    if (how == "Return") enter();
    if (how == "Enter") keypad();
    // Goes through the interface a screen reader uses, with no key or mouse event, so it passes
    // only if the control offers a press action of its own.
    if (how == "Press") {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
      ASSERT_NE(face, nullptr);
      ASSERT_NE(face->actionInterface(), nullptr);
      face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    EXPECT_TRUE(wait_until(c.done, 5s));
  }
  // Tab from the pane list's last entry reaches the first language chip; Right and Left move
  // along the chips and the cards, Up and Down along the panes.
  ASSERT_NE(wait_for_item(window, "lang-en"), nullptr);
  // Kept in a variable because the table below holds a bare pointer into it; a temporary would be
  // gone before the loop runs.
  const std::string last_pane = view()->panes().last().toStdString();
  struct Step {
    const char* from;
    Qt::Key key;
    const char* to;
  };
  // Each row sets its own starting focus, so the rows don't build on each other. The pairs also
  // fix the order on screen: "Default Light" comes right after "Automatisk", and "Tokyo Night"
  // right before "Nord".
  const Step steps[] = {{last_pane.c_str(), Qt::Key_Tab, "lang-en"},     {"lang-en", Qt::Key_Right, "lang-nb"},
                        {"theme-Automatisk", Qt::Key_Right, "theme-Default Light"},
                        {"theme-Nord", Qt::Key_Left, "theme-Tokyo Night"},
                        {"general", Qt::Key_Up, "appearance"},    {"appearance", Qt::Key_Down, "general"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.from) + " → " + step.to);
    QQuickItem* from = reveal(window, QString::fromUtf8(step.from));
    ASSERT_NE(from, nullptr);
    from->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, step.key);
    // Stops here if the key left focus nowhere, as the next line reads the focused item's name.
    ASSERT_NE(window->activeFocusItem(), nullptr);
    EXPECT_EQ(window->activeFocusItem()->objectName().toStdString(), step.to);
  }
  // At the smallest size, in both languages, with the keyboard on a chip and on a card.
  window->resize(720, 480);
  ASSERT_TRUE(wait_until([&] { return window->width() == 720; }));
  // Space on the focused chip switches the language before the pictures are taken, so both show
  // that language. Norwegian comes last, which the check after the loop relies on and TearDown
  // puts right.
  for (const char* language : {"lang-en", "lang-nb"}) {
    QQuickItem* chip = reveal(window, QString::fromLatin1(language));
    chip->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Space);
    steps_.shot(window, std::string("720x480 ") + language + " chip");
    reveal(window, "theme-Nord")->forceActiveFocus(Qt::TabFocusReason);
    steps_.shot(window, std::string("720x480 ") + language + " card");
  }
  EXPECT_EQ(orbrand_i18n::CURRENT.get(), orbrand_i18n::Lang::Nb);
  QAccessible::setActive(false);
}

}  // namespace

// The tests run through the harness's own entry point, so this program needs no main from gtest.
int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
