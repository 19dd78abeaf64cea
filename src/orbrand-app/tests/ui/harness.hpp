#pragma once
// What the in-process UI tests share: the real QML on the offscreen platform (one 1440×900
// screen, drawn in software so every step can be saved as a picture), items found by object
// name, clicks and keys through QTest, bounded waits that keep the event loop running, and a
// PNG per step under build/test-artifacts/ui/<suite>/<test>/NN-<step>.png.

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.hpp"

// A test that needs the virtual display of tests/e2e/session.sh: skipped without one, failed under CI.
#define REQUIRE_DISPLAY()                                                         \
  do {                                                                            \
    if (std::getenv("DISPLAY") == nullptr) {                                      \
      if (testing_support::in_ci()) FAIL() << "no display: run under session.sh"; \
      GTEST_SKIP() << "skipped: no display";                                      \
    }                                                                             \
  } while (0)

namespace orbrand {
class App;
class ViewModel;
}  // namespace orbrand

namespace app_testing {
class FakeDaemon;
}

namespace ui_testing {

// An app that reaches the daemon at ORBRAND_SOCKET and has no daemon program beside it (a folder
// of its own below `home`), started; quitting runs `quit` (nothing by default).
std::unique_ptr<orbrand::App> start_app(const std::filesystem::path& home, std::function<void()> quit = [] {});

// Runs the GoogleTest cases of a UI test program inside a QApplication; its main.
int run(int argc, char** argv);

// Processes events until the predicate holds or the limit passes.
bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The item with the object name inside the window, or null.
QQuickItem* find(QQuickWindow* window, const QString& object_name);
// The "text" of the item with the object name, else empty.
QString text_of(QQuickWindow* window, const QString& object_name);
// Whether the item with the object name exists and is visible.
bool shown(QQuickWindow* window, const QString& object_name);
// The visible item of that name inside the window, looked for through visible items only: rows a
// list scrolled away and the cards of a hidden page linger, and only a visible one is on screen.
QQuickItem* drawn(QQuickWindow* window, const QString& object_name);
// The first such item whose name begins with the prefix, or null.
QQuickItem* drawn_starting(QQuickWindow* window, const QString& prefix);
// Waits for the item to exist and be visible.
QQuickItem* wait_for_item(QQuickWindow* window, const QString& object_name,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

// The item of the Settings window's pane, with the pane scrolled so that its top is in view; or
// of another scrolling page, named by `scroller`. It lets the page's events run: an item of the
// page found before it may be gone after it, so use the one it gives.
QQuickItem* reveal(QQuickWindow* window, const QString& object_name, const QString& scroller = "settings-pane");

// A left click in the middle of the item.
void click(QQuickItem* item);
// Scrolls the list until the item, one of its rows' parts, stays whole inside what the list shows.
void bring_into_view(QQuickItem* list, QQuickItem* item);
// A key with modifiers, sent to the window as the platform would.
void press(QQuickWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// Resizes the window as a user dragging its corner does, through the sizes between; false when a
// size was not taken.
bool resize_through(QQuickWindow* window, QSize to);

// Where inside a Markdown text item the link to the URL is drawn (its linkAt), or nothing.
std::optional<QPointF> link_point(QQuickItem* markdown, const QString& url);

// Whether the keyboard focus is on the item or inside it.
bool has_focus_within(QQuickWindow* window, QQuickItem* item);

// The visible texts inside the item that do not show whole once the layout has settled (a
// bounded wait): elided, wider than their box without wrapping (and so over what stands beside
// them), wrapped in a box narrower than one of their words (which then breaks inside the word),
// reaching past an item that clips them or the window's edge, or drawn over another text
// (anywhere along a scrolling view, where scrolling brings it).
// One line each, "<object name> «<text>»: <what>"; empty when every text shows whole. The lines
// in `meant` (a long name elided on purpose) are left out.
std::string cut_report(QQuickItem* root, const std::vector<std::string>& meant = {});

// The visible, enabled controls inside the item (buttons, inputs) the user cannot reach once the
// layout has settled (a bounded wait): reaching past the side of an item that clips them or the
// window's, or above or below what shows with no scrolling view around them to bring them in.
// One line each, "<object name> «<text>»: <what>"; empty when every control can be reached.
std::string reach_report(QQuickItem* root);

// The visible, enabled buttons inside the item that are not made from the app's own controls
// (PushButton, IconButton, RowButton, Chip, ThemeCard, the designer's TickRow), whose Press on the
// accessibility bus clicks them: Qt's own buttons offer assistive tools a Press that does nothing. One line each, "<object name> «<text>»: <its
// type>"; empty when every button answers Press.
std::string press_report(QQuickItem* root);

// The name the reports give an item: its own object name, else its nearest named ancestor's.
std::string name_for_report(QQuickItem* item);

// The name assistive tools give the item (what a screen reader says for it), trimmed.
std::string accessible_name(QQuickItem* item);

// Where a text item's glyphs are drawn, in the scene: its content placed by its alignment and
// padding, whole even where it is larger than its box.
QRectF glyphs_in_scene(QQuickItem* text);

// Whether the first character of a text item's text is in the font it draws with, that font's
// own glyphs or those of a font the font system falls back to for it: drawn, not as a box.
bool first_character_in_font(QQuickItem* item);

// What a scrolling page's tests do as the user: scroll to an item, press it, type into an input.
class PageUser {
 protected:
  virtual ~PageUser() = default;
  virtual QQuickWindow* page_window() const = 0;

  // The item, with the page scrolled so that it is in view.
  QQuickItem* reveal(const QString& name) { return ui_testing::reveal(page_window(), name, "settings"); }
  void press(const QString& name);
  // Replaces the input's text by typing, as the user would.
  void type(const QString& name, const QString& text);

  QString text_of(const QString& name) const { return ui_testing::text_of(page_window(), name); }
  bool shown(const QString& name) const { return ui_testing::shown(page_window(), name); }
};

// Saves the window's picture as the next step of the running test.
class Steps {
 public:
  Steps();
  // Returns the file written; a window that cannot be grabbed writes nothing.
  std::filesystem::path shot(QQuickWindow* window, const std::string& step);

 private:
  std::filesystem::path folder_;
  int count_ = 0;
};

// The app's main window against the fake daemon: `start` runs the fake with its script, then the
// app, whose window connects to it. Both go when the test ends.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest();
  ~MainWindowTest() override;
  void SetUp() override;
  void TearDown() override;

  void start(const std::string& script);
  QQuickWindow* window() const;
  orbrand::ViewModel* view() const;
  // The requests the app sent the fake daemon calling `method`, in order, each without its request
  // id: the line from its "method" member on.
  std::vector<std::string> sent(std::string_view method) const;
  // Waits (bounded) until at least `count` of them were sent.
  bool wait_sent(std::string_view method, std::size_t count) const;

  testing_support::TempHome home_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  std::unique_ptr<orbrand::App> app_;
  Steps steps_;
};

}  // namespace ui_testing
