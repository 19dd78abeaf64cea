// The engine's shared state on a real store: broadcasting, the bot's thread, notifications, the
// warning sentences, the queues and the gateway hooks that read the store and the run sets.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "shared_support.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "testing/must.hpp"

namespace {

using namespace shared_test;
using orbrand_engine::Notification;
using orbrand_ipc::Event;
using orbrand_ipc::Flag;
using orbrand_ipc::FlagKind;

// Two notices built from the same text compare equal, which lets the append test check both the
// emitted item and the stored one against a fresh call.
tavik_core::model::ItemContent notice(std::string text) {
  return tavik_core::model::ItemContent(tavik_core::model::Notice{std::move(text), false});
}

// Both kinds of event go through the same emit call, and the type of the event decides the
// channel: a frame lands on frames, a deleted bot on events.
TEST(SharedEmit, FramesAndEventsGoOnTheirOwnChannels) {
  World world;
  auto& channels = world.shared->channels();
  const Event frame(Event::Frame{"bot-1", "/9j/", 4, 3});
  const Event deleted(Event::BotDeleted{"bot-1"});

  // No subscriber: both are dropped, and a receiver taken afterwards finds nothing.
  world.shared->emit(frame);
  world.shared->emit(deleted);
  auto events = channels.events.subscribe();
  auto frames = channels.frames.subscribe();
  EXPECT_TRUE(drain(events).empty());
  EXPECT_TRUE(drain(frames).empty());

  world.shared->emit(frame);
  world.shared->emit(deleted);
  // The receivers must hold exactly one event, so a frame that leaked onto the events channel, or
  // an event sent twice, would show up here as an extra element.
  EXPECT_EQ(drain(frames), std::vector<Event>{frame});
  EXPECT_EQ(drain(events), std::vector<Event>{deleted});
  EXPECT_EQ(channels.events.capacity(), 1024u);
  EXPECT_EQ(channels.frames.capacity(), 8u);
}

// A successful append gives two events in a fixed order, first the new item and then the bot it
// belongs to. A failed one gives none, so subscribers do not hear of an item that was not stored.
TEST(SharedAppend, StoresThenEmitsTheItemAndTheBot) {
  World world;
  const auto bot = world.bot("Ada");
  // The receiver has to exist before the append, because a channel does not replay what was
  // emitted before the subscription.
  auto events = world.shared->channels().events.subscribe();

  MUST(world.shared->append(bot, notice("hello")));
  const auto got = drain(events);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"item", "bot"}));
  const auto& item = std::get<Event::Item>(got[0]);
  EXPECT_EQ(item.bot, bot);
  EXPECT_EQ(item.item.content, notice("hello"));
  // Reads back up to 10 items after a single append: finding exactly one rules out a double write,
  // and its equality with the event shows that subscribers get the item just as the store holds
  // it.
  const auto stored = MUST(world.store->lock()->items(bot, std::nullopt, 10));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], item.item);
  EXPECT_EQ(std::get<Event::Bot>(got[1]).bot.id, bot);

  // The store refuses a thread id that is no UUID: the error comes back and nothing is emitted.
  const auto refused = world.shared->append("not-a-uuid", notice("lost"));
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(drain(events).empty());

  // emit_bot of an unknown bot: its error, nothing emitted; of a known one: the bot as read.
  EXPECT_FALSE(world.shared->emit_bot("0190b1a2-0000-7000-8000-000000000000").ok());
  EXPECT_TRUE(drain(events).empty());
  MUST(world.shared->emit_bot(bot));
  EXPECT_EQ(kinds(drain(events)), std::vector<std::string>{"bot"});
}

// Presence is a counter, not a switch, so several places can report the user present at once. A
// notification goes out only while the count is zero, and one held back is dropped, not queued for
// later.
TEST(SharedNotify, TitlesWithTheBotAndHoldsBackWhileTheUserIsPresent) {
  World world;
  const auto bot = world.bot("Ada");
  world.shared->notify(bot, "one", "proposal-1");
  // No bot has this id, so there is no name to use as the title and the notification goes out
  // under Orbrand instead of failing.
  world.shared->notify("0190b1a2-0000-7000-8000-000000000000", "two");
  world.notifier->presence() += 2;
  world.shared->notify(bot, "held back");
  // Takes the count from 2 to 1, which still means present; the next decrement reaches 0 and lets
  // the third text through.
  world.notifier->presence() -= 1;
  world.shared->notify(bot, "still held back");
  world.notifier->presence() -= 1;
  world.shared->notify(bot, "three");
  // Five calls leave three entries. The two made while the count was 2 and 1 are missing even
  // after it returned to 0, and the proposal id is kept where one was given.
  EXPECT_EQ(world.sent(), (std::vector<Notification>{{"Ada", "one", "proposal-1"},
                                                       {"Orbrand", "two", std::nullopt},
                                                       {"Ada", "three", std::nullopt}}));
}

// The English sentence is compared word for word, so a change of wording in the engine has to be
// made here too.
struct WarningRow {
  Flag flag;
  std::string english;
};

// English is checked exactly, Norwegian only by its properties: it must differ from the English,
// have no placeholder left and name the flag's value. A new kind or detail needs a row here to be
// covered in either language.
TEST(FlagWarning, OneSentencePerKindAndDetailInBothLanguages) {
  // Within a kind the detail picks the sentence, and a detail the engine does not know falls back
  // to one of them. For a bad check digit, "something else" reads like "account"; for an
  // organisation, "odd" reads like "unknown"; for an invoice, an empty detail reads like
  // "unusual".
  const std::vector<WarningRow> rows = {
      {{FlagKind::Outside, "NO93 8601 1117 947", "mail from eve@example.org", {}},
       "«NO93 8601 1117 947» comes from mail from eve@example.org, not from you"},
      {{FlagKind::FirstRecipient, "ann@example.com", "", {}}, "Nothing has been sent to ann@example.com before"},
      {{FlagKind::Lookalike, "ann@examp1e.com", "ann@example.com", {}},
       "ann@examp1e.com looks like ann@example.com, which you use"},
      {{FlagKind::AccountChanged, "1234.56.78903", "tornvang.no", "9876.54.32109"},
       "The account number 1234.56.78903 is new from tornvang.no, whose mail gave 9876.54.32109 before"},
      {{FlagKind::BadCheckDigit, "NO00 1", "iban", {}}, "The IBAN NO00 1 does not add up: its check digits are wrong"},
      {{FlagKind::BadCheckDigit, "1234", "kid", {}}, "The KID 1234 does not add up (neither MOD10 nor MOD11)"},
      {{FlagKind::BadCheckDigit, "923609017", "organisation", {}},
       "The organisation number 923609017 does not add up: its check digit is wrong"},
      {{FlagKind::BadCheckDigit, "1234.56.78900", "account", {}},
       "The account number 1234.56.78900 does not add up: its check digit is wrong"},
      {{FlagKind::BadCheckDigit, "1234.56.78900", "something else", {}},
       "The account number 1234.56.78900 does not add up: its check digit is wrong"},
      {{FlagKind::Confidential, "bob@other.org", "mail from the lawyer", {}},
       "This bot read confidential mail from the lawyer in the last 24 hours; this goes outside your domain, to "
       "bob@other.org"},
      {{FlagKind::Organisation, "Nystartet AS", "new", "2026-11-02"},
       "Nystartet AS was founded 2026-11-02, less than two months ago: make sure it is who it says before you pay"},
      {{FlagKind::Organisation, "Nystartet AS", "new", std::nullopt},
       "Nystartet AS was founded , less than two months ago: make sure it is who it says before you pay"},
      {{FlagKind::Organisation, "Borte AS", "deleted", {}},
       "Borte AS is deleted from the Brønnøysund register: the company is dissolved"},
      {{FlagKind::Organisation, "Moms AS", "not_vat", {}}, "Moms AS charges VAT here, but is not in the VAT register"},
      {{FlagKind::Organisation, "Konkurs AS", "bankrupt", {}}, "Konkurs AS is bankrupt, says the Brønnøysund register"},
      {{FlagKind::Organisation, "Avvikling AS", "winding_up", {}},
       "Avvikling AS is being wound up, says the Brønnøysund register"},
      {{FlagKind::Organisation, "900000009", "unknown", {}},
       "The organisation number 900000009 is not in the Brønnøysund register"},
      {{FlagKind::Organisation, "900000009", "odd", {}},
       "The organisation number 900000009 is not in the Brønnøysund register"},
      {{FlagKind::NationalId, "2", "", {}},
       "It holds 2 national ID number(s), put back from the bot's tokens: check who it goes to"},
      {{FlagKind::Invoice, "1043", "double", "1042"},
       "Invoice 1043 is for the same amount as invoice 1042 from the same sender, read less than two weeks before: "
       "is it billed twice?"},
      {{FlagKind::Invoice, "1043", "amount_changed", "1 490,00"},
       "Invoice 1043 was read before with another amount, 1 490,00: has it been changed?"},
      {{FlagKind::Invoice, "1043", "unusual", "500,00"},
       "Invoice 1043 is more than three times what this sender usually invoices (500,00)"},
      {{FlagKind::Invoice, "1043", "", std::nullopt},
       "Invoice 1043 is more than three times what this sender usually invoices ()"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.english);
    // The language outlives a pass of the loop, which ends in Norwegian, so English has to be set
    // again before each exact comparison.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    EXPECT_EQ(orbrand_engine::flag_warning(row.flag), row.english);
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
    const auto norwegian = orbrand_engine::flag_warning(row.flag);
    EXPECT_NE(norwegian, row.english);
    // An opening brace in the result would mean that a placeholder in the translated sentence was
    // not filled in.
    EXPECT_EQ(norwegian.find('{'), std::string::npos) << norwegian;
    const std::string& value = row.flag.value;
    EXPECT_NE(norwegian.find(value), std::string::npos) << norwegian;
  }
  // Puts English back for the tests that follow, which compare English sentences. The loop uses
  // only checks that do not abort, so a failing row does not keep this line from running.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

// The text comes back unchanged when there are no flags and no attachments. Otherwise the flags
// follow in their own order, one line each, and the attachments share a single last line, joined
// by commas.
TEST(WithWarnings, AddsOneLinePerFlagThenTheAttachments) {
  orbrand_ipc::Action action;
  EXPECT_EQ(orbrand_engine::with_warnings("Waiting for you: Pay", action), "Waiting for you: Pay");
  action.proposal.flags = {{FlagKind::FirstRecipient, "ann@example.com", "", {}},
                           {FlagKind::Organisation, "Konkurs AS", "bankrupt", {}}};
  EXPECT_EQ(orbrand_engine::with_warnings("Pay", action),
            "Pay\n⚠ Nothing has been sent to ann@example.com before\n⚠ Konkurs AS is bankrupt, says the "
            "Brønnøysund register");
  action.proposal.attachments = {"faktura.pdf (12 KB)", "kvittering.jpg (80 KB)"};
  EXPECT_EQ(orbrand_engine::with_warnings("Pay", action),
            "Pay\n⚠ Nothing has been sent to ann@example.com before\n⚠ Konkurs AS is bankrupt, says the "
            "Brønnøysund register\n📎 faktura.pdf (12 KB), kvittering.jpg (80 KB)");
  // Without flags the attachment line follows the text directly, with no blank line where the
  // warnings were.
  action.proposal.flags.clear();
  EXPECT_EQ(orbrand_engine::with_warnings("Pay", action), "Pay\n📎 faktura.pdf (12 KB), kvittering.jpg (80 KB)");
}

// The senders report whether the task behind a queue can still be reached: true while its receiver
// lives, false after it is destroyed. Callers learn from the result that the request was not
// taken.
TEST(SharedQueues, ReachTheirTasksUntilTheTaskIsGone) {
  World world;
  auto at = world.now().plus_seconds(60);
  EXPECT_TRUE(world.shared->schedule({"proposal-1", at}));
  EXPECT_TRUE(world.shared->schedule({"proposal-2", std::nullopt}));
  EXPECT_TRUE(world.shared->request_restart("bot-1"));
  EXPECT_TRUE(world.shared->request_batch("bot-2"));
  auto& receivers = *world.receivers;
  // The answer is an optional in an optional. An empty outer one means the queue is open with
  // nothing waiting, a full outer one with an empty inner one means it is closed, and both full
  // means a value.
  EXPECT_EQ(receivers.scheduled.try_receive(),
            std::optional(std::optional(orbrand_engine::ScheduledAction{"proposal-1", at})));
  // Entries come out in the order they were sent, and a missing time arrives as missing, distinct
  // from the queue being empty or closed.
  EXPECT_EQ(receivers.scheduled.try_receive(),
            std::optional(std::optional(orbrand_engine::ScheduledAction{"proposal-2", std::nullopt})));
  EXPECT_EQ(receivers.scheduled.try_receive(), std::nullopt);  // open and empty
  EXPECT_EQ(receivers.restarts.try_receive(), std::optional(std::optional<std::string>("bot-1")));
  EXPECT_EQ(receivers.batches.try_receive(), std::optional(std::optional<std::string>("bot-2")));

  // The wake-up signal: rings before it is taken count once.
  world.shared->wake_tick();
  world.shared->wake_tick();
  // Two rings leave one signal: the first take finds it and the second finds nothing.
  EXPECT_TRUE(world.shared->tick_signal().try_receive().has_value());
  EXPECT_FALSE(world.shared->tick_signal().try_receive().has_value());

  // Destroys the receiving ends while the shared state keeps its senders, which is the situation
  // after a task has ended.
  world.receivers.reset();
  EXPECT_FALSE(world.shared->schedule({"proposal-3", std::nullopt}));
  EXPECT_FALSE(world.shared->request_restart("bot-1"));

  // The receiver sees the close once every sender is gone.
  auto [sender, receiver] = orbrand_engine::Queue<std::string>::make();
  EXPECT_TRUE(sender.send("last"));
  { auto gone = std::move(sender); }
  // Closing does not discard what was sent before: the value is delivered first, and the close is
  // reported by the next call.
  EXPECT_EQ(receiver.try_receive(), std::optional(std::optional<std::string>("last")));
  const auto closed = receiver.try_receive();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
}

// One table over the hooks that read the store and the run sets, each row a bot set up its way.
struct HookRow {
  std::string name;
  orbrand_ipc::BotPatch patch{};
  std::optional<std::string> trigger;  // a run started with this trigger
  // The case is tied to the run and not to the bot, so a row with a case must also have a trigger;
  // without one there is no run id to pass on.
  std::optional<std::string> case_id;
  bool replayed = false;
  bool unknown_bot = false;
  // What the hooks answer.
  bool has_run = false;
  bool rules = false;  // the policy holds the rule the patch gave
  bool rehearsal = false;
  // Turns false for a replay or a skill test, but stays true for a bot whose own stored setting is
  // rehearsal.
  bool proposes_instructions = false;
  bool bound = false;
};

// The bots are made anew for the rows, so what one row stores or starts does not reach the next.
// Checks come in two rounds: the answers while the run is on, and then what is left after it has
// ended.
TEST(SharedHooks, AnswerFromTheStoreAndTheRunSets) {
  World world;
  const orbrand_policy::Policy sends_allowed{
      {{orbrand_policy::ActionClass::Send, std::nullopt, orbrand_policy::Decision::Allow}}};
  // A bound for runs whose trigger names a delegated task.
  const orbrand_policy::Bound bound{{}, "example.com", orbrand_policy::Mandate::Look};
  // The world's own shared state was made without a hook for bounds, so a second one is made over
  // the same store and notifier with the hook passed in.
  auto made = orbrand_engine::Shared::make(
      world.store, world.notifier,
      [&](orbrand_store::Store&, std::string_view trigger) -> std::optional<orbrand_policy::Bound> {
        // The bound depends on how the run's trigger begins, so "task:7" gets one and "manual"
        // does not.
        if (trigger.starts_with("task:")) return bound;
        return std::nullopt;
      });
  auto& shared = *made.shared;

  // Rehearsal comes from three sources: the stored setting, a replay, or a trigger that begins
  // with the skill test prefix. The row whose trigger has that prefix in the middle shows that its
  // mere presence is not enough, and the unknown bot gives the same answers as a bot with nothing
  // set.
  const std::vector<HookRow> rows = {
      {.name = "a bot outside any run", .proposes_instructions = true},
      {.name = "a user's run", .trigger = "manual", .has_run = true, .proposes_instructions = true},
      {.name = "a delegated run with a case",
       .trigger = "task:7",
       .case_id = "case-9",
       .has_run = true,
       .proposes_instructions = true,
       .bound = true},
      {.name = "stored rules and rehearsal",
       .patch = {.policy = sends_allowed, .rehearsal = true},
       .rules = true,
       .rehearsal = true,
       .proposes_instructions = true},
      {.name = "replayed", .trigger = "manual", .replayed = true, .has_run = true, .rehearsal = true},
      {.name = "testing a skill",
       .trigger = "skill-test:0190b1a2-0000-7000-8000-00000000beef",
       .has_run = true,
       .rehearsal = true},
      {.name = "a trigger that only mentions a skill test", .trigger = "manual skill-test:", .has_run = true,
       .proposes_instructions = true},
      {.name = "a bot the store does not have", .unknown_bot = true, .proposes_instructions = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bot = row.unknown_bot ? "0190b1a2-0000-7000-8000-00000000dead" : world.bot("Ada", row.patch);
    std::optional<std::string> run;
    if (row.trigger) {
      // The guard ends with this block, so the store is free again before the hooks below read it.
      auto locked = world.store->lock();
      run = MUST(locked->start_run(MUST(locked->bot(bot)), *row.trigger));
      shared.set_run(bot, *run);
    }
    if (row.case_id) shared.set_run_case(*run, *row.case_id);
    if (row.replayed) {
      EXPECT_TRUE(shared.start_replay(bot, {"recorded-run"}));
    }

    EXPECT_EQ(shared.current_run(bot).has_value(), row.has_run);
    EXPECT_EQ(shared.current_run(bot), run);
    EXPECT_EQ(shared.policy(bot), row.rules ? sends_allowed : orbrand_policy::Policy{});
    EXPECT_EQ(shared.rehearsal(bot), row.rehearsal);
    // The tool's name counts as well as the bot's state: proposing instructions follows the row,
    // while sending mail gives false in all of them.
    EXPECT_EQ(shared.proposed_in_rehearsal(bot, "instructions_propose"), row.proposes_instructions);
    EXPECT_FALSE(shared.proposed_in_rehearsal(bot, "mail_send"));
    EXPECT_EQ(shared.bound(bot), row.bound ? std::optional(bound) : std::nullopt);
    EXPECT_EQ(shared.case_of(bot), row.case_id);

    // The mark for outside content starts unset, is set by reading and is cleared when the run
    // ends. That also holds for rows with no run, where ending the run has nothing else to clear.
    EXPECT_FALSE(shared.read_outside_this_run(bot));
    shared.read_outside(bot);
    EXPECT_TRUE(shared.read_outside_this_run(bot));
    shared.end_run(bot);
    EXPECT_FALSE(shared.read_outside_this_run(bot));
    // The case and the bound hang on the run, so they must go with it; otherwise the bot's next
    // run would start with the limits of the last one.
    EXPECT_EQ(shared.current_run(bot), std::nullopt);
    EXPECT_EQ(shared.case_of(bot), std::nullopt);
    EXPECT_EQ(shared.bound(bot), std::nullopt);
  }
}

// Breaks the database from outside in two steps, first one stored policy and then whole tables.
// Each hook is seen to give a real answer before its fallback is checked, except the policy of the
// second bot, which never had one.
TEST(SharedHooks, StoreErrorsGiveTheFallbacks) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World world;
  const orbrand_policy::Policy sends_allowed{
      {{orbrand_policy::ActionClass::Send, std::nullopt, orbrand_policy::Decision::Allow}}};
  // A stored policy that cannot be read is no policy.
  const auto spoiled = world.bot("Spoiled", {.policy = sends_allowed});
  EXPECT_EQ(world.shared->policy(spoiled), sends_allowed);
  // Cuts the stored JSON off in the middle through a separate program. The change shows at the
  // next call, so the policy is read from the store when asked for and not kept from the earlier
  // read.
  const auto spoil = testing_support::run({"/usr/bin/sqlite3", (world.home.path() / "orbrand.db").string(),
                                           "UPDATE bots SET policy = '{\"rules\":[{\"class\":' WHERE id = '" +
                                               spoiled + "'"});
  // Stops here if the update failed, as the check below would then blame the engine for a policy
  // that was never spoiled.
  ASSERT_EQ(spoil.exit_code, 0) << spoil.err;
  EXPECT_EQ(world.shared->policy(spoiled), orbrand_policy::Policy{});

  const auto bot = world.bot("Ada", {.rehearsal = true});
  std::string run;
  {
    auto locked = world.store->lock();
    run = MUST(locked->start_run(MUST(locked->bot(bot)), "task:1"));
  }
  // This hook gives a bound whatever the trigger is, so an empty answer later can only mean that
  // the run could not be read.
  auto made = orbrand_engine::Shared::make(world.store, world.notifier,
                                           [](orbrand_store::Store&, std::string_view) {
                                             return std::optional(orbrand_policy::Bound{});
                                           });
  made.shared->set_run(bot, run);
  made.shared->set_run_case(run, "case-1");
  EXPECT_TRUE(made.shared->rehearsal(bot));
  EXPECT_TRUE(made.shared->bound(bot).has_value());
  // The store's tables go away under it: every read fails from now on.
  const auto dropped = testing_support::run({"/usr/bin/sqlite3", (world.home.path() / "orbrand.db").string(),
                                             "PRAGMA foreign_keys=OFF; DROP TABLE runs; DROP TABLE bots;"});
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;
  EXPECT_EQ(made.shared->policy(bot), orbrand_policy::Policy{});
  EXPECT_FALSE(made.shared->rehearsal(bot));
  EXPECT_EQ(made.shared->bound(bot), std::nullopt);
  // The in-memory sets still answer.
  EXPECT_EQ(made.shared->current_run(bot), run);
  EXPECT_EQ(made.shared->case_of(bot), "case-1");
}

}  // namespace
