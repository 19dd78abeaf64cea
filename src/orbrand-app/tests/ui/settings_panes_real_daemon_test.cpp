// The Settings window's General and Industry packs panes against the real daemon
// (orbrandd-testing, trusting the test pack key; its pack feed is the fake feed host of
// tests/fakes/packs_feed.py): a Mastodon address saved as its host, keep-awake held through a fake
// login manager and refused without one, and a pack installed through the designer, updated from
// the feed to its newer signed version and removed, each read back from the daemon.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "file_dialog.hpp"
#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/settings_window.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "real_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::reveal;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// Must equal the id written out in pack_payload: the feed's entry and the names of the pack's
// card, buttons and notes are built from this constant.
const char* const pack_id = "no.test.kontor";

// The version goes into both the version field and the knowledge file's text, so two versions
// differ in content as well as in number: "1.1" gives a rutiner.md that reads "Rutiner 1.1".
std::string pack_payload(const std::string& version) {
  return R"({"id":"no.test.kontor","version":")" + version +
         R"(","name":"Kontor","description":"For a small office","recipes":[{"orbrand_recipe":1,"name":"Resepsjon"}],)"
         R"("files":{"knowledge/rutiner.md":"Rutiner )" + version + R"("},"changes":["Nye rutiner"]})";
}

// Runs the window in the test's process against a daemon of its own. SetUp goes in a fixed order:
// folders, key, feed, environment, the subclass's before_daemon, the daemon and last the app.
// Whatever the daemon is to find at its start must be in place by before_daemon. Tests act through
// the window and then ask the daemon itself with data_of, so a pane that merely looks right does
// not pass.
class SettingsPanesRealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_PROGRAM("/usr/bin/sha256sum");
    // A missing daemon binary fails the run in CI, where a skip could go unnoticed, and skips the
    // test elsewhere.
    if (!ui_testing::RealDaemon::built("orbrandd-testing")) {
      if (testing_support::in_ci()) FAIL() << "orbrandd-testing is not built";
      GTEST_SKIP() << "skipped: orbrandd-testing is not built";
    }
    // These folders must exist before anything is written: HOME points at the first, and offer
    // writes its list into the second through a stream, which creates no folders.
    fs::create_directories(home_.path() / "user");
    fs::create_directories(served_ / "orbrand");
    key_ = std::make_unique<orbrand_ipc_testing::OpensslKey>(home_.path(), "publisher");
    ASSERT_EQ(key_->key().size(), 64u);
    feed_ = std::make_unique<testing_support::FakeService>(
        "packs_feed", std::vector<std::string>{"--root", served_.string(), "--log", (home_.path() / "feed.jsonl").string()});
    ASSERT_TRUE(feed_->ok()) << feed_->error();
    // The guards are kept in env_ because a local one would restore the variable when SetUp
    // returns. The feed's address is known only once the feed runs, so this cannot move above it.
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_TEST_PACK_KEY", key_->key().c_str()));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>(
        "ORBRAND_PACKS_URL", (feed_->url() + "/orbrand/packs.json").c_str()));
    // Trusts the same key in the test's own process, where the app runs. It outlives the fixture's
    // members, so TearDown takes it back for the next test.
    orbrand_ipc_testing::trust_publisher("Test publisher", key_->key());
    before_daemon();
    // A skip or a failed assertion inside before_daemon returns from that function alone, so SetUp
    // has to look for it and stop here; otherwise the daemon would start without what the test
    // needs.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(daemon_.start(home_.path(), error)) << error;
    app_ = ui_testing::start_app(home_.path());
    ASSERT_NE(main_window(), nullptr);
  }
  void TearDown() override {
    // The app goes while the daemon and the feed still run; they end later, with the fixture's
    // members.
    app_.reset();
    orbrand_ipc_testing::forget_trusted_publishers();
  }

  // What a test sets up for the daemon to find when it starts.
  virtual void before_daemon() {}

  QQuickWindow* main_window() const { return app_->router().main_window()->window.data(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }

  // The Settings window, opened as from the app's menu, on the pane picked in its list.
  QQuickWindow* settings_at(const QString& pane) {
    // Clicks the entry named by pane and waits for the item with "-pane" added: "general" leads to
    // "general-pane". A function that returns a value cannot use ASSERT, so failures are recorded
    // with EXPECT and a missing window or entry gives null, which callers must check before going
    // on.
    app_->settings().open();
    QQuickWindow* window = app_->settings().open_window();
    EXPECT_NE(window, nullptr);
    if (window == nullptr || !QTest::qWaitForWindowExposed(window)) return nullptr;
    QQuickItem* entry = wait_for_item(window, pane);
    EXPECT_NE(entry, nullptr) << pane.toStdString();
    if (entry == nullptr) return nullptr;
    click(entry);
    EXPECT_NE(wait_for_item(window, pane + "-pane", 30s), nullptr);
    return window;
  }

  // The result of one request to the daemon: its data, else null with the reply in `error`.
  json data_of(const std::string& request, std::string* error = nullptr) const {
    // Only the last reply counts. Null stands for a failed request as well as for a result without
    // data, so callers compare with an exact value such as false or an empty array, which null
    // does not equal. On success the error string is left untouched.
    const auto replies = daemon_.ask({request});
    if (!replies.empty() && replies.back().contains("result")) return replies.back()["result"].value("data", json());
    if (error != nullptr) *error = replies.empty() ? "no reply" : replies.back().value("error", replies.back().dump());
    return {};
  }

  // The signed pack file of that version.
  std::string pack_text(const std::string& version) const {
    // Signed with the key SetUp made trusted, which is why the designer can show the pack as
    // verified.
    return orbrand_ipc_testing::pack_file(pack_payload(version), key_.get());
  }

  // The feed offers the version: its pack file beside the list that names it with its SHA-256.
  void offer(const std::string& version) {
    // For "1.1" this writes kontor-1.1.orbrandpack at the served root and then orbrand/packs.json,
    // the path ORBRAND_PACKS_URL names. The list comes last, so it does not name a pack that is
    // not there yet, and it replaces the list of an earlier call.
    const std::string name = "kontor-" + version + ".orbrandpack";
    // The unnamed stream closes at the end of this statement, so sha256sum reads the complete
    // file.
    std::ofstream(served_ / name, std::ios::binary) << pack_text(version);
    const auto sum = testing_support::run({"/usr/bin/sha256sum", (served_ / name).string()});
    ASSERT_EQ(sum.exit_code, 0) << sum.err;
    // sha256sum prints the 64 hex digits first and the file's name after them, so the first 64
    // characters are the sum.
    const json feed = {{"packs", json::array({{{"id", pack_id},
                                               {"version", version},
                                               {"url", feed_->url() + "/" + name},
                                               {"sha256", sum.out.substr(0, 64)}}})}};
    std::ofstream(served_ / "orbrand" / "packs.json") << feed.dump();
  }

  // Declared first because the members below use its path in their initialisers, and so it is also
  // destroyed last, after everything that works inside it.
  testing_support::TempHome home_;
  testing_support::ScopedEnv user_home_{"HOME", (home_.path() / "user").c_str()};
  testing_support::ScopedEnv undo_{"ORBRAND_UNDO_SECONDS", "0"};
  fs::path served_ = home_.path() / "served";
  std::unique_ptr<orbrand_ipc_testing::OpensslKey> key_;
  std::unique_ptr<testing_support::FakeService> feed_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  // The same binary name that SetUp checks for; change both together.
  ui_testing::RealDaemon daemon_{"orbrandd-testing"};
  // Declared after daemon_, so even without TearDown the app would be destroyed before its daemon.
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(SettingsPanesRealDaemonTest, AMastodonAddressIsSavedAsItsHost) {
  QQuickWindow* window = settings_at("general");
  ASSERT_NE(window, nullptr);
  QQuickItem* field = reveal(window, "mastodon");
  ASSERT_NE(field, nullptr);
  click(field);
  ASSERT_TRUE(wait_until([&] { return field->hasActiveFocus(); }));
  for (const char key : std::string("https://Mastodon.Example/@me")) QTest::keyClick(window, key);
  click(reveal(window, "mastodon-save"));
  ASSERT_TRUE(wait_until([&] { return ui_testing::text_of(window, "mastodon") == "mastodon.example"; }, 30s))
      << ui_testing::text_of(window, "mastodon").toStdString() << " / "
      << ui_testing::text_of(window, "mastodon-error").toStdString();
  EXPECT_FALSE(ui_testing::shown(window, "mastodon-error"));
  // A null server asks for the saved value without changing it.
  EXPECT_EQ(data_of(R"({"id":2,"method":"mastodon_server","params":{"server":null}})"), "mastodon.example");
  steps_.shot(window, "mastodon saved");
}

// Keep-awake with the daemon's systemd-inhibit talking to the system bus the test chooses: the
// fake login manager of tests/fakes/login_manager.py on a bus of its own, or no bus at all.
class KeepAwakeRealDaemonTest : public SettingsPanesRealDaemonTest {
 protected:
  // Must run from before_daemon: the bus address has to be set before the daemon starts, since a
  // child process gets its environment at that moment.
  void with_login_manager() {
    REQUIRE_PROGRAM("/usr/bin/dbus-daemon");
    REQUIRE_PROGRAM("/usr/bin/systemd-inhibit");
    REQUIRE_PYTHON_MODULE("dbus");
    REQUIRE_PYTHON_MODULE("gi");
    login_manager_ = std::make_unique<testing_support::FakeService>(
        "login_manager", std::vector<std::string>{"--socket", (home_.path() / "system_bus").string()});
    ASSERT_TRUE(login_manager_->ok()) << login_manager_->error();
    // Held in a member so that the address lasts through the whole test and not just this call.
    system_bus_ = std::make_unique<testing_support::ScopedEnv>(
        "DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + login_manager_->socket_path()).c_str());
  }
  void without_login_manager() {
    REQUIRE_PROGRAM("/usr/bin/systemd-inhibit");
    // Nothing creates a socket at this path, so connecting fails whatever login manager the
    // machine itself has.
    system_bus_ = std::make_unique<testing_support::ScopedEnv>(
        "DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_.path() / "no_bus").string()).c_str());
  }

  // What systemd-inhibit --list prints on the chosen bus.
  std::string inhibitors() const { return testing_support::run({"/usr/bin/systemd-inhibit", "--list"}).out; }

  std::unique_ptr<testing_support::FakeService> login_manager_;
  // Declared after the login manager, so the variable is restored before the fake stops.
  std::unique_ptr<testing_support::ScopedEnv> system_bus_;
};

// Picks the bus with the fake login manager, through the hook SetUp calls just before the daemon
// starts.
class KeepAwakeHeld : public KeepAwakeRealDaemonTest {
  void before_daemon() override { with_login_manager(); }
};

// Picks the bus address nobody listens on, so that taking the lock has to fail.
class KeepAwakeRefused : public KeepAwakeRealDaemonTest {
  void before_daemon() override { without_login_manager(); }
};

// Checks each change in three places: the toggle's text, the daemon's answer and the lock list of
// systemd-inhibit.
TEST_F(KeepAwakeHeld, TheToggleReadsOnOnceTheDaemonHoldsTheLockAndOffOnceItLetsGo) {
  EXPECT_EQ(inhibitors().find("Orbrand"), std::string::npos);
  QQuickWindow* window = settings_at("general");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(wait_for_item(window, "keep-awake"), nullptr);
  EXPECT_EQ(ui_testing::text_of(window, "keep-awake"), "Off");
  click(reveal(window, "keep-awake"));
  ASSERT_TRUE(wait_until([&] { return ui_testing::text_of(window, "keep-awake") == "On"; }, 30s));
  // With "on" null the request reads the state and leaves it as it is.
  EXPECT_EQ(data_of(R"({"id":2,"method":"keep_awake","params":{"on":null}})"), true);
  const std::string held = inhibitors();
  EXPECT_NE(held.find("Orbrand keeps this computer awake while its bots work"), std::string::npos) << held;
  EXPECT_NE(held.find("sleep:idle"), std::string::npos) << held;
  steps_.shot(window, "keep-awake on");

  click(reveal(window, "keep-awake"));
  ASSERT_TRUE(wait_until([&] { return ui_testing::text_of(window, "keep-awake") == "Off"; }, 30s));
  // Waited for rather than read once, since the lock may leave the list a moment after the toggle
  // reads "Off".
  ASSERT_TRUE(wait_until([&] { return inhibitors().find("Orbrand") == std::string::npos; }, 30s)) << inhibitors();
  EXPECT_EQ(data_of(R"({"id":2,"method":"keep_awake","params":{"on":null}})"), false);
}

TEST_F(KeepAwakeRefused, WithNoLoginManagerTheToggleReadsOffWithTheReason) {
  QQuickWindow* window = settings_at("general");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(wait_for_item(window, "keep-awake"), nullptr);
  // The pane must have settled on "Off" without an error before the click; otherwise the error
  // seen later could not be put down to the click.
  ASSERT_TRUE(wait_until([&] { return ui_testing::text_of(window, "keep-awake") == "Off"; }, 30s));
  EXPECT_FALSE(ui_testing::shown(window, "keep-awake-error"));
  click(reveal(window, "keep-awake"));
  // The switch shows systemd-inhibit's own reason under it and reads off.
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(window, "keep-awake-error"); }, 60s));
  const std::string reason = ui_testing::text_of(window, "keep-awake-error").toStdString();
  EXPECT_NE(reason.find("systemd-inhibit did not keep the machine awake: "), std::string::npos) << reason;
  EXPECT_EQ(ui_testing::text_of(window, "keep-awake"), "Off");
  // The daemon kept no wish it cannot hold: asked, it says off, and nothing holds the machine.
  std::string error;
  // A failed request gives null, which is not false, so it cannot pass for "off"; the message then
  // shows the reply.
  EXPECT_EQ(data_of(R"({"id":2,"method":"keep_awake","params":{"on":null}})", &error), false) << error;
  EXPECT_EQ(inhibitors().find("Orbrand"), std::string::npos) << inhibitors();
  steps_.shot(window, "keep-awake refused");

  // Opened again, the pane reads off without an error.
  app_->settings().close();
  window = settings_at("general");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_until([&] { return !ui_testing::shown(window, "keep-awake-error"); }, 30s));
  EXPECT_EQ(ui_testing::text_of(window, "keep-awake"), "Off");
}

// Follows one pack through its life, 1.0 installed, 1.1 offered and taken, then removed, and asks
// the daemon for its list after each step.
TEST_F(SettingsPanesRealDaemonTest, APackFromTheDesignerIsUpdatedFromTheFeedAndRemoved) {
  // Installed through the designer's import button, as the user does.
  const fs::path pack = home_.path() / "user" / "kontor.orbrandpack";
  std::ofstream(pack, std::ios::binary) << pack_text("1.0");
  QQuickWindow* main = main_window();
  ASSERT_NE(wait_for_item(main, "welcome", 60s), nullptr);
  click(wait_for_item(main, "new-bot"));
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(main, "new-bot-main"); }));
  ASSERT_NE(wait_for_item(main, "import-recipe"), nullptr);
  click(reveal(main, "import-recipe", "new-bot-main"));
  ASSERT_TRUE(ui_testing::choose_file("open-recipe", pack));
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(main, "pack-preview"); }, 30s));
  // The name comes from trust_publisher in SetUp; a pack signed with another key could not show
  // this line.
  EXPECT_EQ(ui_testing::text_of(main, "pack-trust"), "Published by Test publisher, verified");
  reveal(main, "pack-install", "pack-preview");
  click(find(main, "pack-install"));
  // The daemon is asked afresh on each try. The array check comes first because data_of gives null
  // when a request fails, and the size check keeps packs[0] from being read in an empty list.
  ASSERT_TRUE(wait_until([&] {
    const json packs = data_of(R"({"id":2,"method":"packs"})");
    return packs.is_array() && packs.size() == 1 && packs[0]["version"] == "1.0";
  }, 60s)) << data_of(R"({"id":2,"method":"packs"})").dump();
  ASSERT_TRUE(wait_until([&] { return !view()->new_bot_open(); }, 30s));

  // Offered only after 1.0 is installed, so the designer's import is what brought 1.0 in and the
  // feed can account for 1.1 alone.
  offer("1.1");
  QQuickWindow* window = settings_at("packs");
  ASSERT_NE(window, nullptr);
  const QString card = QString("pack-") + pack_id;
  ASSERT_NE(wait_for_item(window, card, 30s), nullptr);
  // The feed already holds 1.1, but the card shows no update until the check is pressed.
  EXPECT_FALSE(ui_testing::shown(window, QString("pack-update-block-") + pack_id));
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(window, "packs-check"); }));
  click(reveal(window, "packs-check"));
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(window, QString("pack-update-block-") + pack_id); }, 60s))
      << ui_testing::text_of(window, "packs-notice").toStdString();
  const QString update = QString("pack-update-") + pack_id;
  EXPECT_EQ(ui_testing::text_of(window, update), "Update to 1.1");
  steps_.shot(window, "update waiting");
  click(reveal(window, update));
  ASSERT_TRUE(wait_until([&] { return !ui_testing::shown(window, QString("pack-update-block-") + pack_id); }, 60s))
      << ui_testing::text_of(window, "packs-notice").toStdString();
  EXPECT_EQ(ui_testing::text_of(window, QString("pack-title-") + pack_id), "Kontor 1.1");
  const json updated = data_of(R"({"id":2,"method":"packs"})");
  // Still one pack: the new version took the old one's place and was not added beside it.
  ASSERT_EQ(updated.size(), 1u) << updated.dump();
  EXPECT_EQ(updated[0]["version"], "1.1");
  steps_.shot(window, "updated");

  // Remove asks once more on the same chip; the second press removes it.
  const QString remove = QString("pack-remove-") + pack_id;
  click(reveal(window, remove));
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(window, QString("pack-remove-note-") + pack_id); }));
  // The first press has only brought up the note, so the daemon must still have the pack.
  EXPECT_EQ(data_of(R"({"id":2,"method":"packs"})").size(), 1u);
  click(reveal(window, remove));
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(window, "packs-empty"); }, 60s));
  EXPECT_EQ(ui_testing::text_of(window, "packs-empty"),
            "No packs installed. Import one on the new-bot page, with Import a recipe…");
  // Compared with an empty array and not by size: a failed request gives null, whose size is also
  // 0.
  EXPECT_EQ(data_of(R"({"id":2,"method":"packs"})"), json::array());
  steps_.shot(window, "removed");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
