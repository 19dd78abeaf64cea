// Search and the jump to an old hit against the real daemon (orbrandd-testing), with what the app
// sends read through a recording relay in front of the daemon's socket: a bot's thread of 600
// messages written to the store before the daemon starts, the bot selected first so that its
// newest page is loaded, a search for a word of message 10, and a click on the hit that asks for
// just enough history in one request and lights the row in the window's picture.

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "real_daemon.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// The `items` requests the relay passed on, oldest first.
std::vector<json> items_sent(const fs::path& log) {
  std::vector<json> found;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    json request = json::parse(line, nullptr, false);
    if (request.is_object() && request.value("method", "") == "items") found.push_back(std::move(request));
  }
  return found;
}

TEST(SearchJumpRealDaemon, AnOldHitIsFetchedInOneRequestAndLit) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  if (!ui_testing::RealDaemon::built("orbrandd-testing")) {
    if (testing_support::in_ci()) FAIL() << "orbrandd-testing is not built";
    GTEST_SKIP() << "skipped: orbrandd-testing is not built";
  }
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  std::string bot;
  {
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Regnskap", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    // Message 10 holds the word searched for; the first page shows only messages 401 to 600.
    for (int seq = 1; seq <= 600; ++seq) {
      const std::string text = seq == 10 ? "Purringen fra kemneren ligger i mappen" : "Melding nummer " + std::to_string(seq);
      MUST(store.append_item(bot, tavik_core::model::ItemContent{tavik_core::model::User{.text = text}}));
    }
  }
  ui_testing::RealDaemon daemon("orbrandd-testing");
  std::string error;
  ASSERT_TRUE(daemon.start(home.path(), error)) << error;

  const fs::path log = home.path() / "relay.jsonl";
  testing_support::FakeService relay("daemon_relay", {"--target", (home.path() / "run" / "orbrandd.sock").string(),
                                                      "--listen", (home.path() / "relay.sock").string(),
                                                      "--log", log.string()});
  ASSERT_TRUE(relay.ok()) << relay.error();
  testing_support::ScopedEnv through_relay("ORBRAND_SOCKET", relay.socket_path().c_str());

  auto app = ui_testing::start_app(home.path());
  QQuickWindow* window = app->router().main_window()->window.data();
  orbrand::ViewModel* view = app->router().main_window()->view.data();
  QQuickItem* row = wait_for_item(window, QString::fromStdString("bot-" + bot), 60s);
  ASSERT_NE(row, nullptr);
  click(row);
  ASSERT_TRUE(wait_until([&] {
    const auto& threads = view->view().state().threads;
    const auto thread = threads.find(bot);
    return thread != threads.end() && thread->second.loaded;
  }, 60s));
  ASSERT_EQ(view->view().state().threads.at(bot).items.front().seq, 401);
  const std::size_t before = items_sent(log).size();
  ASSERT_GE(before, 1u);

  QQuickItem* search = find(window, "search");
  ASSERT_NE(search, nullptr);
  click(search);
  ASSERT_TRUE(wait_until([&] { return search->hasActiveFocus(); }));
  for (const char c : std::string("purringen")) QTest::keyClick(window, c);
  QQuickItem* hit = wait_for_item(window, "hit-0", 60s);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(ui_testing::text_of(window, "hit-name-0"), "Regnskap");
  EXPECT_TRUE(ui_testing::text_of(window, "hit-snippet-0").contains("Purringen"))
      << ui_testing::text_of(window, "hit-snippet-0").toStdString();
  EXPECT_EQ(find(window, "hit-1"), nullptr);
  ui_testing::Steps steps;
  steps.shot(window, "hit");

  click(hit);
  QQuickItem* lit = wait_for_item(window, "highlight-box", 60s);
  ASSERT_NE(lit, nullptr);
  // One request, for the newest 640 items: 600 − 10 + 50.
  const auto sent = items_sent(log);
  ASSERT_EQ(sent.size(), before + 1) << json(sent).dump();
  // No `before`, which the wire writes as null: the newest items.
  EXPECT_EQ(sent.back()["params"], json::parse(R"({"bot":")" + bot + R"(","limit":640,"before":null})"))
      << sent.back().dump();
  const auto& items = view->view().state().threads.at(bot).items;
  ASSERT_EQ(items.size(), 600u);
  EXPECT_EQ(lit->parentItem()->objectName(), QStringLiteral("row-9"));

  // In the picture the lit row's box stands out from the page beside it, inside the window.
  QTest::qWait(100);
  const QImage picture(QString::fromStdString(steps.shot(window, "lit").string()));
  ASSERT_FALSE(picture.isNull());
  const qreal scale = picture.width() / window->width();
  const QPointF inside = lit->mapToScene(QPointF(2, lit->height() / 2));
  const QPointF beside = lit->mapToScene(QPointF(-4, lit->height() / 2));
  ASSERT_TRUE(QRectF(0, 0, window->width(), window->height()).contains(inside));
  EXPECT_NE(picture.pixelColor((inside * scale).toPoint()), picture.pixelColor((beside * scale).toPoint()));
  app.reset();
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
