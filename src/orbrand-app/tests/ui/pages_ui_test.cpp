// Every page of the main window in process, with the real QML on the offscreen platform against
// the fake daemon: at the window's smallest size and at its first size, in both languages, every
// text shows whole (further down a scrolling page too), every control can be reached and every
// button answers Press on the accessibility bus, pages opened at the first size and then shrunk
// included; the away summary keeps its title whole and leaves the page most of the window; a long
// bot name gives way, cut with an ellipsis, to what stands beside it (on the away card, the bot's
// state and last line); no page makes QML warn of a binding loop; and after a switch of the
// language every page shows what it shows when opened in that language.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QJSValue>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/qt_log.hpp"
#include "orbrand_app/ui/settings_window.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_i18n/catalogues.hpp"
#include "orbrand_i18n/lang.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace {

using json = nlohmann::ordered_json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

json reply(std::string_view type, json data) { return {{"result", {{"type", type}, {"data", std::move(data)}}}}; }

json bot(std::string_view id, std::string_view name, std::string_view role) {
  return {{"id", id},         {"name", name}, {"role", role},      {"instructions", "Be brief."},
          {"agent", "tavik"}, {"color", 1},   {"status", "idle"},  {"created_at", "2025-03-01T08:00:00Z"},
          {"rehearsal", true}, {"browser_domains", {"example.com"}}};
}

// A proposal that waits, with the warnings a card shows and a long address in its title.
json proposal(std::string_view id, std::string_view case_id) {
  return {{"id", id},
          {"bot", "a"},
          {"run", nullptr},
          {"tool", "gmail_send"},
          {"class", "send"},
          {"payload", {{"to", "regnskap.avdelingen@eksempelbedriften.no"}, {"subject", "Faktura"}, {"body", "Hei"}}},
          {"proposal",
           {{"title", "Send the invoice to regnskap.avdelingen@eksempelbedriften.no"},
            {"recipients", {"regnskap.avdelingen@eksempelbedriften.no"}},
            {"subject", "Faktura 2025-03"},
            {"body", "Hei,\nHer er fakturaen for mars."},
            {"attachments", {"faktura.pdf, 120 kB"}},
            {"flags",
             {{{"kind", "confidential"}, {"value", ""}, {"detail", "mail"}},
              {{"kind", "bad_check_digit"}, {"value", "1234"}, {"detail", "kid"}}}}}},
          {"status", "pending"},
          {"result", nullptr},
          {"created_at", "2025-03-01T09:00:00Z"},
          {"decided_at", nullptr},
          {"executed_at", nullptr},
          {"execute_at", nullptr},
          {"case", case_id.empty() ? json(nullptr) : json(case_id)}};
}

json a_case(std::string_view id, std::string_view title) {
  return {{"id", id},         {"title", title},   {"status", "open"},      {"members", {"a"}},
          {"opened_by", nullptr}, {"created_at", "2025-03-01T08:00:00Z"}, {"updated_at", "2025-03-01T09:00:00Z"},
          {"entries", 2}};
}

json routine(std::string_view id, std::string_view name) {
  return {{"id", id},
          {"bot", "a"},
          {"name", name},
          {"prompt", "Go through the inbox"},
          {"schedule", {{"kind", "weekdays"}, {"time", "08:00"}, {"tz", "Europe/Oslo"}}},
          {"condition", {{"kind", "new_mail"}}},
          {"enabled", true},
          {"next_run_at", nullptr},
          {"last_run_at", nullptr},
          {"created_by", "user"},
          {"created_at", "2025-03-01T08:00:00Z"}};
}

// Two bots, the first with a long role, a routine (a chip in its thread's header), a mail
// connection, a memory and a skill; a proposal of it waiting in a case; the case's page.
std::string script(std::string_view first_name = "Innboks") {
  const json detail = {
      {"case", a_case("c1", "Storgata 12, varmekabler på badet")},
      {"entries",
       {{{"id", 1}, {"bot", "a"}, {"kind", "fact"}, {"key", "address"}, {"text", "Storgata 12, 0155 Oslo"},
         {"outside", false}, {"created_at", "2025-03-01T09:00:00Z"}},
        {{"id", 2}, {"bot", nullptr}, {"kind", "note"}, {"key", nullptr}, {"text", "Called the electrician."},
         {"outside", false}, {"created_at", "2025-03-01T09:00:00Z"}}}},
      {"actions", {proposal("p1", "c1")}}};
  const json script = {
      {"replies",
       {{"list_bots", reply("bots", {bot("a", first_name, "Leser, sorterer og svarer på posten til kundene"),
                                     bot("b", "Regnskap", "Fører bilagene")})},
        {"routines", reply("routines", {routine("r1", "Morgenpost")})},
        {"actions", reply("actions", {proposal("p1", "c1")})},
        {"cases", reply("cases", {a_case("c1", "Storgata 12, varmekabler på badet")})},
        {"case", reply("case", detail)},
        {"connections", reply("connections", {{{"bot", "a"},
                                               {"connector", "outlook"},
                                               {"account", "post@eksempelbedriften.no"},
                                               {"connected_at", "2025-03-01T08:15:30Z"}}})},
        {"memories", reply("memories", {{{"id", "m1"},
                                         {"bot", "a"},
                                         {"text", "Kari is the accountant."},
                                         {"written_by", "user"},
                                         {"after_outside_text", false},
                                         {"updated_at", "2025-03-01T08:15:30Z"}}})},
        {"skills", reply("skills", {{{"id", "s1"},
                                     {"bot", "a"},
                                     {"name", "Fetch invoices"},
                                     {"steps", "Open the portal\nDownload it"},
                                     {"check", ""},
                                     {"boundary", ""},
                                     {"on_failure", ""},
                                     {"updated_at", "2025-03-01T08:15:30Z"}}})},
        // The settings page's lists come in after it opened, as the daemon answers them, and
        // the page lays out again with each.
        {"models", reply("models", {{{"provider", "tavik"}, {"id", "tavik-large"}},
                                    {{"provider", "tavik"}, {"id", "tavik-small"}}})},
        // Every agent program the daemon knows, with its status line as the daemon words it: the
        // one not installed says how to install it, longer than the narrow page is wide.
        {"agents", reply("agents", {{{"kind", "tavik"}, {"installed", true}, {"logged_in", false},
                                     {"detail", "Sign in with `tavik` first"}},
                                    {{"kind", "claude"}, {"installed", true}, {"logged_in", true}, {"detail", "Signed in"}},
                                    {{"kind", "grok"}, {"installed", false}, {"logged_in", false},
                                     {"detail", "Not installed (curl -fsSL https://x.ai/cli/install.sh | bash)"}}})},
        {"rule_suggestions", reply("rule_suggestions", json::array())},
        {"ntfy", reply("ntfy", {{"server", nullptr}, {"topic", nullptr}})},
        {"phones", reply("phones", json::array())},
        {"phone_chat", reply("phone_chat", false)},
        {"items", reply("items", {json::parse(app_testing::item_json(1, "user", "Kan du sortere posten fra i går?")),
                                  json::parse(app_testing::item_json(2, "assistant", "Ja, den er sortert."))})},
        {"away", reply("away", {{{"bot", "a"}, {"state", "needs_you"}, {"line", "To svar venter"}, {"runs", 2},
                                 {"cost_usd", 1.5}, {"pending", 2}},
                                {{"bot", "b"}, {"state", "finished"}, {"line", "Bilagene er ført"}, {"runs", 1},
                                 {"cost_usd", 0.25}, {"pending", 0}}})}}}};
  return script.dump();
}


class PagesUiTest : public ui_testing::MainWindowTest {
 protected:
  void SetUp() override {
    orbrand::log::route_qt_messages();
    MainWindowTest::SetUp();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    qInstallMessageHandler(nullptr);
    ::unsetenv("ORBRAND_AWAY_SECONDS");
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  }

  // The binding loops QML warned of in this test, one line each.
  std::string binding_loops() const {
    std::string out;
    for (const auto& line : qt_log_.lines())
      if (line.find("Binding loop") != std::string::npos) out += line + "\n";
    return out;
  }

  // Qt's messages as the app logs them, QML's warnings among them.
  testing_support::LogCapture qt_log_{"orbrand::qt", 4096, "%l %v"};

  // The app in the language (from its settings file, as at any start), with bot "a" selected
  // once the daemon's lists are in.
  void start_in(std::string_view language, std::string_view first_name = "Innboks") {
    app_.reset();
    fake_.reset();
    std::ofstream(home_.path() / "app.json") << R"({"language": ")" << language << R"("})";
    start(script(first_name));
    QQuickItem* row = wait_for_item(window(), "bot-a");
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(wait_until([&] { return view()->pending_count() == 1; }));
    click(row);
    ASSERT_NE(wait_for_item(window(), "routine-r1"), nullptr) << "the chips come with the routines";
  }

  // Switches the language as the Appearance pane's chip does.
  void switch_to(std::string_view language) {
    app_->settings().open_at(QStringLiteral("appearance"));
    ASSERT_NE(app_->settings().view(), nullptr);
    app_->settings().view()->chooseLanguage(QString::fromUtf8(language.data(), static_cast<qsizetype>(language.size())));
    app_->settings().close();
  }

  struct Page {
    std::string name;
    QString root;  // the page's item
    std::function<void(PagesUiTest&)> open;
  };

  static std::vector<Page> pages() {
    // Pages made before linger a while hidden: only a drawn item counts.
    const auto select_a = [](PagesUiTest& t) {
      t.view()->openBot("a");
      ASSERT_TRUE(wait_until([&] { return ui_testing::drawn(t.window(), "routine-r1") != nullptr; }))
          << t.view()->page().toStdString() << " " << t.view()->selected().toStdString();
    };
    return {
        {"thread", "thread", select_a},
        {"bot settings", "settings",
         [select_a](PagesUiTest& t) {
           select_a(t);
           click(wait_for_item(t.window(), "bot-settings"));
           ASSERT_NE(wait_for_item(t.window(), "settings"), nullptr);
           ASSERT_TRUE(wait_until([&] { return ui_testing::shown(t.window(), "skill-test-s1"); }));
         }},
        {"approvals", "queue-view",
         [](PagesUiTest& t) {
           t.view()->showQueue();
           ASSERT_NE(wait_for_item(t.window(), "card-title-p1"), nullptr);
         }},
        {"cases", "cases-view",
         [](PagesUiTest& t) {
           t.view()->openCases();
           ASSERT_NE(wait_for_item(t.window(), "case-c1"), nullptr);
           // Where list and page show side by side, the newest case opens with its card.
           ASSERT_TRUE(wait_until([&] {
             return t.window()->width() < 1000 || ui_testing::drawn(t.window(), "card-title-p1") != nullptr;
           }));
         }},
        {"a case", "cases-view",
         [](PagesUiTest& t) {
           t.view()->openCases();
           click(wait_for_item(t.window(), "case-c1"));
           ASSERT_NE(wait_for_item(t.window(), "case-detail"), nullptr);
           ASSERT_TRUE(wait_until([&] { return ui_testing::drawn(t.window(), "card-title-p1") != nullptr; }));
         }},
        {"designer", "new-bot-main",
         [](PagesUiTest& t) {
           t.view()->openNewBot();
           ASSERT_NE(wait_for_item(t.window(), "new-bot-main"), nullptr);
         }},
        {"palette", "palette",
         [select_a](PagesUiTest& t) {
           select_a(t);
           t.view()->togglePalette();
           ASSERT_NE(wait_for_item(t.window(), "palette-input"), nullptr);
         }},
        {"no bot chosen", "no-bot",
         [](PagesUiTest& t) {
           t.view()->view().state().selected.reset();
           t.view()->view().render();
           ASSERT_NE(wait_for_item(t.window(), "first-bot"), nullptr);
         }},
        {"daemon away", "link-down",
         [](PagesUiTest& t) {
           t.view()->view().connect_failed("orbrandd was not found next to the app");
           ASSERT_NE(wait_for_item(t.window(), "link-down"), nullptr);
         }},
    };
  }

  // Leaves the page as the next one expects to find the window: the palette and the settings
  // page closed, connected.
  void leave(const Page& page) {
    if (view()->palette_open()) view()->togglePalette();
    if (page.root == "settings") {
      click(ui_testing::reveal(window(), "settings-cancel", "settings"));
      ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
    }
    if (page.root == "no-bot") {
      view()->openBot("a");
      ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
    }
    if (page.root == "link-down") {
      view()->connect();
      ASSERT_TRUE(wait_until([&] { return view()->connected() && view()->pending_count() == 1; }));
    }
  }

  // The policy's classes whose choices do not read as theirs: a choice drawn wholly above its
  // class's name reads as the class before's. One line each, empty when every class reads whole.
  std::string policy_report() {
    QQuickItem* page = ui_testing::drawn(window(), "settings");
    QQuickItem* policy = ui_testing::drawn(window(), "settings-policy");
    if (page == nullptr || policy == nullptr) return "no policy\n";
    QVariant shown = page->property("shown");
    if (shown.canConvert<QJSValue>()) shown = shown.value<QJSValue>().toVariant();
    const QVariantList classes = shown.toMap().value("classes").toList();
    if (classes.isEmpty()) return "no classes\n";
    // The drawn text inside the policy that says exactly this.
    const std::function<QQuickItem*(QQuickItem*, const QString&)> text_item = [&](QQuickItem* item,
                                                                                  const QString& text) -> QQuickItem* {
      if (!item->isVisible() || item->opacity() == 0) return nullptr;
      if (item->inherits("QQuickText") && item->property("text").toString() == text) return item;
      for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = text_item(child, text)) return found;
      return nullptr;
    };
    const auto top_of = [](QQuickItem* item) { return item->mapToScene(QPointF(0, 0)).y(); };
    std::string out;
    for (const QVariant& each : classes) {
      const QVariantMap klass = each.toMap();
      const QString label = klass.value("label").toString();
      QQuickItem* name = text_item(policy, label);
      if (name == nullptr) {
        out += label.toStdString() + ": not drawn\n";
        continue;
      }
      const qreal name_top = ui_testing::glyphs_in_scene(name).top();
      for (const QVariant& choice : klass.value("choices").toList()) {
        QQuickItem* button = ui_testing::drawn(window(), choice.toMap().value("id").toString());
        if (button == nullptr) {
          out += label.toStdString() + ": " + choice.toMap().value("id").toString().toStdString() + " not drawn\n";
          continue;
        }
        constexpr qreal slack = 1;
        if (top_of(button) + button->height() <= name_top + slack)
          out += label.toStdString() + ": «" + button->property("text").toString().toStdString() +
                 "» drawn above the name\n";
      }
    }
    return out;
  }

  // The texts the page draws, in the order of its items, and the window's title.
  std::vector<std::string> texts_of(const QString& root) {
    std::vector<std::string> out{"title: " + view()->title().toStdString()};
    const std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible() || item->opacity() == 0) return;
      if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty())
        out.push_back(ui_testing::name_for_report(item) + ": " + item->property("text").toString().toStdString());
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    if (QQuickItem* item = ui_testing::drawn(window(), root)) walk(item);
    // The sidebar follows too.
    if (QQuickItem* sidebar = ui_testing::drawn(window(), "sidebar")) walk(sidebar);
    return out;
  }
};

TEST_F(PagesUiTest, EveryPageFitsTheSmallestAndTheFirstSizeInBothLanguages) {
  // QML's warnings reach the log this test reads.
  qWarning("pages: Qt's messages reach the app's log");
  ASSERT_TRUE(qt_log_.logged("pages: Qt's messages reach the app's log"));
  for (const char* language : {"en", "nb"}) {
    ASSERT_NO_FATAL_FAILURE(start_in(language));
    EXPECT_EQ(window()->minimumSize(), QSize(720, 480));
    for (const Page& page : pages()) {
      // Each page is opened at the first size and then shrunk, as a user makes the window
      // smaller with a page open.
      window()->resize(1100, 720);
      ASSERT_TRUE(wait_until([&] { return window()->size() == QSize(1100, 720); }));
      ASSERT_NO_FATAL_FAILURE(page.open(*this)) << page.name;
      for (const QSize size : {QSize(720, 480), QSize(1100, 720)}) {
        const std::string where =
            fmt::format("{} {} {}×{}", page.name, language, size.width(), size.height());
        SCOPED_TRACE(where);
        ASSERT_TRUE(ui_testing::resize_through(window(), size));
        QQuickItem* root = ui_testing::drawn(window(), page.root);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(ui_testing::cut_report(root), "");
        EXPECT_EQ(ui_testing::reach_report(root), "");
        EXPECT_EQ(ui_testing::press_report(root), "");
        // The window's frame around the page: the title, the sidebar with its rows and buttons.
        EXPECT_EQ(ui_testing::cut_report(find(window(), "window-title")), "");
        EXPECT_EQ(ui_testing::reach_report(find(window(), "main-root")), "");
        EXPECT_EQ(ui_testing::press_report(ui_testing::drawn(window(), "sidebar")), "");
        steps_.shot(window(), where);
        // The end of the long page too: the policy and the page's buttons.
        if (page.root == "settings") {
          EXPECT_EQ(policy_report(), "");
          ui_testing::reveal(window(), "settings-policy", "settings");
          steps_.shot(window(), where + " policy");
          ui_testing::reveal(window(), "settings-buttons", "settings");
          steps_.shot(window(), where + " buttons");
        }
      }
      ASSERT_NO_FATAL_FAILURE(leave(page));
    }

    // Back after a while away: the summary over the thread.
    testing_support::set_env("ORBRAND_AWAY_SECONDS", "0");
    view()->openBot("a");
    view()->activationChanged(false);
    view()->activationChanged(true);
    ASSERT_NE(wait_for_item(window(), "away"), nullptr);
    ASSERT_TRUE(wait_until([&] { return ui_testing::drawn(window(), "away-b") != nullptr; }));
    for (const QSize size : {QSize(1100, 720), QSize(720, 480)}) {
      const std::string where = fmt::format("away {} {}×{}", language, size.width(), size.height());
      SCOPED_TRACE(where);
      window()->resize(size);
      ASSERT_TRUE(wait_until([&] { return window()->size() == size; }));
      QQuickItem* away = ui_testing::drawn(window(), "away");
      ASSERT_NE(away, nullptr);
      EXPECT_EQ(ui_testing::cut_report(away), "");
      EXPECT_EQ(ui_testing::reach_report(away), "");
      EXPECT_EQ(ui_testing::press_report(away), "");
      EXPECT_EQ(ui_testing::cut_report(ui_testing::drawn(window(), "thread")), "");
      // The page under it keeps most of the window.
      EXPECT_TRUE(wait_until([&] { return away->height() <= window()->height() / 4; }, std::chrono::seconds(5)))
          << away->height() << " of " << window()->height();
      steps_.shot(window(), where);
    }
    click(find(window(), "away-close"));
    ASSERT_TRUE(wait_until([&] { return !view()->away_shown(); }));
    ::unsetenv("ORBRAND_AWAY_SECONDS");
  }
  // Every page was drawn in both languages at both sizes without a layout fighting itself.
  EXPECT_EQ(binding_loops(), "");
}

TEST_F(PagesUiTest, ALongBotNameGivesWayAtBothSizesInBothLanguages) {
  // Sixty letters, as a name can be: wider than the away card's row at the smallest window.
  const std::string name = "Fakturaer, purringer og bilag for Eksempelbedriften AS, Oslo";
  ASSERT_EQ(QString::fromStdString(name).size(), 60);
  const std::map<std::string, std::string> waiting = {{"en", "2 waiting for you"}, {"nb", "2 venter på deg"}};
  // Where the name stands, and what there may be cut with an ellipsis: the name, and in the
  // sidebar's row the second line, which every row of the narrow sidebar cuts; nothing else.
  struct Place {
    const char* root;
    std::vector<std::string> cut;
  };
  const Place places[] = {
      {"away", {"away-name-a «" + name + "»: elided"}},
      {"bot-a",
       {"bot-name «" + name + "»: elided", "bot-line «Leser, sorterer og svarer på posten til kundene»: elided"}},
      {"thread", {"thread-name «" + name + "»: elided"}},
      {"queue-view", {"entry-name-p1 «" + name + "»: elided"}},
      // On the case page the member's button keeps its " ×", which says a click takes it out.
      {"case-detail", {"member-c1-a-name «" + name + "»: elided", "fact-who-0 «" + name + "»: elided"}}};
  for (const char* language : {"en", "nb"}) {
    ASSERT_NO_FATAL_FAILURE(start_in(language, name));
    // Back after a while away: the card over the thread.
    testing_support::set_env("ORBRAND_AWAY_SECONDS", "0");
    view()->activationChanged(false);
    view()->activationChanged(true);
    ASSERT_TRUE(wait_until([&] { return ui_testing::drawn(window(), "away-b") != nullptr; }));
    for (const std::string page : {"thread", "queue", "case"}) {
      const bool queue = page == "queue";
      if (queue) view()->showQueue();
      if (page == "case") {
        view()->openCases();
        click(wait_for_item(window(), "case-c1"));
      }
      ASSERT_NE(wait_for_item(window(), page == "case" ? "case-detail" : queue ? "queue-view" : "thread"), nullptr);
      for (const QSize size : {QSize(720, 480), QSize(1100, 720)}) {
        const std::string where =
            fmt::format("{} {} {}×{}", page, language, size.width(), size.height());
        SCOPED_TRACE(where);
        ASSERT_TRUE(ui_testing::resize_through(window(), size));
        // Each page's own places, and the sidebar's row and the away card on every page.
        const std::map<std::string, std::string> own = {{"thread", "thread"}, {"queue", "queue-view"}, {"case", "case-detail"}};
        for (const Place& place : places) {
          const std::string named = place.root;
          if ((named == "thread" || named == "queue-view" || named == "case-detail") && named != own.at(page)) continue;
          SCOPED_TRACE(place.root);
          QQuickItem* root = ui_testing::drawn(window(), place.root);
          ASSERT_NE(root, nullptr);
          EXPECT_EQ(ui_testing::cut_report(root, place.cut), "");
          EXPECT_EQ(ui_testing::reach_report(root), "");
        }
        if (page == "case") {
          // The member's sign shows whole, inside the page, and the add button of the other bot too.
          QQuickItem* member = ui_testing::drawn(window(), "member-c1-a");
          ASSERT_NE(member, nullptr);
          EXPECT_TRUE(member->property("text").toString().endsWith(" \u00d7"));
          QQuickItem* page_item = ui_testing::drawn(window(), "case-detail");
          EXPECT_LE(member->mapToItem(page_item, QPointF(member->width(), 0)).x(), page_item->width());
          EXPECT_NE(ui_testing::drawn(window(), "add-c1-b"), nullptr);
          ui_testing::reveal(window(), "member-c1-a", "case-detail");
          steps_.shot(window(), where + " members");
        }
        // The state and the last line beside the name on the card, whole.
        EXPECT_EQ(ui_testing::text_of(window(), "away-state-a").toStdString(), waiting.at(language));
        EXPECT_EQ(ui_testing::text_of(window(), "away-line-a"), "To svar venter");
        steps_.shot(window(), where);
      }
    }
    ::unsetenv("ORBRAND_AWAY_SECONDS");
  }
  EXPECT_EQ(binding_loops(), "");
}

TEST_F(PagesUiTest, AfterASwitchEveryPageShowsWhatItShowsWhenOpenedInThatLanguage) {
  // Each page opened in Norwegian, then switched to English.
  std::map<std::string, std::vector<std::string>> switched;
  ASSERT_NO_FATAL_FAILURE(start_in("nb"));
  for (const Page& page : pages()) {
    SCOPED_TRACE(page.name);
    ASSERT_NO_FATAL_FAILURE(page.open(*this));
    ASSERT_NO_FATAL_FAILURE(switch_to("en"));
    QTest::qWait(50);
    switched[page.name] = texts_of(page.root);
    steps_.shot(window(), page.name + " switched to en");
    ASSERT_NO_FATAL_FAILURE(leave(page));
    ASSERT_NO_FATAL_FAILURE(switch_to("nb"));
  }
  // The same pages opened in English.
  ASSERT_NO_FATAL_FAILURE(start_in("en"));
  for (const Page& page : pages()) {
    SCOPED_TRACE(page.name);
    ASSERT_NO_FATAL_FAILURE(page.open(*this));
    QTest::qWait(50);
    EXPECT_EQ(switched[page.name], texts_of(page.root));
    steps_.shot(window(), page.name + " opened in en");
    ASSERT_NO_FATAL_FAILURE(leave(page));
  }
  // The texts changed under every page without a layout fighting itself.
  EXPECT_EQ(binding_loops(), "");
}


// ---- the keyboard and assistive tools ------------------------------------------------------

// What the user can press or type in inside the item, as assistive tools list it: shown, enabled,
// and a control (a button, an input) or an item that offers Press.
void interactive_items(QQuickItem* item, std::vector<QQuickItem*>& out) {
  if (!item->isVisible() || item->opacity() == 0 || !item->isEnabled()) return;
  if (item->width() > 0 && item->height() > 0) {
    const bool input = (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) &&
                       !item->property("readOnly").toBool();
    bool presses = item->inherits("QQuickAbstractButton");
    if (!presses && !input) {
      if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item))
        if (QAccessibleActionInterface* actions = face->actionInterface())
          presses = actions->actionNames().contains(QAccessibleActionInterface::pressAction());
    }
    if (input || presses) out.push_back(item);
  }
  for (QQuickItem* child : item->childItems()) interactive_items(child, out);
}


// The English texts of the app's catalogue that Norwegian Bokmål words otherwise: a name that is
// one of them, or begins with one, is not in the Norwegian interface's language.
const std::set<std::string>& english_only() {
  static const std::set<std::string> texts = [] {
    std::set<std::string> out;
    const auto& all = orbrand_i18n::catalogues();
    const auto& nb = all.of(orbrand_i18n::Lang::Nb);
    for (const auto& [key, text] : all.of(orbrand_i18n::Lang::En)) {
      if (!key.starts_with("app.") || text.find('{') != std::string::npos || text.size() < 3) continue;
      const auto there = nb.find(key);
      if (there != nb.end() && there->second != text) out.insert(text);
    }
    return out;
  }();
  return texts;
}

// Walks the window's focus chain by Tab alone, from where the focus is, until it comes round;
// the items the focus stood on, in order. Bounded: a chain longer than the limit is a fault too.
std::vector<QPointer<QQuickItem>> tab_walk(QQuickWindow* window, int limit = 400) {
  std::vector<QPointer<QQuickItem>> seen;
  for (int i = 0; i < limit; ++i) {
    QTest::keyClick(window, Qt::Key_Tab);
    QQuickItem* now = window->activeFocusItem();
    if (now == nullptr || (!seen.empty() && now == seen.front())) break;
    seen.push_back(now);
  }
  return seen;
}

// What is wrong with the window's controls for a keyboard and a screen reader's user: a control
// Tab never reaches, one with no name, or one whose name another control has too (so it does not
// say what it acts on), or, in Norwegian, an English name. One line each; empty when all is well.
std::string keyboard_report(QQuickWindow* window, QQuickItem* root, std::string_view language) {
  root->forceActiveFocus();
  // Guarded: an item the focus passed may be gone since (a popup's).
  const std::vector<QPointer<QQuickItem>> walked = tab_walk(window);
  std::vector<QQuickItem*> controls;
  interactive_items(root, controls);
  std::string out;
  std::map<std::string, std::vector<std::string>> named;
  for (QQuickItem* control : controls) {
    const std::string where = ui_testing::name_for_report(control);
    const bool reached = std::ranges::any_of(walked, [&](const QPointer<QQuickItem>& focused) {
      return focused && (focused == control || control->isAncestorOf(focused) || focused->isAncestorOf(control));
    });
    if (!reached) out += where + ": not reached by Tab\n";
    const std::string name = ui_testing::accessible_name(control);
    if (name.empty()) {
      out += where + ": no name\n";
      continue;
    }
    named[name].push_back(where);
    if (language == "nb") {
      const std::string head = name.substr(0, name.find(": "));
      if (english_only().contains(name) || english_only().contains(head)) out += where + " «" + name + "»: English\n";
    }
  }
  for (const auto& [name, where] : named)
    if (where.size() > 1) out += "«" + name + "» names " + std::to_string(where.size()) + " controls: " + where.front() + ", " + where.back() + "\n";
  return out;
}

TEST_F(PagesUiTest, EveryControlOfEveryPageAndWindowIsReachedByTabAndNamedInBothLanguages) {
  // Showing About checks for updates: at a port where nothing answers.
  testing_support::ScopedEnv feed("ORBRAND_UPDATE_URL", "http://127.0.0.1:1/latest.json");
  for (const char* language : {"en", "nb"}) {
    // A bot made from a recipe bears the recipe's name: the designer shows both.
    ASSERT_NO_FATAL_FAILURE(start_in(language, "Inbox Manager"));
    for (const Page& page : pages()) {
      SCOPED_TRACE(std::string(page.name) + " " + language);
      ASSERT_NO_FATAL_FAILURE(page.open(*this));
      QTest::qWait(50);
      EXPECT_EQ(keyboard_report(window(), window()->contentItem(), language), "");
      steps_.shot(window(), page.name + " " + language);
      ASSERT_NO_FATAL_FAILURE(leave(page));
    }
    // The Settings window, pane by pane.
    app_->settings().open_at(QStringLiteral("appearance"));
    QQuickWindow* settings = app_->settings().open_window();
    ASSERT_NE(settings, nullptr);
    // At its smallest, where Tab must scroll the pane to what it reaches.
    settings->resize(720, 480);
    ASSERT_TRUE(wait_until([&] { return settings->width() == 720; }));
    for (const QString& pane : app_->settings().view()->panes()) {
      SCOPED_TRACE(pane.toStdString() + " " + language);
      app_->settings().open_at(pane);
      ASSERT_TRUE(wait_until([&] { return app_->settings().view()->pane() == pane; }));
      QTest::qWait(50);
      EXPECT_EQ(keyboard_report(settings, settings->contentItem(), language), "");
      steps_.shot(settings, "settings " + pane.toStdString() + " " + language);
    }
    app_->settings().close();

    // Before the first bot: the welcome page.
    SCOPED_TRACE(std::string("welcome ") + language);
    app_.reset();
    fake_.reset();
    json without_bots = json::parse(script());
    without_bots["replies"]["list_bots"] = reply("bots", json::array());
    start(without_bots.dump());
    ASSERT_NE(wait_for_item(window(), "welcome-recipe-0"), nullptr);
    QTest::qWait(50);
    EXPECT_EQ(keyboard_report(window(), window()->contentItem(), language), "");
    steps_.shot(window(), std::string("welcome ") + language);
  }
}

TEST_F(PagesUiTest, AfterASwitchAnOpenSettingsPageAsksTheDaemonAgainInTheNewLanguage) {
  ASSERT_NO_FATAL_FAILURE(start_in("nb"));
  const Page& settings_page = pages()[1];
  ASSERT_EQ(settings_page.root, "settings");
  ASSERT_NO_FATAL_FAILURE(settings_page.open(*this));
  // The requests of the window's own connection (the first the fake daemon took), in order.
  const auto lines = [&] { return fake_->lines(1); };
  const auto last = [&](std::string_view what) {
    const auto all = lines();
    for (std::size_t at = all.size(); at > 0; --at)
      if (all[at - 1].find(what) != std::string::npos) return static_cast<long>(at - 1);
    return -1L;
  };
  ASSERT_TRUE(wait_until([&] { return last(R"("method":"agents")") >= 0; }));
  const std::size_t before = lines().size();
  ASSERT_NO_FATAL_FAILURE(switch_to("en"));
  // The agents' states are worded by the daemon: asked again on the window's own connection,
  // after telling it the language there, so the answer comes in the new one.
  ASSERT_TRUE(wait_until([&] { return last(R"("method":"agents")") >= static_cast<long>(before); }));
  const long told = last(R"("method":"set_language","params":{"lang":"en"})");
  EXPECT_GE(told, static_cast<long>(before));
  EXPECT_LT(told, last(R"("method":"agents")"));
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
