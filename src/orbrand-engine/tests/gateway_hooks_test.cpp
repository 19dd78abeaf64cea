// The engine's shared state as the real tool gateway's hooks: what proposals and decisions make
// the app, the thread, the user and the scheduled-action queue see, and national-ID tokens on a
// real agent's tool calls (the MCP SDK's own client over loopback HTTP).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "shared_support.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"

namespace {

using namespace shared_test;
using orbrand_connectors::testing::TestConnector;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::Event;
using orbrand_policy::ActionClass;
using Json = nlohmann::ordered_json;

// Parses a JSON literal into the engine's own value type, so that payloads and card inputs are
// compared as values and not as text.
base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }
std::shared_ptr<TestConnector> connector(std::string_view description) {
  return MUST(TestConnector::from_json(description));
}

// Two connectors whose scripted answers the tests rely on. The three mail tools end in three ways
// when carried out: a text, an error, and an error marked outcome_unknown. The two docs answers
// come from outside and share the number 01019010046, so a second read must meet a number already
// known. In the first answer the other number is written with a space, as 020285 10031.
orbrand_gateway::Connectors mail_connectors() {
  return {connector(R"json({"id":"mail","tools":[
      {"name":"mail_send","class":"send","recipients":["ann@example.com"],
       "describe":{"title":"Mail to Ann","recipients":["ann@example.com"],"subject":"Faktura 1043",
                   "body":"Pay 1234.56.78900 please","attachments":["faktura.pdf (12 KB)"]},
       "execute":{"kind":"text","text":"sent"}},
      {"name":"mail_plain","class":"send","describe":{"title":"Plain note","subject":null,"body":"hi"},
       "execute":{"kind":"error","message":"server said no"}},
      {"name":"mail_lost","class":"send","describe":{"title":"Lost note","subject":null,"body":"hi"},
       "execute":{"kind":"error","message":"no answer came","outcome_unknown":true}}]})json"),
          connector(R"({"id":"docs","tools":[
      {"name":"docs_read","answer":{"kind":"outside","source":"eve@example.org",
                                    "text":"Kari 01019010046, Ola 020285 10031."}},
      {"name":"docs_again","answer":{"kind":"outside","source":"eve@example.org",
                                     "text":"Kari again: 01019010046. New: 31129910065."}}]})")};
}

// The gateway started over the world's store with the shared state as its hooks.
struct GatewayWorld : World {
  GatewayWorld() { start(); }
  // Must be called again after world.restart(), because a running gateway keeps the shared state
  // it was started with. The reset comes first: emplace evaluates its argument before it destroys
  // the old value, so without the reset the new gateway would start while the old one was still
  // running.
  void start() {
    gateway.reset();
    gateway.emplace(MUST(orbrand_gateway::Gateway::start(store, mail_connectors(), shared)));
  }
  orbrand_ipc::Action action(const std::string& id) { return MUST(store->lock()->action(id)); }
  std::vector<tavik_core::model::TranscriptItem> thread(const std::string& bot) {
    return MUST(store->lock()->items(bot, std::nullopt, 100));
  }
  // Puts a proposal straight to the gateway's core, without an agent, and returns its id. The id
  // is found by comparing the bot's actions before and after the call, so the first list has to be
  // read before proposing. The tool must belong to one of the connectors above, since the result
  // of connector_of is dereferenced.
  std::string propose(const std::string& bot, const std::string& tool, std::string_view args) {
    auto& core = *gateway->core();
    const auto before = actions(bot);
    MUST(core.propose(bot, std::nullopt, *core.connector_of(tool), tool, ActionClass::Send, json(args)));
    return added(before, actions(bot));
  }
  std::vector<orbrand_ipc::Action> actions(const std::string& bot) { return MUST(store->lock()->actions(bot, true)); }
  // The id of the one proposal in `after` that was not in `before`.
  static std::string added(const std::vector<orbrand_ipc::Action>& before, const std::vector<orbrand_ipc::Action>& after) {
    // Compares by id alone and returns the first action that was not there before. With several
    // new ones, the order of the `after` list decides which id comes back.
    for (const auto& action : after) {
      bool known = false;
      for (const auto& old : before) known = known || old.id == action.id;
      if (!known) return action.id;
    }
    // ADD_FAILURE records the failure and goes on, and unlike FAIL it may be used in a function
    // that returns a value. The caller then continues with an empty id.
    ADD_FAILURE() << "no new proposal";
    return {};
  }

  // No look-up leaves the machine, and approvals go at once.
  testing_support::ScopedEnv brreg{"ORBRAND_BRREG_API", "http://127.0.0.1:9"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "-1"};
  // Declared after the two environment settings, so these are in place when the constructor body
  // starts the gateway. Destruction runs the other way: the gateway goes first, then the settings,
  // then the World base with the store and the shared state that the gateway uses.
  std::optional<orbrand_gateway::Gateway> gateway;
};

TEST(ActionChanged, ANewPendingProposalReachesTheAppTheUserAndTheThread) {
  GatewayWorld world;
  const auto bot = world.bot("Ada");
  // Subscribed after the bot is made and before the proposal, so the events drained below belong
  // to the proposal alone.
  auto events = world.shared->channels().events.subscribe();
  const auto id = world.propose(bot, "mail_send", R"({"to":"ann@example.com","body":"Pay to 1234.56.78900"})");
  const auto stored = world.action(id);
  // Two warnings are expected: an address not sent to before, and an account number whose check
  // digit is wrong. With the weights 5 4 3 2 7 6 5 4 3 2, the digits 1234567890 sum to 195, which
  // leaves 8 when divided by 11. The check digit would have to be 11 - 8 = 3, but the number ends
  // in 0.
  ASSERT_EQ(stored.proposal.flags.size(), 2u) << base::json::write(stored.proposal);

  const auto got = drain(events);
  // An ASSERT and not an EXPECT, because the next line indexes into the list and takes the
  // variant's Action; with another list that would read out of range or throw.
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"action", "item", "bot"}));
  // The event carries the whole action as it is stored, flags included, and not just its id.
  EXPECT_EQ(std::get<Event::Action>(got[0]).action, stored);

  ASSERT_EQ(world.sent().size(), 1u);
  const auto note = world.sent()[0];
  EXPECT_EQ(note.title, "Ada");
  EXPECT_EQ(note.action, id);
  // The message is built line by line: the title, then a ⚠ line for each flag, then a 📎 line for
  // the attachment.
  EXPECT_EQ(note.message,
            "Waiting for you: Mail to Ann\n⚠ Nothing has been sent to ann@example.com before\n⚠ The account number "
            "1234.56.78900 does not add up: its check digit is wrong\n📎 faktura.pdf (12 KB)");

  const auto thread = world.thread(bot);
  ASSERT_EQ(thread.size(), 1u);
  const auto& card = std::get<tavik_core::model::Approval>(thread[0].content);
  EXPECT_EQ(card.request_id, id);
  EXPECT_EQ(card.tool_name, "mail_send");
  EXPECT_EQ(card.description, "Mail to Ann");
  // No decision yet: the card stands in the thread while the proposal is still pending.
  EXPECT_EQ(card.decision, std::nullopt);
  // The names are collected in the order they stand in the input, so the comparison also fixes
  // their order, with attachments and flags after the four fixed members.
  std::vector<std::string> keys;
  for (const auto& [key, value] : base::json::raw(card.input).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "recipients", "subject", "body", "attachments", "flags"}));
  EXPECT_EQ(base::json::raw(card.input)["flags"].size(), 2u);

  // Without attachments and flags the card's input has only the first four, subject null.
  const auto plain = world.propose(bot, "mail_plain", "{}");
  const auto again = world.thread(bot);
  const auto& plain_card = std::get<tavik_core::model::Approval>(again.back().content);
  EXPECT_EQ(plain_card.request_id, plain);
  // The connector's description of this tool names no recipients, and the card shows that as an
  // empty list, not as null or a missing member.
  EXPECT_EQ(plain_card.input, json(R"({"title":"Plain note","recipients":[],"subject":null,"body":"hi"})"));
  EXPECT_EQ(world.sent().back().message, "Waiting for you: Plain note");
}

TEST(ActionChanged, DecisionsBringAWaitingBotBackAndCarriedOutProposalsLeaveALine) {
  GatewayWorld world;
  const auto bot = world.bot("Ada");
  const auto first = world.propose(bot, "mail_plain", R"({"n":1})");
  const auto second = world.propose(bot, "mail_plain", R"({"n":2})");
  // Set by hand, since these proposals are made without a run. It happens before the subscription,
  // so it adds nothing to the events counted below.
  MUST(world.store->lock()->set_status(bot, orbrand_ipc::BotStatus::Waiting));
  auto events = world.shared->channels().events.subscribe();
  auto& core = *world.gateway->core();

  // Refused, but the second proposal is still pending, so the bot must stay Waiting. A refusal
  // gives no "item" event, as no line is written to the thread.
  MUST(core.decide(first, false, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
  EXPECT_EQ(MUST(world.store->lock()->bot(bot)).status, orbrand_ipc::BotStatus::Waiting);
  EXPECT_EQ(kinds(drain(events)), (std::vector<std::string>{"action", "bot"}));

  MUST(core.decide(second, false, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
  // With the last pending proposal decided there is nothing left to wait for, and the decision
  // itself moves the bot from Waiting to Idle.
  EXPECT_EQ(MUST(world.store->lock()->bot(bot)).status, orbrand_ipc::BotStatus::Idle);
  // The bot once, as it stands after the decision: idle, nothing waiting.
  const auto got = drain(events);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"action", "bot"}));
  EXPECT_EQ(std::get<Event::Bot>(got[1]).bot, MUST(world.store->lock()->bot(bot)));

  // Approved and carried out at once: a ✓ line, or a ✗ error line when the connector failed; the
  // bot once after each step, the last time with the line.
  const auto sent = world.propose(bot, "mail_send", R"({"to":"ann@example.com"})");
  const auto failing = world.propose(bot, "mail_plain", R"({"n":3})");
  (void)drain(events);
  MUST(core.decide(sent, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
  const auto carried_out = drain(events);
  // The first action and bot pair belongs to the approval, and the remaining three to carrying it
  // out. The proposals' own events were drained just before, otherwise they would stand in front
  // of these.
  ASSERT_EQ(kinds(carried_out), (std::vector<std::string>{"action", "bot", "action", "item", "bot"}));
  EXPECT_EQ(std::get<Event::Bot>(carried_out[4]).bot, MUST(world.store->lock()->bot(bot)));
  MUST(core.decide(failing, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
  const auto failed = drain(events);
  ASSERT_EQ(kinds(failed), (std::vector<std::string>{"action", "bot", "action", "item", "bot"}));
  EXPECT_EQ(std::get<Event::Bot>(failed[4]).bot.last_line, "✗ Plain note: server said no") << "an error shows in the list";
  EXPECT_EQ(world.action(sent).status, ActionStatus::Done);
  EXPECT_EQ(world.action(failing).status, ActionStatus::Failed);
  // A send whose answer was lost is uncertain, and the thread says so too.
  const auto lost = world.propose(bot, "mail_lost", R"({"n":4})");
  (void)drain(events);
  MUST(core.decide(lost, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
  const auto unknown = drain(events);
  ASSERT_EQ(kinds(unknown), (std::vector<std::string>{"action", "bot", "action", "item", "bot"}));
  // The connector's error has outcome_unknown set, and that is what separates Uncertain from the
  // Failed of the tool before it. The mail may have gone out, so the status claims neither
  // outcome.
  EXPECT_EQ(world.action(lost).status, ActionStatus::Uncertain);
  // The thread also holds the approval cards of the five proposals, so the notices are picked out
  // by type. Three lines remain, because the two refused proposals left none.
  std::vector<tavik_core::model::Notice> lines;
  for (const auto& item : world.thread(bot))
    if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content)) lines.push_back(*notice);
  // The second member marks the line as an error: false for what was done, true for both the
  // failed and the uncertain one.
  EXPECT_EQ(lines, (std::vector<tavik_core::model::Notice>{{"✓ Mail to Ann: sent", false},
                                                           {"✗ Plain note: server said no", true},
                                                           {"? Lost note: no answer came", true}}));
  // Only the new pending proposals notified.
  EXPECT_EQ(world.sent().size(), 5u);
}

TEST(ActionChanged, ActingUnaskedGivesACardAndTheScheduledQueueButNoNotification) {
  GatewayWorld world;
  const auto bot = world.bot("Ada");
  auto& core = *world.gateway->core();
  // Scheduled to be carried out in 30 seconds without asking the user, so the action starts as
  // Scheduled and not as Pending.
  MUST(core.schedule_unasked(bot, std::nullopt, *core.connector_of("mail_plain"), "mail_plain", ActionClass::Send,
                             json("{}"), std::chrono::seconds(30)));
  const auto all = world.actions(bot);
  ASSERT_EQ(all.size(), 1u);
  const auto& action = all[0];
  EXPECT_EQ(action.status, ActionStatus::Scheduled);
  EXPECT_TRUE(world.sent().empty());
  const auto thread = world.thread(bot);
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(std::get<tavik_core::model::Approval>(thread[0].content).request_id, action.id);
  // The queue entry has the same id and the same due time as the stored action, so whoever
  // receives it can act without reading the store for the time.
  EXPECT_EQ(world.receivers->scheduled.try_receive(),
            std::optional(std::optional(orbrand_engine::ScheduledAction{action.id, action.execute_at})));
  // Checked before the next line dereferences it.
  ASSERT_TRUE(action.execute_at.has_value());
  // Exact equality works because the due time is counted from the world's own clock, which has not
  // moved since the call.
  EXPECT_EQ(*action.execute_at, *world.now().plus_seconds(30));
}

TEST(ActionChanged, RecordingErrorsAreLoggedAndNothingElseHappens) {
  GatewayWorld world;
  auto events = world.shared->channels().events.subscribe();
  orbrand_ipc::Action action;
  action.id = "0190b1a2-0000-7000-8000-0000000000aa";
  // An id under which nothing can be recorded, which makes the store's part of the hook fail.
  // Status Done is used because a finished action would otherwise leave a line in the thread.
  action.bot = "not-a-uuid";
  action.proposal.title = "Lost";
  action.status = ActionStatus::Done;
  // The hook is called directly, past the gateway, because the gateway would not produce an action
  // for such a bot.
  world.shared->action_changed(action, false);
  // The app still hears of the action itself. The "item" and "bot" events that follow a successful
  // recording are absent.
  EXPECT_EQ(kinds(drain(events)), std::vector<std::string>{"action"});
  EXPECT_TRUE(engine_log().logged("recording proposal 0190b1a2-0000-7000-8000-0000000000aa: "));
  EXPECT_TRUE(world.sent().empty());
}

TEST(IdTokensThroughTheGateway, AnAgentSeesTokensAndItsOutwardCallsCarryTheNumbers) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  GatewayWorld world;
  const auto bot = world.bot("Ada");
  // Gives the bot a current run, which is what the single notice further down is counted against.
  world.shared->set_run(bot, "run-1");
  const std::string steps = Json::array({
      {{"connect", world.gateway->issue(bot)}},
      {{"call", "docs_read"}, {"arguments", Json::object()}},
      {{"call", "docs_again"}, {"arguments", Json::object()}},
      {{"call", "mail_send"},
       {"arguments", {{"to", "ann@example.com"}, {"body", "Fnr [national ID #1] og [national ID #2]"}}}},
  }).dump();
  // The script answers with one result per step in the same order, so results[0] belongs to the
  // connect step and results[1] to docs_read.
  auto run = testing_support::run_mcp_script(world.gateway->url(), steps);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto results = Json::parse(run.out);
  const std::string read = results[1]["content"][0]["text"];
  EXPECT_NE(read.find("Kari [national ID #1], Ola [national ID #2]."), std::string::npos) << read;
  EXPECT_EQ(read.find("01019010046"), std::string::npos);
  const std::string again = results[2]["content"][0]["text"];
  // The number from the first read keeps #1, and the new one gets #3 because #2 is taken by Ola's.
  EXPECT_NE(again.find("Kari again: [national ID #1]. New: [national ID #3]."), std::string::npos) << again;
  EXPECT_EQ(MUST(world.store->lock()->setting("id_tokens:" + bot)), "3");

  // The outward call goes with the real numbers, and waits for the user.
  auto actions = world.actions(bot);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].status, ActionStatus::Pending);
  // Number 2 came in as 020285 10031 and goes out as eleven digits without the space.
  EXPECT_EQ(actions[0].payload, json(R"({"to":"ann@example.com","body":"Fnr 01019010046 og 02028510031"})"));

  // Two results with numbers in one run: one notice, with the first text's count.
  std::vector<std::string> notices;
  for (const auto& item : world.thread(bot))
    if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content)) notices.push_back(notice->text);
  ASSERT_EQ(notices.size(), 1u);
  // The first text held two numbers. The third came with a later text in the same run and neither
  // adds a notice nor changes the first.
  EXPECT_NE(notices[0].find("(2 so far in this run)"), std::string::npos) << notices[0];

  // After a restart the earlier tokens stay as written, and the call still waits for the user.
  world.restart();
  // The old gateway still had the earlier shared state as its hooks, so a new one is started over
  // the new state, and the bot is issued a new connection below.
  world.start();
  const std::string after = Json::array({
      {{"connect", world.gateway->issue(bot)}},
      {{"call", "mail_send"}, {"arguments", {{"to", "ann@example.com"}, {"body", "Fnr [national ID #1] igjen"}}}},
  }).dump();
  run = testing_support::run_mcp_script(world.gateway->url(), after);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto now = world.actions(bot);
  ASSERT_EQ(now.size(), 2u);
  // Compared with the list read before the restart, since the stored actions survive it.
  const auto later = world.action(GatewayWorld::added(actions, now));
  EXPECT_EQ(later.status, ActionStatus::Pending);
  EXPECT_EQ(later.payload, json(R"({"to":"ann@example.com","body":"Fnr [national ID #1] igjen"})"));
  // Numbering goes on from the stored 3. The number that was #3 before the restart is unknown to
  // the new state and becomes #4, and the other one becomes #5.
  EXPECT_EQ(world.shared->tokenize(bot, "31129910065 og 15057510061").text, "[national ID #4] og [national ID #5]");
}

}  // namespace
