// Webhook calls of routines (tokens, body cuts, the limits kept per routine) and waking the
// routines that wait for another bot's runs.

#include <string>
#include <vector>

#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Condition;
using orbrand_ipc::Routine;
using orbrand_store::Store;
using orbrand_store::WebhookCall;
namespace schedule = tavik_core::orchestration;

// Returns a value, so it can use only EXPECT_TRUE, as gtest's ASSERT macros need a void function.
// A failed create is therefore reported with the store's error, and the caller goes on with a
// default Routine.
Routine create_ok(Store& store, const std::string& bot, const std::optional<Condition>& condition,
                  std::uint32_t minutes = 60) {
  auto made = store.create_routine(bot, "Hook", "Look at the call", schedule::Interval{minutes}, condition, "user");
  EXPECT_TRUE(made.ok()) << made.error().to_string();
  return made.ok() ? *made : Routine{};
}

// The default empty token asks the store to make one up. The 60-minute interval from create_ok
// keeps the routine from falling due by itself while a test moves the clock by a minute or so.
Routine webhook_routine(Store& store, const std::string& bot, const std::string& token = "") {
  return create_ok(store, bot, Condition::Webhook{token});
}

// The routine must have a condition, and it must be a webhook: std::get throws for another kind,
// and dereferencing an empty optional is undefined. The reference points into the routine, so it
// must not outlive it.
const std::string& token_of(const Routine& routine) {
  return std::get<Condition::Webhook>(*routine.condition).token;
}

// The piece is a string rather than a char so that characters of several UTF-8 bytes can be
// repeated whole.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Reads from the earliest instant, so every stored call comes back, in the order the store returns
// them. A failed read is reported here and gives an empty list.
std::vector<std::string> bodies(Store& store, const std::string& routine) {
  const auto calls = store.webhook_calls_since(routine, base::Instant::min());
  EXPECT_TRUE(calls.ok()) << calls.error().to_string();
  std::vector<std::string> out;
  if (calls.ok())
    for (const WebhookCall& call : *calls) out.push_back(call.body);
  return out;
}

TEST(Webhooks, EmptyTokenGetsARandomVersion4TokenAndAGivenOneIsKept) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  ClockedStore s;
  add_bot(s.store, "a");
  std::string tokens;
  // Twenty routines with no given token; the script counts distinct tokens, so a repeated one
  // would print less than 20.
  for (int i = 0; i < 20; ++i) {
    const Routine r = webhook_routine(s.store, "a");
    EXPECT_EQ(token_of(r).size(), 32u);
    EXPECT_EQ(token_of(r).find_first_not_of("0123456789abcdef"), std::string::npos) << token_of(r);
    tokens += token_of(r) + "\n";
  }
  // Python's uuid module judges the version and variant bits. Comparing u.hex with the token also
  // demands the plain form, lower case and without dashes. A failed assert ends the script with a
  // nonzero exit code and names the token on stderr.
  const auto out = testing_support::python(
      "import sys, uuid\n"
      "seen = set()\n"
      "for t in sys.stdin.read().split():\n"
      "    u = uuid.UUID(hex=t)\n"
      "    assert u.hex == t and u.version == 4 and u.variant == uuid.RFC_4122, t\n"
      "    seen.add(t)\n"
      "print(len(seen))\n",
      {}, tokens);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "20\n");

  // Capitals, a dash and a space show that a given token is neither normalised nor required to
  // look like a UUID.
  const Routine given = webhook_routine(s.store, "a", "My-Token 1");
  EXPECT_EQ(token_of(given), "My-Token 1");
  EXPECT_EQ(rows(s.store, "SELECT condition FROM routines WHERE id = '" + given.id + "'"),
            "{\"kind\":\"webhook\",\"token\":\"My-Token 1\"}\n");
}

TEST(Webhooks, CallsThatFindNoRoutineStoreNothing) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine off = webhook_routine(s.store, "a", "off");
  ASSERT_TRUE(s.store.set_routine_enabled(off.id, false).ok());
  webhook_routine(s.store, "a", "on");
  // A token stored empty by some other writer still never matches an empty call.
  exec(s.store,
       "UPDATE routines SET condition = '{\"kind\":\"webhook\",\"token\":\"\"}' WHERE id = '" + off.id + "'");
  // Enables the routine with the empty token again, so that the empty call below is turned away
  // because of its token and not because the routine is disabled.
  exec(s.store, "UPDATE routines SET enabled = 1");
  // Only id and next_run_at are captured, so the direct edits to enabled and condition further
  // down do not disturb the final comparison, while a call that moved a due time would.
  const std::string before = rows(s.store, "SELECT id, next_run_at FROM routines ORDER BY id");
  // "ON" and "on " differ from the stored "on" only by case and a trailing space, so matching has
  // to be exact.
  for (const char* token : {"", "unknown", "ON", "on "}) {
    SCOPED_TRACE(token);
    auto called = s.store.record_webhook(token, "body");
    ASSERT_TRUE(called.ok()) << called.error().to_string();
    EXPECT_EQ(*called, std::nullopt);
  }
  // Gives the routine a token that matches the next call exactly, which leaves enabled = 0 as the
  // reason for finding nothing.
  exec(s.store, "UPDATE routines SET enabled = 0, condition = '{\"kind\":\"webhook\",\"token\":\"off\"}' WHERE id = '" +
                    off.id + "'");
  EXPECT_EQ(s.store.record_webhook("off", "body").value(), std::nullopt) << "a disabled routine";
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM webhook_calls"), "0\n");
  EXPECT_EQ(rows(s.store, "SELECT id, next_run_at FROM routines ORDER BY id"), before);
}

TEST(Webhooks, CalledRoutineIsDueAtTheNextTick) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine hook = webhook_routine(s.store, "a", "tok");
  // Due after 5 minutes while the clock moves only one, so it must be missing from the due list
  // and keep its next_run_at.
  const Routine other = create_ok(s.store, "a", std::nullopt, 5);
  s.advance(60);
  auto called = s.store.record_webhook("tok", "{\"event\":\"push\"}");
  ASSERT_TRUE(called.ok()) << called.error().to_string();
  ASSERT_TRUE(called->has_value());
  EXPECT_EQ((*called)->id, hook.id);
  EXPECT_EQ((*called)->next_run_at, s.clock.now());
  const auto due = s.store.due_routines(s.clock.now()).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, hook.id);
  EXPECT_EQ(s.store.routine(other.id).value().next_run_at, other.next_run_at);
  EXPECT_EQ(s.store.webhook_calls_since(hook.id, base::Instant::min()).value(),
            (std::vector{WebhookCall{s.clock.now(), "{\"event\":\"push\"}"}}));
}

// Python's own count of characters is the oracle: the stored body is the original's first
// 16000 characters and still valid UTF-8.
TEST(Webhooks, LongBodiesAreCutByCharactersNeverInsideOne) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine hook = webhook_routine(s.store, "a", "tok");
  // Characters of one, two and four bytes, alone and mixed: 7000 times "aø😀" is 21000 characters
  // in 49000 bytes. With 15999 letters before two emoji, the 16000th character is a four-byte one
  // that must survive whole. 16000 times "ø" sits exactly on the limit and stays uncut, though it
  // takes 32000 bytes.
  const std::vector<std::string> originals = {
      repeat("a", 20000),         repeat("ø", 20000),       repeat("😀", 20000), repeat("aø😀", 7000),
      repeat("a", 15999) + "😀😀", repeat("ø", 16000),       "short ø 😀",
  };
  std::string input;
  for (const auto& body : originals) {
    s.advance(1);
    ASSERT_TRUE(s.store.record_webhook("tok", body).value().has_value());
  }
  const auto stored = bodies(s.store, hook.id);
  ASSERT_EQ(stored.size(), originals.size());
  // Original and stored body go on alternating lines, which works because no body contains a
  // newline.
  for (std::size_t i = 0; i < originals.size(); ++i) input += originals[i] + "\n" + stored[i] + "\n";
  // Strict decoding raises on a character cut in half, so broken UTF-8 shows as a nonzero exit
  // code. The slice [:-1] drops the empty piece after the last newline.
  const auto out = testing_support::python(
      "import sys\n"
      "lines = sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]\n"
      "for original, stored in zip(lines[0::2], lines[1::2]):\n"
      "    print(len(original), len(stored), original[:16000] == stored)\n",
      {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "20000 16000 True\n20000 16000 True\n20000 16000 True\n21000 16000 True\n"
            "16001 16000 True\n16000 16000 True\n9 9 True\n");
}

TEST(Webhooks, EachRoutineKeepsItsNewest500CallsOfThe30DaysBefore) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine busy = webhook_routine(s.store, "a", "busy");
  // Calls 0 to 500 are 501 in all, one over the limit, so just "call 0" has to go.
  for (int i = 0; i < 501; ++i) {
    s.advance(1);
    ASSERT_TRUE(s.store.record_webhook("busy", "call " + std::to_string(i)).value().has_value());
  }
  const auto kept = bodies(s.store, busy.id);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), "call 1");
  EXPECT_EQ(kept.back(), "call 500");

  // Calls in one instant keep the latest arrivals.
  ClockedStore same;
  add_bot(same.store, "a");
  const Routine frozen = webhook_routine(same.store, "a", "frozen");
  // The clock stands still here, so time cannot tell the calls apart. Of 0 to 501, the two
  // earliest arrivals are dropped and "2" comes first.
  for (int i = 0; i < 502; ++i) ASSERT_TRUE(same.store.record_webhook("frozen", std::to_string(i)).ok());
  EXPECT_EQ(bodies(same.store, frozen.id).front(), "2");

  // Age: only the called routine's old calls go, and only at its next call.
  ClockedStore aged;
  add_bot(aged.store, "a");
  const Routine one = webhook_routine(aged.store, "a", "one");
  const Routine two = webhook_routine(aged.store, "a", "two");
  ASSERT_TRUE(aged.store.record_webhook("one", "old one").ok());
  ASSERT_TRUE(aged.store.record_webhook("two", "old two").ok());
  // Exactly 30 days in seconds: a call of that age is still kept, so the age limit includes its
  // boundary.
  aged.advance(30 * 86400);
  ASSERT_TRUE(aged.store.record_webhook("one", "exactly 30 days later").ok());
  EXPECT_EQ(bodies(aged.store, one.id), (std::vector<std::string>{"old one", "exactly 30 days later"}));
  aged.advance(1);
  EXPECT_EQ(bodies(aged.store, one.id).size(), 2u) << "nothing is pruned between calls";
  // "old one" is now 30 days and one second old and goes, while the call made a second ago stays.
  ASSERT_TRUE(aged.store.record_webhook("one", "a second more").ok());
  EXPECT_EQ(bodies(aged.store, one.id), (std::vector<std::string>{"exactly 30 days later", "a second more"}));
  // As old as the call just dropped, but its own routine has not been called since.
  EXPECT_EQ(bodies(aged.store, two.id), std::vector<std::string>{"old two"});
}

TEST(Webhooks, CallsSinceAreStrictlyLaterAndGoWithTheirRoutine) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine hook = webhook_routine(s.store, "a", "tok");
  const Routine other = webhook_routine(s.store, "a", "other");
  std::vector<base::Instant> times;
  for (int i = 0; i < 3; ++i) {
    // Steps of a quarter second make the later-than comparison depend on fractions of a second.
    s.clock.set(*s.clock.now().plus(std::chrono::milliseconds(250)));
    times.push_back(s.clock.now());
    ASSERT_TRUE(s.store.record_webhook("tok", "call " + std::to_string(i)).ok());
  }
  ASSERT_TRUE(s.store.record_webhook("other", "elsewhere").ok());
  // The call received at times[0] itself is left out, so a reader can pass the time of the last
  // call it saw without getting that call twice.
  EXPECT_EQ(s.store.webhook_calls_since(hook.id, times[0]).value(),
            (std::vector{WebhookCall{times[1], "call 1"}, WebhookCall{times[2], "call 2"}}));
  EXPECT_TRUE(s.store.webhook_calls_since(hook.id, times[2]).value().empty());
  EXPECT_TRUE(s.store.webhook_calls_since("nope", base::Instant::min()).value().empty());

  // A time that cannot be parsed fails the whole read instead of dropping the one bad row.
  exec(s.store, "UPDATE webhook_calls SET received_at = 'now' WHERE body = 'call 0'");
  EXPECT_TRUE(failure_text(s.store.webhook_calls_since(hook.id, base::Instant::min()))
                  .starts_with("Conversion error from type Text at index: 0, "));

  auto gone = s.store.delete_routine(hook.id);
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_EQ(gone->id, hook.id);
  EXPECT_EQ(failure_text(s.store.routine(hook.id)), "no routine " + hook.id);
  // Deleting the routine took its three calls along and left the other routine's call alone.
  EXPECT_EQ(rows(s.store, "SELECT routine_id, body FROM webhook_calls"), other.id + "|elsewhere\n");
}

// Callers may give two routines the same token; the oldest one takes every call, whatever
// order the rows were written in.
TEST(Webhooks, SharedTokenAlwaysCallsTheOldestRoutine) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine first = webhook_routine(s.store, "a", "shared");
  s.advance(60);
  const Routine second = webhook_routine(s.store, "a", "shared");
  // Dates the routine inserted second before the first, so insertion order and created_at disagree
  // and only the latter can pick it.
  exec(s.store, "UPDATE routines SET created_at = '2024-01-01T00:00:00+00:00' WHERE id = '" + second.id + "'");
  for (int i = 0; i < 5; ++i) {
    s.advance(1);
    // value_or turns a call that found no routine into a plain id mismatch, so the loop can
    // continue.
    EXPECT_EQ(s.store.record_webhook("shared", "x").value().value_or(Routine{}).id, second.id);
  }
  EXPECT_EQ(bodies(s.store, first.id).size(), 0u);
  EXPECT_EQ(bodies(s.store, second.id).size(), 5u);
}

TEST(Webhooks, StoredCallStaysWhenALaterStepFails) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine hook = webhook_routine(s.store, "a", "tok");
  // Aborts every update of routines but leaves inserts into webhook_calls alone, so the failure
  // strikes when the called routine is to be made due, after its call is stored.
  exec(s.store, "CREATE TRIGGER frozen BEFORE UPDATE ON routines BEGIN SELECT RAISE(ABORT, 'routines are frozen'); END");
  EXPECT_EQ(failure_text(s.store.record_webhook("tok", "kept")), "routines are frozen");
  EXPECT_EQ(bodies(s.store, hook.id), std::vector<std::string>{"kept"});
}

TEST(WakeAfterRun, WakesOnlyEnabledRoutinesWaitingForThatBot) {
  ClockedStore s;
  for (const char* bot : {"a", "b", "watched", "other"}) add_bot(s.store, bot);
  const Routine waiting = create_ok(s.store, "a", Condition::RunFinished{"watched"});
  const Routine also_waiting = create_ok(s.store, "b", Condition::RunFinished{"watched"});
  const Routine disabled = create_ok(s.store, "b", Condition::RunFinished{"watched"});
  ASSERT_TRUE(s.store.set_routine_enabled(disabled.id, false).ok());
  create_ok(s.store, "a", Condition::RunFinished{"other"});
  // Its token equals the watched bot's name, so a match on the text without the condition's kind
  // would wake it wrongly.
  create_ok(s.store, "a", Condition::Webhook{"watched"});
  create_ok(s.store, "a", std::nullopt);

  s.advance(300);
  // Whole rows are compared, so a change to any column would show. Bot "a" owns routines, but none
  // waits for it.
  const std::string before = rows(s.store, "SELECT * FROM routines ORDER BY id");
  for (const char* bot : {"nobody", "a"}) {
    SCOPED_TRACE(bot);
    auto woken = s.store.wake_routines_after(bot);
    ASSERT_TRUE(woken.ok()) << woken.error().to_string();
    EXPECT_TRUE(woken->empty());
    EXPECT_EQ(rows(s.store, "SELECT * FROM routines ORDER BY id"), before);
  }

  auto woken = s.store.wake_routines_after("watched");
  ASSERT_TRUE(woken.ok()) << woken.error().to_string();
  ASSERT_EQ(woken->size(), 2u);
  std::vector<std::string> ids = {(*woken)[0].id, (*woken)[1].id};
  // Both sides are sorted because the order of the woken routines is not under test.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {waiting.id, also_waiting.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  for (const Routine& r : *woken) EXPECT_EQ(r.next_run_at, s.clock.now());
  // Only 5 of the 60 minutes have passed, so the two woken routines are the only ones due.
  EXPECT_EQ(s.store.due_routines(s.clock.now()).value().size(), 2u);
  EXPECT_NE(s.store.routine(disabled.id).value().next_run_at, s.clock.now());
}

TEST(WakeAfterRun, RoutinesWokenBeforeAFailureStayWoken) {
  ClockedStore s;
  for (const char* bot : {"a", "watched"}) add_bot(s.store, bot);
  const Routine first = create_ok(s.store, "a", Condition::RunFinished{"watched"}, 10);
  const Routine second = create_ok(s.store, "a", Condition::RunFinished{"watched"}, 20);
  // The trigger blocks the second routine alone, so waking the first can succeed before the call
  // fails.
  exec(s.store, "CREATE TRIGGER stuck BEFORE UPDATE ON routines WHEN old.id = '" + second.id +
                    "' BEGIN SELECT RAISE(ABORT, 'this one is stuck'); END");
  s.advance(60);
  EXPECT_EQ(failure_text(s.store.wake_routines_after("watched")), "this one is stuck");
  // The call returned an error, yet the first routine's new time remains: the updates are not
  // rolled back together.
  EXPECT_EQ(s.store.routine(first.id).value().next_run_at, s.clock.now());
  EXPECT_EQ(s.store.routine(second.id).value().next_run_at, second.next_run_at);
}

}  // namespace
}  // namespace store_tests
