// The colleagues' tools over a real store and the engine's shared state: the list of the other
// bots, giving a task with its limits checked, the cap on open tasks, the refusal inside a
// delegated run, and the bound a delegated run works under.

#include <gtest/gtest.h>

#include "orbrand_engine/team.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrand_store/store.hpp"
#include "shared_support.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"

namespace {

using orbrand_engine::team::Team;
using orbrand_policy::Mandate;

// Parses a test's argument literal; MUST takes the value out of the parse result, so the tests can
// hand Team a ready value.
base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// The base World is built before the members, so `shared` exists when `team` takes it and
// bot("Boss") can store the caller. Each test here therefore starts with Boss as the only bot,
// which is why the first list in the next test is empty.
struct Colleagues : shared_test::World {
  Team team{shared};
  std::string caller = bot("Boss");

  // The tool's text, or its error's.
  std::string call(std::string_view tool, std::string_view args, const std::string& as = "") {
    // An empty `as` means that Boss is the one asking.
    auto answer = team.call(as.empty() ? caller : as, tool, json(args));
    if (!answer) return "error: " + answer.error().to_string();
    // std::get throws if the outcome holds something other than Text, so a tool that answers with
    // another kind fails the test here.
    return std::get<orbrand_connectors::Outcome::Text>(answer.value()).text;
  }
  // The tests read [0] as the task given first and back() as the one given last.
  std::vector<orbrand_store::Delegation> pending() { return MUST(store->lock()->pending_delegations()); }
  // Keeps just the Notice items among at most 100 items of the bot, in the order the store returns
  // them; other kinds of item are passed over.
  std::vector<std::string> notices(const std::string& of) {
    std::vector<std::string> out;
    for (const auto& item : MUST(store->lock()->items(of, std::nullopt, 100)))
      if (const auto* n = std::get_if<tavik_core::model::Notice>(&item.content)) out.push_back(n->text);
    return out;
  }
  std::string named(const std::string& name, const std::string& role = "") {
    // The clock moves on before each bot is made, so no two bots from this helper share a time.
    // The order of the list and the choice between same-named colleagues both go by latest
    // activity and would otherwise have no definite answer.
    ++*clock;
    orbrand_ipc::BotPatch patch;
    patch.role = role;
    return bot(name, patch);
  }
};

TEST(Team, TheListNamesTheOtherBotsAndWhetherTheyAreBusy) {
  Colleagues w;
  EXPECT_EQ(w.call("team_list", "{}"), "There are no other bots.");
  const auto ledger = w.named("Ledger", "books");
  const auto inbox = w.named("Inbox", "mail");
  const auto mapped = w.named("Mapped", "");
  // Ledger is made busy through its stored status alone and Mapped through the map of runs alone,
  // so each source is tested by itself. Inbox has neither and stays free.
  MUST(w.store->lock()->set_status(ledger, orbrand_ipc::BotStatus::Running));
  w.shared->set_run(mapped, "run-1");
  // Most recently active first; the stored status and the map of runs both make a bot busy.
  EXPECT_EQ(w.call("team_list", "{}"), "- Mapped —  (busy)\n- Inbox — mail (free)\n- Ledger — books (busy)");
  EXPECT_EQ(w.call("team_forget", "{}"), "error: unknown tool team_forget");
}

TEST(Team, AskingFindsTheColleagueStoresTheTaskAndWakesTheTick) {
  Colleagues w;
  const auto older = w.named("Inbox");
  const auto newer = w.named("INBOX");
  // Empties the signal of anything left from setting up, so that the receive after the first task
  // can succeed just because team_ask sent a new one.
  while (w.shared->tick_signal().try_receive()) {
  }
  // Each argument needs tidying. " inbox " is trimmed and matched without regard to case, so both
  // bots fit; the task loses its outer spaces; "@@Firma.Example " loses its at signs and space and
  // is lowered to firma.example.
  const auto said = w.call("team_ask", R"({"bot":" inbox ","task":"  Sort the mail. ","only_to":"@@Firma.Example "})");
  // An assertion that stops the test, because the next line indexes the first task; on failure it
  // prints the tool's answer.
  ASSERT_EQ(w.pending().size(), 1u) << said;
  const auto task = w.pending()[0];
  // Of two same-named colleagues, the most recently active.
  EXPECT_EQ(task.to_bot, newer);
  EXPECT_EQ(task.from_bot, w.caller);
  EXPECT_EQ(task.task, "Sort the mail.");
  // Neither `may` nor `max_tokens` was given: the mandate falls back to Own and the token limit
  // stays unset.
  EXPECT_EQ(task.mandate, Mandate::Own);
  EXPECT_EQ(task.only_to, std::optional<std::string>("firma.example"));
  EXPECT_EQ(task.max_tokens, std::nullopt);
  // The answer uses the colleague's stored name, INBOX, and not the spelling in the call, and
  // carries the id of the stored task.
  EXPECT_EQ(said, "Gave INBOX the task (" + task.id + "). Its reply comes to you as a message when it is done.");
  // Giver and receiver each get one notice in their own transcript, both with the trimmed task
  // text.
  EXPECT_EQ(w.notices(w.caller), std::vector<std::string>{"📨 Gave INBOX a task: Sort the mail."});
  EXPECT_EQ(w.notices(newer), std::vector<std::string>{"📨 Task from Boss: Sort the mail."});
  EXPECT_TRUE(w.shared->tick_signal().try_receive().has_value());

  // An id finds its bot; the caller itself is never found.
  EXPECT_EQ(w.call("team_ask", R"({"bot":")" + older + R"(","task":"x","may":"look","max_tokens":5000})").rfind("Gave Inbox", 0), 0u);
  // The second task is the last one pending; its limits come from "look" and 5000 in the call
  // above.
  EXPECT_EQ(w.pending().back().mandate, Mandate::Look);
  EXPECT_EQ(w.pending().back().max_tokens, std::optional<std::int64_t>(5000));
  // Boss exists and the name matches apart from case, yet the search leaves the caller out, so a
  // bot cannot give itself a task by name or, as the next check shows, by id.
  EXPECT_EQ(w.call("team_ask", R"({"bot":"boss","task":"x"})"), "error: no other bot is called «boss»; see team_list");
  EXPECT_EQ(w.call("team_ask", R"({"bot":")" + w.caller + R"(","task":"x"})"),
            "error: no other bot is called «" + w.caller + "»; see team_list");
}

TEST(Team, MalformedArgumentsAreRefusedAndNothingIsStored) {
  Colleagues w;
  w.named("Inbox");
  // Each row is refused with its exact message. `may` is case-sensitive, unlike bot names, so
  // "Look" fails; " all " is trimmed before it is quoted. A domain needs a dot, and an empty
  // label, an underscore or a numeric address is refused. Token limits are not converted: the
  // string "5000", true and 2.5 all fail. The unknown name is quoted in lower case, so "Nobody"
  // comes back as «nobody».
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"task":"x"})", "missing `bot`"},
      {R"({"bot":"Inbox"})", "missing `task`"},
      {R"({"bot":"Inbox","task":"   "})", "missing `task`"},
      {R"({"bot":"Inbox","task":"x","may":"Look"})", "may is look, draft or own, not «Look»"},
      {R"({"bot":"Inbox","task":"x","may":" all "})", "may is look, draft or own, not «all»"},
      {R"({"bot":"Inbox","task":"x","only_to":"firma.example/x"})", "only_to is a domain such as firma.example, not «firma.example/x»"},
      {R"({"bot":"Inbox","task":"x","only_to":"firma example.no"})", "only_to is a domain such as firma.example, not «firma example.no»"},
      {R"({"bot":"Inbox","task":"x","only_to":"kari@firma.example"})", "only_to is a domain such as firma.example, not «kari@firma.example»"},
      {R"({"bot":"Inbox","task":"x","only_to":"localhost"})", "only_to is a domain such as firma.example, not «localhost»"},
      {R"({"bot":"Inbox","task":"x","only_to":"a_b.no"})", "only_to is a domain such as firma.example, not «a_b.no»"},
      {R"({"bot":"Inbox","task":"x","only_to":"10.0.0.1"})", "only_to is a domain such as firma.example, not «10.0.0.1»"},
      {R"({"bot":"Inbox","task":"x","only_to":"firma..no"})", "only_to is a domain such as firma.example, not «firma..no»"},
      {R"({"bot":"Inbox","task":"x","max_tokens":0})", "max_tokens is a whole number above 0"},
      {R"({"bot":"Inbox","task":"x","max_tokens":-5})", "max_tokens is a whole number above 0"},
      {R"({"bot":"Inbox","task":"x","max_tokens":2.5})", "max_tokens is a whole number above 0"},
      {R"({"bot":"Inbox","task":"x","max_tokens":"5000"})", "max_tokens is a whole number above 0"},
      {R"({"bot":"Inbox","task":"x","max_tokens":true})", "max_tokens is a whole number above 0"},
      {R"({"bot":"Nobody","task":"x"})", "no other bot is called «nobody»; see team_list"},
  };
  // All rows run in one world, so the two checks after the loop cover every refusal at once: a
  // single stored task or notice from any row would show there.
  for (const auto& c : cases) EXPECT_EQ(w.call("team_ask", c.args), std::string("error: ") + c.error) << c.args;
  EXPECT_TRUE(w.pending().empty());
  EXPECT_TRUE(w.notices(w.caller).empty());
  // Blank or odd-typed limits mean the defaults; null means no token limit.
  EXPECT_EQ(w.call("team_ask", R"({"bot":"Inbox","task":"x","may":"","only_to":" ","max_tokens":null})").rfind("Gave", 0), 0u);
  // A `may` of the wrong type counts as absent, whereas a `max_tokens` of the wrong type is
  // refused in the table above.
  EXPECT_EQ(w.call("team_ask", R"({"bot":"Inbox","task":"y","may":3})").rfind("Gave", 0), 0u);
  for (const auto& task : w.pending()) {
    EXPECT_EQ(task.mandate, Mandate::Own);
    EXPECT_EQ(task.only_to, std::nullopt);
    EXPECT_EQ(task.max_tokens, std::nullopt);
  }
}

TEST(Team, TenOpenTasksAreTheCap) {
  Colleagues w;
  w.named("Inbox");
  // rfind with position 0 can match only at the start, so the result is 0 exactly when the answer
  // begins with "Gave". The ten tasks are identical and go to the same bot: duplicates are not
  // merged, and each one counts.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(w.call("team_ask", R"({"bot":"Inbox","task":"t"})").rfind("Gave", 0), 0u) << i;
  EXPECT_EQ(w.call("team_ask", R"({"bot":"Inbox","task":"t"})"),
            "error: you have 10 tasks out already; wait for their replies");
  EXPECT_EQ(w.pending().size(), 10u);
  const auto first = w.pending()[0].id;
  // Finishing one task takes the open count from 10 to 9, so the next request fits again. The cap
  // is on open tasks, not on tasks ever given.
  MUST(w.store->lock()->set_delegation(first, "done", std::string("ok")));
  EXPECT_EQ(w.call("team_ask", R"({"bot":"Inbox","task":"t"})").rfind("Gave", 0), 0u);
}

TEST(Team, ADelegatedRunCannotPassTheTaskOnButStillLists) {
  Colleagues w;
  const auto inbox = w.named("Inbox");
  const auto caller = MUST(w.store->lock()->bot(w.caller));
  // The reason text marks the run as delegated. Nothing follows the colon here, so the refusal
  // depends on the prefix and not on finding a stored task.
  const auto run = MUST(w.store->lock()->start_run(caller, "delegation:"));
  // Makes the stored run the caller's current one; the refusal below is about the run the bot is
  // in, not about the bot itself.
  w.shared->set_run(w.caller, run);
  const std::string refusal = "This is a task another bot gave you: do it yourself, it cannot be passed on.";
  // Refused before any argument is read.
  EXPECT_EQ(w.call("team_ask", "{}"), "error: " + refusal);
  // refuse answers the same question without making the call: the bare reason if the tool is
  // barred, nullopt if it may go ahead.
  EXPECT_EQ(w.team.refuse(w.caller, "team_ask", json("{}")), std::optional<std::string>(refusal));
  EXPECT_EQ(w.team.refuse(w.caller, "team_list", json("{}")), std::nullopt);
  EXPECT_EQ(w.call("team_list", "{}"), "- Inbox —  (free)");
  // The asking bot's follow-up turn may give tasks again.
  const auto reply = MUST(w.store->lock()->start_run(caller, "delegation-reply:x"));
  w.shared->set_run(w.caller, reply);
  EXPECT_EQ(w.team.refuse(w.caller, "team_ask", json("{}")), std::nullopt);
  (void)inbox;
}

TEST(Team, OnlyBotsThatDelegateHaveTheToolsAndTheCardNamesTheColleague) {
  Colleagues w;
  // A bot made without a patch does not delegate, so the tools appear only once the patch below
  // sets the flag.
  EXPECT_FALSE(w.team.available_for(w.caller));
  orbrand_ipc::BotPatch patch;
  patch.delegates = true;
  MUST(w.store->lock()->update_bot(w.caller, patch));
  EXPECT_TRUE(w.team.available_for(w.caller));
  // An unknown id gives a plain false, not an error.
  EXPECT_FALSE(w.team.available_for("no-such-bot"));
  EXPECT_EQ(w.team.describe(w.caller, "team_ask", json(R"({"task":"Sort"})")).title, "Give a colleague a task");
  // No bot called Inbox exists in this world, so the card takes the name straight from the
  // arguments. Without a usable name, missing above or a number below, the title falls back to "a
  // colleague".
  const auto card = w.team.describe(w.caller, "team_ask", json(R"({"bot":"Inbox","task":"Sort"})"));
  EXPECT_EQ(card.title, "Give Inbox a task");
  EXPECT_EQ(card.body, "Sort");
  EXPECT_EQ(w.team.title_offline(w.caller, "team_ask", json(R"({"bot":7})")), "Give a colleague a task");
}

TEST(Team, TheBoundOfADelegatedRun) {
  Colleagues w;
  const auto inbox = w.named("Inbox");
  orbrand_store::DelegationLimits limits;
  limits.mandate = Mandate::Draft;
  limits.only_to = "firma.example";
  limits.max_tokens = 100;
  // The task goes straight into the store, so the limits are exactly those set here and none of
  // team_ask's parsing is involved.
  const auto task = MUST(w.store->lock()->delegate(w.caller, inbox, "t", limits));
  // This lock is held to the end of the test, so the later reads go through `store` and do not
  // lock again.
  auto store = w.store->lock();
  using orbrand_engine::team::bound_of;
  // nullopt means that the run is not a delegated one and has no bound; the reply turn below falls
  // in the same group even though it names a real task.
  EXPECT_EQ(bound_of(*store, "manual"), std::nullopt);
  EXPECT_EQ(bound_of(*store, "delegation-reply:" + task.id), std::nullopt);
  // With the delegated prefix but no task to be found, whether the id is empty or unknown, the
  // answer is a default Bound and not nullopt: the run is still treated as delegated.
  EXPECT_EQ(bound_of(*store, "delegation:"), orbrand_policy::Bound{});
  EXPECT_EQ(bound_of(*store, "delegation:0190a5c2-0000-7000-8000-000000000000"), orbrand_policy::Bound{});
  const auto bound = bound_of(*store, "delegation:" + task.id);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->mandate, Mandate::Draft);
  EXPECT_EQ(bound->only_to, std::optional<std::string>("firma.example"));
  // Besides the task's own limits, the bound carries the policy of the bot that gave the task,
  // here Boss and not Inbox.
  EXPECT_EQ(bound->giver_policy, MUST(store->bot(w.caller)).policy);
}

}  // namespace
