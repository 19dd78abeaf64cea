// The About pane's update block and the app's install, in process with the real QML on the
// offscreen platform, against a fake release host on 127.0.0.1 and releases signed at test time:
// the block's states, when a check starts, a closed window dropping its result, the periodic
// look, and an install that starts the new daemon and app and quits the old one.

#include <gtest/gtest.h>

#include <QColor>
#include <QTest>

#include <fstream>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/appearance.hpp"
#include "orbrand_app/ui/updates.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "support/releases.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_testing::read_bytes;
using orbrand::settings_window::UpdateState;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

QString text_of(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

std::string feed(const std::string& version, const std::string& url = "https://example.invalid/o.zip",
                 const std::string& sha = "00") {
  return R"({"version": ")" + version + R"(", "url": ")" + url + R"(", "sha256": ")" + sha + R"("})";
}

class UpdateUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PYTHON_MODULE("nacl");
    REQUIRE_PROGRAM("/usr/bin/sha256sum");
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    releases_ = std::make_unique<app_testing::Releases>(home_.path() / "releases");
    ASSERT_EQ(releases_->error(), "");
    ASSERT_TRUE(releases_->host().ok()) << releases_->host().error();
    feed_url_ = std::make_unique<testing_support::ScopedEnv>("ORBRAND_UPDATE_URL",
                                                             releases_->url("latest.json").c_str());
    orbrand::UpdateConfig config;
    config.limit = 3s;
    orbrand::configure_updates(config);
  }

  void TearDown() override { app_.reset(); }

  void start() { app_ = ui_testing::start_app(home_.path(), [this] { ++quits_; }); }

  // The old value goes back first, so that the new one is the one in force.
  void point_feed_at(const std::string& path) {
    feed_url_.reset();
    feed_url_ = std::make_unique<testing_support::ScopedEnv>("ORBRAND_UPDATE_URL", releases_->url(path).c_str());
  }

  QQuickWindow* open_about() {
    app_->settings().open_at(QStringLiteral("about"));
    QQuickWindow* window = app_->settings().open_window();
    if (window != nullptr) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    return window;
  }

  UpdateState* state() {
    auto* view = app_->settings().view();
    return view ? qobject_cast<UpdateState*>(view->property("updateState").value<QObject*>()) : nullptr;
  }

  bool wait_for_status(QQuickWindow* window, const QString& text) {
    return wait_until([&] { return text_of(find(window, "update-status")) == text; });
  }

  int asked(const std::string& path) {
    const std::string all = releases_->asked();
    int count = 0;
    for (std::size_t at = all.find("\"" + path + "\""); at != std::string::npos; at = all.find("\"" + path + "\"", at + 1))
      ++count;
    return count;
  }

  testing_support::TempHome home_;
  std::unique_ptr<app_testing::Releases> releases_;
  std::unique_ptr<testing_support::ScopedEnv> feed_url_;
  std::unique_ptr<orbrand::App> app_;
  int quits_ = 0;
};

TEST_F(UpdateUiTest, TheBlockShowsEachOutcomeOfACheck) {
  releases_->serve("latest.json", feed("0.38.2+build7"));
  // An installed copy: its program lies in an Orbrand.app folder.
  orbrand::UpdateConfig config;
  config.limit = 3s;
  config.install.program = home_.path() / "Applications" / "Orbrand.app" / "bin" / "orbrand";
  orbrand::configure_updates(config);
  start();
  ui_testing::Steps steps;
  QQuickWindow* window = open_about();
  ASSERT_NE(window, nullptr);
  // Showing About starts a check at once.
  ASSERT_TRUE(wait_for_status(window, "Orbrand is up to date."));
  QQuickItem* header = wait_for_item(window, "update-header");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->property("title").toString(), "UPDATES");
  EXPECT_EQ(header->property("blurb").toString(),
            "Installed only when it is Orbrand, signed with the same developer's key and every file checked");
  EXPECT_EQ(text_of(find(window, "update-check")), "Check for updates");
  EXPECT_FALSE(orbrand::update_available());
  steps.shot(window, "up-to-date");

  // A newer release: offered in the block and to every window.
  releases_->serve("latest.json", feed("v0.39.0"));
  click(find(window, "update-check"));
  ASSERT_TRUE(wait_for_status(window, "Orbrand v0.39.0 is ready"));
  EXPECT_EQ(text_of(find(window, "update-install")), "Install v0.39.0 and restart");
  EXPECT_EQ(find(window, "update-check"), nullptr);
  ASSERT_TRUE(orbrand::update_available());
  EXPECT_EQ(orbrand::update_available()->version, "v0.39.0");
  EXPECT_TRUE(orbrand::Updates::instance()->available());
  steps.shot(window, "ready");

  // Showing About again checks again; a failure is shown in the danger colour, in words that say
  // what it means and what to do rather than the transfer's own (those go to the log), and what
  // was found stays available.
  fs::remove(releases_->served() / "latest.json");
  app_->settings().view()->show(QStringLiteral("about"));
  ASSERT_TRUE(wait_until([&] { return state()->failed(); }));
  QQuickItem* status = find(window, "update-status");
  EXPECT_EQ(text_of(status).toStdString(), orbrand_i18n::lookup(orbrand_i18n::Lang::En, "app.update.check_failed"));
  EXPECT_FALSE(text_of(status).contains("404")) << text_of(status).toStdString();
  EXPECT_EQ(status->property("color").value<QColor>(), orbrand::Style::create(nullptr, nullptr)->danger());
  EXPECT_EQ(text_of(find(window, "update-check")), "Check for updates");
  EXPECT_EQ(orbrand::update_available()->version, "v0.39.0");
  steps.shot(window, "failed");
}

// A copy run from where it was built (as make run starts it) is offered no install: the block
// says the release is out and how this copy is updated, and its button only checks again.
TEST_F(UpdateUiTest, ACopyRunFromItsBuildIsToldWhereItIsUpdated) {
  releases_->serve("latest.json", feed("0.99.0"));
  start();
  ui_testing::Steps steps;
  EXPECT_FALSE(orbrand::update_installable()) << "the test program runs from the build folder";
  for (const orbrand_i18n::Lang lang : {orbrand_i18n::Lang(orbrand_i18n::Lang::En), orbrand_i18n::Lang(orbrand_i18n::Lang::Nb)}) {
    orbrand_i18n::CURRENT.set(lang);
    QQuickWindow* window = open_about();
    ASSERT_NE(window, nullptr);
    const std::string want = orbrand_i18n::format(lang, "app.update.from_build", {{"version", "0.99.0"}});
    ASSERT_TRUE(wait_for_status(window, QString::fromStdString(want)));
    EXPECT_EQ(state()->kind(), UpdateState::Kind::Ready);
    EXPECT_EQ(find(window, "update-install"), nullptr);
    EXPECT_EQ(text_of(find(window, "update-check")), QString::fromStdString(orbrand_i18n::lookup(lang, "app.update.check")));
    EXPECT_FALSE(orbrand::Updates::instance()->installable());
    ASSERT_TRUE(orbrand::update_available());
    steps.shot(window, std::string(lang.code()));
    app_->settings().close();
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

TEST_F(UpdateUiTest, ShowingAboutWhileACheckRunsStartsNoOtherButTheButtonDoes) {
  point_feed_at("silent");
  // No check ends within the test: each result would replace the state shown.
  orbrand::UpdateConfig config;
  config.limit = 60s;
  orbrand::configure_updates(config);
  start();
  QQuickWindow* window = open_about();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_for_status(window, "Looking…"));
  ASSERT_TRUE(wait_until([&] { return asked("/silent") == 1; }));
  app_->settings().view()->show(QStringLiteral("general"));
  app_->settings().view()->show(QStringLiteral("about"));
  QTest::qWait(300);
  EXPECT_EQ(asked("/silent"), 1);
  click(wait_for_item(window, "update-check"));
  ASSERT_TRUE(wait_until([&] { return asked("/silent") == 2; }));
  EXPECT_EQ(text_of(find(window, "update-status")), "Looking…");
}

TEST_F(UpdateUiTest, AClosedWindowDropsItsCheck) {
  releases_->serve("latest.json", feed("0.40.0"));
  point_feed_at("latest.json?delay=5");
  start();
  ASSERT_NE(open_about(), nullptr);
  ASSERT_TRUE(wait_until([&] { return asked("/latest.json?delay=5") == 1; }));
  app_->settings().close();
  QTest::qWait(7000);
  EXPECT_FALSE(orbrand::update_available());
  EXPECT_FALSE(orbrand::Updates::instance()->available());
}

TEST_F(UpdateUiTest, ThePeriodicLookLogsFailuresAndPublishesAFind) {
  testing_support::LogCapture log("orbrand::updater", 50);
  orbrand::UpdateConfig config;
  config.limit = 3s;
  config.period = 200ms;
  orbrand::configure_updates(config);
  start();
  orbrand::look_for_update();
  ASSERT_TRUE(wait_until([&] { return log.logged("looking for an update: "); }));
  EXPECT_TRUE(log.logged("answered 404"));
  EXPECT_FALSE(orbrand::update_available());
  releases_->serve("latest.json", feed("0.39.0"));
  ASSERT_TRUE(wait_until([&] { return orbrand::update_available().has_value(); }));
  EXPECT_EQ(orbrand::Updates::instance()->version(), "0.39.0");
  // A later look that finds nothing newer leaves the find in place.
  releases_->serve("latest.json", feed("0.38.2"));
  const int before = asked("/latest.json");
  ASSERT_TRUE(wait_until([&] { return asked("/latest.json") >= before + 2; }));
  EXPECT_EQ(orbrand::update_available()->version, "0.39.0");
}

class UpdateInstallUiTest : public UpdateUiTest {
 protected:
  void SetUp() override {
    UpdateUiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    record_ = home_.path() / "record.txt";
    releases_->make_app(home_.path() / "new", record_, "new");
    sha_ = releases_->release(home_.path() / "new", "good.zip", "0.39.0");
    ASSERT_EQ(releases_->error(), "");
    apps_ = home_.path() / "Applications";
    releases_->make_app(apps_, record_, "old");
    fs::create_directories(home_.path() / "tmp");
    tmpdir_ = std::make_unique<testing_support::ScopedEnv>("TMPDIR", (home_.path() / "tmp").c_str());
    orbrand::UpdateConfig config;
    config.limit = 3s;
    config.install.limit = 3s;
    config.install.program = apps_ / "Orbrand.app" / "bin" / "orbrand";
    config.install.key = &releases_->key();
    orbrand::configure_updates(config);
  }

  fs::path record_;
  fs::path apps_;
  std::string sha_;
  std::unique_ptr<testing_support::ScopedEnv> tmpdir_;
};

TEST_F(UpdateInstallUiTest, InstallingStartsTheNewDaemonAndAppAndQuits) {
  releases_->serve("latest.json", feed("0.39.0", releases_->url("good.zip"), sha_));
  start();
  bool released = false;
  app_->set_instance_release([&released] { released = true; });
  QQuickWindow* window = open_about();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_for_status(window, "Orbrand 0.39.0 is ready"));
  click(find(window, "update-install"));
  EXPECT_EQ(state()->kind(), UpdateState::Kind::Installing);
  EXPECT_EQ(text_of(find(window, "update-status")), "Fetching, checking and installing…");
  ASSERT_TRUE(wait_until([&] { return quits_ == 1; })) << text_of(find(window, "update-status")).toStdString();
  EXPECT_TRUE(released);
  EXPECT_EQ(read_bytes(apps_ / "Orbrand.app" / "VERSION"), "0.39.0\n");
  // The new programs were started (the daemon as the client starts one), not the old ones.
  ASSERT_TRUE(wait_until([&] {
    const std::string record = read_bytes(record_);
    return record.find("daemon new") != std::string::npos && record.find("app new") != std::string::npos;
  }));
  EXPECT_EQ(read_bytes(record_).find("old"), std::string::npos);
}

TEST_F(UpdateInstallUiTest, ASecondInstallWhileOneRunsDoesNothingAndAFailureIsShown) {
  releases_->serve("latest.json", feed("0.39.0", releases_->url("silent"), sha_));
  start();
  QQuickWindow* window = open_about();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_for_status(window, "Orbrand 0.39.0 is ready"));
  click(find(window, "update-install"));
  ASSERT_TRUE(wait_until([&] { return asked("/silent") == 1; }));
  // The palette's way in: the window is brought to About (which checks) and asked to install.
  orbrand::settings_window::install_update(orbrand::updater::Latest{"0.39.0", releases_->url("good.zip"), sha_, ""});
  ASSERT_TRUE(wait_until([&] { return state()->kind() != UpdateState::Kind::Looking; }));
  ASSERT_TRUE(wait_until([&] { return state()->failed(); }, 60s));
  EXPECT_EQ(text_of(find(window, "update-status")), "no response within 3 s");
  EXPECT_EQ(asked("/good.zip"), 0);
  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(read_bytes(apps_ / "Orbrand.app" / "share" / "readme.txt"), "Orbrand old\n");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
