// The cases view in process, with the real QML on the offscreen platform against the fake daemon:
// the list opening on its newest case, the page's sections, the case-wide approve needing a second
// press and deciding every waiting proposal of the case, a refused note coming back into the
// input with the daemon's text, and the queue's case heading opening the view on its case.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

json bot(std::string_view id, std::string_view name) {
  return {{"id", id},         {"name", name}, {"role", ""},         {"instructions", ""},
          {"agent", "tavik"}, {"color", 2},   {"status", "idle"},   {"created_at", "2025-03-01T08:00:00Z"}};
}

json action(std::string_view id, std::string_view status, std::string_view created, std::string_view case_id) {
  return {{"id", id},
          {"bot", "a"},
          {"run", nullptr},
          {"tool", "gmail_send"},
          {"class", "send"},
          {"payload", json::object()},
          {"proposal", {{"title", fmt::format("Send {}", id)}, {"recipients", json::array()}, {"body", ""},
                        {"attachments", json::array()}, {"flags", json::array()}}},
          {"status", status},
          {"result", nullptr},
          {"created_at", created},
          {"decided_at", nullptr},
          {"executed_at", nullptr},
          {"execute_at", nullptr},
          {"case", case_id}};
}

json a_case(std::string_view id, std::string_view title, std::string_view updated, json members) {
  return {{"id", id},          {"title", title},   {"status", "open"},        {"members", std::move(members)},
          {"opened_by", nullptr}, {"created_at", "2025-03-01T08:00:00Z"}, {"updated_at", updated}, {"entries", 3}};
}

json entry(int id, json bot_id, std::string_view kind, json key, std::string_view text) {
  return {{"id", id},   {"bot", std::move(bot_id)}, {"kind", kind}, {"key", std::move(key)}, {"text", text},
          {"outside", false}, {"created_at", "2025-03-01T09:00:00Z"}};
}

json reply(std::string_view type, json data) { return {{"result", {{"type", type}, {"data", std::move(data)}}}}; }

class CasesUiTest : public ui_testing::MainWindowTest {
 protected:
  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  void press(const QString& name) {
    QQuickItem* item = wait_for_item(window(), name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    QQuickItem* scroller = find(window(), "case-detail");
    if (scroller != nullptr && scroller->isAncestorOf(item)) {
      item = ui_testing::reveal(window(), name, "case-detail");
      ASSERT_NE(item, nullptr) << name.toStdString();
    }
    click(item);
  }
};

TEST_F(CasesUiTest, ListPageCaseWideApproveAndARefusedNote) {
  const json detail = {
      {"case", a_case("c2", "Storgata 12 <b>heating</b>", "2025-03-02T00:00:00Z", {"a", "ghost"})},
      {"entries",
       {entry(1, "a", "fact", "zeta", "old"), entry(2, nullptr, "note", nullptr, "Called the plumber."),
        entry(3, "b", "fact", "zeta", "new"), entry(4, "a", "fact", "alpha", "first"),
        entry(5, "a", "document", nullptr, "/home/ann/Orbrand/Cases/quote/"),
        entry(6, "a", "status", nullptr, "Waiting for the quote")}},
      {"actions", {action("p1", "pending", "2025-03-01T09:00:00Z", "c2"), action("p2", "pending", "2025-03-01T10:00:00Z", "c2"),
                   action("d1", "done", "2025-03-01T07:00:00Z", "c2")}}};
  const json script = {
      {"replies",
       {{"list_bots", reply("bots", {bot("a", "Innboks"), bot("b", "Regnskap")})},
        {"actions", reply("actions", {action("p1", "pending", "2025-03-01T09:00:00Z", "c2"),
                                      action("p2", "pending", "2025-03-01T10:00:00Z", "c2"),
                                      action("p3", "pending", "2025-03-01T11:00:00Z", "c2"),
                                      action("d1", "done", "2025-03-01T07:00:00Z", "c2")})},
        {"cases", reply("cases", {a_case("c2", "Storgata 12 <b>heating</b>", "2025-03-02T00:00:00Z", {"a", "ghost"}),
                                  a_case("c1", "Tax 2024", "2025-03-01T00:00:00Z", {"b"})})},
        {"case", reply("case", detail)},
        {"decide", {{"result", {{"type", "ok"}}}}},
        {"update_case", {{"error", "an entry can be at most 4000 characters"}}}}}};
  start(script.dump());
  ASSERT_TRUE(wait_until([&] { return view()->view().pending_count() == 3; }));

  click(wait_for_item(window(), "cases"));
  ASSERT_TRUE(wait_sent("cases", 1));
  EXPECT_EQ(sent("cases")[0], R"("method":"cases","params":{"all":false}})");
  // The newest case opens without a click.
  ASSERT_NE(wait_for_item(window(), "case-detail"), nullptr);
  ASSERT_TRUE(wait_until([&] { return text_of("case-page-title") == "Storgata 12 <b>heating</b>"; }));
  EXPECT_EQ(sent("case")[0], R"("method":"case","params":{"id":"c2"}})");
  EXPECT_NE(find(window(), "case-c1"), nullptr);
  EXPECT_EQ(text_of("case-since").left(7), "Opened ");
  EXPECT_TRUE(text_of("case-since").endsWith(" by you"));
  EXPECT_EQ(text_of("member-c2-a"), "Innboks ×");
  EXPECT_EQ(text_of("member-c2-ghost"), "ghost ×");
  EXPECT_EQ(text_of("add-c2-b"), "+ Regnskap");
  EXPECT_EQ(find(window(), "add-c2-a"), nullptr);
  EXPECT_EQ(text_of("fact-key-0"), "alpha");
  EXPECT_EQ(text_of("fact-text-1"), "new");
  EXPECT_EQ(text_of("doc-name-5"), "quote");
  EXPECT_EQ(text_of("note-1"), "Waiting for the quote");
  // A status line is told from a note in words too, not by its bar's colour alone.
  EXPECT_EQ(ui_testing::accessible_name(find(window(), "note-1")), "Status line: Waiting for the quote");
  EXPECT_EQ(ui_testing::accessible_name(find(window(), "note-0")), text_of("note-0").toStdString());
  EXPECT_EQ(text_of("decided-status-d1"), "done");
  // p3 came to the case after the details: the window's copy shows it at once.
  ASSERT_TRUE(wait_until([&] { return text_of("case-waiting-title") == "Waiting for you (3)"; }));
  EXPECT_EQ(text_of("approve-case-c2"), "Approve all 3");
  // The waiting proposals' own cards, from the window's copies.
  ASSERT_TRUE(wait_until([&] { return text_of("card-title-p3") == "Send p3"; })) << text_of("card-title-p3").toStdString();
  EXPECT_TRUE(ui_testing::shown(window(), "approve-p1"));
  steps_.shot(window(), "case-page");

  press("approve-case-c2");
  ASSERT_TRUE(wait_until([&] { return text_of("approve-case-c2") == "Press again to approve all 3"; }));
  EXPECT_TRUE(sent("decide").empty());
  press("approve-case-c2");
  ASSERT_TRUE(wait_sent("decide", 3));
  auto decided = sent("decide");
  std::sort(decided.begin(), decided.end());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decided[i], fmt::format(R"("method":"decide","params":{{"action":"p{}","approve":true,"payload":null,"via":"app"}}}})",
                                      i + 1));
  }
  EXPECT_EQ(text_of("approve-case-c2"), "Approve all 3");

  // A note the daemon refuses comes back with its words.
  const std::string note(4001, 'n');
  ASSERT_NE(wait_for_item(window(), "case-note-input"), nullptr);
  QQuickItem* input = ui_testing::reveal(window(), "case-note-input", "case-detail");
  ASSERT_NE(input, nullptr);
  input->forceActiveFocus();
  // Typed as a paste would put it: one insert of the whole text.
  QMetaObject::invokeMethod(input, "insert", Q_ARG(int, 0), Q_ARG(QString, QString::fromStdString(note)));
  press("case-note");
  ASSERT_TRUE(wait_sent("update_case", 1));
  EXPECT_EQ(sent("update_case")[0],
            fmt::format(R"("method":"update_case","params":{{"id":"c2","status":null,"add_member":null,"remove_member":null,"note":"{}"}}}})",
                        note));
  ASSERT_TRUE(wait_until([&] { return text_of("case-note-error") == "an entry can be at most 4000 characters"; }));
  EXPECT_EQ(text_of("case-note-input").toStdString(), note);
  steps_.shot(window(), "note-refused");
}

TEST_F(CasesUiTest, TheQueuesCaseHeadingOpensTheCase) {
  const json script = {
      {"replies",
       {{"list_bots", reply("bots", {bot("a", "Innboks")})},
        {"actions", reply("actions", {action("p1", "pending", "2025-03-01T09:00:00Z", "c1"),
                                      action("p2", "pending", "2025-03-01T10:00:00Z", "c1")})},
        {"cases", reply("cases", {a_case("c1", "Tax 2024", "2025-03-01T00:00:00Z", {"a"})})},
        {"case", reply("case", {{"case", a_case("c1", "Tax 2024", "2025-03-01T00:00:00Z", {"a"})},
                                {"entries", json::array()}, {"actions", json::array()}})},
        {"decide", {{"result", {{"type", "ok"}}}}}}}};
  start(script.dump());
  ASSERT_TRUE(wait_until([&] { return view()->view().pending_count() == 2; }));
  click(wait_for_item(window(), "queue"));
  ASSERT_NE(wait_for_item(window(), "case-group-text-c1"), nullptr);
  // Reject all acts at once.
  ASSERT_NE(wait_for_item(window(), "reject-case-c1"), nullptr);
  click(find(window(), "reject-case-c1"));
  ASSERT_TRUE(wait_sent("decide", 2));
  for (const auto& line : sent("decide")) EXPECT_NE(line.find(R"("approve":false)"), std::string::npos) << line;
  click(find(window(), "case-group-text-c1"));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "cases"; }));
  ASSERT_TRUE(wait_until([&] { return text_of("case-page-title") == "Tax 2024"; }));
  // The daemon has not reported the rejections: the window's copies still wait, and the page shows
  // them though the fetched details name none.
  EXPECT_EQ(text_of("case-waiting-title"), "Waiting for you (2)");
  EXPECT_EQ(text_of("case-no-notes"), "Nothing written yet.");
}

// A new user's first case: the view opens on an empty list at the first size, where the title
// field's grey text wraps over three lines beside the words saying there are no cases, and the
// case is made there with Enter. A layout that missed those heights once missed every later change
// as well: the field stayed one line high with its grey text over the heading and those words, and
// the window shrunk left the made case in the old right-hand column, cut, "Write" outside the
// window and "← Cases" over its title.
TEST_F(CasesUiTest, TheFirstCaseMadeInTheEmptyListFollowsTheWindowShrunkAndGrown) {
  const json made = {{"case", a_case("c1", "Storgata 12", "2025-03-02T00:00:00Z", {"a"})},
                     {"entries", json::array()},
                     {"actions", json::array()}};
  const json script = {{"replies",
                        {{"list_bots", reply("bots", {bot("a", "Innboks")})},
                         {"actions", reply("actions", json::array())},
                         {"cases", reply("cases", json::array())},
                         {"new_case", reply("case", made)},
                         {"case", reply("case", made)}}}};
  start(script.dump());
  window()->resize(1100, 720);
  ASSERT_TRUE(wait_until([&] { return window()->size() == QSize(1100, 720); }));
  ASSERT_NE(wait_for_item(window(), "bot-a"), nullptr);
  press("cases");
  ASSERT_NE(wait_for_item(window(), "cases-none"), nullptr);
  QQuickItem* cases = find(window(), "cases-view");
  EXPECT_EQ(ui_testing::cut_report(cases), "");
  steps_.shot(window(), "empty list");

  QQuickItem* title = find(window(), "case-title");
  click(title);
  ASSERT_TRUE(wait_until([&] { return title->hasActiveFocus(); }));
  for (const char key : std::string_view("Storgata 12")) QTest::keyClick(window(), key);
  QTest::keyClick(window(), Qt::Key_Return);
  ASSERT_TRUE(wait_sent("new_case", 1));
  EXPECT_EQ(sent("new_case")[0], R"("method":"new_case","params":{"title":"Storgata 12"}})");
  ASSERT_TRUE(wait_until([&] { return text_of("case-page-title") == "Storgata 12"; }));
  ASSERT_NE(wait_for_item(window(), "case-c1"), nullptr);
  EXPECT_EQ(ui_testing::cut_report(cases), "");
  steps_.shot(window(), "made at 1100x720");

  // Smaller: the case alone, whole, with the way back to the list above it.
  ASSERT_TRUE(ui_testing::resize_through(window(), QSize(720, 480)));
  EXPECT_EQ(ui_testing::cut_report(cases), "");
  EXPECT_EQ(ui_testing::reach_report(cases), "");
  QQuickItem* back = ui_testing::drawn(window(), "cases-back");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ui_testing::drawn(window(), "case-list"), nullptr);
  EXPECT_LE(back->mapToScene(QPointF(0, back->height())).y(), find(window(), "case-page-title")->mapToScene(QPointF(0, 0)).y());
  steps_.shot(window(), "shrunk to 720x480");

  // Back to the list, and larger again: list and case side by side.
  click(back);
  ASSERT_NE(wait_for_item(window(), "case-list"), nullptr);
  EXPECT_EQ(ui_testing::cut_report(cases), "");
  steps_.shot(window(), "the list at 720x480");
  ASSERT_TRUE(ui_testing::resize_through(window(), QSize(1100, 720)));
  ASSERT_TRUE(wait_until([&] { return ui_testing::drawn(window(), "case-detail") != nullptr; }, std::chrono::seconds(10)));
  EXPECT_NE(ui_testing::drawn(window(), "case-list"), nullptr);
  EXPECT_EQ(ui_testing::cut_report(cases), "");
  EXPECT_EQ(ui_testing::reach_report(cases), "");
  steps_.shot(window(), "grown to 1100x720");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
