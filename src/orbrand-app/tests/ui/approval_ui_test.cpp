// The approval queue and cards in process, with the real QML on the offscreen platform against
// the fake daemon: the queue's order with case headers and entry lines, the keys that decide the
// oldest proposal (and that an edit form keeps for itself), the card's warnings and body, edit,
// later, reasons and undo, the cards in a bot's thread, and proposals of hostile shapes.

#include <gtest/gtest.h>

#include <QColor>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

std::string bot(std::string_view id, std::string_view name) {
  return fmt::format(R"({{"id":"{}","name":{},"role":"","instructions":"","agent":"tavik","color":2,)"
                     R"("status":"idle","created_at":"2025-03-01T08:00:00Z"}})",
                     id, app_testing::quoted(name));
}

struct Proposal {
  std::string id;
  std::string created;
  std::string case_id = "null";  // JSON
  std::string bot = "a";
  std::string tool = "gmail_send";
  std::string klass = "send";
  std::string payload = "{}";
  std::string title = "Send the invoice";
  std::string subject = "null";  // JSON
  std::string body = "";
  std::string flags = "[]";
  std::string status = "pending";
  std::string extra = "";  // more members, each with a leading comma
};

std::string action(const Proposal& p) {
  return fmt::format(
      R"({{"id":"{}","bot":"{}","run":null,"tool":"{}","class":"{}","payload":{},)"
      R"("proposal":{{"title":{},"recipients":["kari@example.no"],"subject":{},"body":{},)"
      R"("attachments":["faktura.pdf, 120 kB"],"flags":{}}},"status":"{}","result":null,"created_at":"{}",)"
      R"("decided_at":null,"executed_at":null,"execute_at":null,"case":{}{}}})",
      p.id, p.bot, p.tool, p.klass, p.payload, app_testing::quoted(p.title), p.subject, app_testing::quoted(p.body),
      p.flags, p.status, p.created, p.case_id, p.extra);
}

std::string approval_item(int seq, std::string_view id) {
  return fmt::format(R"({{"id":"0190a5c5-0000-7000-8000-{:012}","thread_id":"0190a5c2-0000-7000-8000-000000000000",)"
                     R"("seq":{},"content":{{"kind":"approval","request_id":"{}","tool_name":"gmail_send",)"
                     R"("description":null,"input":{{}},"decision":null}},"created_at":"2025-03-01T09:00:00Z"}})",
                     seq, seq, id);
}

class ApprovalUiTest : public ui_testing::MainWindowTest {
 protected:
  QQuickItem* live(const QString& name) const { return ui_testing::drawn(window(), name); }
  QString text_of(const QString& name) const {
    QQuickItem* item = live(name);
    return item ? item->property("text").toString() : QString();
  }
  bool shown(const QString& name) const {
    QQuickItem* item = live(name);
    return item != nullptr && item->isVisible();
  }
  // The request lines of a method the window's connection sent, whole.
  // Scrolls the queue until the row holding the item is made, and returns the item.
  // A busy machine may make a row later than one look gives it, so the queue is gone through
  // again until a generous deadline.
  QQuickItem* in_queue(const QString& name) {
    QQuickItem* list = find(window(), "queue-list");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (list != nullptr && std::chrono::steady_clock::now() < deadline) {
      for (int row = 0; row < view()->proposal_list().rowCount(); ++row) {
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 2 /* ListView.Contain */));
        if (wait_until([&] { return live(name) != nullptr; }, 300ms)) return live(name);
      }
      if (view()->proposal_list().rowCount() == 0) wait_until([&] { return live(name) != nullptr; }, 300ms);
    }
    return live(name);
  }
  // Clicks the item, scrolling the queue first when the item lies in it outside the window.
  void click_named(const QString& name) {
    QQuickItem* item = nullptr;
    wait_until([&] { return (item = live(name)) != nullptr; });
    ASSERT_NE(item, nullptr) << name.toStdString();
    ui_testing::bring_into_view(find(window(), "queue-list"), item);
    click(item);
  }
  // The queue's rows as the model holds them: proposal ids, and "[case count]" for headers.
  std::vector<std::string> queue_rows() const {
    auto& model = view()->proposal_list();
    const auto roles = model.roleNames();
    const auto role = [&](const char* name) { return roles.key(name); };
    std::vector<std::string> rows;
    for (int i = 0; i < model.rowCount(); ++i) {
      const QModelIndex index = model.index(i);
      if (model.data(index, role("rowKind")).toString() == "case") {
        rows.push_back(fmt::format("[{} {}]", model.data(index, role("caseId")).toString().toStdString(),
                                   model.data(index, role("count")).toInt()));
      } else {
        rows.push_back(model.data(index, role("proposalId")).toString().toStdString());
      }
    }
    return rows;
  }
};

TEST_F(ApprovalUiTest, QueueOrderKeysEditAndLater) {
  std::string flags = R"([{"kind":"confidential","value":"","detail":"mail"},)"
                      R"({"kind":"bad_check_digit","value":"1234","detail":"kid"},)"
                      R"({"kind":"invoice","value":"77","detail":"never-heard-of","previous":"300 kr"}])";
  const std::vector<Proposal> waiting{
      {.id = "A", .created = "2025-03-01T08:00:00Z", .title = "Pay <b>Acme</b> &amp; co", .body = "Line 1\nLine 2",
       .flags = flags},
      {.id = "B",
       .created = "2025-03-01T09:00:00Z",
       .case_id = R"("c1")",
       .payload = R"({"to":"kari@example.no","subject":"Invoice","body":"Hello Kari","cc":[]})",
       .subject = R"("Invoice")",
       .body = "Hello Kari"},
      {.id = "C", .created = "2025-03-01T10:00:00Z", .bot = "gone"},
      {.id = "D", .created = "2025-03-01T11:00:00Z", .case_id = R"("c1")"},
      {.id = "E", .created = "2025-03-01T12:00:00Z", .case_id = R"("unknown-case")", .klass = "draft"},
  };
  std::vector<std::string> actions;
  for (const auto& p : waiting) actions.push_back(action(p));
  start(fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
      R"("cases":{{"result":{{"type":"cases","data":[{}]}}}},)"
      R"("actions":{{"result":{{"type":"actions","data":{}}}}},)"
      R"("decide":{{"error":"already decided"}}}}}})",
      bot("a", "Innboks"),
      R"({"id":"c1","title":"Tax <i>2024</i>","status":"open","members":[],"opened_by":null,)"
      R"("created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T09:00:00Z","entries":0})",
      app_testing::list(actions)));
  ASSERT_TRUE(wait_until([&] { return view()->pending_count() == 5; }));
  view()->showQueue();
  ASSERT_NE(wait_for_item(window(), "queue-list"), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));

  // The order and the headers.
  EXPECT_EQ(queue_rows(), (std::vector<std::string>{"A", "[c1 2]", "B", "D", "C", "[unknown-case 1]", "E"}));
  ASSERT_NE(wait_for_item(window(), "case-group-c1"), nullptr);
  EXPECT_EQ(text_of("case-group-text-c1"), "In the case «Tax <i>2024</i>»: 2 waiting");
  // The entry line: the bot's name and time.
  EXPECT_EQ(text_of("entry-name-A"), "Innboks");
  EXPECT_FALSE(text_of("entry-when-A").isEmpty());

  // The card: markup stays text, the flags' texts, the body, the attachments and the buttons.
  EXPECT_EQ(text_of("card-title-A"), "Pay <b>Acme</b> &amp; co");
  EXPECT_EQ(live("card-title-A")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(text_of("card-flag-0-A"),
            "This bot read confidential mail in the last 24 hours; this goes outside your domain, to recipients "
            "Orbrand cannot see");
  EXPECT_EQ(text_of("card-flag-1-A"), "The KID 1234 does not add up (neither MOD10 nor MOD11)");
  EXPECT_EQ(text_of("card-flag-2-A"), "Invoice 77 is more than three times what this sender usually invoices (300 kr)");
  EXPECT_EQ(text_of("card-status-A"), "Waiting for you");
  EXPECT_EQ(text_of("card-body-text-A"), "Line 1\nLine 2");
  EXPECT_TRUE(shown("later-A"));
  EXPECT_FALSE(shown("edit-A"));  // no editable field
  ASSERT_NE(in_queue("card-subject-B"), nullptr);
  EXPECT_TRUE(shown("edit-B"));
  EXPECT_EQ(text_of("card-subject-B"), "Subject: Invoice");
  steps_.shot(window(), "pending-with-flags");

  // The keys decide the oldest proposal while the focus is in the queue.
  find(window(), "queue-view")->forceActiveFocus();
  ui_testing::press(window(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(wait_sent("decide", 1));
  ui_testing::press(window(), Qt::Key_Backspace, Qt::ControlModifier);
  ASSERT_TRUE(wait_sent("decide", 2));
  auto decided = sent("decide");
  EXPECT_EQ(decided[0], R"("method":"decide","params":{"action":"A","approve":true,"payload":null,"via":"app"}})");
  EXPECT_EQ(decided[1], R"("method":"decide","params":{"action":"A","approve":false,"payload":null,"via":"app"}})");

  // The edit form keeps Ctrl+Backspace (the word deletion) and Ctrl+Enter for itself; what is
  // typed goes as it stands, trailing spaces and all, the other members in their places.
  click_named("edit-B");
  QQuickItem* body = nullptr;
  wait_until([&] { return (body = live("edit-body-B")) != nullptr; });
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->property("text").toString(), "Hello Kari");
  EXPECT_EQ(text_of("edit-subject-B"), "Invoice");
  body->forceActiveFocus();
  QTest::keyClick(window(), Qt::Key_End, Qt::ControlModifier);
  ui_testing::press(window(), Qt::Key_Backspace, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return body->property("text").toString() == "Hello "; }));
  for (const char key : std::string_view("Ola  ")) QTest::keyClick(window(), key);
  ui_testing::press(window(), Qt::Key_Return, Qt::ControlModifier);
  QTest::qWait(300);
  EXPECT_EQ(sent("decide").size(), 2u);
  steps_.shot(window(), "editing");
  click_named("edit-approve-B");
  ASSERT_TRUE(wait_sent("decide", 3));
  const std::string edited = sent("decide")[2];
  EXPECT_TRUE(edited.starts_with(R"("method":"decide","params":{"action":"B","approve":true,"payload":{"to":"kari@example.no","subject":"Invoice","body":"Hello Ola  )"))
      << edited;
  EXPECT_TRUE(edited.ends_with(R"(","cc":[]},"via":"app"}})")) << edited;
  EXPECT_FALSE(shown("edit-body-B"));

  // Only the time for a bot the window does not know.
  ASSERT_NE(in_queue("entry-when-C"), nullptr);
  EXPECT_FALSE(text_of("entry-when-C").isEmpty());
  EXPECT_FALSE(shown("entry-name-C"));

  // Later: the choices open under the buttons; a choice sends its instant.
  ASSERT_NE(in_queue("later-C"), nullptr);
  click_named("later-C");
  ASSERT_NE(wait_for_item(window(), "later-0-C"), nullptr);
  EXPECT_EQ(text_of("later-0-C"), "In an hour");
  click_named("later-0-C");
  ASSERT_TRUE(wait_sent("decide", 4));
  const std::string later = sent("decide")[3];
  EXPECT_TRUE(later.starts_with(R"("method":"decide","params":{"action":"C","approve":true,"payload":null,"at":")"))
      << later;
  EXPECT_FALSE(shown("later-0-C"));

  // A draft: no Later.
  ASSERT_NE(in_queue("approve-E"), nullptr);
  EXPECT_FALSE(shown("later-E"));
}

TEST_F(ApprovalUiTest, ScheduledRejectedAndThreadCards) {
  const std::string soon = base::Instant::from_unix(base::Instant::now().unix_seconds() + 2 * 86400)->to_rfc3339();
  const std::string hour_ago = base::Instant::from_unix(base::Instant::now().unix_seconds() - 3600)->to_rfc3339();
  const Proposal scheduled{.id = "S", .created = "2025-03-01T08:00:00Z", .status = "scheduled",
                           .extra = ""};
  Proposal rejected{.id = "R", .created = "2025-03-01T09:00:00Z", .status = "rejected"};
  std::string scheduled_line = action(scheduled);
  scheduled_line.replace(scheduled_line.find(R"("execute_at":null)"), 17, fmt::format(R"("execute_at":"{}")", soon));
  std::string rejected_line = action(rejected);
  rejected_line.replace(rejected_line.find(R"("decided_at":null)"), 17, fmt::format(R"("decided_at":"{}")", hour_ago));
  std::string with_reason = rejected_line;
  with_reason.replace(with_reason.rfind('}'), 1, R"(,"reject_reason":"wrong_recipient"})");
  start(fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
      R"("actions":{{"result":{{"type":"actions","data":[{},{}]}}}},)"
      R"("items":{{"result":{{"type":"items","data":[{},{},{}]}}}},)"
      R"("undo":{{"error":"too late to undo"}}}},)"
      R"("after":{{"reject_reason":[{{"line":{}}}]}}}})",
      bot("a", "Innboks"), scheduled_line, rejected_line, approval_item(1, "S"), approval_item(2, "R"),
      approval_item(3, "unknown"),
      app_testing::quoted(app_testing::event_line("action", "\"action\":" + with_reason))));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));

  // The scheduled card: its time and Undo, no button row.
  ASSERT_NE(wait_for_item(window(), "undo-S"), nullptr);
  EXPECT_TRUE(text_of("card-status-S").startsWith("Goes at ")) << text_of("card-status-S").toStdString();
  EXPECT_FALSE(shown("approve-S"));
  // A thread card whose proposal the window does not know: waiting, no buttons, no "Why?".
  ASSERT_NE(wait_for_item(window(), "card-status-unknown"), nullptr);
  EXPECT_EQ(text_of("card-status-unknown"), "Waiting for you");
  EXPECT_FALSE(shown("why-unknown"));
  EXPECT_FALSE(shown("approve-unknown"));
  steps_.shot(window(), "scheduled");
  click_named("undo-S");
  ASSERT_TRUE(wait_sent("undo", 1));
  EXPECT_EQ(sent("undo")[0], R"("method":"undo","params":{"action":"S"}})");

  // Rejected an hour ago without a reason: the reasons row; a reason given, the status says it.
  ASSERT_NE(wait_for_item(window(), "reason-WrongRecipient-R"), nullptr);
  EXPECT_EQ(text_of("card-status-R"), "Rejected");
  steps_.shot(window(), "rejected-with-reasons");
  click_named("reason-WrongRecipient-R");
  ASSERT_TRUE(wait_sent("reject_reason", 1));
  EXPECT_EQ(sent("reject_reason")[0],
            R"("method":"reject_reason","params":{"action":"R","reason":"wrong_recipient"}})");
  ASSERT_TRUE(wait_until([&] { return text_of("card-status-R") == "Rejected: Wrong recipient"; }));
  EXPECT_FALSE(shown("reason-WrongRecipient-R"));

  // Why? asks once and closes on the second press.
  click_named("why-S");
  ASSERT_TRUE(wait_sent("explain", 1));
  EXPECT_TRUE(shown("why-slot-S"));
  click_named("why-S");
  ASSERT_TRUE(wait_until([&] { return !shown("why-slot-S"); }));
  QTest::qWait(200);
  EXPECT_EQ(sent("explain").size(), 1u);
}

std::string notice_item(int seq, std::string_view text) {
  return fmt::format(R"({{"id":"0190a5c5-0000-7000-8000-{:012}","thread_id":"0190a5c2-0000-7000-8000-000000000000",)"
                     R"("seq":{},"content":{{"kind":"notice","text":{},"is_error":false}},)"
                     R"("created_at":"2025-03-01T09:00:00Z"}})",
                     seq, seq, app_testing::quoted(text));
}

// The symbols thread notices and cards begin with are drawn from a font that has them (packages.txt
// brings an emoji font), not as boxes.
TEST_F(ApprovalUiTest, TheSymbolsOfNoticesAndCardsAreInAFontTheAppDrawsWith) {
  const std::vector<std::string> notices = {
      "⏱ Routine «Morning» started",
      "📦 Made from a recipe. Connect what it needs in its settings.",
      "🧪 Testing «Reply» in rehearsal: nothing leaves or changes, every act is only written down.",
      "📎 Saved ~/Orbrand/no-such-folder/faktura.pdf",
  };
  std::vector<std::string> items;
  for (std::size_t i = 0; i < notices.size(); ++i) items.push_back(notice_item(static_cast<int>(i + 1), notices[i]));
  items.push_back(approval_item(static_cast<int>(notices.size() + 1), "A"));
  start(fmt::format(R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
                    R"("actions":{{"result":{{"type":"actions","data":[{}]}}}},)"
                    R"("items":{{"result":{{"type":"items","data":{}}}}}}}}})",
                    bot("a", "Innboks"), action({.id = "A", .created = "2025-03-01T08:00:00Z"}),
                    app_testing::list(items)));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  for (std::size_t i = 0; i < notices.size(); ++i) {
    const QString name = "notice-" + QString::number(i);
    SCOPED_TRACE(notices[i]);
    ASSERT_NE(wait_for_item(window(), name), nullptr);
    EXPECT_EQ(text_of(name), QString::fromStdString(notices[i]));
    EXPECT_TRUE(ui_testing::first_character_in_font(live(name)));
  }
  ASSERT_NE(wait_for_item(window(), "card-attachment-0-A"), nullptr);
  EXPECT_EQ(text_of("card-attachment-0-A"), QString::fromUtf8("📎 faktura.pdf, 120 kB"));
  EXPECT_TRUE(ui_testing::first_character_in_font(live("card-attachment-0-A")));
  steps_.shot(window(), "symbols");
}

TEST_F(ApprovalUiTest, HostileProposalsDrawAsPlainText) {
  std::string body;
  for (int i = 0; i < 10'000; ++i) body += fmt::format("line {} <script>x</script>\n", i);
  std::string flags = "[";
  for (int i = 0; i < 200; ++i)
    flags += fmt::format(R"({}{{"kind":"organisation","value":"<b>{}</b>","detail":"odd-{}"}})", i ? "," : "", i, i);
  flags += "]";
  const std::vector<Proposal> waiting{
      {.id = "H", .created = "2025-03-01T08:00:00Z", .payload = R"("just a string")",
       .title = "<img src=x onerror=alert(1)> <a href='file:///etc/passwd'>x</a>", .body = body, .flags = flags},
      {.id = "I", .created = "2025-03-01T09:00:00Z", .tool = "instructions_propose", .klass = "internal",
       .payload = "[1,2]", .title = "New instructions", .body = "+ Answer in Norwegian\n\u2212 Answer in English\nKeep"},
  };
  start(fmt::format(R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
                    R"("actions":{{"result":{{"type":"actions","data":[{},{}]}}}}}}}})",
                    bot("a", "Innboks"), action(waiting[0]), action(waiting[1])));
  ASSERT_TRUE(wait_until([&] { return view()->pending_count() == 2; }));
  view()->showQueue();
  ASSERT_NE(wait_for_item(window(), "card-body-text-H", 60s), nullptr);
  EXPECT_EQ(live("card-body-text-H")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_TRUE(text_of("card-body-text-H").startsWith("line 0 <script>x</script>\nline 1"));
  EXPECT_EQ(text_of("card-flag-199-H"), "The organisation number <b>199</b> is not in the Brønnøysund register");
  EXPECT_FALSE(shown("edit-H"));
  // The instruction change: coloured lines and the test button.
  ASSERT_NE(in_queue("card-line-1-I"), nullptr);
  EXPECT_TRUE(live("card-line-1-I")->property("font").value<QFont>().strikeOut());
  EXPECT_NE(live("card-line-0-I")->property("color").value<QColor>(),
            live("card-line-1-I")->property("color").value<QColor>());
  EXPECT_TRUE(shown("test-I"));
  click_named("test-I");
  ASSERT_TRUE(wait_sent("test_instructions", 1));
  EXPECT_EQ(sent("test_instructions")[0], R"("method":"test_instructions","params":{"action":"I"}})");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
