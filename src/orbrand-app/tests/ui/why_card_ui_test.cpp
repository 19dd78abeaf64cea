// The why card and the confirmation card in process, with the real QML on the offscreen platform
// against the fake daemon: a decided proposal's explanation in its thread (trigger, quotes with
// empty lines, a thousand steps made lazily, the failed one in the warning colour and the code
// font, the rule, the broken audit line), replay and the audit record, whose PDF goes to the
// opener (a recording program in place of xdg-open); and the confirmation card deciding the
// waiting proposals in the chat, or declining without a word to the daemon.

#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/appearance.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/why.hpp"
#include "support/fake_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// The one bot that both tests serve. Its id has to match the "bot" that action() writes, and it is
// the id expected in the request for a period record.
const json bot = {{"id", "a"},          {"name", "Innboks"}, {"role", ""},     {"instructions", ""},
                  {"agent", "tavik"},   {"color", 2},        {"status", "idle"}, {"created_at", "2025-03-01T08:00:00Z"}};

// A proposal as the daemon lists it. Only the id, status and title vary; the title is what the
// cards and the accessible names show. Empty members are written as json::object() and
// json::array(), since bare braces would not say which of the two is meant.
json action(std::string_view id, std::string_view status, std::string_view title) {
  return {{"id", id},
          {"bot", "a"},
          {"run", nullptr},
          {"tool", "gmail_send"},
          {"class", "send"},
          {"payload", json::object()},
          {"proposal", {{"title", title}, {"recipients", {"kari@example.no"}}, {"body", "Hei"}, {"attachments", json::array()},
                        {"flags", json::array()}}},
          {"status", status},
          {"result", nullptr},
          {"created_at", "2025-03-01T09:00:00Z"},
          {"decided_at", nullptr},
          {"executed_at", nullptr},
          {"execute_at", nullptr}};
}

// The sequence number is padded to twelve digits to fill the last group of the id, so 1 ends in
// 000000000001 and items with different numbers get different ids.
json item(int seq, json content) {
  return {{"id", fmt::format("0190a5c5-0000-7000-8000-{:012}", seq)},
          {"thread_id", "0190a5c2-0000-7000-8000-000000000000"},
          {"seq", seq},
          {"content", std::move(content)},
          {"created_at", "2025-03-01T09:00:00Z"}};
}

// The item carries only the proposal's id as its request_id. The title and status come from the
// "actions" reply, so the same id must be listed there.
json approval_item(int seq, std::string_view id) {
  return item(seq, {{"kind", "approval"}, {"request_id", id}, {"tool_name", "gmail_send"}, {"description", nullptr},
                    {"input", json::object()}, {"decision", nullptr}});
}

// The input is passed on untouched so that a test can put malformed values in it. The note becomes
// the header of the only question, and an empty note leaves the card without a header line.
json question_item(int seq, std::string_view id, json input, std::string_view note) {
  return item(seq, {{"kind", "question"},
                    {"request",
                     {{"request_id", id},
                      {"kind", "confirm"},
                      {"title", "Send the <b>reminders</b>?"},
                      {"questions",
                       {{{"question", "Shall I?"}, {"header", note}, {"options", json::array()}, {"multi_select", false},
                         {"prefill", ""}, {"multiline", false}}}},
                      {"input", std::move(input)}}},
                    {"answer", nullptr}});
}

// Wraps data in the typed result of a reply. Replies of type "ok" carry no data and are therefore
// written out where they are used.
json reply(std::string_view type, json data) { return {{"result", {{"type", type}, {"data", std::move(data)}}}}; }
// The event is dumped to a string because a script step holds a whole line to send, not a nested
// object. The members are taken by value, so adding the two keys here does not touch the caller's
// object.
json event_step(std::string_view kind, json members) {
  members["kind"] = "event";
  members["event"] = kind;
  return {{"line", members.dump()}};
}

// Adds a recording opener to the main window's fixture, so that opening a file leaves a line in a
// text file instead of starting a desktop program.
class WhyCardUiTest : public ui_testing::MainWindowTest {
 protected:
  // The shared pointer is cleared first, so that nothing reaches the opener during teardown, and
  // the opener is destroyed last, after the base has torn down its part. A test that never called
  // record_opened() passes through here unharmed, as resetting an empty pointer does nothing.
  void TearDown() override {
    orbrand::opener::set_shared(nullptr);
    MainWindowTest::TearDown();
    opener_.reset();
  }
  // PDFs and folders go to a program that writes each argument as a line.
  void record_opened() {
    opened_ = home_.path() / "opened.txt";
    const fs::path program = home_.path() / "xdg-open";
    // The script appends, so two openings give two lines. The stream is a temporary that closes at
    // the end of this statement, so the script is complete on disk before anything can run it.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    // A file made by ofstream has no execute permission, and without it the script could not be
    // started.
    fs::permissions(program, fs::perms::owner_all);
    orbrand::opener::Config config;
    config.program = program;
    opener_ = std::make_unique<orbrand::opener::Opener>(config);
    // Only a raw pointer is handed over; opener_ keeps the ownership, which is why TearDown has to
    // clear the shared one.
    orbrand::opener::set_shared(opener_.get());
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    // Before the first opening the file does not exist, the stream fails and the result is empty.
    // Callers can therefore poll this, or use it to show that nothing was opened.
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  // Scrolls the thread so that the item is on screen, then clicks it.
  void click_named(const QString& name) {
    QQuickItem* item = wait_for_item(window(), name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    ui_testing::bring_into_view(find(window(), "thread-list"), item);
    click(item);
  }

  fs::path opened_;
  std::unique_ptr<orbrand::opener::Opener> opener_;
};

// Takes one decided proposal through its card from opening to closing. The order matters: the line
// below the buttons first holds the blurb, then the replay's notice, then the audit record's, and
// each is checked before the next press replaces it.
TEST_F(WhyCardUiTest, ExplanationReplayAndAuditRecord) {
  // Fixes the zone, so that the expected step time does not depend on the machine: 10:15:30Z in
  // July is 12:15:30 in Oslo.
  testing_support::ScopedEnv zone("TZ", "Europe/Oslo");
  json steps = json::array();
  // The steps are alike except for two: step 1 failed and uses another tool, and step 2 has a
  // detail of 5000 characters, too long for its row. The other details hold markup and their own
  // number, so a row can be matched to its step.
  for (int i = 0; i < 1000; ++i) {
    steps.push_back({{"at", "2025-07-01T10:15:30Z"}, {"tool", i == 1 ? "bank_pay" : "gmail_read"}, {"class", "read"},
                     {"decision", "allow"}, {"detail", i == 2 ? std::string(5000, 'x') : "<b>inbox</b> " + std::to_string(i)},
                     {"ok", i != 1}});
  }
  // Each member drives a line checked below. The blank lines in the prompt and in "asked" must
  // survive as rows, "propose" now against "allow" then brings out the note that the rules have
  // changed, and audit_intact being false gives the warning about the log.
  const json explanation = {{"action", "D"},
                            {"trigger", {{"kind", "routine"}, {"name", "Morning"}, {"prompt", "Read it.\n\nSort it."}}},
                            {"asked", {"Pay <i>it</i>\n\nplease"}},
                            {"steps", steps},
                            {"said", {"Done."}},
                            {"decision", "propose"},
                            {"reason", {{"kind", "default"}}},
                            {"decided_then", "allow"},
                            {"audit_intact", false}};
  const fs::path pdf = home_.path() / "Audit records" / "D.pdf";
  const json script = {
      {"replies",
       {{"list_bots", reply("bots", {bot})},
        {"actions", reply("actions", {action("D", "done", "Send the invoice")})},
        {"items", reply("items", {approval_item(1, "D")})},
        {"explain", reply("explanation", explanation)},
        {"replay", {{"result", {{"type", "ok"}}}}},
        {"proof", reply("proof", {{"pdf", pdf.string()}, {"json", (home_.path() / "D.json").string()}})}}}};
  start(script.dump());
  // The recording opener has to be in place before the audit record is asked for, since the reply
  // to that leads to an opening.
  record_opened();
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  ASSERT_NE(wait_for_item(window(), "why-D"), nullptr);

  click_named("why-D");
  ASSERT_NE(wait_for_item(window(), "why-rule-D"), nullptr);
  steps_.shot(window(), "why-card");
  // The expected text starts at "method" and its last brace closes the whole request, so the id in
  // front of it is not compared.
  EXPECT_EQ(sent("explain"), (std::vector<std::string>{R"("method":"explain","params":{"action":"D"}})"}));
  EXPECT_EQ(text_of("why-started-D"), "The routine «Morning»");
  // Quoted blocks keep their empty lines as rows of their own.
  EXPECT_EQ(text_of("why-started-quote-D-line-0"), "Read it.");
  QQuickItem* empty = find(window(), "why-asked-0-D-line-1");
  ASSERT_NE(empty, nullptr);
  // An empty line that collapsed to no height would still exist as an item, yet the gap between
  // the paragraphs would be gone.
  EXPECT_GT(empty->height(), 4);
  // The tags are part of what was asked and must come through as they were written.
  EXPECT_EQ(text_of("why-asked-0-D-line-0"), "Pay <i>it</i>");
  EXPECT_EQ(text_of("why-said-0-D-line-0"), "Done.");
  EXPECT_EQ(text_of("why-rule-D"), "No rule covers this, so Send keeps its default: wait for you.");
  EXPECT_EQ(text_of("why-changed-D"), "When it was proposed, the rules said: go without asking. They have changed since.");
  EXPECT_EQ(text_of("why-audit-D"), "The audit log is broken. Run orbrandd verify-audit.");
  // The colour is read from the app's own style, so the test follows a change of palette and
  // checks only which role is used.
  const QColor warning = orbrand::Style::create(nullptr, nullptr)->warning();
  EXPECT_EQ(find(window(), "why-audit-D")->property("color").value<QColor>(), warning);

  // A thousand steps: the list holds them all but makes only the rows in view.
  QQuickItem* list = find(window(), "why-steps-D");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->property("count").toInt(), 1000);
  QQuickItem* rows = list->property("contentItem").value<QQuickItem*>();
  // The content item's children include the rows that exist right now. The bound is loose, as the
  // number in view depends on the sizes, but far below the 1000 that a list making every row would
  // reach.
  EXPECT_LT(rows->childItems().size(), 60);
  EXPECT_EQ(text_of("why-step-time-0"), "12:15:30");  // summer time in Oslo
  QQuickItem* failed = find(window(), "why-step-tool-1");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->property("text").toString(), "bank_pay (failed)");
  EXPECT_EQ(failed->property("color").value<QColor>(), warning);
  // A step that went well is checked too; otherwise a list painting all its tools in the warning
  // colour would pass.
  EXPECT_NE(find(window(), "why-step-tool-0")->property("color").value<QColor>(), warning);
  EXPECT_EQ(failed->property("font").value<QFont>().family(), orbrand::Style::create(nullptr, nullptr)->mono_family());
  // "truncated" is true only when the text was cut to fit, so the long detail is shortened in its
  // row.
  EXPECT_TRUE(find(window(), "why-step-detail-2")->property("truncated").toBool());
  EXPECT_EQ(find(window(), "why-step-detail-3")->property("text").toString(), "<b>inbox</b> 3");

  // Replay, then the audit record: replay first in the row, its blurb below.
  QQuickItem* replay = find(window(), "replay-D");
  QQuickItem* proof = find(window(), "proof-D");
  ASSERT_TRUE(replay && proof && replay->isVisible() && proof->isVisible());
  // Scene coordinates make the two comparable whatever parents the buttons have.
  EXPECT_LT(replay->mapToScene({0, 0}).x(), proof->mapToScene({0, 0}).x());
  EXPECT_TRUE(text_of("why-below-D").startsWith("Again, with the bot's settings"));
  // Several cards may have theirs open: each button says which proposal it acts on.
  EXPECT_EQ(ui_testing::accessible_name(replay), "Replay this run: Send the invoice");
  EXPECT_EQ(ui_testing::accessible_name(proof), "Audit record: Send the invoice");
  click_named("replay-D");
  ASSERT_TRUE(wait_sent("replay", 1));
  EXPECT_EQ(sent("replay")[0], R"("method":"replay","params":{"of":"D","instructions":null,"model":null}})");
  ASSERT_TRUE(wait_until([&] { return text_of("why-below-D") == "Replaying. The comparison comes in the thread."; }));

  // Two presses must give two requests and, further down, two openings: the button is not used up
  // by its first press.
  click_named("proof-D");
  click_named("proof-D");
  ASSERT_TRUE(wait_sent("proof", 2));
  // For a single proposal only "action" is filled in. The bot and the dates stay null; the period
  // record at the end of the next test is the opposite case.
  EXPECT_EQ(sent("proof")[1], R"("method":"proof","params":{"action":"D","bot":null,"from":null,"to":null}})");
  ASSERT_TRUE(wait_until([&] {
    return text_of("why-below-D") == "Audit record saved in the Audit records folder; it opens now.";
  }));
  // The opener is given time to finish first, and then the file is polled until both lines are
  // there. The comparison that follows checks that each press opened the path from the reply.
  ASSERT_TRUE(opener_->idle_within(30s));
  ASSERT_TRUE(wait_until([&] { return opened().size() == 2; }, 30s));
  EXPECT_EQ(opened(), (std::vector<std::string>{pdf.string(), pdf.string()}));
  steps_.shot(window(), "audit-record-saved");

  // Pressed again, the card closes; the notice stays for the next time.
  click_named("why-D");
  ASSERT_TRUE(wait_until([&] { return find(window(), "why-rule-D") == nullptr; }));
  // One request in the whole test: neither the other buttons nor closing the card asked for the
  // explanation again.
  EXPECT_EQ(sent("explain").size(), 1u);
}

// Two confirmation cards share proposal A, so the test can decline one card, approve the other,
// and see that each keeps its own outcome.
TEST_F(WhyCardUiTest, ConfirmationCardsAndAPeriodRecordWithARelativePath) {
  const std::string yes_id = "confirm:0190a5c5-0000-7000-8000-0000000000a1";
  const std::string no_id = "confirm:0190a5c5-0000-7000-8000-0000000000a2";
  // The first card's ids are A, 7, "gone", C and B. The number and the unknown id are dropped,
  // leaving three lines in the order A, C, B; C is done already, so it is listed but not decided
  // again. The "when" entries answer each decide with an event for that proposal, and B comes back
  // rejected although it was approved, which shows that the card follows the daemon's report and
  // not its own request.
  const json script = {
      {"replies",
       {{"list_bots", reply("bots", {bot})},
        {"actions", reply("actions", {action("A", "pending", "Remind Kari"), action("B", "pending", "Remind Ola"),
                                      action("C", "done", "Remind Per")})},
        {"items", reply("items", {question_item(1, yes_id, {{"ids", {"A", 7, "gone", "C", "B"}}, {"approve", true}},
                                                "Three reminders <i>today</i>"),
                                  question_item(2, no_id, {{"ids", {"A"}}, {"approve", "true"}}, "")})},
        {"decide", {{"result", {{"type", "ok"}}}}},
        {"proof", reply("proof", {{"pdf", "Audit records/period.pdf"}, {"json", "period.json"}})}}},
      {"when",
       {{{"method", "decide"},
         {"params", {{"action", "A"}}},
         {"steps", {event_step("action", {{"action", action("A", "done", "Remind Kari")}})}}},
        {{"method", "decide"},
         {"params", {{"action", "B"}}},
         {"steps", {event_step("action", {{"action", action("B", "rejected", "Remind Ola")}})}}}}}};
  start(script.dump());
  record_opened();
  ASSERT_TRUE(wait_until([&] { return view()->page() == "thread"; }));
  const QString yes = QString::fromStdString(yes_id);
  const QString no = QString::fromStdString(no_id);
  ASSERT_NE(wait_for_item(window(), "yes-" + yes), nullptr);
  steps_.shot(window(), "confirmation-open");
  EXPECT_EQ(text_of("confirmation-title-" + yes), "Send the <b>reminders</b>?");
  EXPECT_EQ(text_of("confirmation-header-" + yes), "«Three reminders <i>today</i>»");
  EXPECT_EQ(text_of("confirmation-line-0-" + yes), "• Remind Kari");
  EXPECT_EQ(text_of("confirmation-line-1-" + yes), "• Remind Per – done");
  EXPECT_EQ(text_of("confirmation-line-2-" + yes), "• Remind Ola");
  // Three of the five ids name a known proposal, so the lines end at index 2.
  EXPECT_EQ(find(window(), "confirmation-line-3-" + yes), nullptr);
  EXPECT_EQ(text_of("yes-" + yes), "Confirm and send");
  // "true" as a string is no yes.
  EXPECT_EQ(text_of("yes-" + no), "Confirm rejection");
  EXPECT_FALSE(ui_testing::shown(window(), "confirmation-header-" + no));

  EXPECT_FALSE(ui_testing::shown(window(), "confirmation-state-" + yes));
  // Declined while A is still pending. The exact list of decide requests further down shows that
  // this press sent none.
  click_named("no-" + no);
  ASSERT_TRUE(wait_until([&] { return text_of("confirmation-state-" + no) == "No thanks"; }));
  EXPECT_TRUE(ui_testing::shown(window(), "confirmation-state-" + no));
  EXPECT_FALSE(ui_testing::shown(window(), "yes-" + no));

  click_named("yes-" + yes);
  ASSERT_TRUE(wait_sent("decide", 2));
  // Exactly two requests, in the order of the card's ids: A and B were pending, and C needed no
  // decision. "via" records that the answer was given in the chat.
  EXPECT_EQ(sent("decide"), (std::vector<std::string>{
                                R"("method":"decide","params":{"action":"A","approve":true,"payload":null,"via":"chat"}})",
                                R"("method":"decide","params":{"action":"B","approve":true,"payload":null,"via":"chat"}})"}));
  // The card closes once the daemon reports both decided.
  ASSERT_TRUE(wait_until([&] { return text_of("confirmation-line-2-" + yes) == "• Remind Ola – rejected"; }));
  // The state line was hidden while the card was open; it now stands in place of the buttons.
  EXPECT_TRUE(ui_testing::shown(window(), "confirmation-state-" + yes));
  EXPECT_EQ(text_of("confirmation-state-" + yes), "Decided");
  EXPECT_EQ(text_of("confirmation-line-0-" + yes), "• Remind Kari – done");
  EXPECT_EQ(text_of("confirmation-line-2-" + yes), "• Remind Ola – rejected");
  EXPECT_FALSE(ui_testing::shown(window(), "yes-" + yes));
  // The declined card stays declined though its proposal was decided meanwhile.
  EXPECT_EQ(text_of("confirmation-state-" + no), "No thanks");
  steps_.shot(window(), "confirmation-decided");

  // The period record: its reply names a relative path, which is not opened.
  orbrand::view::why::proof(view()->view(), std::nullopt);
  ASSERT_TRUE(wait_sent("proof", 1));
  // No proof button was pressed in this test, so the first request is the one for the period.
  const std::string period = sent("proof")[0];
  // The match stops at the quote that opens the "from" value: it shows that a start was given as a
  // string and not null, without fixing a date that may vary.
  EXPECT_NE(period.find(R"("action":null,"bot":"a","from":")"), std::string::npos) << period;
  // Nothing signals that an opening did not happen, so the test allows the reply some time, then
  // waits for the opener to be idle before it checks that the file is still empty.
  QTest::qWait(300);
  ASSERT_TRUE(opener_->idle_within(30s));
  EXPECT_TRUE(opened().empty());
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
