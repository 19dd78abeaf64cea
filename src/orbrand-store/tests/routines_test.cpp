// Routines: creation checks, next times on the clock, the due list, watermarks, waking after a
// run, and webhook calls with their limits.

#include <string>
#include <vector>

#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Condition;
using orbrand_ipc::Routine;
using orbrand_store::Store;
namespace schedule = tavik_core::orchestration;

// Drives the store's routine calls against a clock the test sets by hand, comparing the returned
// records and the raw SQLite rows with exact texts. A routine goes in through creation, gets a
// next time from its schedule, and is then moved along by switching it or by advancing it.
// Creating and switching count from the store's own clock, so that clock must be set before the
// call, while advancing and the due list use the time passed in. Raw SQL plants values and
// triggers for the failure cases.
schedule::Schedule every(std::uint32_t minutes) { return schedule::Interval{minutes}; }
schedule::Schedule once(const char* time) { return schedule::Once{at(time)}; }

// A refused creation is recorded as a failure but does not stop the test: an ASSERT cannot be used
// in a function that returns a value. The caller then goes on with an empty Routine, so later
// checks in that test may fail as well.
Routine create_ok(Store& store, const std::string& bot, const schedule::Schedule& when,
                  const std::optional<Condition>& condition = std::nullopt, const std::string& name = "Morning mail") {
  auto made = store.create_routine(bot, name, "Read the new mail", when, condition, "user");
  EXPECT_TRUE(made.ok()) << made.error().to_string();
  return made.ok() ? *made : Routine{};
}

// Keeps the order of the list, so comparing ids checks the sorting as well as the membership.
std::vector<std::string> ids(const std::vector<Routine>& routines) {
  std::vector<std::string> out;
  for (const auto& r : routines) out.push_back(r.id);
  return out;
}

// Comparing text pins the written form too: the offset is +00:00, and a fraction of a second
// appears only when there is one.
std::string time_or_null(const std::optional<base::Instant>& t) {
  return t ? orbrand_store::time_text(*t) : "NULL";
}

// Several cases carry more than one fault on purpose, and the message that comes back shows which
// check ran first. The clock stands at 10:00:00Z throughout.
TEST(Routines, CreationChecksInOrderTheFirstFaultWinning) {
  ClockedStore s;
  add_bot(s.store, "a");
  add_bot(s.store, "b");
  struct Case {
    const char* name;
    std::string bot;
    std::string routine_name;
    std::string prompt;
    schedule::Schedule when;
    std::optional<Condition> condition;
    std::string want;
  };
  // Together the cases fix this order: the schedule itself, blank name or prompt, waiting for
  // itself, the awaited bot's existence, then whether a next time exists. The first case breaks
  // the first three rules at once and must still report the interval. A one-off at exactly
  // 10:00:00 is refused like one a second earlier, so a next time must be strictly later than now.
  // The prompt of U+3000, an ideographic space, counts as blank, so blankness is not limited to
  // ASCII white space.
  const Case cases[] = {
      {"the schedule's own refusal comes first", "a", " ", "", every(0), Condition::RunFinished{"a"},
       "The interval must be at least one minute"},
      {"a bad time of day", "a", "x", "y", schedule::Daily{"25:99", "UTC"}, std::nullopt,
       "“25:99” is not a time like 09:30"},
      {"a blank name", "a", " \t\n", "p", every(5), Condition::RunFinished{"a"}, "a routine needs a name and a prompt"},
      {"a blank prompt", "a", "n", "\u3000", every(5), std::nullopt, "a routine needs a name and a prompt"},
      {"waiting for itself", "a", "n", "p", once("2020-01-01T00:00:00Z"), Condition::RunFinished{"a"},
       "a bot cannot wait for itself to finish"},
      {"waiting for a bot that is not there", "a", "n", "p", once("2020-01-01T00:00:00Z"),
       Condition::RunFinished{"ghost"}, "no bot ghost"},
      {"a one-off in the past", "a", "n", "p", once("2025-03-03T09:59:59Z"), Condition::RunFinished{"b"},
       "the schedule never runs"},
      {"a one-off at this very moment", "a", "n", "p", once("2025-03-03T10:00:00Z"), std::nullopt,
       "the schedule never runs"},
      {"an event schedule", "a", "n", "p", schedule::On{schedule::PrComment{}}, std::nullopt,
       "the schedule never runs"},
      {"a bot without a row", "ghost", "n", "p", every(5), std::nullopt, "no bot ghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = s.store.create_routine(c.bot, c.routine_name, c.prompt, c.when, c.condition, "user");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().to_string(), c.want);
  }
  // No refused creation may leave a row, whichever check stopped it.
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM routines"), "0\n");
}

TEST(Routines, NewRoutineIsStoredTrimmedAndReadsBack) {
  ClockedStore s;
  add_bot(s.store, "a");
  add_bot(s.store, "b");
  // Bot b has to exist because the condition waits for it. The white space around the name and
  // prompt is there to be cut off, while the spaces inside stay.
  auto made = s.store.create_routine("a", "  Morning mail \n", "\tRead the new mail  ", every(30),
                                     Condition::RunFinished{"b"}, "bot");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->id.size(), 36u);
  EXPECT_EQ(made->bot, "a");
  EXPECT_EQ(made->name, "Morning mail");
  EXPECT_EQ(made->prompt, "Read the new mail");
  EXPECT_EQ(made->schedule, every(30));
  EXPECT_EQ(made->condition, Condition(Condition::RunFinished{"b"}));
  EXPECT_TRUE(made->enabled);
  EXPECT_EQ(made->created_by, "bot");
  EXPECT_EQ(made->created_at, at("2025-03-03T10:00:00Z"));
  EXPECT_EQ(made->last_run_at, std::nullopt);
  // Reads the columns directly to pin the stored JSON. The watermark is already the creation time
  // because this routine has a condition.
  EXPECT_EQ(rows(s.store, "SELECT schedule, condition, watermark, last_run_at FROM routines"),
            "{\"kind\":\"interval\",\"minutes\":30}|{\"kind\":\"run_finished\",\"bot\":\"b\"}|"
            "2025-03-03T10:00:00+00:00|NULL\n");
  // A failed read becomes an empty Routine here, so it shows up as a plain mismatch.
  EXPECT_EQ(s.store.routine(made->id).value_or(Routine{}), *made);
}

TEST(Routines, NextTimesFollowTheClock) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine r = create_ok(s.store, "a", every(30));
  EXPECT_EQ(time_or_null(r.next_run_at), "2025-03-03T10:30:00+00:00") << "never due at its creation";

  // Switching off computes the next time afresh from the clock: 10:20 plus 30 minutes gives 10:50,
  // not the earlier 10:30.
  s.clock.set(at("2025-03-03T10:20:00Z"));
  auto off = s.store.set_routine_enabled(r.id, false);
  ASSERT_TRUE(off.ok()) << off.error().to_string();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(time_or_null(off->next_run_at), "2025-03-03T10:50:00+00:00") << "a disabled routine keeps a next time";
  // The time asked about lies years after 10:50, so only the disabled state can keep the routine
  // off the list.
  EXPECT_TRUE(s.store.due_routines(at("2030-01-01T00:00:00Z")).value().empty());

  // The stored 10:50 has passed by now. Switching on counts from 11:10 and gives 11:40, so the
  // missed time is not made up and the routine is not due at once.
  s.clock.set(at("2025-03-03T11:10:00Z"));
  auto on = s.store.set_routine_enabled(r.id, true);
  ASSERT_TRUE(on.ok()) << on.error().to_string();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(time_or_null(on->next_run_at), "2025-03-03T11:40:00+00:00");
  // The bound is inclusive: a millisecond before 11:40 nothing is due, at 11:40 sharp the routine
  // is.
  EXPECT_TRUE(s.store.due_routines(at("2025-03-03T11:39:59.999Z")).value().empty());
  EXPECT_EQ(ids(s.store.due_routines(at("2025-03-03T11:40:00Z")).value()), std::vector{r.id});

  // With false the routine moves on without counting as run, so the last run stays empty. The
  // interval starts from the time passed in, not from the due time: 11:41 plus 30 minutes is
  // 12:11, not 12:10.
  auto passed = s.store.advance_routine(r.id, at("2025-03-03T11:41:00Z"), false);
  ASSERT_TRUE(passed.ok()) << passed.error().to_string();
  EXPECT_EQ(time_or_null(passed->next_run_at), "2025-03-03T12:11:00+00:00");
  EXPECT_EQ(passed->last_run_at, std::nullopt);

  // With true the same time also becomes the last run. Its 250 milliseconds carry over into the
  // next time instead of being rounded away.
  auto ran = s.store.advance_routine(r.id, at("2025-03-03T12:11:00.250Z"), true);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(time_or_null(ran->next_run_at), "2025-03-03T12:41:00.250+00:00");
  EXPECT_EQ(time_or_null(ran->last_run_at), "2025-03-03T12:11:00.250+00:00");

  for (const char* name : {"set_routine_enabled", "advance_routine", "routine", "delete_routine"}) {
    SCOPED_TRACE(name);
    // A std::string makes the comparisons below compare text; two const char pointers would
    // compare addresses.
    const std::string n = name;
    auto result = n == "set_routine_enabled" ? s.store.set_routine_enabled("nope", true)
                  : n == "advance_routine"   ? s.store.advance_routine("nope", at("2025-03-03T12:00:00Z"), true)
                  : n == "routine"           ? s.store.routine("nope")
                                             : s.store.delete_routine("nope");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "no routine nope");
  }
}

// A one-off has a single time, so once that is past the next time becomes empty, and an empty next
// time is never due.
TEST(Routines, OneOffRunsOnceAndIsNeverDueAgain) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Routine r = create_ok(s.store, "a", once("2025-03-03T12:00:00Z"));
  EXPECT_EQ(time_or_null(r.next_run_at), "2025-03-03T12:00:00+00:00");
  EXPECT_EQ(ids(s.store.due_routines(at("2025-03-03T12:00:00Z")).value()), std::vector{r.id});

  auto ran = s.store.advance_routine(r.id, at("2025-03-03T12:00:05Z"), true);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(ran->next_run_at, std::nullopt);
  EXPECT_EQ(time_or_null(ran->last_run_at), "2025-03-03T12:00:05+00:00");
  // The column must hold a real NULL, not some text standing for no time.
  EXPECT_EQ(rows(s.store, "SELECT next_run_at IS NULL FROM routines"), "1\n");
  EXPECT_TRUE(s.store.due_routines(at("9999-01-01T00:00:00Z")).value().empty());
  // Switching it off and on after its time finds no further time either.
  s.clock.set(at("2025-03-03T12:00:05Z"));
  // The clock had to pass noon first. Switching on counts from the clock, and at 10:00 noon would
  // still lie ahead.
  EXPECT_EQ(s.store.set_routine_enabled(r.id, true).value().next_run_at, std::nullopt);
}

TEST(Routines, DueListSkipsArchivedBotsAndComesSoonestFirst) {
  ClockedStore s;
  add_bot(s.store, "a");
  add_bot(s.store, BotRow{.id = "gone", .archived = true});
  // Made in the order 10:45, 10:15, 10:30, so a due list in creation order would fail the check
  // below.
  const Routine late = create_ok(s.store, "a", every(45));
  const Routine early = create_ok(s.store, "a", every(15));
  const Routine middle = create_ok(s.store, "a", every(30));
  // This one falls at 10:01 and the disabled one at 10:02. Both would head the due list at 11:00
  // if they were not left out. An archived bot can still be given a routine.
  const Routine archived = create_ok(s.store, "gone", every(1));
  const Routine off = create_ok(s.store, "a", every(2));
  ASSERT_TRUE(s.store.set_routine_enabled(off.id, false).ok());

  EXPECT_EQ(ids(s.store.due_routines(at("2025-03-03T11:00:00Z")).value()),
            (std::vector{early.id, middle.id, late.id}));
  EXPECT_EQ(ids(s.store.due_routines(at("2025-03-03T10:29:59Z")).value()), std::vector{early.id});
  EXPECT_EQ(ids(s.store.routines(std::string("gone")).value()), std::vector{archived.id});
  // The clock is not moved between the creations, so the order checked here is the order of
  // insertion.
  EXPECT_EQ(ids(s.store.routines(std::nullopt).value()),
            (std::vector{late.id, early.id, middle.id, archived.id, off.id}))
      << "every routine, archived bots' too, oldest first";
}

// Archiving a bot keeps its rows but lists it no more and turns off its routines only; a
// missing id is no error. A failing second statement leaves the first one undone too.
TEST(Routines, ArchivingABotTurnsOffItsRoutinesOnly) {
  ClockedStore s;
  add_bot(s.store, "a");
  add_bot(s.store, "b");
  const Routine mine = create_ok(s.store, "a", every(15));
  const Routine other = create_ok(s.store, "b", every(15));
  ASSERT_TRUE(s.store.archive_bot("a").ok());
  EXPECT_TRUE(s.store.bot("a").ok()) << "the row stays";
  EXPECT_EQ(rows(s.store, "SELECT id || ':' || archived FROM bots ORDER BY id"), "a:1\nb:0\n");
  EXPECT_FALSE(s.store.routine(mine.id).value().enabled);
  EXPECT_TRUE(s.store.routine(other.id).value().enabled);
  EXPECT_TRUE(s.store.archive_bot("nobody").ok());

  // Puts back the state from before the first archiving, so the second attempt has a routine to
  // turn off. This must come before the trigger exists, which would refuse the switch too.
  ASSERT_TRUE(s.store.set_routine_enabled(mine.id, true).ok());
  exec(s.store, "UPDATE bots SET archived = 0 WHERE id = 'a'");
  // A row trigger fires only when a row is updated, so the bot needs a routine for the failure to
  // happen. ABORT undoes just the statement that raised it, so the archived flag can be back at 0
  // only if the whole archiving was rolled back.
  exec(s.store,
       "CREATE TRIGGER routines_kept BEFORE UPDATE OF enabled ON routines "
       "BEGIN SELECT RAISE(ABORT, 'routines are kept'); END;");
  EXPECT_EQ(s.store.archive_bot("a").error().to_string(), "routines are kept");
  EXPECT_EQ(rows(s.store, "SELECT archived FROM bots WHERE id = 'a'"), "0\n");
}

// The plan checked is that of the SQL written out here, so a due query changed in the store needs
// the same change here to stay covered.
TEST(Routines, DueListIsServedByTheIndexOnEnabledAndNextTime) {
  ClockedStore s;
  const std::string plan = rows(s.store,
                                "EXPLAIN QUERY PLAN SELECT id FROM routines WHERE enabled = 1 AND next_run_at IS NOT "
                                "NULL AND next_run_at <= '2025' AND bot_id IN (SELECT id FROM bots WHERE archived = 0) "
                                "ORDER BY next_run_at");
  EXPECT_NE(plan.find("USING INDEX routines_due"), std::string::npos) << plan;
  // SQLite names a temporary B-tree in the plan when it has to sort. Its absence means the index
  // already yields the rows soonest first.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST(Routines, Watermarks) {
  ClockedStore s;
  add_bot(s.store, "a");
  // Only the condition differs between these two: with one the watermark starts at the creation
  // time, without one it is empty until set.
  const Routine with = create_ok(s.store, "a", every(5), Condition::NewMail{});
  const Routine without = create_ok(s.store, "a", every(5));
  EXPECT_EQ(s.store.routine_watermark(with.id).value(), with.created_at);
  EXPECT_EQ(s.store.routine_watermark(without.id).value(), std::nullopt);

  ASSERT_TRUE(s.store.set_routine_watermark(without.id, at("2025-03-04T08:00:00.5Z")).ok());
  EXPECT_EQ(s.store.routine_watermark(without.id).value(), at("2025-03-04T08:00:00.5Z"));
  EXPECT_TRUE(s.store.set_routine_watermark("nope", at("2025-03-04T08:00:00Z")).ok()) << "the id is not checked";

  auto unknown = s.store.routine_watermark("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "no routine nope");

  // Setting takes an instant, so text that is no time has to be planted with SQL.
  exec(s.store, "UPDATE routines SET watermark = 'yesterday' WHERE id = '" + with.id + "'");
  auto bad = s.store.routine_watermark(with.id);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().to_string().starts_with("Conversion error from type Text at index: 0, "))
      << bad.error().to_string();
}

// A stored value that cannot be read fails the whole read, named by its column's position.
TEST(Routines, UnreadableRowFailsTheWholeRead) {
  struct Case {
    const char* name;
    const char* column;
    const char* value;
    // Position of the column in the row being read, counted from zero, as the error message gives
    // it.
    int index;
  };
  const Case cases[] = {
      {"a schedule with a word after it", "schedule", "{\"kind\":\"interval\",\"minutes\":5} x", 4},
      {"a schedule of an unknown kind", "schedule", "{\"kind\":\"hourly\"}", 4},
      {"a condition with a word after it", "condition", "{\"kind\":\"new_mail\"}x", 10},
      {"a condition as a position", "condition", "{\"kind\":0}", 10},
      {"a next time that is not a time", "next_run_at", "soon", 6},
      {"a last run without an offset", "last_run_at", "2025-03-03T10:00:00", 7},
      {"a creation time that is not a time", "created_at", "", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so one case's spoilt row cannot fail the reads of the next.
    ClockedStore s;
    add_bot(s.store, "a");
    const Routine good = create_ok(s.store, "a", every(5));
    const Routine bad = create_ok(s.store, "a", every(5));
    // Makes the row due. Its own next time is 10:05 while the clock says 10:00, so the due list
    // would otherwise skip it and never meet the bad column.
    exec_with(s.store, "UPDATE routines SET next_run_at = '2000-01-01T00:00:00+00:00' WHERE id = ?1", bad.id);
    // A column name cannot be a bound parameter, so it is joined into the SQL; the value and the
    // id are bound.
    exec_with(s.store, std::string("UPDATE routines SET ") + c.column + " = ?2 WHERE id = ?1", bad.id, c.value);
    // The comma after the number keeps an index of 1 from matching 10. The rest of the message is
    // left unchecked.
    const std::string want = "Conversion error from type Text at index: " + std::to_string(c.index) + ", ";
    EXPECT_TRUE(failure_text(s.store.routine(bad.id)).starts_with(want)) << failure_text(s.store.routine(bad.id));
    // The readable routine does not come back either: one bad row fails the list instead of being
    // dropped from it.
    EXPECT_TRUE(failure_text(s.store.routines(std::nullopt)).starts_with(want));
    EXPECT_TRUE(failure_text(s.store.routines(std::string("a"))).starts_with(want));
    // The word soon replaces the due time set above and sorts after any text that starts with a
    // digit, so the due query passes over this row without reading it.
    if (std::string_view(c.column) != "next_run_at") {
      EXPECT_TRUE(failure_text(s.store.due_routines(s.clock.now())).starts_with(want));
    }
    EXPECT_TRUE(s.store.routine(good.id).ok());
  }
}

}  // namespace
}  // namespace store_tests
