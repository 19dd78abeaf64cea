// New bots and packs against the real daemon (orbrandd-testing, which trusts the pack key given
// in ORBRAND_TEST_PACK_KEY as "Test publisher"): a fresh home's welcome page, the built-in
// Inbox Manager made in rehearsal with its routine, a pack signed by openssl at test time picked
// through the import button and installed, and a bot exported where the save dialog points; each
// step checked on what the daemon itself then holds.

#include <gtest/gtest.h>

#include <QQuickItem>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "file_dialog.hpp"
#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "real_daemon.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ui_testing::click;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

const std::string pack_payload =
    R"({"id":"no.test.kontor","version":"1.0","name":"Kontor","description":"For a small office",)"
    R"("recipes":[{"orbrand_recipe":1,"name":"Resepsjon"},{"orbrand_recipe":1,"name":"Arkiv"}],)"
    R"("files":{"knowledge/rutiner.md":"Rutiner"}})";

class DesignerRealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
    REQUIRE_PROGRAM("/usr/bin/python3");
    if (!ui_testing::RealDaemon::built("orbrandd-testing")) {
      if (testing_support::in_ci()) FAIL() << "orbrandd-testing is not built";
      GTEST_SKIP() << "skipped: orbrandd-testing is not built";
    }
    fs::create_directories(home_.path() / "user");
    key_ = std::make_unique<orbrand_ipc_testing::OpensslKey>(home_.path(), "publisher");
    ASSERT_EQ(key_->key().size(), 64u);
    // The daemon trusts the key as its testing build does; the app, in this process, likewise.
    pack_key_ = std::make_unique<testing_support::ScopedEnv>("ORBRAND_TEST_PACK_KEY", key_->key().c_str());
    orbrand_ipc_testing::trust_publisher("Test publisher", key_->key());
    std::string error;
    ASSERT_TRUE(daemon_.start(home_.path(), error)) << error;
    app_ = ui_testing::start_app(home_.path());
    ASSERT_NE(window(), nullptr);
  }
  void TearDown() override {
    app_.reset();
    orbrand_ipc_testing::forget_trusted_publishers();
  }

  QQuickWindow* window() const { return app_->router().main_window()->window.data(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }
  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  bool shown(const QString& name) const { return ui_testing::shown(window(), name); }

  void press(const QString& name, const QString& scroller) {
    ASSERT_NE(wait_for_item(window(), name, 60s), nullptr) << name.toStdString();
    QQuickItem* item = ui_testing::reveal(window(), name, scroller);
    ASSERT_NE(item, nullptr) << name.toStdString();
    click(item);
  }

  // The daemon's bot of that name, else null.
  json bot_named(const std::string& name) const {
    for (const auto& bot : daemon_.bots())
      if (bot.value("name", "") == name) return bot;
    return {};
  }

  // The result of one request to the daemon, else null with the failure in the test's output.
  json result_of(const std::string& request) const {
    const auto replies = daemon_.ask({request});
    if (replies.empty() || !replies.back().contains("result")) {
      ADD_FAILURE() << request << " → " << (replies.empty() ? std::string("no reply") : replies.back().dump());
      return {};
    }
    return replies.back()["result"];
  }

  testing_support::TempHome home_;
  testing_support::ScopedEnv user_home_{"HOME", (home_.path() / "user").c_str()};
  testing_support::ScopedEnv undo_{"ORBRAND_UNDO_SECONDS", "0"};
  std::unique_ptr<orbrand_ipc_testing::OpensslKey> key_;
  std::unique_ptr<testing_support::ScopedEnv> pack_key_;
  ui_testing::RealDaemon daemon_{"orbrandd-testing"};
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(DesignerRealDaemonTest, InboxManagerInRehearsalASignedPackAndAnExport) {
  ASSERT_NE(wait_for_item(window(), "welcome", 60s), nullptr);
  EXPECT_TRUE(daemon_.bots().empty());
  steps_.shot(window(), "welcome of a fresh home");

  // Inbox Manager from the welcome page, rehearsal left on as offered.
  ASSERT_EQ(text_of("welcome-recipe-0"), "Inbox Manager");
  press("welcome-recipe-0", "welcome");
  ASSERT_TRUE(wait_until([&] { return shown("recipe-preview"); }));
  EXPECT_TRUE(text_of("recipe-rehearsal").startsWith("☑")) << text_of("recipe-rehearsal").toStdString();
  EXPECT_EQ(text_of("recipe-make"), "Make the bot");
  press("recipe-make", "recipe-preview");
  ASSERT_TRUE(wait_until([&] { return !bot_named("Inbox Manager").is_null(); }, 60s)) << daemon_.bots().dump();
  const std::string inbox_id = bot_named("Inbox Manager")["id"].get<std::string>();
  // The bot is listed once it is made; its settings and routine come after, and the app shows it
  // when all is done.
  ASSERT_TRUE(wait_until([&] { return view()->selected().toStdString() == inbox_id; }, 60s));
  const json inbox = bot_named("Inbox Manager");
  EXPECT_EQ(inbox["rehearsal"], true) << inbox.dump();
  ASSERT_NE(wait_for_item(window(), QString::fromStdString("bot-" + inbox_id), 60s), nullptr);
  const json routines = result_of(R"({"id":2,"method":"routines","params":{"bot":")" + inbox_id + R"("}})");
  ASSERT_EQ(routines.value("type", ""), "routines") << routines.dump();
  ASSERT_EQ(routines["data"].size(), 1u) << routines.dump();
  EXPECT_EQ(routines["data"][0]["name"], "New mail");
  EXPECT_EQ(routines["data"][0]["condition"], json::parse(R"({"kind":"new_mail"})"));
  ASSERT_TRUE(wait_until([&] { return !view()->new_bot_open(); }, 60s));
  steps_.shot(window(), "inbox manager made");

  // The signed pack, picked with the import button on the designer's main screen.
  const fs::path pack = home_.path() / "kontor.orbrandpack";
  std::ofstream(pack, std::ios::binary) << orbrand_ipc_testing::pack_file(pack_payload, key_.get());
  press("new-bot", "sidebar");
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
  press("import-recipe", "new-bot-main");
  ASSERT_TRUE(ui_testing::choose_file("open-recipe", pack));
  ASSERT_TRUE(wait_until([&] { return shown("pack-preview"); }, 60s)) << text_of("new-bot-error").toStdString();
  EXPECT_EQ(text_of("pack-trust"), "Published by Test publisher, verified");
  EXPECT_EQ(text_of("pack-title"), "Install «Kontor» 1.0?");
  steps_.shot(window(), "verified pack");
  press("pack-install", "pack-preview");
  ASSERT_TRUE(wait_until([&] { return !bot_named("Resepsjon").is_null() && !bot_named("Arkiv").is_null(); }, 60s))
      << daemon_.bots().dump();
  // The pack's record is written once its bots are made: read until it is there.
  json packs;
  ASSERT_TRUE(wait_until([&] {
    packs = result_of(R"({"id":2,"method":"packs"})");
    return packs["data"].size() == 1u;
  }, 60s)) << packs.dump();
  EXPECT_EQ(packs["data"][0]["id"], "no.test.kontor");
  EXPECT_EQ(packs["data"][0]["verified"], "Test publisher") << packs.dump();
  for (const char* name : {"Resepsjon", "Arkiv"}) {
    SCOPED_TRACE(name);
    const QString row = QString::fromStdString("bot-" + bot_named(name)["id"].get<std::string>());
    ASSERT_NE(wait_for_item(window(), row, 60s), nullptr);
  }
  ASSERT_TRUE(wait_until([&] { return !view()->new_bot_open(); }, 60s));
  steps_.shot(window(), "pack bots in the sidebar");

  // The pack's first bot exported from its settings page, where the save dialog points.
  const std::string exported_id = bot_named("Resepsjon")["id"].get<std::string>();
  click(wait_for_item(window(), QString::fromStdString("bot-" + exported_id)));
  ASSERT_TRUE(wait_until([&] { return view()->selected().toStdString() == exported_id; }));
  press("bot-settings", "settings");
  ASSERT_NE(wait_for_item(window(), "settings", 60s), nullptr);
  press("settings-export", "settings");
  const fs::path file = home_.path() / "user" / "Resepsjon.orbrand.json";
  ASSERT_TRUE(ui_testing::choose_file("save-recipe", file));
  ASSERT_TRUE(wait_until([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 60s));
  const json recipe = result_of(R"({"id":2,"method":"export_bot","params":{"bot":")" + exported_id + R"("}})");
  ASSERT_EQ(recipe.value("type", ""), "recipe") << recipe.dump();
  // Read back by python's json, keys sorted as the comparison's common form.
  const auto read = testing_support::python(
      "import json, sys\n"
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), sort_keys=True,"
      " separators=(',', ':'), ensure_ascii=False))\n",
      {file.string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, recipe["data"].dump()) << "the daemon's recipe: " << recipe["data"].dump();
  EXPECT_EQ(recipe["data"]["name"], "Resepsjon");
  steps_.shot(window(), "exported");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
