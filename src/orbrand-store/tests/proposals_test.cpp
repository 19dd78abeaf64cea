// Proposals: the status machine, twins, approval with edits, rehearsals, two handles on one
// file, and what bad input and unreadable rows do.

#include <functional>
#include <stdexcept>

#include "proposal_fixtures.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_ipc::RejectReason;
using orbrand_store::Store;

// Where a proposal is when the operation under test meets it. Made at 09:00, decided at 09:01,
// carried out or taken back at 09:02; a scheduled one is due at 09:30 and claimed then.
enum class From {
  Pending,
  Scheduled,
  // Its stored status is `executing`, the same as for Executing. What differs is the way there: it
  // was approved by rule for a later time, so the row still carries execute_at.
  Claimed,
  Executing,
  Done,
  Failed,
  Rejected,
  RejectedWithReason,
  // Stored as `rejected`, with the text given to `undo` in the result column; there is no status
  // of its own for it.
  Undone,
  Expired,
  // Made in its end state by `simulate`, so it is never pending and none of the deciding steps in
  // `bring` apply to it.
  Simulated,
  Uncertain,
};

// The order of these times matters: an undo at 09:02 falls before the due time of 09:30, and
// because the decision and creation times differ, a check can tell which of the two a column
// holds.
constexpr const char* made_at = "2025-03-01T09:00:00Z";
constexpr const char* decided_at = "2025-03-01T09:01:00Z";
constexpr const char* ended_at = "2025-03-01T09:02:00Z";
constexpr const char* due_at = "2025-03-01T09:30:00Z";


// Makes one row for bot-a and walks it to the wanted state through the store's own operations,
// with one exception for Uncertain, then returns its id. The bot must exist already. The clock is
// left at the last step taken, so a caller that cares about the time sets it again. The default
// hash is the one `Twins` proposes a second time.
std::string bring(ClockedStore& s, From from, const std::string& hash = "h") {
  s.set(made_at);
  if (from == From::Simulated) return MUST(s.store.simulate(mail("bot-a", hash))).id;
  const std::string id = propose_new(s.store, mail("bot-a", hash)).id;
  if (from == From::Pending) return id;
  s.set(decided_at);
  const orbrand_ipc::Proposal card{.title = "Send"};
  switch (from) {
    case From::Rejected:
    case From::RejectedWithReason:
      // MUST unwraps the result and leaves an optional, which is empty when the transition was
      // refused. Checking it here makes a broken setup show up as such and not as a puzzling
      // failure in the operation under test.
      EXPECT_TRUE(MUST(s.store.reject(id, DecidedVia::App, "ann")));
      if (from == From::RejectedWithReason) {
        EXPECT_TRUE(MUST(s.store.set_reject_reason(id, RejectReason::NotToAnswer)));
      }
      break;
    case From::Expired: EXPECT_TRUE(MUST(s.store.expire(id))); break;
    // All three begin with the same approval by rule for 09:30, with nobody named as decider. That
    // is why the expected rows for these states read `rule|NULL` where the others read `app|ann`.
    case From::Scheduled:
    case From::Claimed:
    case From::Undone:
      EXPECT_TRUE(MUST(s.store.approve(id, std::nullopt, card, at(due_at), DecidedVia::Rule, std::nullopt)));
      if (from == From::Claimed) {
        // The clock has to reach the due time first: a claim at 09:02 would be refused and the row
        // would stay scheduled.
        s.set(due_at);
        EXPECT_TRUE(MUST(s.store.claim_scheduled(id)));
      } else if (from == From::Undone) {
        s.set(ended_at);
        EXPECT_TRUE(MUST(s.store.undo(id, "taken back")));
      }
      break;
    // Executing, Done, Failed and Uncertain. An approval without a due time goes straight to
    // `executing`, which is where Executing stops; the other three add one more step from there.
    default:
      EXPECT_TRUE(MUST(s.store.approve(id, std::nullopt, card, std::nullopt, DecidedVia::App, "ann")));
      s.set(ended_at);
      // `finish_action` returns the row itself and not an optional, so there is no value to test
      // for here. It also does not report a refusal, which is why the table in `StatusMachine`
      // needs `unchanged_row_back`.
      if (from == From::Done) MUST(s.store.finish_action(id, ActionStatus::Done, "sent"));
      if (from == From::Failed) MUST(s.store.finish_action(id, ActionStatus::Failed, "refused"));
      // The tool gateway's own statement at its start; the store has no operation for it.
      if (from == From::Uncertain)
        exec(s.store, "UPDATE actions SET status = 'uncertain', result = 'unsure' WHERE id = '" + id + "'");
      break;
  }
  return id;
}

using Op = std::function<base::Result<std::optional<Action>>(Store&, const std::string&)>;

// Gives `finish_action` the return type of the other operations so that it fits `Op`. On success
// the optional always holds a row, even when the store changed nothing, so an empty optional can
// never mean a refusal for the two finish operations.
base::Result<std::optional<Action>> finish(Store& store, const std::string& id, ActionStatus status,
                                           const char* result) {
  auto action = TRY(store.finish_action(id, status, result));
  return std::optional<Action>(std::move(action));
}

// The lambdas below use this without capturing it, which works because it has static storage
// duration.
const orbrand_ipc::Proposal any_card{.title = "Send"};
// The first nullopt means the arguments are approved as proposed; the second means no due time, so
// the row goes to `executing` at once.
const Op approve_now = [](Store& s, const std::string& id) {
  return s.approve(id, std::nullopt, any_card, std::nullopt, DecidedVia::App, "ann");
};
// Noon lies after the 09:05 at which the table approves, so the row has to wait as `scheduled`.
const Op approve_later = [](Store& s, const std::string& id) {
  return s.approve(id, std::nullopt, any_card, at("2025-03-01T12:00:00Z"), DecidedVia::Rule, std::nullopt);
};
// Channel and name differ from the App and ann that `bring` uses. If a second rejection wrongly
// went through, the row would change to `chat|NULL` and the comparison would catch it.
const Op reject = [](Store& s, const std::string& id) { return s.reject(id, DecidedVia::Chat, std::nullopt); };
const Op expire = [](Store& s, const std::string& id) { return s.expire(id); };
const Op claim = [](Store& s, const std::string& id) { return s.claim_scheduled(id); };
const Op undo = [](Store& s, const std::string& id) { return s.undo(id, "taken back"); };
const Op finish_done = [](Store& s, const std::string& id) { return finish(s, id, ActionStatus::Done, "sent"); };
// Status and text both differ from `finish_done`, so finishing a done row again would be visible
// if it overwrote anything.
const Op finish_failed = [](Store& s, const std::string& id) { return finish(s, id, ActionStatus::Failed, "refused"); };
const Op reason_wrong_recipient = [](Store& s, const std::string& id) {
  return s.set_reject_reason(id, RejectReason::WrongRecipient);
};
// Differs from the NotToAnswer that `bring` sets, so the table can tell a replaced reason from one
// that was kept.
const Op reason_handled = [](Store& s, const std::string& id) {
  return s.set_reject_reason(id, RejectReason::HandledByMe);
};

// The columns a transition may set.
constexpr const char* machine_columns =
    "SELECT status, decided_at, execute_at, decided_via, decided_by, result, executed_at, reject_reason "
    "FROM actions WHERE id = ";

// Turns the placeholders of an expected row into times as the store writes them. With a decision
// at 09:01, `{D}` becomes 2025-03-01T09:01:00+00:00: the column holds an offset where the
// constants have a Z.
std::string expand(std::string text, const char* now) {
  const std::pair<const char*, const char*> names[] = {
      {"{D}", decided_at}, {"{E}", due_at}, {"{X}", ended_at}, {"{N}", now}};
  // Each search starts again from the front, which ends because the inserted time contains no
  // placeholder. The 3 in the replacement is the length of a name such as `{D}`, so a longer name
  // would need another length. The position is called `at_` so that it does not hide the function
  // `at` used in the same statement.
  for (const auto& [name, time] : names)
    for (auto at_ = text.find(name); at_ != std::string::npos; at_ = text.find(name))
      text.replace(at_, 3, orbrand_store::time_text(at(time)));
  return text;
}

// Runs one operation on one row per case, each in a store of its own, and looks at both the
// returned value and the stored row. A refused transition is a success with an empty optional, not
// an error.
TEST(StoreProposals, StatusMachine) {
  struct Case {
    const char* name;
    From from;
    Op op;
    // The clock when the operation runs, after `bring` has finished. It decides the outcome only
    // for claims: with a due time of 09:30:00, a claim at 09:29:59.999 is refused and one at
    // 09:30:00 exactly goes through.
    const char* now;
    // The row after a transition ({D} decision, {E} due, {X} ended, {N} now); nullptr: no
    // proposal and the row byte for byte as before.
    const char* want;
    // For `finish_action` off `executing`: the row comes back, unchanged.
    bool unchanged_row_back = false;
  };
  // Two things are easy to miss in the expected rows. A claim keeps the decision time of 09:01 and
  // the due time, whenever it happens. An undo also keeps the decision time but clears the due
  // time, so the third column goes back to NULL; it works even after 09:30 as long as nobody has
  // claimed the row. A new transition needs its refusals listed here as well as its success.
  const Case cases[] = {
      {"pending: approve now", From::Pending, approve_now, "2025-03-01T09:05:00Z",
       "executing|{N}|NULL|app|ann|NULL|NULL|NULL"},
      {"pending: approve for later", From::Pending, approve_later, "2025-03-01T09:05:00Z",
       "scheduled|{N}|2025-03-01T12:00:00+00:00|rule|NULL|NULL|NULL|NULL"},
      {"pending: reject", From::Pending, reject, "2025-03-01T09:05:00Z", "rejected|{N}|NULL|chat|NULL|NULL|NULL|NULL"},
      {"pending: expire", From::Pending, expire, "2025-03-01T09:05:00Z",
       "expired|{N}|NULL|unanswered|NULL|NULL|NULL|NULL"},
      {"pending: claim", From::Pending, claim, "2025-03-01T10:00:00Z", nullptr},
      {"pending: undo", From::Pending, undo, "2025-03-01T10:00:00Z", nullptr},
      {"pending: reject reason", From::Pending, reason_wrong_recipient, "2025-03-01T10:00:00Z", nullptr},
      {"pending: finish", From::Pending, finish_done, "2025-03-01T10:00:00Z", nullptr, true},

      {"scheduled: claim before its time", From::Scheduled, claim, "2025-03-01T09:29:59.999Z", nullptr},
      {"scheduled: claim at its time", From::Scheduled, claim, due_at, "executing|{D}|{E}|rule|NULL|NULL|NULL|NULL"},
      {"scheduled: claim after its time", From::Scheduled, claim, "2025-03-01T11:00:00Z",
       "executing|{D}|{E}|rule|NULL|NULL|NULL|NULL"},
      {"scheduled: undo before its time", From::Scheduled, undo, "2025-03-01T09:10:00Z",
       "rejected|{D}|NULL|rule|NULL|taken back|NULL|NULL"},
      {"scheduled: undo after its time, not yet claimed", From::Scheduled, undo, "2025-03-01T11:00:00Z",
       "rejected|{D}|NULL|rule|NULL|taken back|NULL|NULL"},
      {"scheduled: approve", From::Scheduled, approve_now, "2025-03-01T09:10:00Z", nullptr},
      {"scheduled: reject", From::Scheduled, reject, "2025-03-01T09:10:00Z", nullptr},
      {"scheduled: expire", From::Scheduled, expire, "2025-03-01T09:10:00Z", nullptr},
      {"scheduled: finish", From::Scheduled, finish_done, "2025-03-01T09:10:00Z", nullptr, true},

      {"claimed: second claim", From::Claimed, claim, "2025-03-01T11:00:00Z", nullptr},
      {"claimed: undo", From::Claimed, undo, "2025-03-01T11:00:00Z", nullptr},
      {"claimed: finish done keeps its due time", From::Claimed, finish_done, "2025-03-01T09:31:00Z",
       "done|{D}|{E}|rule|NULL|sent|{N}|NULL"},

      {"executing: finish done", From::Executing, finish_done, "2025-03-01T09:05:00Z",
       "done|{D}|NULL|app|ann|sent|{N}|NULL"},
      {"executing: finish failed", From::Executing, finish_failed, "2025-03-01T09:05:00Z",
       "failed|{D}|NULL|app|ann|refused|{N}|NULL"},
      {"executing: approve", From::Executing, approve_now, "2025-03-01T09:05:00Z", nullptr},
      {"executing: reject", From::Executing, reject, "2025-03-01T09:05:00Z", nullptr},
      {"executing: expire", From::Executing, expire, "2025-03-01T09:05:00Z", nullptr},
      {"executing: undo", From::Executing, undo, "2025-03-01T09:05:00Z", nullptr},

      {"done: finish again", From::Done, finish_failed, "2025-03-01T09:05:00Z", nullptr, true},
      {"done: reject", From::Done, reject, "2025-03-01T09:05:00Z", nullptr},
      {"failed: approve", From::Failed, approve_now, "2025-03-01T09:05:00Z", nullptr},
      {"uncertain: finish", From::Uncertain, finish_done, "2025-03-01T09:05:00Z", nullptr, true},
      {"uncertain: reject", From::Uncertain, reject, "2025-03-01T09:05:00Z", nullptr},

      {"rejected: approve", From::Rejected, approve_now, "2025-03-01T09:05:00Z", nullptr},
      {"rejected: reject", From::Rejected, reject, "2025-03-01T09:05:00Z", nullptr},
      {"rejected: expire", From::Rejected, expire, "2025-03-01T09:05:00Z", nullptr},
      {"rejected: reason", From::Rejected, reason_handled, "2025-03-01T09:05:00Z",
       "rejected|{D}|NULL|app|ann|NULL|NULL|handled_by_me"},
      {"rejected with a reason: a later reason replaces it", From::RejectedWithReason, reason_handled,
       "2025-03-01T09:05:00Z", "rejected|{D}|NULL|app|ann|NULL|NULL|handled_by_me"},
      {"taken back: reason", From::Undone, reason_wrong_recipient, "2025-03-01T09:05:00Z",
       "rejected|{D}|NULL|rule|NULL|taken back|NULL|wrong_recipient"},
      {"taken back: claim", From::Undone, claim, "2025-03-01T11:00:00Z", nullptr},

      {"expired: reason", From::Expired, reason_wrong_recipient, "2025-03-01T09:05:00Z", nullptr},
      {"expired: approve", From::Expired, approve_now, "2025-03-01T09:05:00Z", nullptr},
      {"expired: reject", From::Expired, reject, "2025-03-01T09:05:00Z", nullptr},
      {"simulated: approve", From::Simulated, approve_now, "2025-03-01T09:05:00Z", nullptr},
      {"simulated: finish", From::Simulated, finish_done, "2025-03-01T09:05:00Z", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedStore s;
    add_bot(s.store, "bot-a");
    const std::string id = bring(s, c.from);
    // Taken after `bring` and before the clock moves, so that a refused operation can be compared
    // with the complete row, including columns that no transition should touch.
    const std::string before = whole_row(s.store, id);
    const Action before_action = MUST(s.store.action(id));
    s.set(c.now);
    // MUST covers refusals too: an operation that answers a wrong state with an error would fail
    // here.
    const std::optional<Action> got = MUST(c.op(s.store, id));
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(rows(s.store, std::string(machine_columns) + "'" + id + "'"), expand(c.want, c.now) + "\n");
      // The operation has to hand back the row as it is after the write, not the copy it may have
      // read before.
      EXPECT_EQ(*got, MUST(s.store.action(id))) << "the row as read back";
    } else {
      EXPECT_EQ(whole_row(s.store, id), before);
      if (c.unchanged_row_back) {
        ASSERT_TRUE(got.has_value());
        // With an unchanged row, this rules out an answer that claims the requested status
        // although nothing was stored.
        EXPECT_EQ(*got, before_action);
      } else {
        EXPECT_FALSE(got.has_value());
      }
    }
  }
}

// The writes that ignore the status: the card only while pending, the case and the reminder
// time always; reporting an empty list writes nothing.
TEST(StoreProposals, WritesBesideTheMachine) {
  // RejectedWithReason is not listed; its status is the same `rejected` as that of Rejected and
  // Undone, which are.
  const From every[] = {From::Pending,  From::Scheduled, From::Claimed, From::Executing, From::Done,     From::Failed,
                        From::Rejected, From::Undone,    From::Expired, From::Simulated, From::Uncertain};
  // Leaves out proposal, case_id and reminded_at, the columns the first three writes are about. A
  // new column belongs in this list unless one of those writes sets it.
  const std::string others =
      "SELECT id, bot_id, run_id, tool, class, payload, content_hash, status, result, created_at, decided_at, "
      "executed_at, reported, edited, original_payload, execute_at, decided_via, reject_reason, decided_by "
      "FROM actions WHERE id = '";
  for (const From from : every) {
    // The trace shows the enumerator's position, counted from zero: 3 is Executing.
    SCOPED_TRACE(static_cast<int>(from));
    ClockedStore s;
    add_bot(s.store, "bot-a");
    const std::string id = bring(s, from);
    const std::string before = whole_row(s.store, id);
    const std::string other_columns = rows(s.store, others + id + "'");
    // Nearly a day after anything `bring` wrote, so a time stamped by one of these writes cannot
    // be mistaken for an earlier one.
    s.set("2025-03-02T08:00:00Z");

    // Succeeds in each state; outside `pending` it writes nothing and does not say so. A caller
    // cannot learn from the result whether the card was replaced.
    MUST(s.store.redescribe(id, orbrand_ipc::Proposal{.title = "Send again", .recipients = {"bo@example.com"}}));
    if (from == From::Pending) {
      // The stored card spells out members that were not set: a missing subject is written as null
      // and a missing body as an empty string.
      EXPECT_EQ(rows(s.store, "SELECT proposal FROM actions WHERE id = '" + id + "'"),
                "{\"title\":\"Send again\",\"recipients\":[\"bo@example.com\"],\"subject\":null,\"body\":\"\"}\n");
    } else {
      EXPECT_EQ(whole_row(s.store, id), before);
    }
    MUST(s.store.set_action_case(id, "case-1"));
    MUST(s.store.mark_reminded(id));
    EXPECT_EQ(rows(s.store, "SELECT case_id, reminded_at FROM actions WHERE id = '" + id + "'"),
              "case-1|2025-03-02T08:00:00+00:00\n");
    // Has to come before the `mark_reported` call with the id, since `reported` is among these
    // columns and would differ afterwards.
    EXPECT_EQ(rows(s.store, others + id + "'"), other_columns);

    const std::string table = rows(s.store, "SELECT * FROM actions");
    MUST(s.store.mark_reported({}));
    EXPECT_EQ(rows(s.store, "SELECT * FROM actions"), table);
    const std::vector<std::string> one = {id};
    MUST(s.store.mark_reported(one));
    // The flag is set whatever the status, so choosing which rows to report is up to the caller.
    EXPECT_EQ(rows(s.store, "SELECT reported FROM actions WHERE id = '" + id + "'"), "1\n");
  }
}

TEST(StoreProposals, ProposeMakesAPendingRow) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  // A time with a fraction, to show that milliseconds survive both in the returned action and in
  // the stored text.
  s.set("2025-03-01T09:00:00.250Z");
  auto proposed = MUST(s.store.propose(mail("bot-a", "h1", {"ann@example.com"}, "Hello", "run-1")));
  EXPECT_TRUE(proposed.is_new);
  const Action& a = proposed.action;
  // 36 is the length of a UUID in its usual text form, 32 hex digits and 4 hyphens. Only the
  // length is checked.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.bot, "bot-a");
  EXPECT_EQ(a.run, "run-1");
  EXPECT_EQ(a.tool, "mail_send");
  EXPECT_EQ(a.klass, orbrand_policy::ActionClass::Send);
  EXPECT_EQ(a.status, ActionStatus::Pending);
  EXPECT_EQ(a.created_at, at("2025-03-01T09:00:00.250Z"));
  EXPECT_EQ(a.proposal.recipients, std::vector<std::string>{"ann@example.com"});
  // Reads the columns directly, because a matching error in writing and reading would cancel out
  // in the returned action.
  EXPECT_EQ(rows(s.store,
                 "SELECT class, payload, proposal, content_hash, status, created_at, decided_at, reported, "
                 "edited FROM actions"),
            "send|{\"to\":[\"ann@example.com\"],\"body\":\"Hello\"}|"
            "{\"title\":\"Send\",\"recipients\":[\"ann@example.com\"],\"subject\":\"Hi\",\"body\":\"Hello\"}|h1|"
            "pending|2025-03-01T09:00:00.250+00:00|NULL|0|0\n");
}

// A twin (same bot, same content hash) that is open, or was carried out or rejected less than a
// day after it was made, comes back instead of a new proposal.
TEST(StoreProposals, Twins) {
  struct Case {
    const char* name;
    From earlier;
    const char* again;
    bool same;
  };
  // The rows are made at 09:00 on 1 March, so the day ends at 09:00 on 2 March and the end is not
  // part of it: 08:59:59.999 still finds the twin, 09:00:00 makes a new row. 10 April is 40 days
  // on and shows that open rows have no limit. Failed, expired and simulated rows do not hold back
  // a new proposal even a minute later.
  const Case cases[] = {
      {"pending, 40 days on", From::Pending, "2025-04-10T09:00:00Z", true},
      {"scheduled, 40 days on", From::Scheduled, "2025-04-10T09:00:00Z", true},
      {"executing, 40 days on", From::Executing, "2025-04-10T09:00:00Z", true},
      {"claimed, 40 days on", From::Claimed, "2025-04-10T09:00:00Z", true},
      {"uncertain, 40 days on", From::Uncertain, "2025-04-10T09:00:00Z", true},
      {"done, 23 h after it was made", From::Done, "2025-03-02T08:00:00Z", true},
      {"done, a day less a millisecond after", From::Done, "2025-03-02T08:59:59.999Z", true},
      {"done, exactly a day after", From::Done, "2025-03-02T09:00:00Z", false},
      {"done, 25 h after", From::Done, "2025-03-02T10:00:00Z", false},
      {"rejected, 23 h after", From::Rejected, "2025-03-02T08:00:00Z", true},
      {"taken back, 23 h after", From::Undone, "2025-03-02T08:00:00Z", true},
      {"rejected, 25 h after", From::Rejected, "2025-03-02T10:00:00Z", false},
      {"failed, a minute after", From::Failed, "2025-03-01T09:03:00Z", false},
      {"expired, a minute after", From::Expired, "2025-03-01T09:03:00Z", false},
      {"simulated, a minute after", From::Simulated, "2025-03-01T09:01:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedStore s;
    add_bot(s.store, "bot-a");
    const std::string earlier = bring(s, c.earlier);
    const std::string table = rows(s.store, "SELECT * FROM actions");
    s.set(c.again);
    // Same bot and hash, but another recipient and text. The match therefore rests on the hash
    // alone, and the comparison with the earlier row would fail if the new content had leaked into
    // it.
    const auto again = MUST(s.store.propose(mail("bot-a", "h", {"bo@example.com"}, "Other text")));
    if (c.same) {
      EXPECT_FALSE(again.is_new);
      EXPECT_EQ(again.action, MUST(s.store.action(earlier)));
      EXPECT_EQ(rows(s.store, "SELECT * FROM actions"), table) << "nothing written";
    } else {
      EXPECT_TRUE(again.is_new);
      EXPECT_NE(again.action.id, earlier);
      EXPECT_EQ(again.action.status, ActionStatus::Pending);
      EXPECT_EQ(again.action.created_at, at(c.again));
      // The earlier row stays beside the new one; it is not replaced.
      EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM actions"), "2\n");
    }
  }
}

// The window counts from the twin's creation, not from its decision.
TEST(StoreProposals, TwinWindowCountsFromCreation) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  const std::string id = propose_new(s.store, mail("bot-a", "h")).id;
  s.set("2025-03-01T11:00:00Z");
  // Carried out at 11:00, two hours after it was made. A window counted from here would last until
  // 11:00 the next day and would still cover the proposal at 10:00, so the two ways of counting
  // give different answers.
  ASSERT_TRUE(MUST(s.store.approve(id, std::nullopt, any_card, std::nullopt, DecidedVia::App, std::nullopt)));
  MUST(s.store.finish_action(id, ActionStatus::Done, "sent"));
  s.set("2025-03-02T10:00:00Z");  // 25 h after it was made, 23 h after it was carried out
  EXPECT_TRUE(MUST(s.store.propose(mail("bot-a", "h"))).is_new);
}

TEST(StoreProposals, TwinsBelongToOneBot) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  add_bot(s.store, "bot-b");
  // Both rows are pending with the same hash at the same moment, which is allowed only because the
  // bot is part of what makes a twin.
  const Action a = propose_new(s.store, mail("bot-a", "h"));
  const Action b = propose_new(s.store, mail("bot-b", "h"));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(rows(s.store, "SELECT bot_id, status FROM actions ORDER BY bot_id"), "bot-a|pending\nbot-b|pending\n");
}

// The unique partial index holds also against a writer that bypasses the store.
TEST(StoreProposals, SecondPendingTwinFailsOnTheIndex) {
  REQUIRE_PROGRAM(sqlite3_program);
  ClockedStore s;
  add_bot(s.store, "bot-a");
  const Action a = propose_new(s.store, mail("bot-a", "h"));
  // Goes in through the sqlite3 program, so the store's own search for a twin never runs and only
  // the database can refuse it.
  const std::string insert =
      "INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, created_at) "
      "VALUES ('twin', 'bot-a', 'mail_send', 'send', '{}', '{\"title\":\"t\"}', 'h', 'pending', "
      "'2025-03-01T10:00:00+00:00');\n";
  auto out = sqlite_cli(s.file(), insert);
  EXPECT_NE(out.exit_code, 0);
  EXPECT_NE(out.err.find("UNIQUE constraint failed: actions.bot_id, actions.content_hash"), std::string::npos)
      << out.err;
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM actions"), "1\n");
  // Once the first is no longer pending, the pair may be pending again.
  ASSERT_TRUE(MUST(s.store.expire(a.id)));
  // The very same statement, id included, works now: the failed attempt left no row named `twin`
  // behind, and the expired row is outside the partial index.
  out = sqlite_cli(s.file(), insert);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Sorting by status fixes the order of the two lines, as `expired` comes before `pending`.
  EXPECT_EQ(rows(s.store, "SELECT id, status FROM actions WHERE content_hash = 'h' ORDER BY status"),
            a.id + "|expired\ntwin|pending\n");
}

// Whether an approval counts as an edit depends on the text of the arguments and not on their
// meaning as JSON. Three rows show it: equal text, reordered members, and a changed body with a
// due time.
TEST(StoreProposals, ApproveWithEdits) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  // The nested `meta` has z before a, so a writer that sorted members would be noticed at the
  // inner level as well as the outer one.
  const std::string stored = R"({"to":["ann@example.com"],"body":"Hello","meta":{"z":1,"a":[true,null]}})";
  // Each row needs a hash of its own. An approved row is still open as `executing`, so proposing
  // the same hash again would return that row and not a new one.
  auto proposal_of = [&](const char* hash) {
    auto action = mail("bot-a", hash);
    action.payload = json(stored);
    return propose_new(s.store, action).id;
  };
  const orbrand_ipc::Proposal new_card{.title = "Send, edited", .recipients = {"ann@example.com"}, .body = "Hi"};
  const std::string new_card_text =
      R"({"title":"Send, edited","recipients":["ann@example.com"],"subject":null,"body":"Hi"})";
  const std::string columns = "SELECT edited, original_payload, payload, proposal FROM actions WHERE id = '";

  // The same text: not an edit, yet the card is replaced.
  const std::string same = proposal_of("h1");
  s.set("2025-03-01T09:05:00Z");
  auto approved = MUST(s.store.approve(same, json(stored), new_card, std::nullopt, DecidedVia::App, "ann"));
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->proposal, new_card);
  EXPECT_EQ(rows(s.store, columns + same + "'"), "0|NULL|" + stored + "|" + new_card_text + "\n");
  // For a known row that was not edited this is a success without a value; `UnknownIds` shows that
  // an unknown id is an error.
  EXPECT_EQ(MUST(s.store.original_payload(same)), std::nullopt);

  // The same members in another order: an edit, and the stored text is kept exactly.
  const std::string reordered = R"({"body":"Hello","to":["ann@example.com"],"meta":{"a":[true,null],"z":1}})";
  const std::string moved = proposal_of("h2");
  auto edited = MUST(s.store.approve(moved, json(reordered), new_card, std::nullopt, DecidedVia::App, std::nullopt));
  ASSERT_TRUE(edited);
  EXPECT_EQ(rows(s.store, columns + moved + "'"), "1|" + stored + "|" + reordered + "|" + new_card_text + "\n");
  const auto original = MUST(s.store.original_payload(moved));
  ASSERT_TRUE(original);
  // Dumping the parsed value gives the stored text back, so the member order also survives a round
  // trip through the JSON type.
  EXPECT_EQ(original->dump(), stored);
  EXPECT_EQ(edited->payload.dump(), reordered);

  // A changed body, scheduled for later.
  const std::string changed = proposal_of("h3");
  const std::string new_text = R"({"to":["ann@example.com"],"body":"Hello there"})";
  auto later = MUST(
      s.store.approve(changed, json(new_text), new_card, at("2025-03-01T10:00:00Z"), DecidedVia::Phone, std::nullopt));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, ActionStatus::Scheduled);
  // The hash is still h3 although the arguments have changed. It stands for what was proposed, so
  // the same proposal made again would still find this row as its twin.
  EXPECT_EQ(rows(s.store,
                 "SELECT edited, original_payload, payload, status, execute_at, decided_via, content_hash "
                 "FROM actions WHERE id = '" +
                     changed + "'"),
            "1|" + stored + "|" + new_text + "|scheduled|2025-03-01T10:00:00+00:00|phone|h3\n");

  // Another reader sees the member order as written: Python's json with a pairs hook.
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The hook turns each object into a list that starts with '{', then its member names in order,
  // then the lists of nested objects. For the edited text, `meta` gives ['{', 'a', 'z'] and the
  // whole gives ['{', 'body', 'to', 'meta', ['{', 'a', 'z']]. Ordinary arrays such as [true,null]
  // do not start with '{' and are dropped. The file is opened read-only.
  const auto out = testing_support::python(
      "import sys, json, sqlite3\n"
      "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "keys = lambda pairs: ['{'] + [k for k, _ in pairs] + [v for _, v in pairs if isinstance(v, list) and v[:1] == "
      "['{']]\n"
      "for (payload, original) in db.execute('SELECT payload, original_payload FROM actions WHERE id = ?',\n"
      "                                      (sys.argv[2],)):\n"
      "    print(json.loads(payload, object_pairs_hook=keys))\n"
      "    print(json.loads(original, object_pairs_hook=keys))\n",
      {s.file().string(), moved});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "['{', 'body', 'to', 'meta', ['{', 'a', 'z']]\n"
            "['{', 'to', 'body', 'meta', ['{', 'z', 'a']]\n");
}

TEST(StoreProposals, SimulateRecordsARehearsalWithoutTwinCheck) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  const Action pending = propose_new(s.store, mail("bot-a", "h"));
  s.set("2025-03-01T09:10:00.5Z");
  const Action first = MUST(s.store.simulate(mail("bot-a", "h", {"ann@example.com"}, "Hello", "run-1")));
  // Exactly the same content as the first rehearsal, with a pending row of the same hash already
  // there: neither stops the other from being recorded.
  const Action second = MUST(s.store.simulate(mail("bot-a", "h", {"ann@example.com"}, "Hello", "run-1")));
  EXPECT_NE(first.id, pending.id);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.status, ActionStatus::Simulated);
  EXPECT_EQ(first.decided_at, first.created_at);
  EXPECT_EQ(first.created_at, at("2025-03-01T09:10:00.5Z"));
  EXPECT_EQ(first.decided_via, std::nullopt);
  // The comparison is done by SQL on the stored texts, so the two times must be written
  // identically and not merely denote the same instant.
  EXPECT_EQ(rows(s.store, "SELECT status, created_at = decided_at FROM actions WHERE id = '" + first.id + "'"),
            "simulated|1\n");
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM actions"), "3\n");
}

// A decision through one handle settles the race for a handle on the same file elsewhere.
TEST(StoreProposals, TwoHandlesOnOneFile) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  const Action a = propose_new(s.store, mail("bot-a", "h"));
  // Opened while the row is still pending, and on the shared clock, so both handles agree on the
  // time.
  Store other = MUST(orbrand_store::Store::open(s.file(), {.clock = s.clock.clock()}));
  s.set("2025-03-01T09:05:00Z");
  ASSERT_TRUE(MUST(s.store.approve(a.id, std::nullopt, any_card, std::nullopt, DecidedVia::App, "ann")));
  s.set("2025-03-01T09:06:00Z");
  // The second handle has to judge by the row in the file. Losing the race is an empty optional,
  // the same answer as for any other refused transition, so callers need no extra error handling
  // for it.
  EXPECT_FALSE(MUST(other.reject(a.id, DecidedVia::Phone, "bob")));
  EXPECT_FALSE(MUST(other.expire(a.id)));
  // Still 09:05 and ann: neither the time of 09:06 nor bob from the later attempts has reached the
  // row.
  EXPECT_EQ(rows(other, std::string(machine_columns) + "'" + a.id + "'"),
            "executing|2025-03-01T09:05:00+00:00|NULL|app|ann|NULL|NULL|NULL\n");
}

// What an id or bot without rows gives depends on the call: transitions return an empty optional,
// plain writes succeed without effect, reads of one row fail, and lists come back empty. The one
// existing row shows that nothing else was touched meanwhile.
TEST(StoreProposals, UnknownIds) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  propose_new(s.store, mail("bot-a", "h"));
  const std::string table = rows(s.store, "SELECT * FROM actions");
  const std::string id = "no-such-id";

  // The finish operations are missing here because they fail on an unknown id, which is checked
  // separately below.
  const std::pair<const char*, Op> none_back[] = {
      {"approve", approve_now},   {"approve for later", approve_later},
      {"reject", reject},         {"expire", expire},
      {"claim", claim},           {"undo", undo},
      {"reason", reason_handled},
  };
  for (const auto& [name, op] : none_back) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(MUST(op(s.store, id)));
  }
  MUST(s.store.redescribe(id, any_card));
  MUST(s.store.set_action_case(id, "case-1"));
  MUST(s.store.mark_reminded(id));
  const std::vector<std::string> ids = {id};
  MUST(s.store.mark_reported(ids));
  EXPECT_EQ(rows(s.store, "SELECT * FROM actions"), table);

  auto action = s.store.action(id);
  ASSERT_FALSE(action.ok());
  EXPECT_EQ(action.error().to_string(), "no proposal no-such-id");
  // It reads the row back as `action` does.
  auto finished = s.store.finish_action(id, ActionStatus::Done, "sent");
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().to_string(), "no proposal no-such-id");
  auto original = s.store.original_payload(id);
  ASSERT_FALSE(original.ok());
  // Not the wording of `action`: this call passes on the message of a query without a row, so code
  // that looks for the text "no proposal" will not recognise it.
  EXPECT_EQ(original.error().to_string(), "Query returned no rows");

  EXPECT_EQ(MUST(s.store.actions(std::string_view("bot-x"), true)).size(), 0u);
  // The start lies long before any row here, so the empty list must come from the bot and not from
  // the time.
  EXPECT_EQ(MUST(s.store.actions_since("bot-x", at("2000-01-01T00:00:00Z"))).size(), 0u);
  EXPECT_EQ(MUST(s.store.simulated("run-x")).size(), 0u);
  EXPECT_EQ(MUST(s.store.actions_for_trigger("manual")).size(), 0u);
  EXPECT_EQ(MUST(s.store.unreported_decisions("bot-x")).size(), 0u);
  EXPECT_EQ(MUST(s.store.edited_bodies("bot-x", 5)).size(), 0u);
  EXPECT_EQ(MUST(s.store.suggestion_counts("bot-x", at("2000-01-01T00:00:00Z"))).size(), 0u);
}

// A stored value outside its vocabulary fails the whole list at that column's position.
TEST(StoreProposals, UnreadableRowsFailTheWholeList) {
  REQUIRE_PROGRAM(sqlite3_program);
  struct Case {
    const char* name;
    const char* set;  // applied to one of three rows
    // Only the beginning of the message. Entries that end in a comma and a space leave the
    // parser's own wording open.
    const char* error;
  };
  // The index is the column's zero-based position in the store's query, so adding or moving a
  // column there changes these numbers. The decision time is read even on a pending row, where it
  // is normally NULL.
  const Case cases[] = {
      {"status Done", "status = 'Done'",
       "Conversion error from type Text at index: 7, unknown variant `Done`, expected one of `pending`, `scheduled`, "
       "`simulated`, `executing`, `done`, `failed`, `rejected`, `uncertain`, `expired`"},
      {"class mail", "class = 'mail'",
       "Conversion error from type Text at index: 4, unknown variant `mail`, expected one of `read`, `draft`, "
       "`internal`, `send`, `finance`, `destructive`"},
      {"a creation time that is no time", "created_at = '2025-03-01 sometime'",
       "Conversion error from type Text at index: 9, "},
      {"a decision time that is no time", "decided_at = 'yesterday'", "Conversion error from type Text at index: 10, "},
      {"decided via App", "decided_via = 'App'",
       "Conversion error from type Text at index: 13, unknown variant `App`, expected one of `app`, `chat`, `phone`, "
       "`terminal`, `rule`, `unanswered`, `vendra`"},
      {"a reason outside the list", "reject_reason = 'rude'", "Conversion error from type Text at index: 15, "},
      {"arguments that are not JSON", "payload = '{\"to\":'", "Conversion error from type Text at index: 5, "},
      {"arguments followed by a word", "payload = '{} more'", "Conversion error from type Text at index: 5, "},
      {"a card without a title", "proposal = '{\"recipients\":[],\"body\":\"x\"}'",
       "Conversion error from type Text at index: 6, missing field `title`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedStore s;
    add_bot(s.store, "bot-a");
    propose_new(s.store, mail("bot-a", "h1"));
    s.set("2025-03-01T09:01:00Z");
    // The row to be damaged is the second of three by creation time, so good rows lie on either
    // side of it and a list that skipped it or stopped short would not pass.
    const Action broken = propose_new(s.store, mail("bot-a", "h2"));
    s.set("2025-03-01T09:02:00Z");
    propose_new(s.store, mail("bot-a", "h3"));
    // Written from outside, since the store's typed operations cannot produce such values.
    sqlite_cli_ok(s.file(), std::string("UPDATE actions SET ") + c.set + " WHERE id = '" + broken.id + "';\n");
    for (const bool all : {true, false}) {
      auto list = s.store.actions(std::nullopt, all);
      // This is the only case that changes the status and thereby takes the row out of the
      // pending-only list; the other damaged rows stay pending and must fail both lists.
      if (!all && std::string_view(c.name) == "status Done") {
        // "Done" is not "pending": the pending-only list never meets the row.
        ASSERT_TRUE(list.ok()) << list.error().to_string();
        EXPECT_EQ(list->size(), 2u);
        continue;
      }
      ASSERT_FALSE(list.ok());
      // A search backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(list.error().to_string().rfind(c.error, 0), 0u) << list.error().to_string();
    }
    auto one = s.store.action(broken.id);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().to_string().rfind(c.error, 0), 0u) << one.error().to_string();
  }
}

TEST(StoreProposals, ConstraintFailuresWriteNothing) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  for (const bool rehearsal : {false, true}) {
    SCOPED_TRACE(rehearsal);
    // No bot of this name was added, so the foreign key on the bot refuses the row. The database's
    // message reaches the caller as it is.
    const auto action = mail("bot-gone", "h");
    if (rehearsal) {
      auto simulated = s.store.simulate(action);
      ASSERT_FALSE(simulated.ok());
      EXPECT_EQ(simulated.error().to_string(), "FOREIGN KEY constraint failed");
    } else {
      auto proposed = s.store.propose(action);
      ASSERT_FALSE(proposed.ok());
      EXPECT_EQ(proposed.error().to_string(), "FOREIGN KEY constraint failed");
    }
    EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM actions"), "0\n");
  }
}

// Each id is its own statement: the first failure ends the list, the ids before it stay marked.
TEST(StoreProposals, MarkReportedStopsAtTheFirstFailure) {
  REQUIRE_PROGRAM(sqlite3_program);
  ClockedStore s;
  add_bot(s.store, "bot-a");
  std::vector<std::string> ids;
  for (const char* hash : {"h1", "h2", "h3"}) {
    ids.push_back(propose_new(s.store, mail("bot-a", hash)).id);
    // Gives each row its own creation time; with equal times the final ORDER BY would leave the
    // order of the lines open.
    s.clock.set(*s.clock.now().plus_seconds(1));
  }
  // The trigger refuses the update of `reported` for the second id only. RAISE(ABORT) undoes just
  // the statement that fired it, and its text becomes the error message.
  sqlite_cli_ok(s.file(), "CREATE TRIGGER refuse BEFORE UPDATE OF reported ON actions WHEN new.id = '" + ids[1] +
                              "' BEGIN SELECT RAISE(ABORT, 'not this one'); END;\n");
  auto marked = s.store.mark_reported(ids);
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().to_string(), "not this one");
  // The pattern 1, 0, 0 tells the possible designs apart: one transaction around the list would
  // give 0, 0, 0, and carrying on after the failure would give 1, 0, 1. A caller that retries can
  // pass the whole list again once the cause is gone.
  EXPECT_EQ(rows(s.store, "SELECT id, reported FROM actions ORDER BY created_at"),
            ids[0] + "|1\n" + ids[1] + "|0\n" + ids[2] + "|0\n");
}

}  // namespace
}  // namespace store_tests
