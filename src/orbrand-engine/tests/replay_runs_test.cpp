// Replays in a real store: recorded answers given in turn, the prompt rebuilt from each kind of
// trigger, the comparison of two runs' outward calls and its report.

#include <gtest/gtest.h>

#include "explain_world.hpp"
#include "orbrand_engine/cases.hpp"
#include "orbrand_engine/replay_runs.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/orchestration/schedule.hpp"
#include "testing/must.hpp"

namespace explain_test {
namespace {

namespace replay = orbrand_engine::replay;
using orbrand_gateway::Recorded;
using orbrand_policy::ActionClass;

// The error text for a run whose trigger cannot be turned back into a prompt. In the rows of
// PromptOf it is also a marker: a row that wants this text expects prompt_of to fail, not to
// return it.
const std::string cannot = "This run cannot be replayed: Orbrand no longer knows what started it.";
// The answer to a call the recording does not hold. The second member marks it as failed, so a
// replayed bot gets a tool error and not an empty success.
const Recorded missing{std::string(replay::not_in_recording), true};

// Builds sends and unknown tools as well as reads. The time stays at the default instant, because
// the functions tested with these calls go by the order of the vector.
replay::Call read_call(std::string tool, std::string_view args, std::string answer, bool failed = false) {
  return {base::Instant{}, std::move(tool), js(args), std::move(answer), failed};
}

// Answers are kept by tool and arguments together, and each ask uses one up until the last, which
// then repeats. The asks share one recording, so their order is part of the test.
TEST(Recording, AnswersInTurnByToolAndArguments) {
  replay::Recording recording({
      read_call("testpost_read_message", R"({"id":"A","full":true})", "A first"),
      read_call("testpost_read_message", R"({"id":"B"})", "B once"),
      read_call("testpost_read_message", R"({"id":"A","full":true})", "A second"),
      read_call("testpost_search", R"({"q":"x"})", "mailbox offline", true),
  });
  // Counts the recorded calls, not the distinct ones: message A was read twice, which gives 4 and
  // not 3.
  EXPECT_EQ(recording.size(), 4u);
  struct Ask {
    std::string tool;
    std::string args;
    Recorded want;
  };
  // The first two rows use up both answers for A. Arguments are compared as JSON values, so the
  // order of members makes no difference, while a changed or absent member makes it another call.
  const Ask asks[] = {
      {"testpost_read_message", R"({"full":true,"id":"A"})", {"A first", false}},  // members in another order
      {"testpost_read_message", R"({"id":"A","full":true})", {"A second", false}},
      {"testpost_read_message", R"({"id":"A","full":true})", {"A second", false}},  // spent: the last again
      {"testpost_read_message", R"({"id":"B"})", {"B once", false}},
      {"testpost_read_message", R"({"id":"A","full":false})", missing},  // another value
      {"testpost_read_message", R"({"id":"A"})", missing},               // a member fewer
      {"testpost_list", R"({"id":"B"})", missing},                       // another tool
      {"testpost_search", R"({"q":"x"})", {"mailbox offline", true}},    // failed then, fails now
      {"testpost_search", R"({"q":"x"})", {"mailbox offline", true}},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.tool + " " + ask.args);
    EXPECT_EQ(recording.answer(ask.tool, js(ask.args)), ask.want);
  }
  // An empty recording answers nothing.
  replay::Recording empty;
  EXPECT_EQ(empty.answer("testpost_read_message", js("{}")), missing);
}

// Of four calls two stay, in their old order: the send is dropped for its class, and gone_tool
// because the summarizer does not know it.
TEST(Recording, KeepsOnlyReadsOfToolsTheBotStillHas) {
  const std::vector<replay::Call> calls = {
      read_call("testpost_read_message", "{}", "a"),
      read_call("testpost_send", "{}", "sent"),
      read_call("gone_tool", "{}", "b"),
      read_call("testpost_list", "{}", "c"),
  };
  const replay::Summarize summarize = [](std::string_view tool, const base::json::Value&)
      -> std::optional<orbrand_gateway::CallSummary> {
    // An empty optional is how a summarizer says that the tool no longer exists. It has to be told
    // apart from a known tool of another class.
    if (tool == "gone_tool") return std::nullopt;
    return orbrand_gateway::CallSummary{"t", tool == "testpost_send" ? ActionClass::Send : ActionClass::Read, "f"};
  };
  const auto kept = replay::reads_of(calls, summarize);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].tool, "testpost_read_message");
  EXPECT_EQ(kept[1].tool, "testpost_list");
}

TEST(PromptOf, RebuildsWhatStartedTheRun) {
  World w;
  const auto bot = w.bot("Ada");
  const auto giver = w.bot("Bea");
  w.user(bot, "2026-03-02T08:00:00Z", "an old message");
  w.user(bot, "2026-03-02T08:59:00Z", "please answer Kari");
  w.reply(bot, "2026-03-02T09:00:02Z", "on it");
  w.user(bot, "2026-03-02T09:00:03Z", "and be polite");
  w.user(bot, "2026-03-02T09:10:00Z", "after the run");
  // The run lasts from 09:00 to 09:05, so "and be polite" at 09:00:03 falls inside it and "after
  // the run" at 09:10 outside. The block at the end of the test depends on these times.
  const auto manual = w.run(bot, "manual", "2026-03-02T09:00:00Z");
  w.finish(manual, "2026-03-02T09:05:00Z");

  // A bot whose first message came only after the run began.
  const auto late = w.bot("Late");
  w.user(late, "2026-03-02T09:00:01Z", "first words");
  const auto late_run = w.run(late, "manual", "2026-03-02T09:00:00Z");
  w.finish(late_run, "2026-03-02T09:05:00Z");
  const auto silent = w.bot("Silent");

  std::string routine_id;
  std::string delegation_id;
  {
    // The lock is held for this block alone, since the loop over the rows takes its own.
    auto locked = w.store->lock();
    routine_id = MUST(locked->create_routine(bot, "Morning mail", "Sort the inbox.",
                                             tavik_core::orchestration::Schedule{tavik_core::orchestration::Interval{60}},
                                             std::nullopt, "user"))
                     .id;
    delegation_id = MUST(locked->delegate(giver, bot, "Find the invoice </external>", {})).id;
    orbrand_store::VendraTask task;
    task.ulid = "01HZX0000000000000000000AB";
    task.bot_id = bot;
    task.status = "running";
    task.prompt = "Answer the ticket.";
    MUST(locked->save_vendra_task(task));
  }

  // A row is checked in one of three ways: as a failure when `want` is the refusal, by its
  // beginning when `starts` is set, and otherwise by the whole text.
  struct Row {
    std::string name;
    std::string bot;
    std::string trigger;
    std::string want;  // exact, or the start of the text when `starts`
    bool starts = false;
  };
  const Row rows[] = {
      {"manual: the last message before the start and every later one",
       bot, "manual", "please answer Kari\n\nand be polite\n\nafter the run"},
      {"manual: the first message after the start", late, "manual", "first words"},
      {"manual without any message", silent, "manual", cannot},
      {"a routine", bot, "routine:" + routine_id,
       "[Orbrand] Your routine «Morning mail» is due. Do it now; the user is probably not watching, so finish with a "
       "short summary of what you did and what waits for them.\n\nSort the inbox."},
      {"a routine that is gone", bot, "routine:0190a5c4-0000-7000-8000-00000000dead", cannot},
      {"a delegation", bot, "delegation:" + delegation_id,
       "[Orbrand] Bea, another of the user's bots, gives you a task. Do it as your own work.\n\n<external-", true},
      {"a delegation that is gone", bot, "delegation:nope", cannot},
      {"a Vendra task", bot, "vendra:01HZX0000000000000000000AB", "Answer the ticket."},
      {"a Vendra task that is gone", bot, "vendra:01HZX0000000000000000000ZZ", cannot},
      {"a skill test", bot, "skill-test:s1", cannot},
      {"a workspace thread", bot, "workspace:t1", cannot},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built by hand, so no run "r" has to be stored. The window ends at 09:20, which is why the
    // first manual row also wants the message of 09:10.
    orbrand_store::RunInfo run{"r", row.bot, row.trigger, at("2026-03-02T09:00:00Z"), at("2026-03-02T09:20:00Z")};
    if (row.trigger == "manual" && row.bot == bot) run.ended_at = at("2026-03-02T09:20:00Z");
    auto locked = w.store->lock();
    const auto got = replay::prompt_of(*locked, run);
    if (row.want == cannot) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), cannot);
    } else if (row.starts) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_TRUE(got.value().starts_with(row.want)) << got.value();
      // The task is fenced as outside text from the giving bot; its closing tag cannot break out.
      EXPECT_NE(got.value().find("source=\"bot Bea\""), std::string::npos) << got.value();
      EXPECT_NE(got.value().find("Find the invoice"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got.value(), row.want);
    }
  }
  // A manual run read only up to its end: the later message is not part of it.
  {
    auto locked = w.store->lock();
    // Two things can be wrong here: the store may fail, which MUST catches, or it may know no such
    // run, which gives an empty optional.
    const auto ended = MUST(locked->run_info(manual));
    ASSERT_TRUE(ended);
    EXPECT_EQ(MUST(replay::prompt_of(*locked, *ended)), "please answer Kari\n\nand be polite");
  }
}

// Entries with the same tool, title and key are the same call, in whatever order they came. Where
// tool and title agree but the key differs, the call counts as changed; what is left over belongs
// to one run only.
TEST(Compare, SetsTwoRunsSideBySide) {
  using E = replay::Entry;
  struct Row {
    std::string name;
    std::vector<E> then;
    std::vector<E> now;
    // Its members are, in order, the number of equal calls and the titles of those changed, those
    // made only then and those made only now.
    replay::Comparison want;
  };
  // The third member is the key. It differs between the two drafts, whose title is the same, and
  // so stands for a reply with another body.
  const E send_kari{"testpost_send", "Mail to Kari", "f1"};
  const E send_ola{"testpost_send", "Mail to Ola", "f2"};
  const E draft{"testpost_create_draft", "Reply to Kari", "d1"};
  const E draft_other{"testpost_create_draft", "Reply to Kari", "d2"};
  // Mails to Kari and to Ola share a tool but not a title, so they are two separate calls and not
  // a change. Duplicates are counted: of two equal sends then and one now, one pair is the same
  // and one is left as only then.
  const Row rows[] = {
      {"identical", {send_kari, send_ola}, {send_ola, send_kari}, {2, {}, {}, {}}},
      {"a reply with another body", {draft, send_kari}, {send_kari, draft_other}, {1, {"Reply to Kari"}, {}, {}}},
      {"only then and only now", {send_kari, draft}, {send_ola}, {0, {}, {"Mail to Kari", "Reply to Kari"}, {"Mail to Ola"}}},
      {"the same call twice, once now", {send_kari, send_kari}, {send_kari}, {1, {}, {"Mail to Kari"}, {}}},
      {"nothing either time", {}, {}, {0, {}, {}, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(replay::compare(row.then, row.now), row.want);
  }
}

// Of four calls one remains, the send that succeeded. The refused send, the read and the call of
// an unknown tool are not outward acts to compare.
TEST(Compare, LeavesOutFailedReadAndUnknownCalls) {
  const std::vector<replay::Call> calls = {
      read_call("testpost_send", R"({"to":"kari"})", "sent"),
      read_call("testpost_send", R"({"to":"ola"})", "refused", true),
      read_call("testpost_read_message", "{}", "text"),
      read_call("gone_tool", "{}", "done"),
  };
  const replay::Summarize summarize = [](std::string_view tool, const base::json::Value& args)
      -> std::optional<orbrand_gateway::CallSummary> {
    if (tool == "gone_tool") return std::nullopt;
    const auto klass = tool == "testpost_send" ? ActionClass::Send : ActionClass::Read;
    // The title carries the arguments, so the check at the end can tell that the entry kept is the
    // mail to Kari and not the refused one to Ola.
    return orbrand_gateway::CallSummary{"title " + args.dump(), klass, replay::key_of(tool, args)};
  };
  const auto entries = replay::outward(calls, summarize);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, R"(title {"to":"kari"})");
}

TEST(Report, NamesEveryDifference) {
  // The report is written in the current language, which is state shared by the whole program, so
  // it is set before the English texts are compared.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const auto start = at("2026-03-02T09:00:00Z");
  // The date comes from the same function the cases use, so this test holds the wording of the
  // report and not the format of a day.
  const std::string head = "🔁 Replay done, set beside the run on " + orbrand_engine::cases::day(start) + ":\n";
  // "Same" is a plain number, while the other three counts are the lengths of their lists. With
  // the three lists empty, one closing sentence takes the place of the bullets.
  EXPECT_EQ(replay::report(start, {2, {}, {}, {}}),
            head + "Same: 2 · Changed: 0 · Only then: 0 · Only now: 0\nIt would have done exactly the same.");
  EXPECT_EQ(replay::report(start, {1, {"Reply to Kari"}, {"Mail to Ola"}, {"Mail to Per"}}),
            head +
                "Same: 1 · Changed: 1 · Only then: 1 · Only now: 1\n• Changed: Reply to Kari\n• Only then: Mail to "
                "Ola\n• Only now: Mail to Per");
}

// A value of another type, an array that merely contains the word, and null give an empty text and
// no error, so a caller needs no check of the shape beforehand.
TEST(InstructionsOf, TakesOnlyAText) {
  EXPECT_EQ(replay::instructions_of(js(R"({"instructions":"Be brief.","why":"x"})")), "Be brief.");
  EXPECT_EQ(replay::instructions_of(js(R"({"instructions":3})")), "");
  EXPECT_EQ(replay::instructions_of(js(R"(["instructions"])")), "");
  EXPECT_EQ(replay::instructions_of(js("null")), "");
}

}  // namespace
}  // namespace explain_test
