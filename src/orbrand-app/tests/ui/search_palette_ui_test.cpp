// Search, the command palette and the away summary in the real window on the offscreen platform,
// against the fake daemon: the one search request for quick keys, the hit rows and the jump into
// an unopened thread with its highlight; the palette's look, filter, keys, confirming and
// closing, also from the settings window; the away panel from a return and its actions; and what
// the user types right after opening a bot, whichever way, going to its composer.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "harness.hpp"
#include "orbrand_app/search.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/settings_window.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::click;
using ui_testing::find;
using ui_testing::press;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

std::string bot(std::string_view id, std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"{}","role":"","instructions":"","agent":"tavik","color":2,)"
                     R"("status":"idle","created_at":"2025-03-01T08:00:00Z"{}}})",
                     id, name, extra);
}

std::string page(std::int64_t first, std::int64_t last) {
  std::vector<std::string> items;
  for (std::int64_t seq = first; seq <= last; ++seq) items.push_back(app_testing::item_json(seq, "user", "hello"));
  return app_testing::list(items);
}

std::string hit(std::string_view bot, std::int64_t seq, std::string_view snippet) {
  return fmt::format(R"({{"bot":"{}","item":"0190a5c5-0000-7000-8000-{:012}","seq":{},)"
                     R"("at":"2025-03-01T09:00:00Z","snippet":"{}"}})",
                     bot, seq, seq, snippet);
}

// The fake's replies: two bots, every thread page the same 300 items, the search's hits, no
// skills, and one away entry for b.
std::string script() {
  const std::string hits = app_testing::list(
      {hit("b", 20, "pay the \\u0002invoice\\u0003 from \\u0002Acme\\u0003\\nby Friday"), hit("zz", 5, "an \\u0002invoice\\u0003")});
  return fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":{}}}}},)"
      R"("items":{{"result":{{"type":"items","data":{}}}}},)"
      R"("search":{{"result":{{"type":"search_hits","data":{}}}}},)"
      R"("skills":{{"result":{{"type":"skills","data":[]}}}},)"
      R"("away":{{"result":{{"type":"away","data":[{{"bot":"b","state":"needs_you","line":"Two invoices wait",)"
      R"("runs":2,"cost_usd":1.5,"pending":2}},{{"bot":"zz","state":"finished","line":null,"runs":1,)"
      R"("cost_usd":0.004,"pending":0}}]}}}}}}}})",
      app_testing::list({bot("a", "Innboks"), bot("b", "Bøker", R"(,"browser_domains":["example.com"])")}),
      page(1, 300), hits);
}

// Types the text into the focused item, one key at a time, as fast as events go.
void type_keys(QQuickWindow* window, const QString& text) {
  for (const QChar ch : text) {
    QTest::sendKeyEvent(QTest::Press, window, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, window, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
}

class SearchPaletteUiTest : public ui_testing::MainWindowTest {
 protected:
  void TearDown() override {
    ::unsetenv("ORBRAND_AWAY_SECONDS");
    MainWindowTest::TearDown();
  }
  void start_window() {
    start(script());
    ASSERT_NE(wait_for_item(window(), "bot-b"), nullptr);
    ASSERT_TRUE(wait_until([&] { return view()->view().state().selected.has_value(); }));
  }
  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  bool shown(const QString& name) const { return ui_testing::shown(window(), name); }
  const orbrand::view::State& state() const { return view()->view().state(); }
  QQuickItem* palette_input() { return find(window(), "palette-input"); }
  // Replaces the palette's query as typing would.
  void type_query(const QString& text) {
    palette_input()->setProperty("text", QString());
    type_keys(window(), text);
    ASSERT_TRUE(wait_until([&] { return palette_input()->property("text").toString() == text; }));
  }
  QStringList palette_rows() {
    QStringList rows;
    for (int i = 0; i < 200; ++i) {
      QQuickItem* row = find(window(), QString("palette-item-%1").arg(i));
      if (row == nullptr) row = find(window(), QString("palette-group-%1").arg(i));
      if (row == nullptr) break;
      rows << row->property("label").toString();
    }
    return rows;
  }
  void open_palette() {
    press(window(), Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return view()->palette_open() && shown("palette"); }));
    ASSERT_TRUE(wait_until([&] { return palette_input()->hasActiveFocus(); }));
  }
};

TEST_F(SearchPaletteUiTest, QuickKeysSendOneSearchAndAHitJumpsIntoItsThread) {
  start_window();
  QQuickItem* search = find(window(), "search");
  search->forceActiveFocus();
  ASSERT_TRUE(wait_until([&] { return search->hasActiveFocus(); }));
  const auto typing_began = std::chrono::steady_clock::now();
  type_keys(window(), "invoi");
  const auto typing_took = std::chrono::steady_clock::now() - typing_began;
  ASSERT_TRUE(wait_sent("search", 1));
  ASSERT_NE(wait_for_item(window(), "hit-1"), nullptr);
  // However long one waits after, the five keys made one request with the whole text. (A machine
  // that stalled for longer than the pause between two keys may have sent the text typed so far
  // first: then the last request still holds the whole text.)
  QTest::qWait(300);
  const std::string whole = R"("method":"search","params":{"query":"invoi"}})";
  if (typing_took < orbrand::view::search::debounce) {
    EXPECT_EQ(sent("search"), std::vector<std::string>{whole});
  } else {
    ASSERT_FALSE(sent("search").empty());
    EXPECT_EQ(sent("search").back(), whole);
  }

  // The rows: the known bot's avatar and name, the snippet with its stretches marked; the
  // unknown bot's row has neither avatar nor name.
  EXPECT_TRUE(shown("messages-heading"));
  EXPECT_EQ(text_of("hit-name-0"), "Bøker");
  EXPECT_TRUE(shown("hit-avatar-0"));
  const QString snippet = text_of("hit-snippet-0");
  EXPECT_TRUE(snippet.contains("<b><font color=")) << snippet.toStdString();
  EXPECT_TRUE(snippet.contains(">invoice</font></b> from ")) << snippet.toStdString();
  EXPECT_TRUE(snippet.endsWith(" by Friday")) << snippet.toStdString();
  EXPECT_EQ(find(window(), "hit-snippet-0")->property("maximumLineCount").toInt(), 2);
  EXPECT_FALSE(shown("hit-avatar-1"));
  EXPECT_EQ(text_of("hit-name-1"), "");
  steps_.shot(window(), "hits");

  // b's thread was never opened: the click selects it, its page comes, the item is revealed and lit.
  const auto items_before = sent("items").size();
  click(find(window(), "hit-0"));
  ASSERT_TRUE(wait_until([&] { return state().selected == "b"; }));
  ASSERT_TRUE(wait_sent("items", items_before + 1));
  EXPECT_EQ(sent("items").back(), R"("method":"items","params":{"bot":"b","before":null,"limit":200}})");
  QQuickItem* lit = wait_for_item(window(), "highlight-box");
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->parentItem()->objectName(), "row-19");
  // Scrolled into view: the lit row lies within the list's visible part.
  QQuickItem* list = find(window(), "thread-list");
  const QPointF top = lit->mapToItem(list, QPointF(0, 0));
  EXPECT_GE(top.y() + lit->height(), 0);
  EXPECT_LE(top.y(), list->height());
  steps_.shot(window(), "jumped");
  // The highlight goes after its time.
  ASSERT_TRUE(wait_until([&] { return !state().highlight; }, 60s));
  EXPECT_TRUE(wait_until([&] { return find(window(), "highlight-box") == nullptr; }, 60s));

  // Clearing the field takes the hits away at once.
  search->setProperty("text", QString());
  EXPECT_TRUE(wait_until([&] { return find(window(), "hit-0") == nullptr || !shown("hit-0"); }));
}

TEST_F(SearchPaletteUiTest, ThePaletteFindsFiltersAndCarriesOut) {
  start_window();
  view()->openBot("b");
  ASSERT_TRUE(wait_until([&] { return state().selected == "b"; }));
  const auto skills_before = sent("skills").size();
  open_palette();
  ASSERT_TRUE(wait_sent("skills", skills_before + 1));
  EXPECT_EQ(sent("skills").back(), R"("method":"skills","params":{"bot":"b"}})");

  // The look: the box, its backdrop, the placeholder and the list's height.
  QQuickItem* box = find(window(), "palette");
  EXPECT_EQ(box->width(), 580);
  EXPECT_EQ(box->y(), 90);
  const QColor dim = find(window(), "palette-backdrop")->property("color").value<QColor>();
  EXPECT_NEAR(dim.alphaF(), 0.25, 0.01);
  EXPECT_EQ(dim.red(), 0);
  EXPECT_EQ(palette_input()->property("placeholderText").toString(), "Find what to do: a bot, a setting, an action…");
  // The list takes its height once the skills' reply has filled it.
  QQuickItem* list = find(window(), "palette-list");
  EXPECT_TRUE(wait_until([&] { return list->height() == 440; })) << list->height();
  // Headers and items: Bøker's eight (with the browser's two), the other bot with New bot and
  // Import, three places, six settings, and the check and Quit.
  EXPECT_TRUE(wait_until([&] { return list->property("count").toInt() == 9 + 4 + 4 + 7 + 3; }))
      << list->property("count").toInt();
  steps_.shot(window(), "palette");

  // A Norwegian keyword finds the queue in the English window.
  type_query("kø");
  EXPECT_EQ(palette_rows(), (QStringList{"Go to", "Approval queue"}));
  // Nothing by that name.
  type_query("zzz");
  EXPECT_TRUE(shown("palette-nothing"));
  EXPECT_EQ(text_of("palette-nothing"), "Nothing by that name.");
  steps_.shot(window(), "nothing");

  // Down moves past a group's header to the next item; Enter carries it out.
  type_query("open");
  EXPECT_EQ(palette_rows(), (QStringList{"Bøker", "Open the bot's browser", "Bots", "Open Innboks"}));
  QTest::keyClick(window(), Qt::Key_Down);
  QTest::keyClick(window(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return !view()->palette_open() && state().selected == "a"; }));

  // An item with a window action runs it: the designer opens through Ctrl+N's action.
  open_palette();
  EXPECT_TRUE(palette_input()->property("text").toString().isEmpty());  // nothing kept from before
  type_query("new bot");
  QTest::keyClick(window(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return view()->page() == "new-bot" && !view()->palette_open(); }));

  // A click inside the box keeps it; one on the backdrop, and Escape, close it.
  open_palette();
  QTest::mouseClick(window(), Qt::LeftButton, {}, box->mapToScene(QPointF(box->width() - 3, 3)).toPoint());
  QTest::qWait(100);
  EXPECT_TRUE(view()->palette_open());
  QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(10, window()->height() - 10));
  ASSERT_TRUE(wait_until([&] { return !view()->palette_open(); }));
  // Escape gives the keyboard's focus back to the control it was on, not to the hidden query
  // field, where typing went on unseen.
  QQuickItem* was_on = find(window(), "new-bot");
  was_on->forceActiveFocus(Qt::TabFocusReason);
  open_palette();
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(wait_until([&] { return !view()->palette_open(); }));
  EXPECT_TRUE(wait_until([&] { return was_on->hasActiveFocus(); }))
      << ui_testing::name_for_report(window()->activeFocusItem());
  QTest::keyClick(window(), Qt::Key_X);
  EXPECT_TRUE(palette_input()->property("text").toString().isEmpty());

  // Ctrl+K from the settings window opens the main window's palette.
  app_->settings().open();
  QQuickWindow* settings = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (QWindow* candidate : QGuiApplication::topLevelWindows()) {
      if (candidate->objectName() == "settings-window" && candidate->isVisible())
        settings = qobject_cast<QQuickWindow*>(candidate);
    }
    return settings != nullptr;
  }));
  press(settings, Qt::Key_K, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return view()->palette_open(); }));
}

TEST_F(SearchPaletteUiTest, TheAwayPanelFromAReturn) {
  testing_support::set_env("ORBRAND_AWAY_SECONDS", "0");
  start_window();
  view()->activationChanged(false);
  view()->activationChanged(true);
  ASSERT_TRUE(wait_sent("away", 1));
  const auto presence = sent("presence");
  ASSERT_GE(presence.size(), 2u);
  EXPECT_EQ(presence[presence.size() - 2], R"("method":"presence","params":{"active":false}})");
  EXPECT_EQ(presence.back(), R"("method":"presence","params":{"active":true}})");
  EXPECT_TRUE(sent("away").front().starts_with(R"("method":"away","params":{"since":")"));

  ASSERT_NE(wait_for_item(window(), "away"), nullptr);
  EXPECT_EQ(text_of("away-title"), "While you were away (0 min)");
  EXPECT_EQ(text_of("away-queue"), "2 waiting for you");
  EXPECT_EQ(text_of("away-spent"), "Spent meanwhile: $1.50");
  EXPECT_EQ(text_of("away-state-b"), "2 waiting for you");
  EXPECT_EQ(find(window(), "away-zz"), nullptr);  // a bot the window does not know gets no row
  steps_.shot(window(), "away");

  click(find(window(), "away-b"));
  ASSERT_TRUE(wait_until([&] { return state().selected == "b" && !view()->away_shown(); }));
  EXPECT_EQ(view()->page(), "thread");

  // Another return: the queue button closes the panel and shows the queue.
  view()->activationChanged(false);
  view()->activationChanged(true);
  ASSERT_NE(wait_for_item(window(), "away-queue"), nullptr);
  click(find(window(), "away-queue"));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "queue" && !view()->away_shown(); }));
  view()->activationChanged(false);
  view()->activationChanged(true);
  ASSERT_NE(wait_for_item(window(), "away-close"), nullptr);
  click(find(window(), "away-close"));
  ASSERT_TRUE(wait_until([&] { return !view()->away_shown(); }));
  EXPECT_EQ(view()->page(), "queue");
}

// Focus and where it is: the focused item's name, or its nearest named ancestor's.
QString focused_name(QQuickWindow* window) {
  for (QQuickItem* item = window->activeFocusItem(); item != nullptr; item = item->parentItem())
    if (!item->objectName().isEmpty()) return item->objectName();
  return QString();
}

// Whether the item has the size its content asks: a list's row shows before the list sizes it.
bool laid_out(QQuickItem* item) { return item->width() > 0 && item->height() >= item->implicitHeight(); }

TEST_F(SearchPaletteUiTest, WhatTheUserTypesRightAfterOpeningABotGoesToItsComposer) {
  testing_support::set_env("ORBRAND_AWAY_SECONDS", "0");
  start_window();
  window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
  QQuickItem* search = find(window(), "search");
  // Clicks the item once it is laid out: a list's row, or a page's button, shows before its
  // layout gives it its place and size.
  const auto click_laid_out = [&](QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(wait_until([&] { return laid_out(item); }));
    click(item);
  };
  // Every way the user opens a bot's thread, or comes back to it from a page over it.
  struct Way {
    const char* name;
    const char* bot;
    std::function<void()> open;
  };
  const Way ways[] = {
      {"a row of the sidebar", "b", [&] { click(find(window(), "bot-b")); }},
      {"the palette, by keys", "a",
       [&] {
         open_palette();
         type_query("Innboks");
         QTest::keyClick(window(), Qt::Key_Return);
       }},
      {"the palette, by a click", "b",
       [&] {
         open_palette();
         type_query("Bøker");
         QQuickItem* row = wait_for_item(window(), "palette-item-1");
         ASSERT_NE(row, nullptr);
         ASSERT_EQ(row->property("label").toString(), "Open Bøker");
         click_laid_out(row);
       }},
      {"a row of the away summary", "b",
       [&] {
         view()->openBot("a");
         ASSERT_TRUE(wait_until([&] { return state().selected == "a"; }));
         view()->activationChanged(false);
         view()->activationChanged(true);
         click_laid_out(wait_for_item(window(), "away-b"));
       }},
      {"a search hit", "b",
       [&] {
         view()->openBot("a");
         ASSERT_TRUE(wait_until([&] { return state().selected == "a"; }));
         search->forceActiveFocus();
         type_keys(window(), "invoi");
         // Both hits laid out, one under the other, before the click: b's, then that of a bot the
         // window does not know.
         QQuickItem* first = wait_for_item(window(), "hit-0");
         QQuickItem* second = wait_for_item(window(), "hit-1");
         ASSERT_NE(second, nullptr);
         ASSERT_TRUE(wait_until([&] {
           return laid_out(first) && laid_out(second) && second->mapToItem(first, QPointF(0, 0)).y() >= first->height();
         }));
         ASSERT_EQ(text_of("hit-name-0"), "Bøker");
         click(first);
       }},
      {"the designer's Cancel", "b",
       [&] {
         view()->openNewBot();
         click_laid_out(wait_for_item(window(), "cancel-bot"));
       }},
      {"the settings page's Cancel", "b",
       [&] {
         click_laid_out(wait_for_item(window(), "bot-settings"));
         ASSERT_TRUE(wait_until([&] { return view()->page() == "settings"; }));
         click_laid_out(ui_testing::reveal(window(), "settings-cancel", "settings"));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The keyboard is elsewhere first: in the sidebar's search field, emptied.
    search->setProperty("text", QString());
    search->forceActiveFocus();
    ASSERT_TRUE(wait_until([&] { return search->hasActiveFocus(); }));
    ASSERT_NO_FATAL_FAILURE(way.open());
    ASSERT_TRUE(wait_until([&] { return view()->page() == "thread" && state().selected == way.bot; }))
        << view()->page().toStdString() << " " << state().selected.value_or("none");
    // The user types at once. (The page that was shown before may linger hidden with a composer
    // of its own: the one drawn is the one the user sees.)
    for (const char key : std::string_view("hello")) QTest::keyClick(window(), key);
    QQuickItem* composer = ui_testing::drawn(window(), "composer");
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(focused_name(window()), "composer");
    EXPECT_TRUE(composer->hasActiveFocus());
    EXPECT_EQ(composer->property("text").toString(), "hello");
    steps_.shot(window(), way.name);
    composer->setProperty("text", QString());
  }
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
