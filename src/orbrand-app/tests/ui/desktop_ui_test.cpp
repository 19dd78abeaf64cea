// The app's desktop pieces in process, on the offscreen platform: the waiting-count watcher
// against the fake daemon, the app menu in the main window, and the socket through which later
// starts hand their links to the running app.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <memory>

#include "harness.hpp"
#include "orbrand_app/instance.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/app_menu.hpp"
#include "orbrand_app/ui/pending_watcher.hpp"
#include "orbrand_app/ui/url_inbox.hpp"
#include "orbrand_i18n/lang.hpp"
#include "support/fake_daemon.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::click;
using ui_testing::wait_until;
namespace fs = std::filesystem;

const testing_support::LogCapture& app_log() {
  static const testing_support::LogCapture capture("orbrand", 1024, "%l %v");
  return capture;
}

// A proposal record as the daemon writes it, with the given id and status.
std::string action(const std::string& id, const std::string& status) {
  return R"({"id":")" + id +
         R"(","bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","run":null,"tool":"gmail_send","class":"send","payload":{},)"
         R"("proposal":{"title":"Send mail to Kari","recipients":["kari@example.no"],"subject":"Hei","body":"Takk!"},)"
         R"("status":")" +
         status + R"(","result":null,"created_at":"2025-03-01T10:00:00Z","decided_at":null,"executed_at":null,"execute_at":null})";
}

std::string event_line(const std::string& id, const std::string& status) {
  return R"({"kind":"event","event":"action","action":)" + action(id, status) + "}";
}

std::string step(const std::string& line) { return R"({"line":)" + app_testing::quoted(line) + "}"; }

const char* const subscribe_line = R"({"id":2,"method":"subscribe"})";
const char* const actions_line = R"({"id":3,"method":"actions","params":{"bot":null,"all":false}})";
const char* const hello_line = R"({"id":1,"method":"hello","params":{"version":1}})";

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_log();
    REQUIRE_PROGRAM("/usr/bin/python3");
  }

  std::unique_ptr<orbrand::PendingWatcher> watch() {
    orbrand::PendingWatcher::Options options;
    options.connect.app_dir = app_testing::make_folder(home_.path(), "empty-app");
    options.show = [this](std::uint64_t count) { shown_.push_back(count); };
    return std::make_unique<orbrand::PendingWatcher>(std::move(options));
  }

  testing_support::TempHome home_;
  std::vector<std::uint64_t> shown_;
};

// One connection plays the cases of the count: the reply replaces the set; an event adds a
// waiting proposal and removes one in any other state; every reply of proposals and every
// proposal event shows the count, changed or not; nothing else does. Then the daemon goes; the
// watcher keeps the count and comes back five seconds later, to a daemon that answers with an
// error at first.
TEST_F(WatcherTest, TheCountFollowsTheDaemonAcrossReconnects) {
  const std::string listed = R"({"type":"actions","data":[)" + action("p1", "pending") + "," + action("p2", "done") +
                             "," + action("p3", "pending") + "]}";
  std::string played = "[";
  const std::pair<std::string, std::string> events[] = {
      {"p1", "scheduled"},  // leaves: 1
      {"p3", "pending"},    // already there (its text changed): 1, shown again
      {"p9", "rejected"},   // never there: 1, shown again
      {"p4", "pending"},    // 2
      {"p5", "pending"},    // 3
      {"p3", "executing"},  // 2
      {"p4", "done"},       // 1
      {"p5", "expired"},    // 0
      {"p6", "simulated"},  // 0
      {"p7", "pending"},    // 1
      {"p7", "failed"},     // 0
      {"p8", "pending"},    // 1
      {"p8", "uncertain"},  // 0
  };
  for (const auto& [id, status] : events) played += step(event_line(id, status)) + ",";
  // Neither other events nor other replies show anything.
  played += step(R"({"kind":"event","event":"delta","bot":"b1","text":"x"})") + ",";
  played += step(R"({"kind":"reply","id":99,"error":"no such bot"})") + ",";
  played += step(R"({"kind":"reply","id":98,"result":{"type":"ok"}})") + ",";
  played += step(event_line("p10", "pending")) + R"(,{"mark":"played"}])";
  const std::vector<std::uint64_t> first_counts = {2, 1, 1, 1, 2, 3, 2, 1, 0, 0, 1, 0, 1, 0, 1};

  auto fake = std::make_unique<app_testing::FakeDaemon>(
      home_.path(), R"({"replies":{"actions":{"result":)" + listed + R"(}},"after":{"actions":)" + played + "}}");
  ASSERT_TRUE(fake->ok()) << fake->error();
  auto watcher = watch();
  ASSERT_TRUE(wait_until([&] { return shown_.size() == first_counts.size(); }, 30s)) << shown_.size();
  EXPECT_EQ(shown_, first_counts);
  EXPECT_EQ(fake->lines(), (std::vector<std::string>{hello_line, subscribe_line, actions_line}));

  // The daemon goes: nothing is shown, the count stays, and the next attempt waits five seconds.
  fake.reset();
  ASSERT_TRUE(wait_until([&] { return !watcher->connected(); }));
  const auto lost_at = std::chrono::steady_clock::now();
  fs::remove(home_.path() / "fake-daemon.jsonl");
  fake = std::make_unique<app_testing::FakeDaemon>(
      home_.path(), R"({"replies":{"actions":{"error":"the store is busy"}},"after":{"actions":[)" +
                        step(R"({"kind":"event","event":"bot_deleted","bot":"b1"})") + "," +
                        step(event_line("p11", "pending")) + "," +
                        step(R"({"kind":"reply","id":77,"result":{"type":"actions","data":[)" + action("p12", "done") +
                             "]}}") +
                        "]}}");
  ASSERT_TRUE(fake->ok()) << fake->error();
  ASSERT_TRUE(wait_until([&] { return watcher->attempts() >= 2; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 4500ms);
  // An error answer changes nothing; then an event counts on the empty set of this connection,
  // and a later reply of proposals, whatever its id, replaces the set.
  ASSERT_TRUE(wait_until([&] { return shown_.size() == first_counts.size() + 2; }, 30s));
  EXPECT_EQ(std::vector<std::uint64_t>(shown_.begin() + static_cast<std::ptrdiff_t>(first_counts.size()), shown_.end()),
            (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(fake->lines(), (std::vector<std::string>{hello_line, subscribe_line, actions_line}));
}

TEST_F(WatcherTest, WithTheDaemonDownForGoodItKeepsTrying) {
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home_.path() / "run" / "orbrandd.sock").c_str());
  orbrand::PendingWatcher::Options options;
  options.connect.app_dir = app_testing::make_folder(home_.path(), "empty-app");
  options.retry = 200ms;
  options.show = [this](std::uint64_t count) { shown_.push_back(count); };
  orbrand::PendingWatcher watcher(std::move(options));
  ASSERT_TRUE(wait_until([&] { return watcher.attempts() >= 4; }, 30s));
  EXPECT_TRUE(shown_.empty());
}

// The in-process app for the menu: the fake daemon, nothing to start beside it.
class AppMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_log();
    REQUIRE_PROGRAM("/usr/bin/python3");
    fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path());
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    app_ = ui_testing::start_app(home_.path(), [this] { ++quits_; });
  }
  void TearDown() override {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    orbrand::set_menus();
    app_.reset();
    fake_.reset();
  }

  QQuickWindow* window() const { return app_->router().main_window()->window.data(); }

  // The one item of that name, once the entries a rebuilt menu replaced are gone.
  QQuickItem* only(const char* name) {
    QQuickItem* found = nullptr;
    wait_until([&] {
      const auto all = window()->findChildren<QQuickItem*>(QString::fromLatin1(name));
      found = all.size() == 1 && all[0]->isVisible() ? all[0] : nullptr;
      return found != nullptr;
    });
    return found;
  }

  // Opens the menu and returns the entry.
  QQuickItem* entry(const char* name) {
    QQuickItem* title = only("app-menu-title");
    if (title == nullptr) return nullptr;
    click(title);
    return only(name);
  }

  static QString text_of(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

  testing_support::TempHome home_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  std::unique_ptr<orbrand::App> app_;
  int quits_ = 0;
  ui_testing::Steps steps_;
};

TEST_F(AppMenuTest, TheMenuDispatchesLikeTheKeysAndFollowsTheLanguage) {
  ASSERT_NE(window(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
  EXPECT_EQ(text_of(only("app-menu-title")), "Orbrand");
  QSignalSpy dispatched(&app_->keys(), &orbrand::KeyDispatcher::dispatched);

  QQuickItem* settings = entry("app-menu-settings");
  ASSERT_NE(settings, nullptr);
  steps_.shot(window(), "menu");
  EXPECT_EQ(text_of(settings), QString::fromUtf8("Settings\xE2\x80\xA6"));
  EXPECT_EQ(text_of(only("app-menu-settings-keys")), "Ctrl+,");
  EXPECT_EQ(text_of(only("app-menu-quit")), "Quit Orbrand");
  EXPECT_EQ(text_of(only("app-menu-quit-keys")), "Ctrl+Q");
  click(settings);
  ASSERT_TRUE(wait_until([&] { return app_->settings().open_window() != nullptr; }));
  ASSERT_GE(dispatched.count(), 1);
  EXPECT_EQ(dispatched.last().at(0).toString(), "orbrand::OpenSettings");
  app_->settings().close();
  ASSERT_TRUE(wait_until([&] { return app_->settings().open_window() == nullptr; }));

  // A new language shows at once.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  orbrand::set_menus();
  QQuickItem* quit = entry("app-menu-quit");
  ASSERT_NE(quit, nullptr);
  ASSERT_NE(quit->window(), nullptr);
  EXPECT_EQ(text_of(only("app-menu-settings")), QString::fromUtf8("Innstillinger\xE2\x80\xA6"));
  EXPECT_EQ(text_of(quit), "Avslutt Orbrand");
  steps_.shot(window(), "menu-norwegian");
  click(quit);
  ASSERT_TRUE(wait_until([&] { return quits_ == 1; }));
  EXPECT_EQ(dispatched.last().at(0).toString(), "orbrand::Quit");
}

// The running app's end of the link channel, with the starts that hand links over.
class UrlInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_log();
    auto claimed = MUST(orbrand::instance::claim(home_.path(), {}));
    ASSERT_TRUE(std::holds_alternative<orbrand::instance::First>(claimed));
    first_.emplace(std::move(std::get<orbrand::instance::First>(claimed)));
  }

  void listen(std::chrono::milliseconds limit = 60s) {
    inbox_ = std::make_unique<orbrand::UrlInbox>(std::move(*first_), [this](const QStringList& urls) { got_ += urls; },
                                                 limit);
  }

  void hand_over(const std::vector<std::string>& lines) {
    auto claimed = MUST(orbrand::instance::claim(home_.path(), lines));
    EXPECT_TRUE(std::holds_alternative<orbrand::instance::HandedOver>(claimed));
  }

  // A connection that says nothing and stays open.
  orbrand::Fd idle_connection() {
    return MUST(orbrand::client::connect_socket(orbrand::instance::socket_path(home_.path())));
  }

  testing_support::TempHome home_;
  std::optional<orbrand::instance::First> first_;
  std::unique_ptr<orbrand::UrlInbox> inbox_;
  QStringList got_;
};

TEST_F(UrlInboxTest, LinksFromLaterStartsArriveInOrder) {
  listen();
  hand_over({"orbrand://queue/", "https://example.org/"});
  hand_over({""});
  const std::string long_link = "orbrand://queue?" + std::string(10000, 'x');
  hand_over({long_link, "orbrand://queue"});
  ASSERT_TRUE(wait_until([&] { return got_.size() == 5; }));
  EXPECT_EQ(got_.mid(0, 3), (QStringList{"orbrand://queue/", "https://example.org/", ""}));
  EXPECT_EQ(got_.at(3).toStdString(), long_link.substr(0, orbrand::instance::line_limit));
  EXPECT_EQ(got_.at(4), "orbrand://queue");
}

TEST_F(UrlInboxTest, AFewConnectionsAtOnceEachForALimitedTime) {
  listen(2s);
  std::vector<orbrand::Fd> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(idle_connection());
  ASSERT_TRUE(wait_until([&] { return inbox_->open_connections() == orbrand::UrlInbox::max_connections; }));
  QTest::qWait(200);
  EXPECT_EQ(inbox_->open_connections(), orbrand::UrlInbox::max_connections);
  // A start that comes now waits in line; the silent ones are cut off after their time.
  const auto started = std::chrono::steady_clock::now();
  hand_over({"orbrand://queue"});
  ASSERT_TRUE(wait_until([&] { return got_.size() == 1; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(got_.at(0), "orbrand://queue");
}

TEST_F(UrlInboxTest, OnlyTheSameUserIsHeard) {
  REQUIRE_PROGRAM("/usr/bin/setpriv");
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: taking another user's identity needs root";
  listen();
  // Let another user reach the socket at all, so that only the peer check stands in the way.
  const fs::path socket = orbrand::instance::socket_path(home_.path());
  ::chmod(home_.path().c_str(), 0755);
  ::chmod(socket.parent_path().c_str(), 0755);
  ::chmod(socket.c_str(), 0777);
  const std::string client = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                             "s.sendall(b'orbrand://queue\\n')\ns.close()\n";
  const auto ran = testing_support::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/python3", "-c", client, socket.string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  ASSERT_TRUE(wait_until([&] { return app_log().logged("warning refused a connection from another user"); }));
  hand_over({"https://example.org/"});
  ASSERT_TRUE(wait_until([&] { return !got_.isEmpty(); }));
  EXPECT_EQ(got_, QStringList{"https://example.org/"});
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
