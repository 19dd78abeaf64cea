// The app shell in process, with the real QML on the offscreen platform against the fake daemon:
// start-up and the connection states, the key bindings and their contexts, the main window
// routing, and the URLs handed to the app.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>
#include <thread>

#include "harness.hpp"
#include "orbrand_app/actions.hpp"
#include "orbrand_app/ui/app.hpp"
#include "support/fake_daemon.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::click;
using ui_testing::find;
using ui_testing::press;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

const testing_support::LogCapture& shell_log() {
  static const testing_support::LogCapture capture("orbrand", 1024, "%l %v");
  return capture;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    shell_log();
  }

  void TearDown() override {
    app_.reset();
    fake_.reset();
  }

  // The fake daemon with a script; nothing beside the app, so a silent socket fails at once.
  void start_fake(const std::string& script = "{}") {
    fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path(), script);
    ASSERT_TRUE(fake_->ok()) << fake_->error();
  }

  void make_app() {
    orbrand::AppOptions options;
    options.connect.app_dir = app_testing::make_folder(home_.path(), "empty-app");
    options.quit = [this] { ++quits_; };
    app_ = std::make_unique<orbrand::App>(std::move(options));
  }

  void start_app() {
    if (!app_) make_app();
    app_->start();
  }

  QQuickWindow* main_window() const {
    const auto& recorded = app_->router().main_window();
    return recorded ? recorded->window.data() : nullptr;
  }
  orbrand::ViewModel* main_view() const {
    const auto& recorded = app_->router().main_window();
    return recorded ? recorded->view.data() : nullptr;
  }
  QString page() const { return main_view() ? main_view()->page() : QString(); }

  bool page_is(const char* name) {
    return wait_until([&] { return page() == QLatin1String(name); });
  }

  testing_support::TempHome home_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  std::unique_ptr<orbrand::App> app_;
  int quits_ = 0;
  ui_testing::Steps steps_;
};

TEST_F(ShellTest, StartUpOpensTheMainWindowAndConnects) {
  start_fake();
  start_app();
  QQuickWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->size(), QSize(1100, 720));
  EXPECT_EQ(window->minimumSize(), QSize(720, 480));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window->position(), QPoint(screen.x() + (screen.width() - 1100) / 2, screen.y() + (screen.height() - 720) / 2));
  EXPECT_TRUE(window->flags().testFlag(Qt::Window));
  EXPECT_FALSE(window->flags().testFlag(Qt::FramelessWindowHint));  // the window manager's decorations

  ASSERT_TRUE(page_is("welcome"));
  ASSERT_NE(wait_for_item(window, "welcome"), nullptr);
  steps_.shot(window, "connected");
  EXPECT_EQ(main_view()->link(), "connected");
  for (const char* name : {"new-bot", "search", "queue", "cases", "bots", "profile"})
    EXPECT_NE(find(window, name), nullptr) << name;
  // hello, then the view's start-up requests; the waiting-count watcher, on a connection of its
  // own, subscribes and asks for the waiting proposals.
  const std::string hello = R"({"id":1,"method":"hello","params":{"version":1}})";
  std::vector<std::vector<std::string>> expected = {
      app_testing::start_up_requests(),
      {hello, R"({"id":2,"method":"subscribe"})", R"({"id":3,"method":"actions","params":{"bot":null,"all":false}})"}};
  std::sort(expected.begin(), expected.end());
  std::vector<std::vector<std::string>> asked;
  ASSERT_TRUE(wait_until([&] {
    asked = {fake_->lines(1), fake_->lines(2)};
    std::sort(asked.begin(), asked.end());
    return asked == expected;
  })) << ::testing::PrintToString(asked);
  ASSERT_TRUE(wait_until([&] { return main_view()->view().messages() == 1; }));  // the hello reply
}

TEST_F(ShellTest, AFailedConnectShowsWhyAndTryAgainConnects) {
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home_.path() / "run" / "orbrandd.sock").c_str());
  start_app();
  QQuickWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(page_is("down"));
  auto* text = wait_for_item(window, "link-down-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), "orbrandd was not found next to the app");
  steps_.shot(window, "failed");

  start_fake();
  click(wait_for_item(window, "reconnect"));
  ASSERT_TRUE(page_is("welcome"));
  steps_.shot(window, "connected");
}

TEST_F(ShellTest, TheDaemonClosingTheConnectionLosesTheLink) {
  start_fake(R"({"after":{"hello":[{"close":true}]}})");
  start_app();
  QQuickWindow* window = main_window();
  ASSERT_TRUE(page_is("down"));
  EXPECT_EQ(main_view()->link(), "lost");
  auto* text = wait_for_item(window, "link-down-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), "The connection to orbrandd was lost");
  EXPECT_NE(wait_for_item(window, "reconnect"), nullptr);
  steps_.shot(window, "lost");
}

TEST_F(ShellTest, KeyBindingsFollowTheFocusContexts) {
  start_fake();
  start_app();
  QQuickWindow* window = main_window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  ASSERT_TRUE(page_is("welcome"));
  QSignalSpy dispatched(&app_->keys(), &orbrand::KeyDispatcher::dispatched);
  const auto last = [&] {
    const auto args = dispatched.takeLast();
    return args.at(0).toString() + (args.at(1).toBool() ? " by element" : " by app");
  };

  // The queue: shown with the focus in it, where Ctrl+Enter approves.
  press(window, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(page_is("queue"));
  auto* queue = wait_for_item(window, "queue-view");
  ASSERT_TRUE(wait_until([&] { return ui_testing::has_focus_within(window, queue); }));
  EXPECT_EQ(last(), "orbrand::OpenQueue by element");
  steps_.shot(window, "queue");
  press(window, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(last(), "orbrand::ApproveFirst by element");
  press(window, Qt::Key_Backspace, Qt::ControlModifier);
  EXPECT_EQ(last(), "orbrand::RejectFirst by element");

  // Elsewhere Ctrl+Enter reveals the folder, and Ctrl+Backspace is the search field's own.
  press(window, Qt::Key_F, Qt::ControlModifier);
  auto* search = find(window, "search");
  ASSERT_TRUE(wait_until([&] { return ui_testing::has_focus_within(window, search); }));
  EXPECT_EQ(last(), "orbrand::FocusSearch by element");
  steps_.shot(window, "search");
  press(window, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(last(), "orbrand::OpenFolder by element");
  const int before_backspace = dispatched.count();
  press(window, Qt::Key_Backspace, Qt::ControlModifier);
  EXPECT_EQ(dispatched.count(), before_backspace);

  // The palette opens and closes; the designer takes the content area.
  press(window, Qt::Key_K, Qt::ControlModifier);
  ASSERT_NE(wait_for_item(window, "palette"), nullptr);
  steps_.shot(window, "palette");
  press(window, Qt::Key_K, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return !main_view()->palette_open(); }));
  press(window, Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(page_is("new-bot"));
  steps_.shot(window, "new-bot");

  // Ctrl+, opens the settings window; inside it Ctrl+, and Escape close it.
  press(window, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(last(), "orbrand::OpenSettings by app");
  QQuickWindow* settings = app_->settings().open_window();
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
  steps_.shot(settings, "settings");
  press(settings, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(last(), "orbrand_settings::CloseSettings by element");
  ASSERT_TRUE(wait_until([&] { return app_->settings().open_window() == nullptr; }));
  press(window, Qt::Key_Comma, Qt::ControlModifier);
  settings = app_->settings().open_window();
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));

  // From the settings window the app takes the main window's actions, after the dispatch.
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
  press(settings, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(last(), "orbrand::OpenQueue by app");
  ASSERT_TRUE(page_is("queue"));
  main_view()->openNewBot();
  settings->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
  ASSERT_TRUE(app_->keys().dispatch(orbrand::view::OpenQueue, settings));
  EXPECT_EQ(page(), "new-bot");  // not yet: the step runs after the dispatch
  ASSERT_TRUE(page_is("queue"));

  settings->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
  press(settings, Qt::Key_Escape);
  EXPECT_EQ(last(), "orbrand_settings::CloseSettings by element");
  ASSERT_TRUE(wait_until([&] { return app_->settings().open_window() == nullptr; }));

  press(window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(last(), "orbrand::Quit by app");
  EXPECT_EQ(quits_, 1);
}

TEST_F(ShellTest, AfterTheMainWindowClosesRoutingOpensANewOne) {
  start_fake();
  start_app();
  QPointer<QQuickWindow> first = main_window();
  ASSERT_TRUE(page_is("welcome"));
  first->close();
  ASSERT_TRUE(wait_until([&] { return first.isNull(); }));
  // The record still names the closed window, and nothing can bring it forward.
  ASSERT_TRUE(app_->router().main_window().has_value());
  EXPECT_FALSE(app_->router().bring_forward(false));

  app_->deliver_urls({"orbrand://queue//"});
  ASSERT_TRUE(wait_until([&] { return main_window() != nullptr; }));
  EXPECT_NE(main_window(), first.data());
  ASSERT_TRUE(page_is("queue"));
  steps_.shot(main_window(), "queue-in-a-new-window");

  // The queue step closes the designer and the cases view.
  main_view()->openCases();
  main_view()->openNewBot();
  EXPECT_EQ(page(), "new-bot");
  EXPECT_TRUE(app_->router().bring_forward(true));
  EXPECT_EQ(page(), "queue");
  EXPECT_FALSE(main_view()->cases_open());
  EXPECT_FALSE(main_view()->new_bot_open());

  // Any other URL only brings the window forward.
  main_view()->openCases();
  QPointer<QQuickWindow> second = main_window();
  app_->deliver_urls({"ORBRAND://QUEUE", "orbrand://queue?first=1", "https://example.org/"});
  QTest::qWait(200);
  EXPECT_EQ(main_window(), second.data());
  EXPECT_EQ(page(), "cases");

  // An action routed to the main window after it closed opens a new one too.
  second->close();
  ASSERT_TRUE(wait_until([&] { return second.isNull(); }));
  EXPECT_TRUE(app_->keys().dispatch(orbrand::view::OpenQueue, nullptr));
  ASSERT_TRUE(wait_until([&] { return main_window() != nullptr; }));
  ASSERT_TRUE(page_is("queue"));
}

TEST_F(ShellTest, AFailedOpenIsLoggedAndTheNextRoutingTriesAgain) {
  start_fake();
  make_app();
  app_->set_main_window_source(QUrl("qrc:/Orbrand/NoSuchWindow.qml"));
  app_->start();
  EXPECT_FALSE(app_->router().main_window().has_value());
  EXPECT_TRUE(shell_log().logged("error opening the window: qrc:/Orbrand/NoSuchWindow.qml"));

  app_->set_main_window_source(QUrl("qrc:/Orbrand/MainWindow.qml"));
  app_->deliver_urls({"https://example.org/"});
  ASSERT_TRUE(wait_until([&] { return main_window() != nullptr; }));
  ASSERT_TRUE(page_is("welcome"));
}

TEST_F(ShellTest, UrlsHandedOverWhileLaunchingWaitForTheMainWindow) {
  start_fake();
  make_app();
  app_->deliver_urls({"orbrand://queue"});
  QTest::qWait(100);
  EXPECT_FALSE(app_->router().main_window().has_value());  // the URL task starts with start-up
  app_->start();
  QPointer<QQuickWindow> window = main_window();
  ASSERT_TRUE(page_is("queue"));
  EXPECT_EQ(main_window(), window.data());  // the start-up's window, not a second one
}

TEST_F(ShellTest, TheReaderNeverWaitsForABusyUiThread) {
  const std::string line = R"({"kind":"event","event":"delta","bot":"b1","text":"{n} )" + std::string(100, '.') + R"("})";
  start_fake(R"({"after":{"hello":[{"line":)" + app_testing::quoted(line) +
             R"(,"repeat":10000},{"mark":"written"}]}})");
  start_app();
  ASSERT_TRUE(wait_until([&] { return main_view() && main_view()->link() == "connected"; }));
  // The UI thread takes no events while the daemon writes far more than a socket holds.
  const auto busy_from = std::chrono::steady_clock::now();
  while (!fake_->saw_mark("written") && std::chrono::steady_clock::now() - busy_from < 60s)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fake_->saw_mark("written"));
  if (std::chrono::steady_clock::now() - busy_from < 2s) std::this_thread::sleep_for(2s);
  ASSERT_TRUE(wait_until([&] { return main_view()->view().messages() == 10001; }, 60s));
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
