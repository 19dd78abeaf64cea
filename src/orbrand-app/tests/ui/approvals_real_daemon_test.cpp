// Proposals against the real daemon: a claude bot (the scripted stand-in,
// src/orbrandd/tests/fixtures/scripted_claude.py) proposes test mails, and the user decides them
// on the cards. What the presses did is read outside the app: the test mailbox's outbox, and the
// daemon's action records over a connection of the test's own (the payload's key order by
// python's json with a pairs hook, which keeps the order of the text).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDateTime>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/view.hpp"
#include "real_daemon.hpp"
#include "scripted_claude.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
// The agent's steps keep their keys in the order written: the payload's order is checked.
using Steps = nlohmann::ordered_json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// Prints the keys of the payload of the action named in argv[2], in the order the daemon wrote
// them, one a line; the reply read from the daemon's socket (argv[1]).
constexpr const char* payload_keys_script = R"(
import collections, json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
s.sendall(b'{"id":1,"method":"hello","params":{"version":1}}\n'
          b'{"id":2,"method":"actions","params":{"bot":null,"all":true}}\n')
for line in s.makefile("rb"):
    message = json.loads(line, object_pairs_hook=collections.OrderedDict)
    if message.get("kind") == "reply" and message.get("id") == 2:
        for action in message["result"]["data"]:
            if action["id"] == sys.argv[2]:
                print("\n".join(action["payload"].keys()))
        break
)";

class ApprovalsRealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_REAL_DAEMON();
    claude_ = std::make_unique<ui_testing::ScriptedClaude>(home_.path());
    std::string error;
    ASSERT_TRUE(daemon_.start(home_.path(), error)) << error;
    bot_ = daemon_.created_bot("Post", "claude", error);
    ASSERT_FALSE(bot_.empty()) << error;
    opener_ = std::make_unique<ui_testing::RecordingOpener>(home_.path());
    app_ = ui_testing::start_app(home_.path());
    opener_->share();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(wait_until([&] { return view()->view().is_connected(); }, 60s));
  }
  void TearDown() override {
    opener_.reset();
    app_.reset();
  }

  QQuickWindow* window() const { return app_->router().main_window()->window.data(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }
  QQuickItem* live(const QString& name) const { return ui_testing::drawn(window(), name); }
  QString text_of(const QString& name) const {
    QQuickItem* item = live(name);
    return item ? item->property("text").toString() : QString("<missing " + name + ">");
  }
  // Waits for the visible item, scrolls the list it lies in to it, and clicks it.
  void press(const QString& list, const QString& name) {
    QQuickItem* item = nullptr;
    wait_until([&] { return (item = live(name)) != nullptr; }, 30s);
    ASSERT_NE(item, nullptr) << name.toStdString();
    ui_testing::bring_into_view(find(window(), list), item);
    click(item);
  }
  bool text_becomes(const QString& name, const QString& text) {
    return wait_until([&] { return text_of(name) == text; }, 60s);
  }
  // The thread row of the bot's last call of the tool, or -1.
  int last_call_row(std::string_view tool) const {
    const auto& threads = view()->view().state().threads;
    const auto thread = threads.find(bot_);
    if (thread == threads.end()) return -1;
    const auto& items = thread->second.items;
    for (std::size_t at = items.size(); at > 0; --at) {
      const auto* call = std::get_if<tavik_core::model::ToolUse>(&items[at - 1].content);
      if (call != nullptr && call->name.ends_with(tool)) return static_cast<int>(at - 1);
    }
    return -1;
  }

  // The daemon's actions, decided ones too.
  json actions() const {
    const auto listed = daemon_.ask({R"({"id":2,"method":"actions","params":{"bot":null,"all":true}})"});
    if (listed.size() != 2 || !listed[1].contains("result")) return json::array();
    return listed[1]["result"]["data"];
  }
  // The connector writes the outbox before the daemon records how the action ended: a status
  // is waited for, never read once right after the outbox changed.
  bool status_becomes(const std::string& id, const std::string& status) const {
    return wait_until([&] { return action(id).value("status", "") == status; }, 60s);
  }
  json action(const std::string& id) const {
    for (const auto& entry : actions())
      if (entry["id"] == id) return entry;
    return {};
  }
  // Sends the bot a message whose steps the scripted agent follows, and returns the ids of the
  // proposals that wait once `count` more wait than before.
  std::vector<std::string> turn(const Steps& steps, std::size_t count) {
    std::vector<std::string> before;
    for (const auto& entry : actions()) before.push_back(entry["id"]);
    const Steps send = {{"id", 2}, {"method", "send"}, {"params", {{"bot", bot_}, {"text", "Go on\nemit: " + steps.dump()}}}};
    const auto sent = daemon_.ask({send.dump()});
    EXPECT_EQ(sent.size(), 2u);
    std::vector<std::string> made;
    wait_until([&] {
      made.clear();
      for (const auto& entry : actions()) {
        if (entry.value("status", "") == "pending" &&
            std::find(before.begin(), before.end(), entry["id"].get<std::string>()) == before.end())
          made.push_back(entry["id"]);
      }
      return made.size() == count;
    }, 120s);
    // The window has them too.
    wait_until([&] {
      for (const auto& id : made)
        if (!view()->view().state().actions.contains(id)) return false;
      return true;
    }, 30s);
    return made;
  }
  static Steps mail(const std::string& to, const std::string& subject, const std::string& body) {
    return {{"call", "testpost_send"}, {"arguments", {{"to", Steps::array({to})}, {"subject", subject}, {"body", body}}}};
  }
  json outbox() const {
    std::ifstream in(home_.path() / "testpost" / "outbox.json");
    if (!in) return json::array();
    json read = json::parse(in, nullptr, false);
    return read.is_discarded() ? json::array() : read;
  }

  testing_support::TempHome home_;
  std::unique_ptr<ui_testing::ScriptedClaude> claude_;
  ui_testing::RealDaemon daemon_;
  std::string bot_;
  std::unique_ptr<ui_testing::RecordingOpener> opener_;
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(ApprovalsRealDaemonTest, ApproveEditLaterUndoAndRejectWithAReason) {
  const QString thread = QString::fromStdString("bot-" + bot_);
  // The card shows in the bot's thread and in the queue.
  click(wait_for_item(window(), thread, 30s));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  const auto first = turn(Steps::array({mail("kari@example.no", "Møtet", "Torsdag passer."), {{"end", true}}}), 1);
  ASSERT_EQ(first.size(), 1u);
  const QString a = QString::fromStdString(first[0]);
  ASSERT_TRUE(wait_until([&] { return live("card-status-" + a) != nullptr; }, 30s));
  EXPECT_EQ(text_of("card-status-" + a), "Waiting for you");
  // The call that proposed the mail has its answer, but nothing was sent: no tick yet.
  const int call = last_call_row("testpost_send");
  ASSERT_GE(call, 0);
  const QString call_label = QString("tool-label-%1").arg(call);
  const QString call_mark = QString("tool-mark-%1").arg(call);
  ASSERT_TRUE(text_becomes(call_label, "Sending (Testpost)")) << text_of(call_label).toStdString();
  EXPECT_EQ(live(call_mark), nullptr) << text_of(call_mark).toStdString();
  steps_.shot(window(), "thread-card");
  click(wait_for_item(window(), "queue"));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "queue"; }));
  ASSERT_NE(wait_for_item(window(), "queue-list"), nullptr);
  ASSERT_TRUE(wait_until([&] { return live("card-status-" + a) != nullptr; }, 30s));
  EXPECT_EQ(text_of("card-status-" + a), "Waiting for you");
  steps_.shot(window(), "queue-card");

  // Approve in the queue: the mail goes, and the thread's card says so.
  press("queue-list", "approve-" + a);
  ASSERT_TRUE(wait_until([&] { return outbox().size() == 1; }, 60s)) << outbox().dump();
  EXPECT_EQ(outbox()[0]["to"], json::array({"kari@example.no"}));
  EXPECT_EQ(outbox()[0]["body"], "Torsdag passer.");
  EXPECT_TRUE(status_becomes(first[0], "done")) << action(first[0]).dump();
  click(wait_for_item(window(), thread));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  ASSERT_TRUE(text_becomes("card-status-" + a, "Done")) << text_of("card-status-" + a).toStdString();
  // Sent: now the call shows its tick.
  EXPECT_TRUE(text_becomes(call_mark, "✓")) << text_of(call_mark).toStdString();
  steps_.shot(window(), "approved");

  // Edited: the new body goes, and the record keeps the payload's keys in the agent's order.
  const auto second = turn(Steps::array({mail("ola@example.no", "Tilbudet", "Se vedlegg."), {{"end", true}}}), 1);
  ASSERT_EQ(second.size(), 1u);
  const QString b = QString::fromStdString(second[0]);
  press("thread-list", "edit-" + b);
  QQuickItem* body = nullptr;
  ASSERT_TRUE(wait_until([&] { return (body = live("edit-body-" + b)) != nullptr; }, 30s));
  EXPECT_EQ(body->property("text").toString(), "Se vedlegg.");
  ui_testing::bring_into_view(find(window(), "thread-list"), body);
  click(body);
  QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
  for (const char key : std::string("Prisen er 900 kr.")) QTest::keyClick(window(), key);
  ASSERT_TRUE(wait_until([&] { return body->property("text").toString() == "Prisen er 900 kr."; }))
      << body->property("text").toString().toStdString();
  steps_.shot(window(), "editing");
  press("thread-list", "edit-approve-" + b);
  ASSERT_TRUE(wait_until([&] { return outbox().size() == 2; }, 60s)) << outbox().dump();
  EXPECT_EQ(outbox()[1]["body"], "Prisen er 900 kr.");
  EXPECT_EQ(outbox()[1]["subject"], "Tilbudet");
  ASSERT_TRUE(text_becomes("card-status-" + b, "Done")) << text_of("card-status-" + b).toStdString();
  const auto keys = testing_support::run({"/usr/bin/python3", "-c", payload_keys_script,
                                          (home_.path() / "run" / "orbrandd.sock").string(), second[0]});
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  EXPECT_EQ(keys.out, "to\nsubject\nbody\n");
  EXPECT_EQ(action(second[0])["payload"]["body"], "Prisen er 900 kr.");

  // Later, in an hour: it waits with its time; Undo takes it back for good.
  const auto third = turn(Steps::array({mail("per@example.no", "Fredag", "Vi tar det fredag."), {{"end", true}}}), 1);
  ASSERT_EQ(third.size(), 1u);
  const QString c = QString::fromStdString(third[0]);
  press("thread-list", "later-" + c);
  ASSERT_TRUE(wait_until([&] { return live("later-0-" + c) != nullptr; }, 30s));
  EXPECT_EQ(text_of("later-0-" + c), "In an hour");
  press("thread-list", "later-0-" + c);
  ASSERT_TRUE(wait_until([&] { return text_of("card-status-" + c).startsWith("Goes at "); }, 60s))
      << text_of("card-status-" + c).toStdString();
  // A time today shows as the time alone; past midnight, with its day.
  const QDateTime at = QDateTime::fromString(QString::fromStdString(action(third[0]).value("execute_at", "")), Qt::ISODate);
  ASSERT_TRUE(at.isValid()) << action(third[0]).dump();
  const char* shape = at.toLocalTime().date() == QDate::currentDate() ? "^Goes at \\d\\d:\\d\\d:\\d\\d$"
                                                                        : "^Goes at \\S+ \\d\\d\\.\\d\\d\\. \\d\\d:\\d\\d$";
  EXPECT_TRUE(QRegularExpression(shape).match(text_of("card-status-" + c)).hasMatch())
      << text_of("card-status-" + c).toStdString();
  EXPECT_EQ(action(third[0])["status"], "scheduled");
  steps_.shot(window(), "later");
  press("thread-list", "undo-" + c);
  ASSERT_TRUE(text_becomes("card-status-" + c, "Rejected")) << text_of("card-status-" + c).toStdString();
  EXPECT_TRUE(text_becomes("card-result-" + c, "Taken back before it went.")) << text_of("card-result-" + c).toStdString();
  EXPECT_EQ(action(third[0])["status"], "rejected");
  EXPECT_EQ(outbox().size(), 2u);
  steps_.shot(window(), "undone");

  // Rejected, then the reason.
  const auto fourth = turn(Steps::array({mail("feil@example.no", "Hei", "Feil mottaker."), {{"end", true}}}), 1);
  ASSERT_EQ(fourth.size(), 1u);
  const QString d = QString::fromStdString(fourth[0]);
  press("thread-list", "reject-" + d);
  ASSERT_TRUE(text_becomes("card-status-" + d, "Rejected")) << text_of("card-status-" + d).toStdString();
  press("thread-list", "reason-WrongRecipient-" + d);
  ASSERT_TRUE(text_becomes("card-status-" + d, "Rejected: Wrong recipient")) << text_of("card-status-" + d).toStdString();
  EXPECT_EQ(action(fourth[0])["reject_reason"], "wrong_recipient");
  EXPECT_EQ(outbox().size(), 2u);
  steps_.shot(window(), "rejected");
}

TEST_F(ApprovalsRealDaemonTest, ConfirmingInTheChatAndWhyItWent) {
  REQUIRE_PROGRAM("/usr/bin/pdftotext");
  const QString thread = QString::fromStdString("bot-" + bot_);
  click(wait_for_item(window(), thread, 30s));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  const auto made = turn(Steps::array({mail("kari@example.no", "Møtet", "Torsdag passer."),
                                       mail("ola@example.no", "Tilbudet", "Se vedlegg."), {{"end", true}}}),
                         2);
  ASSERT_EQ(made.size(), 2u);
  // The addresses quoted in the user's message are not read as other domains that look alike.
  for (const auto& id : made) {
    ASSERT_TRUE(wait_until([&] { return live(QString::fromStdString("card-status-" + id)) != nullptr; }, 30s));
    for (int flag = 0; live(QString("card-flag-%1-%2").arg(flag).arg(QString::fromStdString(id))) != nullptr; ++flag) {
      const QString text = text_of(QString("card-flag-%1-%2").arg(flag).arg(QString::fromStdString(id)));
      EXPECT_FALSE(text.contains("looks like")) << text.toStdString();
    }
  }

  // The user said "send both" in the chat: the agent asks for the one click.
  const Steps propose = Steps::array(
      {{{"call", "approvals_propose_decision"},
        {"arguments", {{"ids", Steps::array({made[0], made[1]})}, {"approve", true}, {"note", "send both"}}}},
       {{"end", true}}});
  const Steps send = {{"id", 2}, {"method", "send"},
                      {"params", {{"bot", bot_}, {"text", "send both\nemit: " + propose.dump()}}}};
  ASSERT_EQ(daemon_.ask({send.dump()}).size(), 2u);
  QQuickItem* yes = nullptr;
  ASSERT_TRUE(wait_until([&] { return (yes = ui_testing::drawn_starting(window(), "yes-confirm:")) != nullptr; }, 120s));
  const QString request = yes->objectName().mid(4);
  EXPECT_EQ(yes->property("text").toString(), "Confirm and send");
  ui_testing::bring_into_view(find(window(), "thread-list"), yes);
  steps_.shot(window(), "confirmation");
  click(yes);

  // Both decided in the chat, both sent; the card says it is decided.
  ASSERT_TRUE(wait_until([&] { return outbox().size() == 2; }, 60s)) << outbox().dump();
  for (const auto& id : made) {
    EXPECT_TRUE(status_becomes(id, "done")) << action(id).dump();
    EXPECT_EQ(action(id)["decided_via"], "chat") << action(id).dump();
  }
  ASSERT_TRUE(text_becomes("confirmation-state-" + request, "Decided"))
      << text_of("confirmation-state-" + request).toStdString();
  steps_.shot(window(), "confirmed");

  // Why? on the first: the user's message started it, and the rule line.
  const QString a = QString::fromStdString(made[0]);
  press("thread-list", "why-" + a);
  ASSERT_TRUE(wait_until([&] { return live("why-rule-" + a) != nullptr; }, 30s));
  EXPECT_EQ(text_of("why-started-" + a), "Your message");
  EXPECT_EQ(text_of("why-rule-" + a), "No rule covers this, so Send keeps its default: wait for you.");
  steps_.shot(window(), "why");

  // The audit record: the daemon writes it, the opener gets its PDF, and the PDF names the proposal.
  // The card lets an address break after its "@" (a zero-width space there); the record has the
  // title as the daemon wrote it.
  const QString title = text_of("card-title-" + a).remove(QChar(0x200B));
  ASSERT_FALSE(title.isEmpty());
  press("thread-list", "proof-" + a);
  ASSERT_TRUE(wait_until([&] { return !opener_->opened().empty(); }, 60s)) << text_of("why-below-" + a).toStdString();
  EXPECT_EQ(text_of("why-below-" + a), "Audit record saved in the Audit records folder; it opens now.");
  const std::string pdf = opener_->opened().front();
  EXPECT_TRUE(pdf.ends_with(".pdf")) << pdf;
  const auto text = testing_support::run({"/usr/bin/pdftotext", pdf, "-"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find(title.toStdString()), std::string::npos) << title.toStdString() << "\n" << text.out;

  // Replay this run: the notice under the card.
  press("thread-list", "replay-" + a);
  ASSERT_TRUE(text_becomes("why-below-" + a, "Replaying. The comparison comes in the thread."))
      << text_of("why-below-" + a).toStdString();
  steps_.shot(window(), "replaying");
}

// The keyboard's user of the cards, who also hears them: the focus as the accessibility tree
// gives it to a screen reader (the window's focused child).
class KeyboardDecisionsTest : public ApprovalsRealDaemonTest {
 protected:
  void SetUp() override {
    QAccessible::setActive(true);
    ApprovalsRealDaemonTest::SetUp();
  }
  void TearDown() override {
    ApprovalsRealDaemonTest::TearDown();
    QAccessible::setActive(false);
  }
  QString focused() const {
    QQuickItem* item = window()->activeFocusItem();
    return item != nullptr ? item->objectName() : QString("<none>");
  }
  // What a screen reader finds focused in the window: its name, or empty.
  std::string heard() const {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(window());
    QAccessibleInterface* child = face != nullptr ? face->focusChild() : nullptr;
    if (child == nullptr || !child->state().focused || child->state().invisible) return {};
    return child->text(QAccessible::Name).toStdString();
  }
  // Two mails proposed in one turn, their ids in the order proposed, which is the order the
  // thread and the queue show them in; empty ones when they did not come.
  std::pair<QString, QString> two_mails(const Steps& first, const Steps& second) {
    const auto made = turn(Steps::array({first, second, {{"end", true}}}), 2);
    if (made.size() != 2u) return {};
    const bool in_order =
        action(made[0])["payload"]["to"][0].get<std::string>() == first["arguments"]["to"][0].get<std::string>();
    return {QString::fromStdString(made[in_order ? 0 : 1]), QString::fromStdString(made[in_order ? 1 : 0])};
  }
  // The second line of the sidebar row, as drawn.
  std::string text_of_line(const QString& row) const {
    QQuickItem* line = find(window(), row)->findChild<QQuickItem*>("bot-line");
    return line != nullptr ? line->property("text").toString().toStdString() : std::string("<no line>");
  }
  // Presses Tab, as the user does, until the keyboard's focus is on the named control.
  bool tab_to(const QString& name) {
    for (int i = 0; i < 200 && focused() != name; ++i) QTest::keyClick(window(), Qt::Key_Tab);
    return focused() == name;
  }
  // Waits until the focus is on the named control, shown, and a screen reader finds it there.
  void focus_comes_to(const QString& name, const std::string& spoken) {
    ASSERT_TRUE(wait_until([&] { return focused() == name; }, 60s)) << "the focus is on " << focused().toStdString();
    EXPECT_TRUE(window()->activeFocusItem()->isVisible());
    EXPECT_EQ(heard(), spoken);
  }
};

// A keyboard's user decides proposals with Tab and Return: whatever the card hides after a
// decision, the focus goes on to what comes next (the reasons after Reject, the form on Edit,
// the card after it), never back to the window's top, and the queue keeps its keys.
TEST_F(KeyboardDecisionsTest, EachDecisionLeavesTheFocusOnWhatComesNext) {
  click(wait_for_item(window(), QString::fromStdString("bot-" + bot_), 30s));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  const auto [a, b] = two_mails(mail("feil@example.no", "Hei", "Feil mottaker."),
                                mail("ola@example.no", "Tilbudet", "Se vedlegg."));
  ASSERT_FALSE(a.isEmpty());
  ASSERT_TRUE(wait_until([&] { return live("approve-" + b) != nullptr; }, 30s));

  // Reject: the reasons ask why, and the first of them has the focus.
  ASSERT_TRUE(tab_to("reject-" + a)) << focused().toStdString();
  QTest::keyClick(window(), Qt::Key_Return);
  focus_comes_to("reason-NotToAnswer-" + a, "Not one to answer: Send mail to feil@example.no");
  steps_.shot(window(), "reasons");
  // A reason given, the reasons go and the next card's first control has it.
  ASSERT_TRUE(tab_to("reason-WrongRecipient-" + a)) << focused().toStdString();
  QTest::keyClick(window(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return action(a.toStdString()).value("reject_reason", "") == "wrong_recipient"; }, 60s));
  focus_comes_to("why-" + b, "Why?: Send mail to ola@example.no");
  // Why? says whether its explanation is open, as its highlight shows it.
  const auto why_open = [&] { return QAccessible::queryAccessibleInterface(live("why-" + b))->state().checked; };
  EXPECT_FALSE(why_open());
  QTest::keyClick(window(), Qt::Key_Space);
  EXPECT_TRUE(wait_until([&] { return live("why-slot-" + b) != nullptr && why_open(); }, 30s));
  QTest::keyClick(window(), Qt::Key_Space);
  EXPECT_TRUE(wait_until([&] { return live("why-slot-" + b) == nullptr && !why_open(); }, 30s));

  // Edit opens the form on its first input; its Cancel goes back to Edit.
  ASSERT_TRUE(tab_to("edit-" + b)) << focused().toStdString();
  QTest::keyClick(window(), Qt::Key_Space);
  focus_comes_to("edit-subject-" + b, "Subject: Send mail to ola@example.no");
  ASSERT_TRUE(tab_to("edit-cancel-" + b)) << focused().toStdString();
  QTest::keyClick(window(), Qt::Key_Return);
  focus_comes_to("edit-" + b, "Edit: Send mail to ola@example.no");

  // Approve: the card is done, and the message box after it has the focus.
  ASSERT_TRUE(tab_to("approve-" + b)) << focused().toStdString();
  QTest::keyClick(window(), Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(wait_until([&] { return outbox().size() == 1; }, 60s)) << outbox().dump();
  focus_comes_to("composer", "Write a message…");
  steps_.shot(window(), "approved");

  // In the queue, a card approved by its button goes; the focus goes to the next card, where
  // Ctrl+Enter still approves the top one.
  const auto [c, d] = two_mails(mail("kari@example.no", "Møtet", "Torsdag passer."),
                                mail("per@example.no", "Fredag", "Vi tar det fredag."));
  ASSERT_FALSE(c.isEmpty());
  ui_testing::press(window(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(wait_until([&] { return view()->page() == "queue"; }));
  ASSERT_TRUE(wait_until([&] { return live("approve-" + d) != nullptr; }, 30s));
  ASSERT_TRUE(tab_to("approve-" + c)) << focused().toStdString();
  QTest::keyClick(window(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return outbox().size() == 2; }, 60s)) << outbox().dump();
  ASSERT_TRUE(wait_until([&] { return live("approval-card-" + c) == nullptr; }, 60s));
  focus_comes_to("why-" + d, "Why?: Send mail to per@example.no");
  steps_.shot(window(), "queue-next");
  ui_testing::press(window(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(status_becomes(d.toStdString(), "done")) << action(d.toStdString()).dump();
  EXPECT_EQ(outbox().size(), 3u);
  // The last card gone, the queue keeps the focus: its keys still work.
  ASSERT_TRUE(wait_until([&] { return live("approval-card-" + d) == nullptr; }, 60s));
  EXPECT_TRUE(wait_until([&] { return ui_testing::has_focus_within(window(), find(window(), "queue-view")); }, 30s))
      << focused().toStdString();
}

// The sidebar's rows say what their colours and the running dot show: which page is open, that
// a bot works, that its last run failed. Stop, hidden once the run has stopped, hands the focus on.
TEST_F(KeyboardDecisionsTest, TheSidebarSaysWhatItsColoursShow) {
  const QString row = QString::fromStdString("bot-" + bot_);
  const auto face = [&](const QString& name) { return QAccessible::queryAccessibleInterface(live(name)); };
  const auto description = [&] { return face(row)->text(QAccessible::Description).toStdString(); };
  click(wait_for_item(window(), row, 30s));
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  EXPECT_TRUE(face(row)->state().selected);
  EXPECT_FALSE(face("queue")->state().selected);

  // Working: the dot, and the words.
  const Steps hold = {{"id", 2}, {"method", "send"},
                      {"params", {{"bot", bot_}, {"text", "Go on\nemit: " + Steps::array({{{"until_interrupt", "stopped"}}}).dump()}}}};
  ASSERT_EQ(daemon_.ask({hold.dump()}).size(), 2u);
  ASSERT_TRUE(wait_until([&] { return description().starts_with("Working… "); }, 60s)) << description();
  EXPECT_TRUE(find(window(), row)->findChild<QQuickItem*>("running-dot")->isVisible());
  ASSERT_TRUE(wait_until([&] { return live("bot-stop") != nullptr; }, 30s));
  ASSERT_TRUE(tab_to("bot-stop")) << focused().toStdString();
  QTest::keyClick(window(), Qt::Key_Space);
  ASSERT_TRUE(wait_until([&] { return !description().starts_with("Working…"); }, 60s)) << description();
  ASSERT_TRUE(wait_until([&] { return live("bot-stop") == nullptr; }, 60s));
  ASSERT_TRUE(wait_until([&] {
    QQuickItem* now = window()->activeFocusItem();
    return now != nullptr && now->objectName() != "bot-stop" && now->isVisible() && now->activeFocusOnTab();
  }, 30s)) << focused().toStdString();
  EXPECT_FALSE(heard().empty());

  // Failed: the words, and the line that says what failed.
  const Steps fail = {{"id", 2}, {"method", "send"},
                      {"params", {{"bot", bot_}, {"text", "Go on\nemit: " + Steps::array({{{"fail", "Mailbox unreachable"}}}).dump()}}}};
  ASSERT_EQ(daemon_.ask({fail.dump()}).size(), 2u);
  ASSERT_TRUE(wait_until([&] { return description().starts_with("The last run failed. "); }, 60s)) << description();
  EXPECT_NE(description().find(text_of_line(row)), std::string::npos) << description();

  // The queue's row is selected once the queue shows (the bot stays the selected bot).
  ui_testing::press(window(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(wait_until([&] { return view()->page() == "queue"; }));
  EXPECT_TRUE(wait_until([&] { return face("queue")->state().selected; }));
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
