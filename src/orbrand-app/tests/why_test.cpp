// The why card without a window: what it shows for each trigger, reason and step, which actions
// it offers and the line under them, and its requests as the daemon reads them: explain opening
// and closing the card, replay and the audit record (for a proposal and for the last 30 days).

#include "orbrand_app/why.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbrand_app/approval.hpp"
#include "orbrand_app/view.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"

namespace {

namespace why = orbrand::view::why;
namespace approval = orbrand::view::approval;
namespace trigger = orbrand_ipc::trigger;
namespace reason = orbrand_policy::reason;
using app_testing::Window;
using orbrand_i18n::Lang;
using orbrand_ipc::Explanation;
using orbrand_policy::ActionClass;
using orbrand_policy::Decision;

// Step times are written as RFC 3339 text in UTC, so a test can set them beside the local time it
// expects on the card.
base::Instant at(std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); }

// Builds the smallest explanation a card can show: action, trigger, reason and an intact audit
// log. Decision, decided_then, always_asks, the quotes and the steps keep their defaults, so a
// test sets just the fields it is about. With audit_intact left at its default instead, the line
// about the audit log would depend on the type and not on the test.
Explanation explained(orbrand_ipc::Trigger started, orbrand_policy::Reason why = reason::Default{}) {
  Explanation e;
  e.action = "p1";
  e.trigger = std::move(started);
  e.reason = std::move(why);
  e.audit_intact = true;
  return e;
}

// Zone for the faces made without steps, where no time is shown and the choice can't change the
// result.
const base::TimeZone utc;

// Calls started() alone, without a face around it. The replay flag is false in two cases: for a
// run that was itself a replay, and for Other with empty text, where there is no run to repeat.
// Other with some text keeps it.
TEST(WhyCard, TriggersTheirDetailAndReplay) {
  struct Case {
    const char* name;
    orbrand_ipc::Trigger trigger;
    std::string text;
    std::optional<why::Quote> detail;
    bool replay;
  };
  // Names and prompts come out as plain text: the <b> in the routine's name stays as written. A
  // prompt is cut into rows at each newline, a \r before it is dropped and an empty row is kept,
  // so "Read the mail.\n\nSort it.\r\nDone" gives four rows, the second one empty.
  const Case cases[] = {
      {"message", trigger::Message{}, "Your message", {}, true},
      {"routine with its prompt, empty lines kept", trigger::Routine{"Morning <b>mail</b>", "Read the mail.\n\nSort it.\r\nDone"},
       "The routine «Morning <b>mail</b>»", why::Quote{"Read the mail.", "", "Sort it.", "Done"}, true},
      {"vendra with a task", trigger::Vendra{"Fix the invoice"}, "A Vendra task", why::Quote{"Fix the invoice"}, true},
      {"vendra without a task", trigger::Vendra{std::nullopt}, "A Vendra task", {}, true},
      {"task", trigger::Task{"Scout", "Look at\nthis"}, "A task from Scout", why::Quote{"Look at", "this"}, true},
      {"task reply", trigger::TaskReply{"Scout"}, "Scout's answer to the task it gave", {}, true},
      {"replay", trigger::Replay{}, "A replay of an earlier run", {}, false},
      {"workspace", trigger::Workspace{"t-1"}, "A coding task it started in Tavik Workspace was done", {}, true},
      {"other", trigger::Other{"webhook {x}"}, "webhook {x}", {}, true},
      {"other, empty", trigger::Other{""}, "Not made in a run", {}, false},
      {"routine with an empty prompt still quotes one row", trigger::Routine{"r", ""}, "The routine «r»", why::Quote{""},
       true},
  };
  for (const auto& c : cases) {
    // The checks below are shared by all rows, so a failure would not tell which row it came from
    // without this name.
    SCOPED_TRACE(c.name);
    const why::Started shown = why::started(c.trigger, Lang::En);
    EXPECT_EQ(shown.text, c.text);
    // Compares optionals, so no detail at all and a quote with one empty row are different
    // results. A routine with an empty prompt must give the second.
    EXPECT_EQ(shown.detail, c.detail);
    EXPECT_EQ(shown.replay, c.replay);
  }
}

// The sentence is put together from several places: the reason picks the wording, a Task trigger
// supplies the giver's name, the class gives its label and the decision gives the ending. The rows
// vary these independently, also in pairs that leave a part empty.
TEST(WhyCard, RulesOverEveryReason) {
  struct Case {
    const char* name;
    orbrand_ipc::Trigger trigger;
    orbrand_policy::Reason reason;
    std::optional<ActionClass> klass;
    Decision decision;
    std::string want;
    bool always_asks = false;
  };
  // A missing part leaves a gap and does not change the sentence: without a class there are two
  // spaces after "so", and Giver under a Message trigger starts with a space where the name would
  // stand. In the last row always_asks wins over the Default reason, which alone would have given
  // the "No rule covers this" text.
  const Case cases[] = {
      {"locked", trigger::Message{}, reason::Locked{}, ActionClass::Finance, Decision::Propose,
       "Money, deleting and publishing always wait for you. No rule changes that."},
      {"default", trigger::Message{}, reason::Default{}, ActionClass::Send, Decision::Propose,
       "No rule covers this, so Send keeps its default: wait for you."},
      {"default without a class", trigger::Message{}, reason::Default{}, std::nullopt, Decision::AllowLogged,
       "No rule covers this, so  keeps its default: go without asking, logged."},
      {"class rule", trigger::Message{}, reason::ClassRule{}, ActionClass::Draft, Decision::Allow,
       "Your rule for Draft: go without asking."},
      {"domain rule", trigger::Message{}, reason::DomainRule{"acme.no"}, ActionClass::Send, Decision::Allow,
       "Your rule for mail to acme.no: go without asking."},
      {"giver of a task", trigger::Task{"Scout", "x"}, reason::Giver{}, ActionClass::Send, Decision::Propose,
       "Scout gave the task, and may not do this itself without asking you. A task goes no further than the bot that "
       "gave it."},
      {"giver without a task starts with an empty name", trigger::Message{}, reason::Giver{}, ActionClass::Send,
       Decision::Propose,
       " gave the task, and may not do this itself without asking you. A task goes no further than the bot that gave "
       "it."},
      {"mandate look", trigger::Task{"Scout", "x"}, reason::Mandate{orbrand_policy::Mandate::Look}, ActionClass::Send,
       Decision::Propose, "Scout gave the task only to look, so anything more waits for you."},
      {"mandate draft", trigger::Task{"Scout", "x"}, reason::Mandate{orbrand_policy::Mandate::Draft}, ActionClass::Send,
       Decision::Propose, "Scout gave the task to read and write drafts, so anything more waits for you."},
      {"mandate own reads as draft", trigger::Task{"Scout", "x"}, reason::Mandate{orbrand_policy::Mandate::Own},
       ActionClass::Send, Decision::Propose, "Scout gave the task to read and write drafts, so anything more waits for you."},
      {"only to", trigger::Task{"Scout", "x"}, reason::OnlyTo{"acme.no"}, ActionClass::Send, Decision::Propose,
       "Scout gave the task to mail only acme.no, so mail to anyone else waits for you."},
      {"a tool that always asks, as an earlier daemon said it", trigger::Message{}, reason::AlwaysAsks{},
       ActionClass::Internal, Decision::Propose, "This tool always waits for you, whatever your rules say."},
      {"a tool that always asks, beside the rules' reason", trigger::Message{}, reason::Default{}, ActionClass::Internal,
       Decision::Propose, "This tool always waits for you, whatever your rules say.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Explanation e = explained(c.trigger, c.reason);
    e.decision = c.decision;
    e.always_asks = c.always_asks;
    // The class is an argument of its own and not read from the explanation, which is how a row
    // can leave it out.
    EXPECT_EQ(why::rule_text(e, c.klass, Lang::En), c.want);
  }
  // The class label follows the language.
  EXPECT_NE(why::rule_text(explained(trigger::Message{}), ActionClass::Send, Lang::Nb),
            why::rule_text(explained(trigger::Message{}), ActionClass::Send, Lang::En));
}

// First one full face with quotes and steps, then a table for the line about changed rules, with
// the audit log broken in each of its rows.
TEST(WhyCard, StepsChangedLineAndAuditLine) {
  // Oslo is two hours ahead of UTC in July and one hour ahead in January, so a fixed offset could
  // not satisfy both steps below.
  const auto oslo = *base::TimeZone::named("Europe/Oslo");
  Explanation e = explained(trigger::Message{});
  // One entry with line breaks becomes one quote of three rows, the middle one empty. The two
  // entries in said become two quotes of one row each: entries are not joined.
  e.asked = {"Pay <i>it</i>\n\nplease"};
  e.said = {"Done.", "Next"};
  // The last value of a step tells whether the call worked. False adds "(failed)" to the tool's
  // name and sets the failed flag. The second step also has neither class nor decision, and still
  // gets its row.
  e.steps = {
      {at("2025-07-01T10:15:30Z"), "gmail_read", ActionClass::Read, Decision::Allow, "inbox", true},
      {at("2025-01-01T23:59:59Z"), "bank_pay", std::nullopt, std::nullopt, std::string(100'000, 'x'), false},
  };
  // The false says the proposal is not decided yet, and nullptr that there is no notice. Neither
  // matters to the quotes and steps checked here.
  const why::Face shown = why::face(&e, ActionClass::Send, false, nullptr, Lang::En, oslo);
  ASSERT_TRUE(shown.ready);
  EXPECT_EQ(shown.asked, (std::vector<why::Quote>{{"Pay <i>it</i>", "", "please"}}));
  EXPECT_EQ(shown.said, (std::vector<why::Quote>{{"Done."}, {"Next"}}));
  // ASSERT and not EXPECT: it leaves the test on a wrong count, before steps[0] and steps[1] would
  // read outside the vector.
  ASSERT_EQ(shown.steps.size(), 2u);
  // Summer and winter time in Oslo; a failed call names itself.
  EXPECT_EQ(shown.steps[0], (why::StepLine{"12:15:30", "gmail_read", false, "inbox"}));
  // 23:59:59 UTC on 1 January is 00:59:59 on 2 January in Oslo. The row has the time without a
  // date, so the change of day does not show.
  EXPECT_EQ(shown.steps[1].time, "00:59:59");
  EXPECT_EQ(shown.steps[1].tool, "bank_pay (failed)");
  EXPECT_TRUE(shown.steps[1].failed);
  EXPECT_EQ(shown.steps[1].detail.size(), 100'000u);  // the row cuts it, not the face
  // decided_then was left unset, and that alone keeps the line about changed rules away.
  EXPECT_FALSE(shown.changed);
  EXPECT_EQ(shown.audit, "The audit log checks out.");

  struct Case {
    const char* name;
    Decision now;
    std::optional<Decision> then;
    std::optional<std::string> want;
  };
  // The sentence quotes the earlier decision and not the present one: with Propose now and Allow
  // then it reads "go without asking". The first row shows that a present decision without an
  // earlier one gives no line.
  const Case cases[] = {
      {"no decided_then, whatever the decision", Decision::Allow, std::nullopt, std::nullopt},
      {"then propose", Decision::Allow, Decision::Propose,
       "When it was proposed, the rules said: wait for you. They have changed since."},
      {"then allow logged", Decision::Propose, Decision::AllowLogged,
       "When it was proposed, the rules said: go without asking, logged. They have changed since."},
      {"then allow", Decision::Propose, Decision::Allow,
       "When it was proposed, the rules said: go without asking. They have changed since."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Explanation changed = explained(trigger::Message{});
    changed.decision = c.now;
    changed.decided_then = c.then;
    changed.audit_intact = false;
    const why::Face face = why::face(&changed, ActionClass::Send, false, nullptr, Lang::En, utc);
    EXPECT_EQ(face.changed, c.want);
    EXPECT_FALSE(face.audit_intact);
    EXPECT_EQ(face.audit, "The audit log is broken. Run orbrandd verify-audit.");
  }
  // Asked, not come yet: only the loading text.
  EXPECT_FALSE(why::face(nullptr, ActionClass::Send, true, nullptr, Lang::En, utc).ready);
}

// The two actions have separate sources: replay follows the trigger, the audit record follows
// whether the proposal is decided. The line below then depends on both, and on a notice if there
// is one.
TEST(WhyCard, ActionsAndTheLineBelowThem) {
  const std::string replay_blurb =
      "Again, with the bot's settings as they are now: it reads what this run read, nothing is carried out, and the "
      "thread shows what differs.";
  const std::string proof_blurb =
      "A PDF of what Orbrand recorded about it, with a signed JSON file beside it, in the Audit records folder.";
  const std::string notice = "Audit record saved in the Audit records folder; it opens now.";
  struct Case {
    const char* name;
    orbrand_ipc::Trigger trigger;
    bool decided;
    const std::string* notice;
    bool replay;
    bool proof;
    std::string below;
  };
  // With at least one action, a notice comes first, then the replay's blurb, then the audit
  // record's. A decided message offers both actions and shows the replay's blurb; a decided replay
  // has just the audit record and shows that one. A pending replay has no action, so its line
  // stays empty even when a notice is given.
  const Case cases[] = {
      {"a pending proposal from a message", trigger::Message{}, false, nullptr, true, false, replay_blurb},
      {"a decided one from a message offers both, the replay's blurb", trigger::Message{}, true, nullptr, true, true,
       replay_blurb},
      {"a decided replay: only the audit record", trigger::Replay{}, true, nullptr, false, true, proof_blurb},
      {"a rejected one not made in a run", trigger::Other{""}, true, nullptr, false, true, proof_blurb},
      {"a pending replay offers nothing", trigger::Replay{}, false, nullptr, false, false, ""},
      {"a notice stands in for the blurb", trigger::Message{}, true, &notice, true, true, notice},
      {"without actions a notice has no place", trigger::Replay{}, false, &notice, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Explanation e = explained(c.trigger);
    const why::Face shown = why::face(&e, ActionClass::Send, c.decided, c.notice, Lang::En, utc);
    // The face carries the action's id along from the explanation, also in the rows that offer no
    // action.
    EXPECT_EQ(shown.action, "p1");
    EXPECT_EQ(shown.replay, c.replay);
    EXPECT_EQ(shown.proof, c.proof);
    EXPECT_EQ(shown.below, c.below);
  }
}

// Explain, replay and the audit record through the view, with the daemon's answers as it writes them.
TEST(WhyCard, StatesAndRequests) {
  // A bare explanation of p1 with empty lists and no earlier decision. Each case wraps it in a
  // reply line with the id it wants to answer, so one body serves for the right reply and the late
  // one.
  const std::string explanation =
      R"({"action":"p1","trigger":{"kind":"message"},"asked":[],"steps":[],"said":[],"decision":"propose",)"
      R"("reason":{"kind":"default"},"decided_then":null,"audit_intact":true})";
  using Why = approval::CardContext::Why;
  // A case is a script run against its own window, since what counts here is the order of presses
  // and replies.
  struct Case {
    const char* name;
    std::function<void(Window&)> steps;
  };
  // The first request a case makes has id 14 and the second 15. The replies below are written with
  // these fixed numbers, so another request sent ahead of them would shift the ids and break the
  // matching.
  const Case cases[] = {
      {"closed, asked, ready, closed by a second press",
       [&](Window& w) {
         // One press does two things at once: it sends the request and moves the card to Asked,
         // before any answer has come.
         approval::toggle_why(w.view, "p1");
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":14,"method":"explain","params":{"action":"p1"}})"}));
         EXPECT_EQ(approval::card(w.view, "p1").why, Why::Asked);
         w.take(app_testing::reply_line(14, "explanation", explanation));
         EXPECT_EQ(approval::card(w.view, "p1").why, Why::Ready);
         EXPECT_EQ(approval::card(w.view, "p1").explanation->action, "p1");
         approval::toggle_why(w.view, "p1");
         EXPECT_EQ(approval::card(w.view, "p1").why, Why::Closed);
         // sent() hands over the lines since its last call. The explain request was taken out
         // above, so an empty list means that closing sent nothing.
         EXPECT_TRUE(w.sent().empty());
       }},
      {"an error to explain closes it",
       [&](Window& w) {
         approval::toggle_why(w.view, "p1");
         w.take(app_testing::error_line(14, "no such action"));
         EXPECT_EQ(approval::card(w.view, "p1").why, Why::Closed);
       }},
      {"a late reply after closing is dropped",
       [&](Window& w) {
         // The second press closes the card while request 14 is still unanswered, so its reply
         // arrives with nobody waiting for it.
         approval::toggle_why(w.view, "p1");
         approval::toggle_why(w.view, "p1");
         w.take(app_testing::reply_line(14, "explanation", explanation));
         EXPECT_EQ(approval::card(w.view, "p1").why, Why::Closed);
         // Opened again: the old reply's id no longer counts, the new one does.
         approval::toggle_why(w.view, "p1");
         // Request 15 is now the one waited for. The reply to 14 is about the same action and has
         // a valid body, yet the card must stay Asked: the match is on the request's id and not on
         // the action.
         w.take(app_testing::reply_line(14, "explanation", explanation));
         EXPECT_EQ(approval::card(w.view, "p1").why, Why::Asked);
         w.take(app_testing::reply_line(15, "explanation", explanation));
         EXPECT_EQ(approval::card(w.view, "p1").why, Why::Ready);
       }},
      {"replay removes the notice until its reply sets one",
       [&](Window& w) {
         // Puts an older notice in place, so that its removal can be seen. On a window without
         // notices the check for an absent one would prove nothing.
         w.view.state().notices["p1"] = "Audit record saved in the Audit records folder; it opens now.";
         why::replay(w.view, "p1");
         EXPECT_EQ(w.sent(), (std::vector<std::string>{
                                 R"({"id":14,"method":"replay","params":{"of":"p1","instructions":null,"model":null}})"}));
         // Checked before any reply is taken: the old notice goes when the request is sent, not
         // when it is answered.
         EXPECT_FALSE(w.view.state().notices.contains("p1"));
         w.take(app_testing::reply_line(14, "ok"));
         EXPECT_EQ(w.view.state().notices.at("p1"), "Replaying. The comparison comes in the thread.");
         why::replay(w.view, "p1");
         // The second replay has id 15. The error's own text becomes the notice, word for word, so
         // a refused replay is not silent.
         w.take(app_testing::error_line(15, "the run is gone"));
         EXPECT_EQ(w.view.state().notices.at("p1"), "the run is gone");
       }},
      {"the audit record twice: two requests, the first reply saves",
       [&](Window& w) {
         // Two presses in a row are not merged: each sends its own request, and both replies are
         // handled.
         why::proof(w.view, "p1");
         why::proof(w.view, "p1");
         const std::string params = R"("method":"proof","params":{"action":"p1","bot":null,"from":null,"to":null}})";
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":14,)" + params, R"({"id":15,)" + params}));
         // Unlike replay, the audit record sets a notice at once, and the reply then replaces it.
         EXPECT_EQ(w.view.state().notices.at("p1"), "Writing the audit record…");
         w.take(app_testing::reply_line(14, "proof", R"({"pdf":"/home/ann/Audit records/p1.pdf","json":"/x.json"})"));
         EXPECT_EQ(w.view.state().notices.at("p1"), "Audit record saved in the Audit records folder; it opens now.");
         // The platform is given the pdf's path and not the json's, though the reply names both.
         EXPECT_EQ(w.platform.paths, (std::vector<std::filesystem::path>{"/home/ann/Audit records/p1.pdf"}));
         w.take(app_testing::reply_line(15, "proof", R"({"pdf":"/home/ann/Audit records/p1.pdf","json":"/x.json"})"));
         // The second reply opens the record again, so the same path is there twice.
         EXPECT_EQ(w.platform.paths.size(), 2u);
       }},
      {"the period record files nothing, asks for the selected bot's 30 days and still opens",
       [&](Window& w) {
         // Set so the end of the case can show that a record for a period leaves the cards'
         // notices alone.
         w.view.state().notices["p1"] = "kept";
         w.view.state().selected = "a";
         // No action means a record for a period: the request then names the selected bot and a
         // start time in place of the action.
         why::proof(w.view, std::nullopt);
         // The platform's clock stands at 2025-03-01T08:00:00Z.
         EXPECT_EQ(w.sent(), (std::vector<std::string>{
                                 R"({"id":14,"method":"proof","params":{"action":null,"bot":"a",)"
                                 R"("from":"2025-01-30T08:00:00Z","to":null}})"}));
         // Nothing is filed under proof_requests for a period, as there is no card whose notice
         // the reply should change. The pdf is opened all the same.
         EXPECT_TRUE(w.view.state().proof_requests.empty());
         w.take(app_testing::reply_line(14, "proof", R"({"pdf":"/home/ann/period.pdf","json":"/x.json"})"));
         EXPECT_EQ(w.platform.paths, (std::vector<std::filesystem::path>{"/home/ann/period.pdf"}));
         // Compares the whole map, so a notice added under some other key would fail here too.
         EXPECT_EQ(w.view.state().notices, (orbrand::view::ById<std::string>{{"p1", "kept"}}));
       }},
      {"the period record without a selected bot names none",
       [&](Window& w) {
         w.view.state().selected.reset();
         why::proof(w.view, std::nullopt);
         // Kept in a variable because a second call to sent() would come back empty.
         const auto lines = w.sent();
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_NE(lines[0].find(R"("bot":null)"), std::string::npos) << lines[0];
       }},
      {"not connected: nothing is sent and no notice is set",
       [&](Window& w) {
         // After this empty input the window counts as not connected, which the rest of the case
         // relies on.
         w.take("");
         // Taken after the connection is gone, so a redraw caused by that is not counted against
         // the audit record.
         const int renders = w.platform.renders;
         why::proof(w.view, "p1");
         why::proof(w.view, std::nullopt);
         EXPECT_EQ(w.platform.renders, renders);  // the audit record does not even redraw
         // Comes after the comparison of renders on purpose of order: the demand not to redraw is
         // made of the audit record alone, while the two checks below cover all three calls.
         why::replay(w.view, "p1");
         EXPECT_TRUE(w.sent().empty());
         EXPECT_TRUE(w.view.state().notices.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case brings the ids back to 14 and leaves no notices, open cards or
    // opened paths from the case before.
    Window w;
    // Brings the proposal p1 into the view as an event, so the presses and card lookups in the
    // cases have something to work on.
    w.take(app_testing::event_line("action", "\"action\":" + app_testing::action_json("p1")));
    // Empties the list of what was sent during setup, so the first sent() in a case shows that
    // case's requests and no others.
    w.sent();
    c.steps(w);
  }
}

}  // namespace
