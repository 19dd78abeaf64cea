// Search and the jump against the real daemon: a bot's thread of 350 messages written to a real
// store, the sidebar's search over the daemon's full-text index, and a hit older than the thread's
// first page, which the window pages to, reveals and lights.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <string>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "real_daemon.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// Writes the thread straight into the store, then drives the window as a user would: search, click
// the hit, and compare the lit row with the place item 40 has among the loaded items.
TEST(SearchRealDaemon, AHitBeyondTheFirstPageIsPagedToAndLit) {
  REQUIRE_REAL_DAEMON();
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  std::string bot;
  {
    // The store lives in this block alone, so it is gone before the daemon starts on the same
    // database.
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Regnskap", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    // Item 40 holds the words searched for; the first page shows only items 151 to 350.
    for (int seq = 1; seq <= 350; ++seq) {
      const std::string text = seq == 40 ? "Kvitteringen fra Rema 1000 ligger i mappen" : "Melding nummer " + std::to_string(seq);
      MUST(store.append_item(bot, tavik_core::model::ItemContent{tavik_core::model::User{.text = text}}));
    }
  }
  ui_testing::RealDaemon daemon;
  std::string error;
  ASSERT_TRUE(daemon.start(home.path(), error)) << error;

  auto app = ui_testing::start_app(home.path());
  QQuickWindow* window = app->router().main_window()->window.data();
  orbrand::ViewModel* view = app->router().main_window()->view.data();
  ASSERT_NE(wait_for_item(window, QString::fromStdString("bot-" + bot), 60s), nullptr);
  ASSERT_TRUE(wait_until([&] {
    const auto& threads = view->view().state().threads;
    const auto thread = threads.find(bot);
    return thread != threads.end() && thread->second.loaded;
  }, 60s));
  // Of 350 items the newest 200 are loaded, so the first is 350 - 200 + 1 = 151. This proves item
  // 40 is not there yet and that the jump has to page back for it.
  EXPECT_EQ(view->view().state().threads.at(bot).items.front().seq, 151);

  QQuickItem* search = find(window, "search");
  // The query differs from item 40's text in case and skips the word between its two words, so a
  // plain substring match would not find it.
  search->setProperty("text", QStringLiteral("kvitteringen rema"));
  QQuickItem* hit = wait_for_item(window, "hit-0", 60s);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(ui_testing::text_of(window, "hit-name-0"), "Regnskap");
  EXPECT_TRUE(ui_testing::text_of(window, "hit-snippet-0").contains("Kvitteringen")) << ui_testing::text_of(window, "hit-snippet-0").toStdString();
  ui_testing::Steps steps;
  steps.shot(window, "hit");

  click(hit);
  QQuickItem* lit = wait_for_item(window, "highlight-box", 60s);
  ASSERT_NE(lit, nullptr);
  // Read after the highlight shows, when the older pages have come in: the front has moved from
  // 151 to 40 or lower.
  const auto& items = view->view().state().threads.at(bot).items;
  ASSERT_FALSE(items.empty());
  EXPECT_LE(items.front().seq, 40);
  const auto row = lit->parentItem()->objectName();
  // Rows are named by their index in the loaded items, not by seq. If paging reached seq 1, item
  // 40 is row-39; if it stopped at 31, it is row-9.
  EXPECT_EQ(row, QStringLiteral("row-%1").arg(40 - items.front().seq)) << row.toStdString();
  steps.shot(window, "lit");
  // view, lit and items point into the app, so nothing may use them after this.
  app.reset();
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
