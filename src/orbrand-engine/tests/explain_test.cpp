// Explanations of single proposals over a seeded real store: every kind of run trigger with its
// fall-backs, what the user wrote and the bot said, the logged steps, today's decision against
// the one recorded then, and the audit chain as a fresh handle finds it.

#include <gtest/gtest.h>

#include "explain_world.hpp"
#include "orbrand_engine/explain.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "tavik_core/orchestration/schedule.hpp"
#include "testing/must.hpp"

namespace explain_test {
namespace {

namespace trigger = orbrand_ipc::trigger;
using orbrand_ipc::Explanation;
using orbrand_ipc::Trigger;
using orbrand_policy::ActionClass;
using orbrand_policy::Decision;

// The named `locked` handle lives until the return, so the store stays locked for the whole
// explanation. `bound_of` therefore runs under that lock and is handed the open store instead of
// taking the lock itself. Left out, it is an empty function and no task bound applies.
base::Result<Explanation> explain(World& w, const std::string& action,
                                  const orbrand_engine::BoundOf& bound_of = {}) {
  auto locked = w.store->lock();
  return orbrand_engine::explain::explain(*locked, action, bound_of);
}

// `times` counts pieces, not bytes: 1200 times "ø" is 2400 bytes of UTF-8 but 1200 characters,
// which lets the length tests tell the two ways of counting apart.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Explain, EveryKindOfTriggerAndItsFallBack) {
  World w;
  const auto bot = w.bot("Ada");
  const auto giver = w.bot("Giver");
  const auto gone_giver = w.bot("Gone");
  std::string routine, deleted_routine, delegation, orphan_delegation;
  {
    // The braces end the lock before `w.sql`, `w.run` and `w.propose` below; the last two take the
    // lock themselves.
    auto locked = w.store->lock();
    const tavik_core::orchestration::Schedule every{tavik_core::orchestration::Interval{30}};
    routine = MUST(locked->create_routine(bot, "Morning mail", "Read the inbox", every, std::nullopt, "user")).id;
    deleted_routine = MUST(locked->create_routine(bot, "Old", "Old prompt", every, std::nullopt, "user")).id;
    MUST(locked->delete_routine(deleted_routine));
    delegation = MUST(locked->delegate(giver, bot, "Draft the reply", {})).id;
    // The bot delegates to itself, so deleting its one row takes away both names: the giver's for
    // the `delegation:` trigger and the receiver's for `delegation-reply:`.
    orphan_delegation = MUST(locked->delegate(gone_giver, gone_giver, "Lost task", {})).id;
    MUST(locked->save_vendra_task({"01JTASK", bot, std::nullopt, "running", 1, "Book the room"}));
  }
  // The giving bot of one delegation no longer exists (its row removed behind the store's back).
  w.sql("DELETE FROM bots WHERE id = '" + gone_giver + "';");

  struct Case {
    std::string trigger;
    Trigger expected;
  };
  // Fall-backs come in two degrees. Where the routine or delegation itself is not found, the whole
  // trigger text comes back as Other. Where only a part is missing the kind stays: an unknown bot
  // is shown by its id and an unknown Vendra task has no text. A `delegation-reply:` names the bot
  // that did the task, here Ada, not the one that gave it.
  const std::vector<Case> cases = {
      {"manual", trigger::Message{}},
      {"replay:0190-run", trigger::Replay{}},
      {"routine:" + routine, trigger::Routine{"Morning mail", "Read the inbox"}},
      {"routine:" + deleted_routine, trigger::Other{"routine:" + deleted_routine}},
      {"delegation:" + delegation, trigger::Task{"Giver", "Draft the reply"}},
      {"delegation:" + orphan_delegation, trigger::Task{gone_giver, "Lost task"}},
      {"delegation:no-such", trigger::Other{"delegation:no-such"}},
      {"workspace:th-42", trigger::Workspace{"th-42"}},
      {"delegation-reply:" + delegation, trigger::TaskReply{"Ada"}},
      {"delegation-reply:" + orphan_delegation, trigger::TaskReply{gone_giver}},
      {"delegation-reply:no-such", trigger::Other{"delegation-reply:no-such"}},
      {"vendra:01JTASK", trigger::Vendra{"Book the room"}},
      {"vendra:01JGONE", trigger::Vendra{std::nullopt}},
      {"", trigger::Other{""}},
      {"skill-test:abc", trigger::Other{"skill-test:abc"}},
      {"shadow", trigger::Other{"shadow"}},
  };
  // Starting at 10 keeps the minute at two digits without padding, as RFC 3339 requires. The
  // sixteen cases use 08:10 to 08:25; from the 51st case on the minute would reach 60 and `at`
  // would fail.
  int minute = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    const std::string when = "2026-03-02T08:" + std::to_string(minute++) + ":00Z";
    const auto run = w.run(bot, c.trigger, when);
    const auto action = w.propose(bot, run, when);
    const auto explained = MUST(explain(w, action.id));
    EXPECT_EQ(explained.action, action.id);
    EXPECT_EQ(explained.trigger, c.expected);
  }
}

TEST(Explain, WithoutARunOrWithARunThatHasNoRow) {
  World w;
  const auto bot = w.bot();
  w.user(bot, "2026-03-02T08:00:00Z", "Write to Kari");
  w.reply(bot, "2026-03-02T08:00:01Z", "Done.");

  // The thread already holds a message and a reply from just before, yet without a run there is no
  // stretch of the thread to take them from, so both lists must stay empty.
  const auto loose = w.propose(bot, std::nullopt, "2026-03-02T08:00:02Z");
  const auto alone = MUST(explain(w, loose.id));
  EXPECT_EQ(alone.trigger, Trigger(trigger::Other{""}));
  EXPECT_TRUE(alone.asked.empty());
  EXPECT_TRUE(alone.said.empty());
  EXPECT_TRUE(alone.steps.empty());
  EXPECT_EQ(alone.decided_then, std::nullopt);

  // The run's row is gone, but its audit entries are still read.
  w.step(bot, "0190-gone", "2026-03-02T08:00:03Z", "mail_read", "read", "allow");
  // The trigger text is kept with the run's row, so it reads as empty here, while the logged step
  // is found through the run id it carries itself.
  const auto orphan = w.propose(bot, std::string("0190-gone"), "2026-03-02T08:00:04Z");
  const auto explained = MUST(explain(w, orphan.id));
  EXPECT_EQ(explained.trigger, Trigger(trigger::Other{""}));
  EXPECT_TRUE(explained.asked.empty());
  EXPECT_TRUE(explained.said.empty());
  ASSERT_EQ(explained.steps.size(), 1u);
  EXPECT_EQ(explained.steps[0].tool, "mail_read");
}

TEST(Explain, WhatTheUserWroteAndTheBotSaid) {
  World w;
  const auto bot = w.bot();
  // The two lengths sit on either side of the limit of 1200 characters: `long_ok` must come back
  // untouched, `long_cut` loses its last character and gains an ellipsis.
  const std::string long_ok = repeat("ø", 1200);
  const std::string long_cut = repeat("ø", 1201);
  // This older exchange must stay out although the message one second before the run is taken in;
  // reaching back for the starting message must not pull in the thread before it.
  w.user(bot, "2026-03-02T07:00:00Z", "An older message");
  w.reply(bot, "2026-03-02T07:00:01Z", "An older reply");
  // The message that started the manual run was stored just before the run began.
  w.user(bot, "2026-03-02T07:59:59Z", "Answer Kari");
  const auto run = w.run(bot, "manual", "2026-03-02T08:00:00Z");
  w.reply(bot, "2026-03-02T08:00:01Z", "one");
  w.reply(bot, "2026-03-02T08:00:02Z", "  two  ");
  w.user(bot, "2026-03-02T08:00:03Z", long_cut);
  // It has the same time as the message above, so their order in `asked` has to come from the
  // order they were stored in, not from the clock.
  w.user(bot, "2026-03-02T08:00:03Z", "   ");
  w.reply(bot, "2026-03-02T08:00:04Z", long_ok);
  w.reply(bot, "2026-03-02T08:00:05Z", " \n\t ");
  w.reply(bot, "2026-03-02T08:00:06Z", long_cut);
  // A reply with a parent belongs to a sub-agent. If it counted, it would push `long_ok` out of
  // the last three replies expected below.
  w.reply(bot, "2026-03-02T08:00:07Z", "a sub-agent's reply", std::string("t1"));
  w.reply(bot, "2026-03-02T08:00:08Z", "five");
  const auto action = w.propose(bot, run, "2026-03-02T08:00:09Z");
  // After the proposal: not part of why it was made.
  w.reply(bot, "2026-03-02T08:00:10Z", "afterwards");

  const auto explained = MUST(explain(w, action.id));
  EXPECT_EQ(explained.trigger, Trigger(trigger::Message{}));
  // A blank message from the user is kept as written, spaces and all, whereas the blank reply is
  // dropped from `said`.
  const std::vector<std::string> asked = {"Answer Kari", repeat("ø", 1200) + "…", "   "};
  EXPECT_EQ(explained.asked, asked);
  // Just the last three replies that count are kept, oldest first. Five do count: "one", "  two
  // ", `long_ok`, `long_cut` and "five", so the first two fall away.
  const std::vector<std::string> said = {long_ok, repeat("ø", 1200) + "…", "five"};
  EXPECT_EQ(explained.said, said);

  // `cut` is also checked directly. The ellipsis comes on top of the limit, so 1201 letters give
  // 1200 letters plus "…", again 1201 characters.
  EXPECT_EQ(orbrand_engine::explain::cut(long_ok), long_ok);
  EXPECT_EQ(orbrand_engine::explain::cut(repeat("a", 1201)), repeat("a", 1200) + "…");
}

TEST(Explain, AStartedRunWithoutAnItemOfItsOwnCollectsNothing) {
  World w;
  const auto bot = w.bot();
  // The thread's single item is from a minute before the run, and nothing is added between the
  // start and the proposal, so it must not be mistaken for the message that started the run.
  w.user(bot, "2026-03-02T07:59:00Z", "Earlier words");
  const auto run = w.run(bot, "manual", "2026-03-02T08:00:00Z");
  const auto action = w.propose(bot, run, "2026-03-02T08:00:01Z");
  const auto explained = MUST(explain(w, action.id));
  EXPECT_TRUE(explained.asked.empty());
  EXPECT_TRUE(explained.said.empty());
}

TEST(Explain, StepsAndTheDecisionThenAgainstToday) {
  World w;
  const auto bot = w.bot();
  const auto run = w.run(bot, "routine:gone", "2026-03-02T08:00:00Z");
  // It starts at the same moment as `run`, and its step shares a time with the first step of
  // `run`. Time alone could not keep that step out; the run id has to.
  const auto other_run = w.run(bot, "manual", "2026-03-02T08:00:00Z");
  w.step(bot, run, "2026-03-02T08:00:01Z", "mail_read", "read", "allow");
  w.step(bot, other_run, "2026-03-02T08:00:01Z", "mail_send", "send", "allow");
  w.step(bot, run, "2026-03-02T08:00:02Z", "mail_send", "send", "allow_logged", false);
  w.step(bot, run, "2026-03-02T08:00:03Z", "mail_odd", "teleport", "simulated");
  w.step(bot, run, "2026-03-02T08:00:03Z", "mail_none", std::nullopt, std::nullopt);
  const auto action = w.propose(bot, run, "2026-03-02T08:00:04Z");
  // The proposal is made at 08:00:04, so this step at :06 lies exactly on the two-second edge and
  // counts, while the next one at :07 does not. Were it included, the last `mail_send` step would
  // say allow and `decided_then` would no longer be empty.
  w.step(bot, run, "2026-03-02T08:00:06Z", "mail_send", "send", "propose");
  w.step(bot, run, "2026-03-02T08:00:07Z", "mail_send", "send", "allow");

  const auto explained = MUST(explain(w, action.id));
  // Everything up to two seconds after the proposal, in log order; odd texts read as null.
  ASSERT_EQ(explained.steps.size(), 5u);
  EXPECT_EQ(explained.steps[0], (orbrand_ipc::ExplainStep{at("2026-03-02T08:00:01Z"), "mail_read", ActionClass::Read,
                                                          Decision::Allow, "called mail_read", true}));
  // Index 1 is the failed `mail_send` of this run; the other run's step, logged between the two,
  // has been left out.
  EXPECT_EQ(explained.steps[1].ok, false);
  EXPECT_EQ(explained.steps[2].klass, std::nullopt);
  EXPECT_EQ(explained.steps[2].decision, std::nullopt);
  EXPECT_EQ(explained.steps[3].klass, std::nullopt);
  EXPECT_EQ(explained.steps[4].decision, Decision::Propose);
  // Sending asks by default; the last logged step of the tool said the same.
  EXPECT_EQ(explained.decision, Decision::Propose);
  EXPECT_EQ(explained.reason, orbrand_policy::Reason(orbrand_policy::reason::Default{}));
  // Empty here means that the decision then and today's agree, not that none was logged.
  // `decided_then` is filled in only when the two differ.
  EXPECT_EQ(explained.decided_then, std::nullopt);

  // Once the rules let mail to example.no go, the decision then differs from today's.
  orbrand_ipc::BotPatch patch;
  patch.policy = orbrand_policy::Policy{{{ActionClass::Send, "example.no", Decision::Allow}}};
  MUST(w.store->lock()->update_bot(bot, patch));
  const auto changed = MUST(explain(w, action.id));
  EXPECT_EQ(changed.decision, Decision::Allow);
  EXPECT_EQ(changed.reason, orbrand_policy::Reason(orbrand_policy::reason::DomainRule{"example.no"}));
  // The run has two `mail_send` steps within reach, allow_logged at :02 and propose at :06; the
  // later one is what gets compared with today's Allow.
  EXPECT_EQ(changed.decided_then, Decision::Propose);

  // No step of the proposal's tool: nothing to set beside today's decision.
  const auto other = w.propose(bot, run, "2026-03-02T08:00:05Z", {.tool = "mail_forward"});
  EXPECT_EQ(MUST(explain(w, other.id)).decided_then, std::nullopt);
}

TEST(Explain, ADelegatedRunIsBoundByItsTask) {
  World w;
  const auto bot = w.bot();
  orbrand_ipc::BotPatch patch;
  // A rule without a domain allows sending to anyone, so a Propose further down can come only from
  // the task's bound.
  patch.policy = orbrand_policy::Policy{{{ActionClass::Send, std::nullopt, Decision::Allow}}};
  MUST(w.store->lock()->update_bot(bot, patch));
  const auto run = w.run(bot, "delegation:d1", "2026-03-02T08:00:00Z");
  const auto action = w.propose(bot, run, "2026-03-02T08:00:01Z");
  std::vector<std::string> asked_for;
  // It notes each trigger it is asked about, so the test can check both that it was called once
  // with the run's full trigger text and, later, that it was not called at all.
  const orbrand_engine::BoundOf bound_of = [&](orbrand_store::Store&, std::string_view trigger) {
    asked_for.emplace_back(trigger);
    // The bound allows other.org while the proposal goes to example.no. The bound must win over
    // the bot's own Allow and be given as the reason.
    return std::optional<orbrand_policy::Bound>(orbrand_policy::Bound{{}, "other.org", orbrand_policy::Mandate::Own});
  };
  const auto explained = MUST(explain(w, action.id, bound_of));
  EXPECT_EQ(asked_for, std::vector<std::string>{"delegation:d1"});
  EXPECT_EQ(explained.decision, Decision::Propose);
  EXPECT_EQ(explained.reason, orbrand_policy::Reason(orbrand_policy::reason::OnlyTo{"other.org"}));
  // Without the bound the bot's own rule lets it go.
  EXPECT_EQ(MUST(explain(w, action.id)).decision, Decision::Allow);

  // A proposal outside a run has no task to be bound by.
  asked_for.clear();
  const auto loose = w.propose(bot, std::nullopt, "2026-03-02T08:00:02Z");
  EXPECT_EQ(MUST(explain(w, loose.id, bound_of)).decision, Decision::Allow);
  EXPECT_TRUE(asked_for.empty());
}

TEST(Explain, TheAuditChainAsAFreshHandleFindsIt) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World w;
  const auto bot = w.bot();
  const auto run = w.run(bot, "manual", "2026-03-02T08:00:00Z");
  w.step(bot, run, "2026-03-02T08:00:01Z", "mail_read", "read", "allow");
  w.step(bot, run, "2026-03-02T08:00:02Z", "mail_read", "read", "allow");
  const auto action = w.propose(bot, run, "2026-03-02T08:00:03Z");
  // This first explanation also makes the shared handle walk the chain, before the log is changed.
  EXPECT_TRUE(MUST(explain(w, action.id)).audit_intact);

  w.sql("DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete; "
        "UPDATE audit_log SET detail = 'rewritten' WHERE id = 1;");
  // The handle that walked the chain before checks only from its checkpoint on; a new one walks
  // it all and finds the change.
  auto fresh = MUST(orbrand_store::Store::open(w.home.path() / "orbrand.db"));
  // `fresh` is a plain store that no one shares, so it is passed directly, without the helper and
  // its lock.
  EXPECT_FALSE(MUST(orbrand_engine::explain::explain(fresh, action.id, {})).audit_intact);
}

TEST(Explain, UnknownProposalOrBotIsTheStoresError) {
  World w;
  const auto bot = w.bot();
  auto missing = explain(w, "0190-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "no proposal 0190-none");

  const auto action = w.propose(bot, std::nullopt, "2026-03-02T08:00:00Z");
  // The proposal's own row stays, so the lookup gets past it and fails at the bot; the error names
  // the bot, not the proposal.
  w.sql("DELETE FROM bots WHERE id = '" + bot + "';");
  auto orphan = explain(w, action.id);
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().to_string(), "no bot " + bot);
}

TEST(Explain, AThreadItCannotReadFailsTheExplanation) {
  World w;
  const auto bot = w.bot();
  const auto run = w.run(bot, "manual", "2026-03-02T08:00:00Z");
  w.reply(bot, "2026-03-02T08:00:01Z", "fine");
  const auto action = w.propose(bot, run, "2026-03-02T08:00:02Z");
  // The damaged item is the reply at 08:00:01, inside the run's stretch of the thread, so it has
  // to be read. One unreadable item fails the whole explanation instead of being left out
  // silently.
  w.sql("UPDATE transcript_items SET content = 'not json' WHERE seq = 1;");
  EXPECT_FALSE(explain(w, action.id).ok());
}

TEST(Explain, ALongThreadIsReadOnlyAsFarAs400Items) {
  World w;
  const auto bot = w.bot();
  const auto run = w.run(bot, "manual", "2026-03-02T08:00:00Z");
  {
    // One lock covers all thousand appends, where `w.user` would lock and parse the time for each.
    // Setting the clock inside is fine, as it touches only the atomic. The block must end before
    // `w.propose` takes the lock.
    auto locked = w.store->lock();
    w.set_clock("2026-03-02T08:00:01Z");
    for (int i = 0; i < 1000; ++i)
      MUST(locked->append_item(bot, tavik_core::model::User{.text = "message " + std::to_string(i)}));
  }
  const auto action = w.propose(bot, run, "2026-03-02T08:00:02Z");
  const auto explained = MUST(explain(w, action.id));
  ASSERT_EQ(explained.asked.size(), 400u);
  // The newest items are the ones kept, in thread order: of messages 0 to 999 the last 400 begin
  // at 1000 - 400 = 600.
  EXPECT_EQ(explained.asked.front(), "message 600");
  EXPECT_EQ(explained.asked.back(), "message 999");
}

}  // namespace
}  // namespace explain_test
