// Proposals and what becomes of them: the agent's text for every state of an equal proposal,
// acting unasked, the user's decisions, carrying out, undo and expiry, and their races; then the
// service check and the re-describing of bare cards. A real store throughout, its clock moved by
// the test.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "call_support.hpp"
#include "orbrand_gateway/texts.hpp"

namespace {

using namespace gateway_test;
using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_policy::ActionClass;
using namespace std::chrono_literals;

// One connector, always at index 0, whose tools each steer a decision down another path. mail_send
// can wait in the undo window and mail_now cannot; mail_broken fails outright, while mail_lost
// fails with its outcome unknown; mail_draft has another class; mail_attach turns whatever
// arguments it gets into the same prepared ones.
orbrand_gateway::Connectors mail_connectors() {
  return {
      connector(R"({"id":"mail","tools":[
        {"name":"mail_send","class":"send","recipients":["ann@example.com"],"describe":{"title":"Mail to Ann"},
         "execute":{"kind":"text","text":"sent"}},
        {"name":"mail_blast","class":"send","describe":{"title":"Blast"}},
        {"name":"mail_now","class":"send","undoable":false,"describe":{"title":"Urgent mail"},
         "execute":{"kind":"text","text":"sent"}},
        {"name":"mail_broken","class":"send","describe":{"title":"Broken mail"},
         "execute":{"kind":"error","message":"the server is down"}},
        {"name":"mail_lost","class":"send","describe":{"title":"Mail whose answer was lost"},
         "execute":{"kind":"error","message":"Mail: Empty reply from server; whether Mail carried it out is not known",
                    "outcome_unknown":true}},
        {"name":"mail_draft","class":"draft","describe":{"title":"A draft"},"answer":{"kind":"text","text":"drafted"}},
        {"name":"mail_attach","class":"send","recipients":["ann@example.com"],
         "prepare":{"to":"ann@example.com","file":"report-v2.pdf"},"describe":{"title":"Report to Ann"}}]})"),
  };
}

// Returns the very connector the gateway was started with, so a test can change its script or read
// its recorded calls while the world runs. The cast is unchecked: the world must have been built
// with a TestConnector first in its list.
std::shared_ptr<TestConnector> mail_of(const CallWorld& world) {
  return std::static_pointer_cast<TestConnector>(world.connectors[0]);
}

// Proposes through the gateway as the pipeline does; the text for the agent.
std::string propose(CallWorld& world, const std::string& bot, const std::string& tool, std::string_view args = "{}",
                    ActionClass klass = ActionClass::Send) {
  // The run is whatever the hooks answer for the bot at this moment, so a test changes it through
  // hooks->set before proposing. An error comes back as text too, which lets a test compare both
  // outcomes in one way.
  const auto text = world.core->propose(bot, world.hooks->current_run(bot), *mail_of(world), tool, klass, json(args));
  return text.ok() ? text.value() : "error: " + text.error().to_string();
}

// Built from the stored action, so a match also proves that the text names the right proposal by
// its short id and title.
std::string queued(const Action& a) {
  return "Queued for the user's approval (" + orbrand_gateway::short_id(a.id) + "): " + a.proposal.title +
         ". Nothing has been done yet; it happens only if the user approves. Tell the user what is waiting for them.";
}

// Each case starts a new world, makes one proposal, brings it into some state and then proposes
// the same thing again. The state decides whether the second call meets the earlier proposal or
// makes a new one: pending, scheduled, executing, done, uncertain and freshly rejected ones are
// met again, while failed, expired and long rejected ones give way to a new proposal.
TEST(Proposals, TextForEveryStateOfAnEqualProposal) {
  struct Case {
    std::string name;
    std::function<void(orbrand_store::Store&, const std::string& id, CallWorld&)> make;
    bool makes_new;
    std::string text;  // "{short}" and "{title}" of the earlier proposal; empty: the queued text
  };
  // Approval with a time leaves the proposal scheduled; without one it goes straight to executing.
  // The cases for done, uncertain and failed build on the second form.
  const auto approve_at = [](orbrand_store::Store& s, const std::string& id, std::optional<base::Instant> at) {
    (void)MUST(s.approve(id, std::nullopt, {}, at, DecidedVia::App, std::nullopt));
  };
  const std::vector<Case> cases = {
      {"still pending", [](auto&, auto&, auto&) {}, false, ""},
      {"scheduled",
       [&](auto& s, auto& id, auto& w) { approve_at(s, id, w.now().plus_seconds(60)); },
       false, "Already approved ({short}): Mail to Ann is carried out shortly. Do not do it again."},
      {"executing", [&](auto& s, auto& id, auto&) { approve_at(s, id, std::nullopt); }, false,
       "Already done ({short}): Mail to Ann was approved and carried out earlier. Do not do it again."},
      {"done",
       [&](auto& s, auto& id, auto&) {
         approve_at(s, id, std::nullopt);
         MUST(s.finish_action(id, ActionStatus::Done, "sent"));
       },
       false, "Already done ({short}): Mail to Ann was approved and carried out earlier. Do not do it again."},
      {"rejected within a day",
       [](auto& s, auto& id, auto& w) {
         MUST(s.reject(id, DecidedVia::App, std::nullopt));
         // One second short of a day (86,400 seconds), so the rejection still holds. The next case
         // goes one second past it, and the same proposal may then be made anew.
         w.clock->fetch_add(86'399);
       },
       false, "The user rejected this exact proposal ({short}) earlier. Do not propose it again unless they ask."},
      {"rejected more than a day ago",
       [](auto& s, auto& id, auto& w) {
         MUST(s.reject(id, DecidedVia::App, std::nullopt));
         w.clock->fetch_add(86'401);
       },
       true, ""},
      {"uncertain",
       [&](auto& s, auto& id, auto&) {
         approve_at(s, id, std::nullopt);
         // Names no id: it turns what is executing into uncertain, so the approval without a time
         // must come first.
         MUST(s.mark_executing_uncertain("check"));
       },
       false,
       "Mail to Ann ({short}) was being carried out when Orbrand stopped or lost the service's answer, so it may "
       "already have happened. The user has been asked to check. Do not do it again; tell the user."},
      {"failed",
       [&](auto& s, auto& id, auto&) {
         approve_at(s, id, std::nullopt);
         MUST(s.finish_action(id, ActionStatus::Failed, "down"));
       },
       true, ""},
      {"expired", [](auto& s, auto& id, auto&) { MUST(s.expire(id)); }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallWorld world(mail_connectors());
    const std::string bot = world.bot();
    const std::string first_text = propose(world, bot, "mail_send", R"({"to":"ann@example.com","body":"hi"})");
    const Action first = world.actions(bot).at(0);
    EXPECT_EQ(first_text, queued(first));
    // The temporary lock lasts until make returns, so the cases reach the store through the
    // reference they are given and use the world for its clock alone.
    c.make(*world.store->lock(), first.id, world);
    // Counted after the state was set up, so the check below sees what the second proposal alone
    // told the engine.
    const auto told = world.hooks->changed().size();

    // The same arguments with their keys in the other order: they must count as equal, or each
    // case would make a second proposal.
    const std::string again = propose(world, bot, "mail_send", R"({"body":"hi","to":"ann@example.com"})");
    const auto actions = world.actions(bot);
    ASSERT_EQ(actions.size(), c.makes_new ? 2u : 1u);
    // Made in the same second, the two come in either order.
    const Action& latest = actions.front().id == first.id ? actions.back() : actions.front();
    if (c.text.empty()) {
      EXPECT_EQ(again, queued(latest));
    } else {
      std::string want = c.text;
      // 7 is the length of "{short}". Each text that is not empty must hold that mark, since
      // replacing at a place that was not found throws.
      want.replace(want.find("{short}"), 7, orbrand_gateway::short_id(first.id));
      EXPECT_EQ(again, want);
    }
    const auto changed = world.hooks->changed();
    // The engine hears exactly once whether the proposal is new or met again; is_new is what tells
    // the two apart.
    ASSERT_EQ(changed.size(), told + 1);
    EXPECT_EQ(changed.back().is_new, c.makes_new);
  }

  {
    SCOPED_TRACE("a rehearsed call makes a new proposal");
    CallWorld world(mail_connectors());
    // The first call runs in rehearsal and leaves an action behind. The hooks are then reset to a
    // bot without a run or rehearsal, and the same tool with the same arguments must not be taken
    // for a repeat of the rehearsed one.
    const std::string bot = world.bot({.run = "run-1", .rehearsal = true});
    (void)MUST(world.core->call(bot, "mail_send", json("{}")));
    world.hooks->set(bot, {});
    const std::string text = propose(world, bot, "mail_send");
    const auto actions = world.actions(bot);
    ASSERT_EQ(actions.size(), 2u);
    // Both may carry the same second and come in either order, so the new one is picked by its
    // status.
    const Action& made = actions.front().status == ActionStatus::Pending ? actions.front() : actions.back();
    EXPECT_EQ(made.status, ActionStatus::Pending);
    EXPECT_EQ(text, queued(made));
  }
}

// The connector prepares both sets of raw arguments to report-v2.pdf, so the second call meets the
// first proposal though its own arguments differ. What is stored, and what the card is described
// from, is the prepared form, so the user approves exactly what would be sent.
TEST(Proposals, CardPayloadAndHashUseThePreparedArguments) {
  CallWorld world(mail_connectors());
  const std::string bot = world.bot();
  propose(world, bot, "mail_attach", R"({"to":"ann@example.com","file":"report.pdf"})");
  // Other raw arguments that prepare the same are the same proposal.
  const std::string again = propose(world, bot, "mail_attach", R"({"file":"report-v1.pdf"})");
  const auto actions = world.actions(bot);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(again, queued(actions[0]));
  EXPECT_EQ(actions[0].payload.dump(), R"({"to":"ann@example.com","file":"report-v2.pdf"})");
  EXPECT_EQ(actions[0].proposal.title, "Report to Ann");
  for (const auto& call : mail_of(world)->calls("describe"))
    EXPECT_EQ(call.arguments.dump(), R"({"to":"ann@example.com","file":"report-v2.pdf"})");
}

TEST(Proposals, ConfidentialFlagAndCase) {
  CallWorld world(mail_connectors());
  const auto case_id = MUST(world.store->lock()->open_case("Tax return", std::nullopt, {})).id;
  const std::string bot =
      world.bot({.run = "run-1", .case_id = case_id}, {.confidential = std::vector<std::string>{"eve@example.org"}});
  // The text comes from an address on the bot's confidential list and is noted under the run the
  // hooks answer, so the proposal that follows is made by a bot that has read confidential mail.
  // The flag names the source and the bare address, without the display name.
  world.core->outside_text(bot, std::string("run-1"), "mail", "From: Eve <eve@example.org>\nThe figures");

  propose(world, bot, "mail_blast");
  const Action blast = world.actions(bot).at(0);
  ASSERT_FALSE(blast.proposal.flags.empty());
  // The confidential flag is last; other warnings may stand before it, which is why the count
  // below looks for its kind alone.
  EXPECT_EQ(blast.proposal.flags.back(),
            (orbrand_ipc::Flag{orbrand_ipc::FlagKind::Confidential, "", "mail from eve@example.org", std::nullopt}));
  const auto confidential = std::count_if(blast.proposal.flags.begin(), blast.proposal.flags.end(), [](const auto& f) {
    return f.kind == orbrand_ipc::FlagKind::Confidential;
  });
  EXPECT_EQ(confidential, 1);
  EXPECT_EQ(blast.case_id, case_id);
  EXPECT_EQ(world.hooks->changed().back().action.case_id, case_id) << "the engine hears of it in its case";

  // An earlier proposal met again is not attached anew.
  const auto other_case = MUST(world.store->lock()->open_case("Other", std::nullopt, {})).id;
  // The hooks now answer another case, but the equal proposal is still pending and is met again,
  // so it keeps the case it was first stored with.
  world.hooks->set(bot, {.run = "run-1", .case_id = other_case});
  propose(world, bot, "mail_blast");
  EXPECT_EQ(world.actions(bot).at(0).case_id, case_id);
}

// Covers acting on the user's rules without asking: a new proposal is stored and scheduled in one
// step, a twin that is scheduled or done is left alone, and a twin still waiting for the user is
// scheduled in place of a second one being made.
TEST(Proposals, ScheduleUnasked) {
  const auto schedule = [](CallWorld& w, const std::string& bot) {
    const auto text =
        w.core->schedule_unasked(bot, std::nullopt, *mail_of(w), "mail_send", ActionClass::Send, json("{}"), 45s);
    return text.ok() ? text.value() : "error: " + text.error().to_string();
  };
  CallWorld world(mail_connectors());
  const std::string bot = world.bot();

  const std::string text = schedule(world, bot);
  const Action scheduled = world.actions(bot).at(0);
  const std::string short_id = orbrand_gateway::short_id(scheduled.id);
  EXPECT_EQ(text, "Allowed by the user's rules (" + short_id +
                      "): Mail to Ann goes out in 45 seconds unless the user takes it back. It is logged; do not do "
                      "it again.");
  EXPECT_EQ(scheduled.status, ActionStatus::Scheduled);
  // The delay is counted from the store's clock, which stands still here, so the time matches to
  // the second.
  EXPECT_EQ(scheduled.execute_at, world.now().plus_seconds(45));
  EXPECT_EQ(scheduled.decided_via, DecidedVia::Rule);
  ASSERT_EQ(world.hooks->changed().size(), 1u);
  EXPECT_TRUE(world.hooks->changed()[0].is_new);
  EXPECT_TRUE(scheduled.proposal.flags.empty()) << "the rule allowed it: no warnings";

  // A scheduled twin, then a done one: nothing changes.
  EXPECT_EQ(schedule(world, bot), "Already done or decided (" + short_id + "): Mail to Ann.");
  // Exactly the 45 seconds of the delay: a scheduled action is due once the clock reaches its
  // time, not first when it has passed it.
  world.clock->fetch_add(45);
  (void)MUST(world.core->execute_scheduled(scheduled.id));
  EXPECT_EQ(schedule(world, bot), "Already done or decided (" + short_id + "): Mail to Ann.");
  EXPECT_EQ(world.actions(bot).size(), 1u);
  EXPECT_EQ(world.actions(bot)[0].status, ActionStatus::Done);

  // A pending twin is scheduled and announced again as new.
  const std::string other = world.bot();
  // Another bot, so the done proposal above is no twin of this one.
  propose(world, other, "mail_send");
  const auto told = world.hooks->changed().size();
  EXPECT_NE(schedule(world, other).find("goes out in 45 seconds"), std::string::npos);
  EXPECT_EQ(world.actions(other).at(0).status, ActionStatus::Scheduled);
  EXPECT_EQ(world.hooks->changed().size(), told + 1);
  // The engine already knew this proposal as pending, yet it is told of it as new, since it now
  // goes out unless the user takes it back.
  EXPECT_TRUE(world.hooks->changed().back().is_new);
}

TEST(Proposals, ApprovalFailingAfterTheProposalWasStoredStillTellsTheEngine) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  CallWorld world(mail_connectors());
  const std::string bot = world.bot();
  // The trigger is put in the database file by a separate program, so the store's own connection
  // meets it as well. It refuses updates but lets inserts through: the proposal is stored, and the
  // approval that follows fails.
  ASSERT_EQ(testing_support::run({"/usr/bin/sqlite3", world.db().string(),
                                  "CREATE TRIGGER refuse BEFORE UPDATE ON actions BEGIN SELECT RAISE(ABORT, 'the disk "
                                  "is full'); END;"})
                .exit_code,
            0);
  const auto text =
      world.core->schedule_unasked(bot, std::nullopt, *mail_of(world), "mail_send", ActionClass::Send, json("{}"), 30s);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message().find("the disk is full"), std::string::npos);
  const auto actions = world.actions(bot);
  ASSERT_EQ(actions.size(), 1u);
  // The proposal stays pending although the caller got an error. The engine must still hear of it
  // as new, or it would wait in the store without anyone being asked to decide.
  EXPECT_EQ(actions[0].status, ActionStatus::Pending);
  ASSERT_EQ(world.hooks->changed().size(), 1u);
  EXPECT_TRUE(world.hooks->changed()[0].is_new);
  EXPECT_EQ(world.hooks->changed()[0].action.id, actions[0].id);
}

// --- decisions ---

struct DecisionWorld {
  // Sets the undo window the gateway runs with: 30 seconds, or 0 so that an approved send is
  // carried out at once.
  explicit DecisionWorld(bool window = true)
      : env("ORBRAND_UNDO_SECONDS", window ? "30" : "0"), world(mail_connectors()) {}

  // A pending proposal of the tool; its id.
  std::string pending(const std::string& tool, ActionClass klass = ActionClass::Send, std::string_view args = "{}") {
    // The count must grow by one: arguments equal to those of a proposal still in force would be
    // met again instead of making a new one. No other proposal of this bot may be pending, because
    // the first pending one found is returned.
    const auto before = world.actions(bot).size();
    propose(world, bot, tool, args, klass);
    const auto actions = world.actions(bot);
    EXPECT_EQ(actions.size(), before + 1);
    for (const auto& action : actions)
      if (action.status == ActionStatus::Pending) return action.id;
    return {};
  }
  std::vector<orbrand_store::AuditRecord> audits_since(std::int64_t after) { return world.audits(std::nullopt, after); }

  // Members are built in the order they are declared, so the variable is set before the gateway
  // starts and is put back after it has gone. The bot comes last because it is made in the world's
  // store.
  testing_support::ScopedEnv env;
  CallWorld world;
  std::string bot = world.bot();
};

// A decision as one word, the status it led to, or its error, so that refusals and outcomes are
// compared alike.
std::string text_of(const base::Result<Action>& decided) {
  return decided.ok() ? std::string(orbrand_ipc::wire_name(decided.value().status))
                      : "error: " + decided.error().to_string();
}

// Each row is one decision on a new pending proposal in a world of its own. The row is checked
// against the returned status, the stored action, the audit entries written and the number of
// times the engine was told.
TEST(Decisions, Table) {
  struct Case {
    std::string name;
    std::string tool;
    ActionClass klass = ActionClass::Send;
    bool window = true;
    bool approve = true;
    std::optional<std::string> edited{};
    // When given, it takes the place of the undo window, even for a class that would otherwise be
    // carried out at once.
    std::optional<std::string> at{};  // RFC 3339
    DecidedVia way = DecidedVia::App;
    std::optional<orbrand_gateway::Decider> decider{};
    std::string status;
    // One text per audit entry, in order: the decision first, then the outcome if it was carried
    // out. The length of this list is therefore also the number of changes the engine hears of.
    std::vector<std::string> details;  // of the audit entries written, "{s}" the short id
    std::optional<std::string> result{};
  };
  // Longer than the 160 characters that the log keeps of a note, so its entry ends in an ellipsis.
  const std::string long_note(170, 'n');
  // The world's clock starts at 05:46:40 on 6 December 2025, UTC. The 30-second window therefore
  // ends at 05:47:10, and the two rows with a time of their own name one an hour ahead and one an
  // hour back; even the past one is stored as scheduled and not carried out within the decision.
  const std::vector<Case> cases = {
      {.name = "an undoable send waits in the window",
       .tool = "mail_send",
       .status = "scheduled",
       .details = {"approved {s} in the app, to be carried out at 2025-12-06T05:47:10+00:00"}},
      {.name = "a draft is carried out at once",
       .tool = "mail_draft",
       .klass = ActionClass::Draft,
       .status = "done",
       .details = {"approved {s} in the app", "{s}: drafted"},
       .result = "drafted"},
      {.name = "without a window a send is carried out at once",
       .tool = "mail_send",
       .window = false,
       .status = "done",
       .details = {"approved {s} in the app", "{s}: sent"},
       .result = "sent"},
      {.name = "a send that cannot be undone goes at once",
       .tool = "mail_now",
       .status = "done",
       .details = {"approved {s} in the app", "{s}: sent"},
       .result = "sent"},
      {.name = "a time ahead schedules it whatever the class",
       .tool = "mail_draft",
       .klass = ActionClass::Draft,
       .window = false,
       .at = "2025-12-06T06:46:40.5Z",
       .way = DecidedVia::Terminal,
       .status = "scheduled",
       .details = {"approved {s} in the terminal, to be carried out at 2025-12-06T06:46:40.500+00:00"}},
      {.name = "a time past schedules it too",
       .tool = "mail_send",
       .at = "2025-12-06T04:46:40.000001Z",
       .way = DecidedVia::Phone,
       .status = "scheduled",
       .details = {"approved {s} from the phone, to be carried out at 2025-12-06T04:46:40.000001+00:00"}},
      {.name = "edited arguments equal to the stored ones are still an edit in the log",
       .tool = "mail_send",
       .window = false,
       .edited = "{}",
       .way = DecidedVia::Chat,
       .status = "done",
       .details = {"approved {s} on the chat's confirmation card (edited)", "{s}: sent"},
       .result = "sent"},
      {.name = "a rejection",
       .tool = "mail_send",
       .approve = false,
       .status = "rejected",
       .details = {"rejected {s} in the app"}},
      {.name = "a Vendra member with a long note",
       .tool = "mail_send",
       .window = false,
       .way = DecidedVia::Vendra,
       .decider = orbrand_gateway::Decider{"Kari", long_note},
       .status = "done",
       .details = {"approved {s} in Vendra by Kari («" + long_note.substr(0, 160) + "…»)", "{s}: sent"},
       .result = "sent"},
      {.name = "a Vendra member with a blank note",
       .tool = "mail_send",
       .approve = false,
       .way = DecidedVia::Vendra,
       .decider = orbrand_gateway::Decider{"Kari", std::string("  ")},
       .status = "rejected",
       .details = {"rejected {s} in Vendra by Kari"}},
      {.name = "a failing connector makes it failed",
       .tool = "mail_broken",
       .window = false,
       .status = "failed",
       .details = {"approved {s} in the app", "{s}: the server is down"},
       .result = "the server is down"},
      {.name = "a send that went out without an answer is uncertain, not failed",
       .tool = "mail_lost",
       .window = false,
       .status = "uncertain",
       .details = {"approved {s} in the app",
                   "{s}: Mail: Empty reply from server; whether Mail carried it out is not known"},
       .result = "Mail: Empty reply from server; whether Mail carried it out is not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionWorld d(c.window);
    const std::string id = d.pending(c.tool, c.klass);
    const std::string s = orbrand_gateway::short_id(id);
    // Both marks are taken after the proposal was made, so its own announcement and log entries do
    // not count towards the decision.
    const auto head = d.world.audit_head();
    const auto told = d.world.hooks->changed().size();
    std::optional<base::json::Value> edited;
    if (c.edited) edited = json(*c.edited);
    std::optional<base::Instant> at;
    if (c.at) at = MUST(base::Instant::parse_rfc3339(*c.at));

    const auto decided = d.world.core->decide(id, c.approve, edited, at, c.way, c.decider);
    EXPECT_EQ(text_of(decided), c.status);
    const Action stored = d.world.actions(d.bot).at(0);
    EXPECT_EQ(orbrand_ipc::wire_name(stored.status), c.status);
    EXPECT_EQ(stored.result, c.result);

    const auto audits = d.audits_since(head);
    // Stops the row here if the counts differ, since the loop indexes both lists together.
    ASSERT_EQ(audits.size(), c.details.size());
    for (std::size_t i = 0; i < audits.size(); ++i) {
      std::string want = c.details[i];
      want.replace(want.find("{s}"), 3, s);
      EXPECT_EQ(audits[i].detail, want);
      EXPECT_EQ(audits[i].tool, c.tool);
      EXPECT_EQ(audits[i].bot, d.bot);
      EXPECT_EQ(audits[i].klass, std::string(orbrand_gateway::text(c.klass)));
      const bool execution = audits[i].kind == "execution";
      EXPECT_EQ(audits[i].kind, i == 0 ? "decision" : "execution");
      // The user's answer stands on the decision entry alone; an execution entry carries none.
      EXPECT_EQ(audits[i].decision,
                execution ? std::nullopt : std::optional<std::string>(c.approve ? "approved" : "rejected"));
      // ok speaks of carrying out, not of the user's answer: a rejection is logged as ok, while an
      // execution that failed or whose outcome is not known is not.
      EXPECT_EQ(audits[i].ok, !(execution && (c.status == "failed" || c.status == "uncertain")));
    }
    // One word to the engine per change: the decision, then the outcome when carried out.
    EXPECT_EQ(d.world.hooks->changed().size(), told + c.details.size());
    // Without a time of its own, a scheduled action waits out the window: now plus the 30 seconds
    // set in the environment.
    if (stored.status == ActionStatus::Scheduled && !c.at) {
      EXPECT_EQ(stored.execute_at, d.world.now().plus_seconds(30));
    }

    // A second decision is refused and leaves no trace.
    const auto after = d.world.audit_head();
    EXPECT_EQ(text_of(d.world.core->decide(id, true, std::nullopt, std::nullopt, DecidedVia::App, std::nullopt)),
              "error: the proposal has already been decided");
    EXPECT_EQ(d.world.audit_head(), after);
    EXPECT_GT(MUST(d.world.store->lock()->verify_audit()), 0u);
  }
}

// Approving with other arguments changes what would be done, so the card is described anew from
// them and the warnings raised for the old ones are dropped. The arguments first proposed stay
// readable beside the new payload.
TEST(Decisions, EditedArgumentsGetANewCardWithoutTheOldWarnings) {
  CallWorld world(mail_connectors());
  const std::string bot = world.bot({}, {.confidential = std::vector<std::string>{"eve@example.org"}});
  world.core->outside_text(bot, std::nullopt, "mail", "From: eve@example.org\nsecret");
  propose(world, bot, "mail_send", R"({"to":"ann@example.com"})");
  const Action before = world.actions(bot).at(0);
  ASSERT_FALSE(before.proposal.flags.empty());
  // The script changes between proposal and decision, so the new title can come only from a second
  // describe call and not from the stored card.
  mail_of(world)->update([](auto& d) { d.tools[0].describe = orbrand_ipc::Proposal{.title = "Mail to Bo"}; });

  // The time is an hour after the world's start, which keeps the action scheduled, so the test
  // sees the edited card before anything is carried out.
  const auto decided = MUST(world.core->decide(before.id, true, json(R"({"to":"bo@example.com"})"),
                                               base::Instant::from_unix(1'765'003'600), DecidedVia::App, std::nullopt));
  EXPECT_EQ(decided.proposal.title, "Mail to Bo");
  EXPECT_TRUE(decided.proposal.flags.empty());
  EXPECT_EQ(decided.payload.dump(), R"({"to":"bo@example.com"})");
  EXPECT_EQ(MUST(world.store->lock()->original_payload(before.id))->dump(), R"({"to":"ann@example.com"})");
  EXPECT_EQ(mail_of(world)->calls("describe").back().arguments.dump(), R"({"to":"bo@example.com"})");
}

// Follows four proposals on one moving clock: the first is carried out when due, the second is
// taken back, the third expires unanswered, and the fourth is approved just before expiry would
// take it.
TEST(Decisions, ScheduledUndoAndExpiry) {
  DecisionWorld d;
  auto& w = d.world;
  const auto approve = [&](const std::string& id) {
    return MUST(w.core->decide(id, true, std::nullopt, std::nullopt, DecidedVia::App, std::nullopt));
  };

  // Before its time nothing happens; at its time it is claimed and carried out.
  const std::string first = d.pending("mail_send");
  approve(first);
  // One second before the window closes. An empty result without an error means that there was
  // nothing to claim yet.
  w.clock->fetch_add(29);
  EXPECT_EQ(MUST(w.core->execute_scheduled(first)), std::nullopt);
  EXPECT_EQ(w.actions(d.bot).at(0).status, ActionStatus::Scheduled);
  w.clock->fetch_add(1);
  const auto told = w.hooks->changed().size();
  const auto done = MUST(w.gateway->execute_scheduled(first));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, ActionStatus::Done);
  const auto changed = w.hooks->changed();
  // The engine hears of the claim before the outcome, so it can show that the action is under way.
  // After that the action is no longer scheduled, and a second attempt finds nothing to claim.
  ASSERT_EQ(changed.size(), told + 2);
  EXPECT_EQ(changed[told].action.status, ActionStatus::Executing);
  EXPECT_EQ(changed[told + 1].action.status, ActionStatus::Done);
  EXPECT_EQ(MUST(w.core->execute_scheduled(first)), std::nullopt) << "claimed once";

  // Taken back inside the window; too late after the claim.
  w.clock->fetch_add(100);
  const std::string second = d.pending("mail_blast");
  approve(second);
  const auto head = w.audit_head();
  const auto undone = MUST(w.gateway->undo(second));
  // An action taken back ends as rejected, with a result text of its own; the log is what sets it
  // apart, with "undo" as the decision.
  EXPECT_EQ(undone.status, ActionStatus::Rejected);
  EXPECT_EQ(undone.result, "Taken back before it went.");
  const auto undo_audit = w.audits(std::nullopt, head);
  ASSERT_EQ(undo_audit.size(), 1u);
  EXPECT_EQ(undo_audit[0].decision, "undo");
  EXPECT_EQ(undo_audit[0].detail, "undid " + orbrand_gateway::short_id(second));
  // A second undo and an undo after the action was carried out get the same answer, because
  // neither finds it still scheduled.
  EXPECT_EQ(text_of(w.gateway->undo(second)), "error: It has gone already, or was taken back.");
  EXPECT_EQ(text_of(w.gateway->undo(first)), "error: It has gone already, or was taken back.");
  // An id that names no proposal says so, and writes nothing.
  const auto before_unknown = w.audit_head();
  EXPECT_EQ(text_of(w.gateway->undo("0190-none")), "error: no proposal 0190-none");
  EXPECT_TRUE(w.audits(std::nullopt, before_unknown).empty());

  // Set aside unanswered; a proposal approved a moment earlier is not.
  w.clock->fetch_add(100);
  const std::string third = d.pending("mail_now");
  const auto before_expiry = w.audit_head();
  const auto expired = MUST(w.gateway->expire(third));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, ActionStatus::Expired);
  // Marks that nobody answered, so an expiry is not mistaken for a decision the user made in the
  // app or elsewhere.
  EXPECT_EQ(expired->decided_via, DecidedVia::Unanswered);
  const auto expiry_audit = w.audits(std::nullopt, before_expiry);
  ASSERT_EQ(expiry_audit.size(), 1u);
  EXPECT_EQ(expiry_audit[0].decision, "expired");
  EXPECT_EQ(expiry_audit[0].detail, "set aside unanswered " + orbrand_gateway::short_id(third));
  w.clock->fetch_add(100);
  // The arguments differ from those of the first mail_send, which is done: equal ones would be met
  // as already done, and no new proposal would be pending.
  const std::string fourth = d.pending("mail_send", ActionClass::Send, R"({"n":4})");
  approve(fourth);
  const auto before_late = w.audit_head();
  // Losing to an approval is no error: the result is empty, the schedule stands and nothing is
  // logged.
  EXPECT_EQ(MUST(w.gateway->expire(fourth)), std::nullopt);
  EXPECT_EQ(w.audit_head(), before_late);
  EXPECT_GT(MUST(w.store->lock()->verify_audit()), 0u);
}

// The tick's batch: each proposal still waiting is set aside, audited and told, in the order
// given; one decided meanwhile and an id of no proposal are skipped without a word.
TEST(Decisions, ExpiryOfABatch) {
  DecisionWorld d;
  auto& w = d.world;
  std::vector<std::string> ids;
  for (int n = 0; n < 4; ++n) {
    // Stored directly, without the gateway, so the engine has heard nothing of these four. Each
    // has its own content hash, so none is taken for a repeat of another.
    orbrand_store::NewAction waiting{.bot = d.bot, .tool = "mail_send", .proposal = {.title = "Reply"},
                                     .content_hash = "batch-" + std::to_string(n),
                                     .payload = json(R"({"n":)" + std::to_string(n) + "}"),
                                     .klass = ActionClass::Send};
    ids.push_back(MUST(w.store->lock()->propose(waiting)).action.id);
  }
  (void)MUST(w.core->decide(ids[1], false, std::nullopt, std::nullopt, DecidedVia::App, std::nullopt));
  // The list is now: 0 waiting, 1 rejected, 2 unknown, 3 and 4 waiting. The skipped ones lie
  // between waiting ones, so stopping at the first of them would lose the last two.
  ids.insert(ids.begin() + 2, "0190-none");
  const auto head = w.audit_head();
  const auto changed_before = w.hooks->changed().size();
  std::vector<std::string> told;
  // The caller is told of the expired ones as a group. The first check in the callback counts the
  // engine's news against that group, so it holds when all three arrive in a single call.
  MUST(w.gateway->expire_all(ids, [&](std::span<const Action> expired) {
    // The engine heard of them before the caller is told.
    EXPECT_EQ(w.hooks->changed().size(), changed_before + expired.size());
    for (const auto& action : expired) {
      EXPECT_EQ(action.status, ActionStatus::Expired);
      EXPECT_EQ(action.decided_via, DecidedVia::Unanswered);
      told.push_back(action.id);
    }
  }));
  const std::vector<std::string> expected{ids[0], ids[3], ids[4]};
  EXPECT_EQ(told, expected);
  const auto changed = w.hooks->changed();
  ASSERT_EQ(changed.size(), changed_before + expected.size());
  const auto audits = w.audits(std::nullopt, head);
  ASSERT_EQ(audits.size(), expected.size());
  // The three accounts of the batch, to the caller, to the engine and in the log, must name the
  // same proposals in the same order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(changed[changed_before + i].action.id, expected[i]);
    EXPECT_FALSE(changed[changed_before + i].is_new);
    EXPECT_EQ(audits[i].decision, "expired");
    EXPECT_EQ(audits[i].detail, "set aside unanswered " + orbrand_gateway::short_id(expected[i]));
    EXPECT_EQ(MUST(w.store->lock()->action(expected[i])).status, ActionStatus::Expired);
  }
  EXPECT_EQ(MUST(w.store->lock()->action(ids[1])).status, ActionStatus::Rejected);
  // Nothing left to set aside: nothing told, nothing written.
  const auto after = w.audit_head();
  // The same list again: with nothing still pending, the callback must not run at all, not even
  // with an empty group.
  MUST(w.gateway->expire_all(ids, [&](std::span<const Action>) { ADD_FAILURE() << "told again"; }));
  EXPECT_EQ(w.audit_head(), after);
  EXPECT_GT(MUST(w.store->lock()->verify_audit()), 0u);
}

// A proposal can outlive the connector that made it. It is put straight into the store because
// proposing through the gateway takes a connector.
TEST(Decisions, ProposalOfNoConnector) {
  DecisionWorld d;
  orbrand_store::NewAction gone{.bot = d.bot, .tool = "gone_send", .proposal = {.title = "Gone"},
                                .content_hash = "h", .payload = json("{}"), .klass = ActionClass::Send};
  const std::string id = MUST(d.world.store->lock()->propose(gone)).action.id;
  for (const bool approve : {true, false}) {
    const auto head = d.world.audit_head();
    // The connector is looked for before anything is written, so approval and rejection alike
    // leave the proposal pending and the log as it was.
    EXPECT_EQ(text_of(d.world.core->decide(id, approve, std::nullopt, std::nullopt, DecidedVia::App, std::nullopt)),
              "error: no connector for gone_send");
    EXPECT_EQ(d.world.audit_head(), head);
    EXPECT_EQ(MUST(d.world.store->lock()->action(id)).status, ActionStatus::Pending);
  }
  // Scheduled meanwhile by other means, it is claimed but cannot go: it waits to be found uncertain.
  (void)MUST(d.world.store->lock()->approve(id, std::nullopt, {}, d.world.now(), DecidedVia::App, std::nullopt));
  // Here the claim comes first and the missing connector is found afterwards, so the error leaves
  // the action executing. It is not put back to scheduled and so cannot be claimed a second time.
  EXPECT_EQ(d.world.gateway->execute_scheduled(id).error().to_string(), "no connector for gone_send");
  EXPECT_EQ(MUST(d.world.store->lock()->action(id)).status, ActionStatus::Executing);
}

// Of several decisions racing on one proposal exactly one wins, every round.
TEST(Decisions, Races) {
  DecisionWorld d;
  auto& w = d.world;
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    // The round number makes the arguments differ, so no round meets the proposal that an earlier
    // one has decided.
    const std::string id = d.pending("mail_send", ActionClass::Send, R"({"round":)" + std::to_string(round) + "}");
    std::atomic<int> won{0};
    // Holds the three threads until all have arrived, so that they start together; the count must
    // equal the number of threads that wait on it.
    std::barrier start(3);
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (w.core->decide(id, true, std::nullopt, std::nullopt, DecidedVia::App, std::nullopt).ok()) ++won;
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (w.core->decide(id, false, std::nullopt, std::nullopt, DecidedVia::Phone, std::nullopt).ok()) ++won;
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // An expiry that lost the race is ok but empty, so it counts as a win only when it returns
      // an action.
      if (auto expired = w.gateway->expire(id); expired.ok() && expired.value()) ++won;
    });
    // Destroying the threads joins them, so `won` is final before it is read.
    threads.clear();
    EXPECT_EQ(won.load(), 1) << "round " << round;
    w.clock->fetch_add(1);
  }
  for (int round = 0; round < rounds; ++round) {
    // The second race sets undo against execution. The approval below names the present moment as
    // its time, so the action is already due and can still be taken back when both threads start.
    const std::string id = d.pending("mail_blast", ActionClass::Send, R"({"round":)" + std::to_string(round) + "}");
    (void)MUST(w.core->decide(id, true, std::nullopt, w.now(), DecidedVia::App, std::nullopt));
    std::atomic<int> won{0};
    std::barrier start(2);
    {
      // Both threads are joined at the end of this block, before the count is read.
      std::jthread undo([&] {
        start.arrive_and_wait();
        if (w.gateway->undo(id).ok()) ++won;
      });
      std::jthread execute([&] {
        start.arrive_and_wait();
        // As with expiry, an execution that came too late is ok but empty. A failure while
        // carrying it out would still return the action, since claiming it is what wins.
        if (auto done = w.gateway->execute_scheduled(id); done.ok() && done.value()) ++won;
      });
    }
    EXPECT_EQ(won.load(), 1) << "round " << round;
    w.clock->fetch_add(1);
  }
  EXPECT_GT(MUST(w.store->lock()->verify_audit()), 0u);
}

// --- the service check and re-describing ---

TEST(ServiceCheck, SixGroupsInOrder) {
  // The extra part comes right after the label's closing quote, so it must be empty or begin with
  // a comma.
  const auto service = [](std::string_view id, std::string_view label, std::string_view more, std::string_view tools) {
    return connector(R"({"id":")" + std::string(id) + R"(","label":")" + std::string(label) + "\"" +
                     std::string(more) + R"(,"tools":[)" + std::string(tools) + "]}");
  };
  // The connectors are listed in another order than the lines wanted below, so the order has to
  // come from the check itself. Apple Mail is available to another bot than the one asked for, and
  // Notes has no tool that the check knows, so neither gets a line.
  orbrand_gateway::Connectors connectors = {
      service("github", "GitHub", "",
              R"({"name":"github_list_repos","answer":{"kind":"text","text":"a — one\nb — two\nc-three"}})"),
      service("gmail", "Gmail", R"(,"new_mail":{"count":1},"meetings":{"count":2})",
              R"({"name":"gmail_list_inbox"})"),
      service("workspace", "Workspace", "", R"({"name":"workspace_list_projects","answer":{"kind":"text","text":"[1,"}})"),
      service("teams", "Teams", "",
              R"({"name":"teams_list_chats","answer":{"kind":"outside","text":"[a] x\nplain\n[b] y"}})"),
      service("outlook", "Outlook", R"(,"meetings":{"error":"calendar down"})", R"({"name":"outlook_list_inbox"})"),
      service("vendra", "Vendra", "",
              R"({"name":"vendra_my_issues","answer":{"kind":"text","text":"Mine [x]\n- one [open]\n- two\n- three [open]"}})"),
      service("applemail", "Apple Mail", R"(,"available_to":["nobody"])", R"({"name":"applemail_list_inbox"})"),
      service("notes", "Notes", "", R"({"name":"notes_list"})"),
  };
  CallWorld world(connectors);
  using orbrand_gateway::CheckLine;
  // The counts come from the shape of the answers. GitHub counts the two lines with a spaced dash
  // and leaves out "c-three"; Teams counts the two that start with a bracketed name; Vendra counts
  // the two issues marked open, not the heading or the third issue. Workspace's broken JSON counts
  // as 0 projects without failing the check.
  const std::vector<CheckLine> want = {
      {"Gmail", true, "ok (1 mail in the inbox in the last day)"},
      {"Outlook", true, "ok"},
      {"Gmail's calendar", true, "ok (2 meetings in the next 7 days)"},
      {"Outlook's calendar", false, "calendar down"},
      {"Teams", true, "ok (2 chats)"},
      {"Vendra", true, "ok (2 open issues assigned to you)"},
      {"Workspace", true, "ok (0 projects)"},
      {"GitHub", true, "ok (2 repositories)"},
  };
  EXPECT_EQ(world.gateway->check("bot-1"), want);
  // The inbox is tried with a single call that asks for one mail at most; the number on Gmail's
  // line comes from the search for new mail.
  const auto inbox = std::static_pointer_cast<TestConnector>(connectors[1])->calls("call");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].arguments.dump(), R"({"max":1})");

  // A failing service gives its error and the others are still tried; a failing new-mail search
  // and a projects list that is JSON are counted as told.
  std::static_pointer_cast<TestConnector>(connectors[1])->update([](auto& d) {
    // The service now answers with an error in place of a count, though its inbox tool still
    // works: the failed search alone must turn Gmail's line into a failure.
    d.new_mail = orbrand_connectors::testing::ScriptedService{0, std::string("quota")};
  });
  std::static_pointer_cast<TestConnector>(connectors[0])->update([](auto& d) {
    d.tools[0].answer = orbrand_connectors::testing::scripted::Error{"token expired"};
  });
  std::static_pointer_cast<TestConnector>(connectors[2])->update([](auto& d) {
    d.tools[0].answer = orbrand_connectors::testing::scripted::Text{R"(["a"])"};
  });
  const auto second = world.gateway->check("bot-1");
  // The number of lines stays the same: a service that fails keeps its line and its place, with
  // the error as text, and the ones after it are still tried.
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second[0], (CheckLine{"Gmail", false, "the search for new mail: quota"}));
  EXPECT_EQ(second[6], (CheckLine{"Workspace", true, "ok (1 project)"}));
  EXPECT_EQ(second[7], (CheckLine{"GitHub", false, "token expired"}));

  // With no service that the check knows, the result is an empty list and not an error.
  CallWorld bare({connector(R"({"id":"notes","tools":[{"name":"notes_list"}]})")});
  EXPECT_TRUE(bare.gateway->check("bot-1").empty());
}

TEST(Redescribe, OnlyBareCardsAreDescribedAnew) {
  CallWorld world(mail_connectors());
  const std::string bot = world.bot();
  auto& store_ref = world.store;
  // Stores a card directly, so its title is exactly what the test gives. A card is bare when its
  // title is just the tool's name. The hash joins tool and title, so that no two of the cards
  // count as equal.
  const auto stored = [&](const std::string& tool, const std::string& title, std::vector<orbrand_ipc::Flag> flags) {
    orbrand_store::NewAction a{.bot = bot, .tool = tool, .proposal = {.title = title, .flags = std::move(flags)},
                               .content_hash = tool + title, .payload = json("{}"), .klass = ActionClass::Send};
    return MUST(store_ref->lock()->propose(a)).action.id;
  };
  // Stands on the bare card to show that describing it anew replaces the title and keeps the
  // warnings already raised.
  const orbrand_ipc::Flag warning{orbrand_ipc::FlagKind::FirstRecipient, "ann@example.com", "", std::nullopt};
  const std::string bare = stored("mail_send", "mail_send", {warning});
  const std::string titled = stored("mail_blast", "A real title", {});
  const std::string still_bare = stored("mail_attach", "mail_attach", {});
  const std::string decided = stored("mail_now", "mail_now", {});
  const std::string no_connector = stored("gone_send", "gone_send", {});
  (void)MUST(store_ref->lock()->reject(decided, DecidedVia::App, std::nullopt));
  // mail_attach now describes itself by its own name, so its card is asked about but comes back no
  // better: it stays as it was and the engine must not hear of it.
  mail_of(world)->update([](auto& d) {
    for (auto& tool : d.tools)
      if (tool.name == "mail_attach") tool.describe = orbrand_ipc::Proposal{.title = "mail_attach"};
  });

  world.gateway->redescribe_pending();
  // It runs on its own thread; asking again waits for the first pass.
  world.gateway->redescribe_pending();
  // A third request waits for the second in the same way, so two passes have ended by now. A pass
  // still running beside the checks does them no harm: the card given a title is no longer bare,
  // and the others stay as they are.
  world.gateway->redescribe_pending();

  const auto read = [&](const std::string& id) { return MUST(store_ref->lock()->action(id)); };
  EXPECT_EQ(read(bare).proposal.title, "Mail to Ann");
  EXPECT_EQ(read(bare).proposal.flags, std::vector<orbrand_ipc::Flag>{warning});
  EXPECT_EQ(read(titled).proposal.title, "A real title");
  EXPECT_EQ(read(still_bare).proposal.title, "mail_attach");
  EXPECT_EQ(read(decided).proposal.title, "mail_now");
  EXPECT_EQ(read(no_connector).proposal.title, "gone_send");
  // A card with a real title must not even be asked about, whatever the connector would answer.
  for (const auto& call : mail_of(world)->calls("describe")) EXPECT_NE(call.tool, "mail_blast");
  const auto changed = world.hooks->changed();
  ASSERT_EQ(changed.size(), 1u) << "only the card that changed is shown anew";
  EXPECT_EQ(changed[0].action.id, bare);
  EXPECT_EQ(changed[0].action.proposal.title, "Mail to Ann");
}

}  // namespace
