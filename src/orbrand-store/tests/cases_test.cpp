// Cases: opening them whole or not at all, members in the order added, entries and their
// limits, the lists, and the questions routines ask about them.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Case;
using orbrand_ipc::CaseEntry;
using orbrand_ipc::CaseEntryKind;
using orbrand_ipc::CaseStatus;
using orbrand_store::CaseChange;
using orbrand_store::CaseCounts;
using orbrand_store::StalledCase;
using orbrand_store::Store;

// The piece is appended whole, so repeat("ø", 4000) gives 4000 characters in 8000 bytes. The tests
// of the entry limit rest on that difference.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Keeps the order of the list, so one comparison checks both which cases came back and how they
// were sorted.
std::vector<std::string> titles(const std::vector<Case>& cases) {
  std::vector<std::string> out;
  for (const auto& c : cases) out.push_back(c.title);
  return out;
}

TEST(Cases, OpeningTrimsTheTitleAndListsEachMemberOnce) {
  ClockedStore s;
  auto opened = s.store.open_case(" \t Roof repair \n", std::string("a"), {"a", "b", "a"});
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  // 36 is the length of a UUID in its hyphenated form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(opened->id.size(), 36u);
  EXPECT_EQ(opened->title, "Roof repair");
  EXPECT_EQ(opened->status, CaseStatus::Open);
  EXPECT_EQ(opened->members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opened->opened_by, "a");
  EXPECT_EQ(opened->created_at, s.clock.now());
  EXPECT_EQ(opened->updated_at, s.clock.now());
  EXPECT_EQ(opened->entries, 0u);
  // Reading the case back and comparing the whole record ties what open_case returns to what is in
  // the database. A failed read becomes an empty Case, which cannot equal the opened one, so it
  // shows as a mismatch.
  EXPECT_EQ(s.store.case_(opened->id).value_or(Case{}), *opened);

  const Case by_user = MUST(s.store.open_case("Claim", std::nullopt, {}));
  EXPECT_EQ(by_user.opened_by, std::nullopt);
  EXPECT_TRUE(by_user.members.empty()) << "the opener is not made a member";

  // U+2003 is a space outside ASCII. A title made only of such characters must count as blank too,
  // so trimming by the ASCII set alone would fail the third round.
  for (const char* blank : {"", "   ", "\u2003\n"}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(failure_text(s.store.open_case(blank, std::nullopt, {"a"})), "a case needs a title");
  }
  EXPECT_EQ(failure_text(s.store.case_("nope")), "no case nope");
}

// A failure half-way leaves nothing behind; the failing trigger comes from the real sqlite3
// program, on the file the store has open.
TEST(Cases, OpeningIsAllOrNothing) {
  REQUIRE_PROGRAM(sqlite3_program);
  ClockedStore s;
  // The trigger refuses only the bot named 'refused', which stands last in the member list below.
  // The case and the members before it have therefore been accepted by the time the call fails.
  sqlite_cli_ok(s.file(),
                "CREATE TRIGGER refuse_member BEFORE INSERT ON case_members WHEN new.bot_id = 'refused' "
                "BEGIN SELECT RAISE(ABORT, 'this member is refused'); END;");
  EXPECT_EQ(failure_text(s.store.open_case("Dispute", std::nullopt, {"a", "b", "refused"})), "this member is refused");
  // One row with both counts: columns are joined by a bar and the row ends in a line break, so two
  // empty tables read as "0|0\n".
  EXPECT_EQ(rows(s.store, "SELECT (SELECT COUNT(*) FROM cases), (SELECT COUNT(*) FROM case_members)"), "0|0\n");
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction around it open,
  // so the store has to roll back itself. SQLite reports 1 here only when no transaction is
  // active.
  EXPECT_EQ(sqlite3_get_autocommit(connection(s.store)), 1) << "no transaction left open";
  // The trigger is still in place. The same title without the refused member goes through, so the
  // earlier failure left neither a row nor a connection state that blocks the next call.
  EXPECT_TRUE(s.store.open_case("Dispute", std::nullopt, {"a", "b"}).ok());
}

TEST(Cases, MembersComeInTheOrderAdded) {
  ClockedStore s;
  const Case c = MUST(s.store.open_case("Purchase", std::nullopt, {"zed", "amy", "kim"}));
  EXPECT_EQ(c.members, (std::vector<std::string>{"zed", "amy", "kim"})) << "not in key order";

  struct Step {
    const char* bot;
    bool add;
    std::vector<std::string> want;
  };
  // The steps build on each other, and each list is the full membership after that step. Removing
  // zed and adding it again puts it last, since its old place is gone. Adding amy, already a
  // member, keeps its place, and removing bob, who never was one, changes nothing.
  const Step steps[] = {
      {"zed", false, {"amy", "kim"}},
      {"zed", true, {"amy", "kim", "zed"}},
      {"amy", true, {"amy", "kim", "zed"}},
      {"bob", false, {"amy", "kim", "zed"}},
      {"kim", false, {"amy", "zed"}},
      {"kim", true, {"amy", "zed", "kim"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.add ? "add " : "remove ") + step.bot);
    // With a new instant for each step, updated_at can equal the clock only if this very step
    // wrote it. That includes the steps that leave the list as it was, such as adding amy again.
    s.advance(1);
    ASSERT_TRUE(s.store.set_case_member(c.id, step.bot, step.add).ok());
    const Case read = s.store.case_(c.id).value();
    EXPECT_EQ(read.members, step.want);
    EXPECT_EQ(read.updated_at, s.clock.now()) << "every change of members moves the case";
    // Membership afterwards equals what was asked for, whether or not the step changed anything.
    EXPECT_EQ(s.store.is_case_member(c.id, step.bot).value(), step.add);
  }
  // The list reads members by the same order of adding as the single read, so a case looks the
  // same from both.
  EXPECT_EQ(s.store.cases(std::string("kim"), false).value().at(0).members,
            (std::vector<std::string>{"amy", "zed", "kim"}));
}

TEST(Cases, MemberChangesOnCasesWithoutARow) {
  ClockedStore s;
  // SQLite leaves foreign keys unenforced unless they are switched on, so this failure also shows
  // that the store's connection has them on. The database's own text comes through here, not the
  // "no case" message that other calls give.
  EXPECT_EQ(failure_text(s.store.set_case_member("nope", "a", true)), "FOREIGN KEY constraint failed");
  // Removing a member that is not there deletes no row and breaks no constraint, so the call
  // succeeds even for an unknown case. For a success failure_text gives "ok".
  EXPECT_EQ(failure_text(s.store.set_case_member("nope", "a", false)), "ok");
  EXPECT_FALSE(s.store.is_case_member("nope", "a").value());
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM case_members"), "0\n");

  // The two steps are separate: a failure to move the case leaves the membership in place.
  const Case c = MUST(s.store.open_case("Claim", std::nullopt, {}));
  // Only updates of cases are refused, so the insert into case_members passes and the step after
  // it, which moves updated_at, fails.
  exec(s.store, "CREATE TRIGGER frozen BEFORE UPDATE ON cases BEGIN SELECT RAISE(ABORT, 'cases are frozen'); END");
  // A caller that gets a failure here cannot conclude that the membership is unchanged: the next
  // line finds the bot added.
  EXPECT_EQ(failure_text(s.store.set_case_member(c.id, "a", true)), "cases are frozen");
  EXPECT_TRUE(s.store.is_case_member(c.id, "a").value());
}

TEST(Cases, EntriesAreTrimmedAndCountedInCharacters) {
  ClockedStore s;
  const Case c = MUST(s.store.open_case("Claim", std::nullopt, {"a"}));
  struct Case_ {
    const char* name;
    std::string text;
    std::optional<std::string> key;
    std::string want;  // the stored text, or the failure
    std::optional<std::string> want_key;
  };
  // The first text has 4004 characters before trimming, two of white space at each end, and is
  // accepted, so the limit applies after the trim. 4000 emoji take 16000 bytes and pass while 4001
  // plain letters fail, so characters are counted and not bytes.
  const Case_ cases[] = {
      {"4000 characters after trimming", " \n" + repeat("ø", 4000) + "\t ", std::string(" k "), repeat("ø", 4000), "k"},
      {"4000 emoji", repeat("😀", 4000), std::nullopt, repeat("😀", 4000), std::nullopt},
      {"4001 characters", repeat("a", 4001), std::nullopt, "an entry can be at most 4000 characters", std::nullopt},
      {"4001 characters of two bytes", repeat("ø", 4001), std::nullopt, "an entry can be at most 4000 characters",
       std::nullopt},
      {"only white space", " \t\n\u00a0", std::nullopt, "an empty entry", std::nullopt},
      {"a blank key is none", "fact", std::string("   "), "fact", std::nullopt},
  };
  int stored = 0;
  for (const Case_& e : cases) {
    SCOPED_TRACE(e.name);
    s.advance(1);
    auto added = s.store.add_case_entry(c.id, std::string("a"), CaseEntryKind::Fact, e.key, e.text, true);
    // One column serves both outcomes. If a row meant to be stored fails, its error text differs
    // from the wanted text; if a row meant to fail is stored, the entry's text differs from the
    // wanted message.
    if (!added.ok()) {
      EXPECT_EQ(added.error().to_string(), e.want);
      continue;
    }
    ++stored;
    EXPECT_EQ(added->text, e.want);
    EXPECT_EQ(added->key, e.want_key);
    EXPECT_EQ(added->bot, "a");
    EXPECT_EQ(added->kind, CaseEntryKind::Fact);
    EXPECT_TRUE(added->outside);
    EXPECT_EQ(added->created_at, s.clock.now());
    // The newest entry comes last in the list, and it equals the record the call returned in every
    // field.
    EXPECT_EQ(s.store.case_entries(c.id).value().back(), *added);
    EXPECT_EQ(s.store.case_(c.id).value().updated_at, s.clock.now());
  }
  // Failed attempts must not count: of the six rows three are stored, so the case reports 3.
  EXPECT_EQ(s.store.case_(c.id).value().entries, static_cast<std::uint32_t>(stored));
  // The expression key IS NULL is 1 or 0 for each row, so its sum counts the entries without a
  // key. The emoji and the blank key make 2, which shows that a blank key is stored as NULL and
  // not as empty text.
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*), SUM(key IS NULL) FROM case_entries"), "3|2\n");
}

TEST(Cases, EntriesGoOnlyIntoExistingCasesAndNeverByHalves) {
  ClockedStore s;
  // An unknown case is reported by name here, unlike in set_case_member, where the foreign key's
  // message comes through.
  EXPECT_EQ(failure_text(s.store.add_case_entry("nope", std::nullopt, CaseEntryKind::Note, std::nullopt, "hi", false)),
            "no case nope");
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM case_entries"), "0\n");

  const Case c = MUST(s.store.open_case("Claim", std::nullopt, {}));
  // The clock moves before the closing, the late entry and the refused entry, so updated_at tells
  // which of them last moved the case.
  s.advance(10);
  ASSERT_TRUE(s.store.set_case_status(c.id, CaseStatus::Closed).ok());
  s.advance(10);
  const CaseEntry late = MUST(s.store.add_case_entry(c.id, std::nullopt, CaseEntryKind::Status, std::nullopt, "Closed, but noted", false));
  EXPECT_EQ(late.bot, std::nullopt);
  EXPECT_EQ(s.store.case_(c.id).value().updated_at, s.clock.now()) << "a closed case still takes entries";

  exec(s.store, "CREATE TRIGGER refuse BEFORE INSERT ON case_entries BEGIN SELECT RAISE(ABORT, 'refused'); END");
  s.advance(10);
  EXPECT_EQ(failure_text(s.store.add_case_entry(c.id, std::nullopt, CaseEntryKind::Note, std::nullopt, "x", false)),
            "refused");
  // A stored entry's created_at and its case's updated_at are the same instant, so late.created_at
  // is where the case stood before the refused attempt, ten seconds ago by now.
  EXPECT_EQ(s.store.case_(c.id).value().updated_at, late.created_at) << "the case did not move either";
  EXPECT_EQ(sqlite3_get_autocommit(connection(s.store)), 1);
}

TEST(Cases, StatusChangesMoveTheCase) {
  ClockedStore s;
  const Case c = MUST(s.store.open_case("Claim", std::nullopt, {}));
  // Closing a closed case changes no status but still moves updated_at, hence Closed twice in a
  // row. The last round shows that a closed case can be opened again.
  for (CaseStatus status : {CaseStatus::Closed, CaseStatus::Closed, CaseStatus::Open}) {
    s.advance(5);
    ASSERT_TRUE(s.store.set_case_status(c.id, status).ok());
    const Case read = s.store.case_(c.id).value();
    EXPECT_EQ(read.status, status);
    EXPECT_EQ(read.updated_at, s.clock.now());
  }
  // A status change for an unknown case is a failure, whereas removing a member from one is not.
  EXPECT_EQ(failure_text(s.store.set_case_status("nope", CaseStatus::Closed)), "no case nope");
}

TEST(Cases, ListsOpenOrAllMostRecentlyUpdatedFirst) {
  ClockedStore s;
  // In seconds from here: first is opened at 0, second at 1 and closed at 2; closed gets its
  // status at 3, and first gets two entries at 4. The last updates are thus 4 for first, 3 for
  // closed and 1 for second, which gives the order wanted below.
  const Case first = MUST(s.store.open_case("first", std::nullopt, {"a"}));
  s.advance(1);
  const Case second = MUST(s.store.open_case("second", std::nullopt, {"b"}));
  s.advance(1);
  const Case closed = MUST(s.store.open_case("closed", std::nullopt, {"a", "b"}));
  s.advance(1);
  ASSERT_TRUE(s.store.set_case_status(closed.id, CaseStatus::Closed).ok());
  s.advance(1);
  MUST(s.store.add_case_entry(first.id, std::string("a"), CaseEntryKind::Note, std::nullopt, "one", false));
  MUST(s.store.add_case_entry(first.id, std::nullopt, CaseEntryKind::Note, std::nullopt, "two", false));

  struct Case_ {
    std::optional<std::string> member;
    bool all;
    std::vector<std::string> want;
  };
  // No member means no filter by member, and all set to false keeps only open cases. A member in
  // no case gives an empty list, not a failure.
  const Case_ cases[] = {
      {std::nullopt, false, {"first", "second"}},
      {std::nullopt, true, {"first", "closed", "second"}},
      {std::string("a"), false, {"first"}},
      {std::string("a"), true, {"first", "closed"}},
      {std::string("nobody"), true, {}},
  };
  for (const Case_& c : cases) {
    SCOPED_TRACE(c.member.value_or("any") + (c.all ? ", all" : ", open"));
    EXPECT_EQ(titles(s.store.cases(c.member, c.all).value()), c.want);
  }
  // The positions follow the update times: 0 is first, 1 is closed, 2 is second.
  const auto all = s.store.cases(std::nullopt, true).value();
  EXPECT_EQ(all[0].entries, 2u);
  EXPECT_EQ(all[1].members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all[2].entries, 0u);
}

TEST(Cases, ListHoldsThe200MostRecentlyUpdated) {
  ClockedStore s;
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    // Each case gets its own instant, so the order of the list follows from the times alone and no
    // tie has to be broken.
    s.advance(1);
    ids.push_back(MUST(s.store.open_case("case " + std::to_string(i), std::nullopt, {"a"})).id);
  }
  // The oldest case is touched last, so it leads the list.
  s.advance(1);
  MUST(s.store.add_case_entry(ids[0], std::nullopt, CaseEntryKind::Note, std::nullopt, "news", false));
  const auto listed = s.store.cases(std::string("a"), false).value();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[0].title, "case 0");
  EXPECT_EQ(listed[1].title, "case 249");
  // Case 0 takes the first place and cases 249 down to 51 fill the other 199. Cases 1 to 50 drop
  // off without an error, so a full list of 200 does not tell a caller whether there were more.
  EXPECT_EQ(listed[199].title, "case 51");
}

TEST(Cases, ChangesForABotAreOthersEntriesInItsOpenCases) {
  ClockedStore s;
  const Case mine = MUST(s.store.open_case("mine", std::nullopt, {"me", "you"}));
  const Case closed = MUST(s.store.open_case("closed", std::nullopt, {"me", "you"}));
  const Case elsewhere = MUST(s.store.open_case("elsewhere", std::nullopt, {"you"}));
  // The clock does not move between this line and the next entry, so that entry's created_at
  // equals since exactly. It must stay out, as only entries strictly after the instant count.
  const base::Instant since = s.clock.now();
  MUST(s.store.add_case_entry(mine.id, std::string("you"), CaseEntryKind::Note, std::nullopt, "at the same instant: not after it", false));
  s.advance(1);
  MUST(s.store.add_case_entry(mine.id, std::string("me"), CaseEntryKind::Note, std::nullopt, "my own", false));
  s.advance(1);
  const CaseEntry yours = MUST(s.store.add_case_entry(mine.id, std::string("you"), CaseEntryKind::Note, std::nullopt, "yours", false));
  s.advance(1);
  // The user's entry has no bot, and it must count as someone else's. In SQL a plain <> between
  // NULL and 'me' is not true, so a filter written that way would lose this entry.
  const CaseEntry users = MUST(s.store.add_case_entry(mine.id, std::nullopt, CaseEntryKind::Note, std::nullopt, "the user's", false));
  // Written while the case is still open and closed only afterwards: what keeps it out is the
  // status when the question is asked, not when the entry was made.
  MUST(s.store.add_case_entry(closed.id, std::string("you"), CaseEntryKind::Note, std::nullopt, "in a case to be closed", false));
  MUST(s.store.add_case_entry(elsewhere.id, std::string("you"), CaseEntryKind::Note, std::nullopt, "in a case I am not in", false));
  s.advance(1);
  ASSERT_TRUE(s.store.set_case_status(closed.id, CaseStatus::Closed).ok());

  EXPECT_EQ(s.store.case_changes_for("me", since).value(),
            (std::vector{CaseChange{mine.id, std::string("you"), yours.created_at},
                         CaseChange{mine.id, std::nullopt, users.created_at}}));
  // Asking from the instant of yours leaves yours itself out, so a caller can pass the last
  // instant it has seen without getting that entry again.
  EXPECT_EQ(s.store.case_changes_for("me", yours.created_at).value(),
            (std::vector{CaseChange{mine.id, std::nullopt, users.created_at}}));

  // Membership is looked up when the question is asked, so leaving a case hides entries made while
  // the bot was still a member.
  ASSERT_TRUE(s.store.set_case_member(mine.id, "me", false).ok());
  EXPECT_TRUE(s.store.case_changes_for("me", since).value().empty());
}

TEST(Cases, StalledCasesAreTheBotsOpenOnesUpdatedStrictlyBefore) {
  ClockedStore s;
  const Case older = MUST(s.store.open_case("older", std::nullopt, {"me"}));
  s.advance(60);
  const Case newer = MUST(s.store.open_case("newer", std::nullopt, {"me"}));
  const Case closed = MUST(s.store.open_case("closed", std::nullopt, {"me"}));
  ASSERT_TRUE(s.store.set_case_status(closed.id, CaseStatus::Closed).ok());
  MUST(s.store.open_case("not mine", std::nullopt, {"you"}));
  s.advance(60);

  // With older updated at 0 seconds, newer at 60 and the question asked at 120, both are stalled,
  // the longest untouched first. The case closed at 60 and the one of another bot stay out.
  EXPECT_EQ(s.store.stalled_cases_for("me", s.clock.now()).value(),
            (std::vector{StalledCase{older.id, older.updated_at}, StalledCase{newer.id, newer.updated_at}}));
  // At the limit of 60 newer is not strictly before it, which leaves older alone; at the limit of
  // 0 nothing is left.
  EXPECT_EQ(s.store.stalled_cases_for("me", newer.updated_at).value(),
            (std::vector{StalledCase{older.id, older.updated_at}}));
  EXPECT_TRUE(s.store.stalled_cases_for("me", older.updated_at).value().empty());
}

TEST(Cases, CountsOfAPeriod) {
  ClockedStore s;
  // The first case is opened at this very instant, so it counts only if the start of a period
  // belongs to it.
  const base::Instant from = s.clock.now();
  const Case both = MUST(s.store.open_case("opened and closed in the period", std::nullopt, {}));
  s.advance(10);
  ASSERT_TRUE(s.store.set_case_status(both.id, CaseStatus::Closed).ok());
  const Case touched_later = MUST(s.store.open_case("closed, then touched after the period", std::nullopt, {}));
  ASSERT_TRUE(s.store.set_case_status(touched_later.id, CaseStatus::Closed).ok());
  MUST(s.store.open_case("still open", std::nullopt, {}));
  s.advance(10);
  const base::Instant to = s.clock.now();
  MUST(s.store.open_case("opened at the end: outside", std::nullopt, {}));
  // The entry moves updated_at of the closed case to the end of the period, although its status
  // was set ten seconds earlier.
  MUST(s.store.add_case_entry(touched_later.id, std::nullopt, CaseEntryKind::Note, std::nullopt, "later", false));

  // Opened: one case at 0 seconds and two at 10, so 3. Closed: only the first, because a closed
  // case counts where its last update lies, and the other one's now lies at 20.
  EXPECT_EQ(s.store.cases_between(from, to).value(), (CaseCounts{3, 1}));
  // The next period starts where the last one ended. It takes the case opened at 20 and the closed
  // case touched at 20.
  EXPECT_EQ(s.store.cases_between(to, *to.plus_seconds(1)).value(), (CaseCounts{1, 1}));
  // The case opened at from is not in the period that ends there, so neighbouring periods never
  // count an opening twice.
  EXPECT_EQ(s.store.cases_between(*from.plus_seconds(-10), from).value(), (CaseCounts{0, 0}));
}

TEST(Cases, ActionsOfACaseOldestFirstWithoutRehearsals) {
  ClockedStore s;
  add_bot(s.store, "a");
  const Case c = MUST(s.store.open_case("Claim", std::nullopt, {"a"}));
  // Added before the earlier one on purpose: the order of the result must come from created_at and
  // not from the order of the rows.
  add_action(s.store, {.id = "later", .bot = "a", .run = std::string("r1"), .status = "done",
                       .created_at = "2025-03-03T11:00:00+00:00", .case_id = c.id});
  add_action(s.store, {.id = "rehearsed", .bot = "a", .status = "simulated",
                       .created_at = "2025-03-03T09:00:00+00:00", .case_id = c.id});
  add_action(s.store, {.id = "earlier", .bot = "a", .created_at = "2025-03-03T10:00:00.5+00:00", .case_id = c.id});
  add_action(s.store, {.id = "unattached", .bot = "a", .created_at = "2025-03-03T08:00:00+00:00"});
  exec(s.store, "UPDATE actions SET decided_via = 'app', decided_at = '2025-03-03T11:01:00+00:00' WHERE id = 'later'");

  const auto actions = s.store.case_actions(c.id).value();
  // Four actions were added and two come back. The simulated one and the one without a case stay
  // out, though they have the earliest times.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].id, "earlier");
  EXPECT_EQ(actions[0].status, orbrand_ipc::ActionStatus::Pending);
  EXPECT_EQ(actions[0].created_at, at("2025-03-03T10:00:00.5Z"));
  EXPECT_EQ(actions[1].id, "later");
  EXPECT_EQ(actions[1].run, "r1");
  EXPECT_EQ(actions[1].case_id, c.id);
  EXPECT_EQ(actions[1].klass, orbrand_policy::ActionClass::Send);
  EXPECT_EQ(actions[1].decided_via, orbrand_ipc::DecidedVia::App);
  EXPECT_EQ(actions[1].proposal.title, "Send a reply");
  EXPECT_EQ(actions[1].proposal.recipients, std::vector<std::string>{"a@example.com"});
  EXPECT_EQ(base::json::write(actions[1].payload), "{\"to\":\"a@example.com\"}");
  EXPECT_TRUE(s.store.case_actions("nope").value().empty());

  // The texts of an enumeration match by exact case, so 'Send' is unknown. The action earlier
  // still reads well, yet the whole call fails; index 4 is the column of the class, counted from
  // 0.
  exec(s.store, "UPDATE actions SET class = 'Send' WHERE id = 'later'");
  EXPECT_TRUE(failure_text(s.store.case_actions(c.id)).starts_with("Conversion error from type Text at index: 4, "));
}

// A status or kind outside the known names fails the whole read, never a shorter list.
TEST(Cases, UnknownStatusOrKindFailsTheWholeRead) {
  ClockedStore s;
  const Case good = MUST(s.store.open_case("good", std::nullopt, {"a"}));
  const Case bad = MUST(s.store.open_case("bad", std::nullopt, {"a"}));
  MUST(s.store.add_case_entry(bad.id, std::nullopt, CaseEntryKind::Note, std::nullopt, "fine", false));
  MUST(s.store.add_case_entry(bad.id, std::nullopt, CaseEntryKind::Note, std::nullopt, "about to be unreadable", false));

  // Set by SQL because the store's own call takes a CaseStatus and offers no way to write an
  // unknown text.
  exec(s.store, "UPDATE cases SET status = 'Open' WHERE id = '" + bad.id + "'");
  // Index 2 fits both the status of a case and the kind of an entry, as each is the third column
  // of its query. Only the start of the message is compared.
  const std::string status_failure = "Conversion error from type Text at index: 2, ";
  EXPECT_TRUE(failure_text(s.store.case_(bad.id)).starts_with(status_failure)) << failure_text(s.store.case_(bad.id));
  EXPECT_TRUE(failure_text(s.store.cases(std::nullopt, true)).starts_with(status_failure));
  EXPECT_TRUE(failure_text(s.store.cases(std::string("a"), true)).starts_with(status_failure));
  EXPECT_TRUE(s.store.case_(good.id).ok());

  exec(s.store, "UPDATE case_entries SET kind = 'memo' WHERE text = 'about to be unreadable'");
  EXPECT_TRUE(failure_text(s.store.case_entries(bad.id)).starts_with(status_failure))
      << failure_text(s.store.case_entries(bad.id));

  // The other entry still has its unknown kind, but the failure names column 6, the time, so this
  // entry is met first. As text 'noon' sorts after a timestamp, which shows that entries are not
  // ordered by the created_at text.
  exec(s.store, "UPDATE case_entries SET kind = 'note', created_at = 'noon' WHERE text = 'fine'");
  EXPECT_TRUE(
      failure_text(s.store.case_entries(bad.id)).starts_with("Conversion error from type Text at index: 6, "));
}

}  // namespace
}  // namespace store_tests
