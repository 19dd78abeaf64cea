// Delegated tasks through their statuses, the restart requeue, and Vendra tasks.

#include <string>
#include <vector>

#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

using orbrand_policy::Mandate;
using orbrand_store::Delegation;
using orbrand_store::DelegationLimits;
using orbrand_store::Store;
using orbrand_store::VendraTask;

// Runs delegated tasks and Vendra tasks through a store with a settable clock, comparing what the
// store returns with the raw rows in its tables. A delegation starts pending, takes whatever
// status text it is given, and goes back to pending on a requeue if it was running. The tests move
// the clock between writes because creation and end times, and the order of the lists, follow from
// it. Saving a Vendra task under a known ulid updates some fields and keeps others. This helper
// cuts delegations down to their task texts, so a list can be checked for content and order at
// once.
std::vector<std::string> tasks(const std::vector<Delegation>& delegations) {
  std::vector<std::string> out;
  for (const auto& d : delegations) out.push_back(d.task);
  return out;
}

TEST(Delegations, NewTaskReadsBackPendingWithItsLimits) {
  ClockedStore s;
  add_bot(s.store, "giver");
  add_bot(s.store, "doer");
  const DelegationLimits limits{Mandate::Draft, std::string("example.com"), 20000};
  // The spaces around the task are deliberate: the text must come back untrimmed.
  const Delegation d = MUST(s.store.delegate("giver", "doer", "  Draft the reply  ", limits));
  EXPECT_EQ(d.id.size(), 36u);
  // The store makes the id, so it is copied from the result; the other fields are spelled out.
  EXPECT_EQ(d, (Delegation{d.id, "giver", "doer", "  Draft the reply  ", "pending", std::nullopt, Mandate::Draft,
                           std::string("example.com"), 20000}));
  // A failed read turns into an empty Delegation here, which shows up as a plain mismatch.
  EXPECT_EQ(s.store.delegation(d.id).value_or(Delegation{}), d);
  EXPECT_EQ(rows(s.store, "SELECT mandate, created_at, ended_at FROM delegations"),
            "draft|2025-03-03T10:00:00+00:00|NULL\n");

  // A bot may give itself a task, and the text may be empty. Empty limits mean the narrowest
  // mandate, look, with no recipient limit and no token limit.
  const Delegation bare = MUST(s.store.delegate("giver", "giver", "", {}));
  EXPECT_EQ(bare.mandate, Mandate::Look);
  EXPECT_EQ(bare.only_to, std::nullopt);
  EXPECT_EQ(bare.max_tokens, std::nullopt);

  // The unknown bot is tried on the receiving side first and then on the giving side, since each
  // column has its own reference to bots.
  EXPECT_EQ(failure_text(s.store.delegate("giver", "ghost", "x", limits)), "FOREIGN KEY constraint failed");
  EXPECT_EQ(failure_text(s.store.delegate("ghost", "doer", "x", limits)), "FOREIGN KEY constraint failed");
  EXPECT_EQ(failure_text(s.store.delegation("nope")), "no delegation nope");
}

TEST(Delegations, StatusChangesKeepTheReplyAndSetTheEndTime) {
  ClockedStore s;
  add_bot(s.store, "giver");
  add_bot(s.store, "doer");
  const Delegation d = MUST(s.store.delegate("giver", "doer", "Find the invoice", {}));
  // Read straight from the table, because a Delegation does not carry its end time.
  const auto ended_at = [&] { return rows(s.store, "SELECT ended_at FROM delegations WHERE id = '" + d.id + "'"); };

  struct Step {
    const char* status;
    std::optional<std::string> reply;
    std::optional<std::string> want_reply;
    std::string want_ended_at;
  };
  // The steps run on one row, one second apart, so each starts from what the last one left. A null
  // reply leaves the stored one alone. The end time is cleared by "running" and set by the other
  // texts: the second step ends at 10:00:02, the fourth clears it, and "Running" with a capital
  // counts as ended at 10:00:05.
  const Step steps[] = {
      {"running", std::nullopt, std::nullopt, "NULL\n"},
      {"done", std::string("Found it: no. 42"), std::string("Found it: no. 42"), "2025-03-03T10:00:02+00:00\n"},
      {"failed", std::nullopt, std::string("Found it: no. 42"), "2025-03-03T10:00:03+00:00\n"},
      {"running", std::nullopt, std::string("Found it: no. 42"), "NULL\n"},
      {"Running", std::nullopt, std::string("Found it: no. 42"), "2025-03-03T10:00:05+00:00\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    s.advance(1);
    auto changed = s.store.set_delegation(d.id, step.status, step.reply);
    ASSERT_TRUE(changed.ok()) << changed.error().to_string();
    EXPECT_EQ(changed->status, step.status);
    EXPECT_EQ(changed->reply, step.want_reply);
    EXPECT_EQ(ended_at(), step.want_ended_at);
  }
  EXPECT_EQ(failure_text(s.store.set_delegation("nope", "done", std::string("x"))), "no delegation nope");
}

TEST(Delegations, OpenCountsPendingListAndRequeue) {
  ClockedStore s;
  for (const char* bot : {"giver", "doer", "other"}) add_bot(s.store, bot);
  const Delegation first = MUST(s.store.delegate("giver", "doer", "first", {}));
  // The clock moves so that the tasks compared by order later have different creation times:
  // 10:00:00 for the first, 10:00:01 for the second and 10:00:03 for the other bot's.
  s.advance(1);
  const Delegation second = MUST(s.store.delegate("giver", "doer", "second", {}));
  s.advance(1);
  const Delegation done = MUST(s.store.delegate("giver", "doer", "done", {}));
  const Delegation failed = MUST(s.store.delegate("giver", "doer", "failed", {}));
  s.advance(1);
  const Delegation others = MUST(s.store.delegate("other", "giver", "someone else's", {}));
  ASSERT_TRUE(s.store.set_delegation(second.id, "running", std::nullopt).ok());
  ASSERT_TRUE(s.store.set_delegation(done.id, "done", std::string("ok")).ok());
  ASSERT_TRUE(s.store.set_delegation(failed.id, "failed", std::nullopt).ok());
  // Given a reply while still running, so the requeue below has something it could wrongly wipe.
  ASSERT_TRUE(s.store.set_delegation(others.id, "running", std::string("half way")).ok());

  // Of the four tasks this bot gave, one is pending and one running; the done and the failed one
  // do not count.
  EXPECT_EQ(s.store.open_delegations("giver").value(), 2u) << "given and pending or running";
  EXPECT_EQ(s.store.open_delegations("doer").value(), 0u) << "not the tasks it does";
  EXPECT_EQ(s.store.open_delegations("other").value(), 1u);
  EXPECT_EQ(tasks(s.store.pending_delegations().value()), std::vector<std::string>{"first"});

  // Taken before the requeue and compared after it, to show that only the status changes. The
  // reply "half way" must survive.
  const std::string untouched = rows(s.store, "SELECT id, reply, ended_at FROM delegations ORDER BY id");
  // Two rows were running, from two different givers: the requeue is not limited to one bot.
  EXPECT_EQ(s.store.requeue_delegations().value(), 2u);
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM delegations WHERE status = 'running'"), "0\n");
  EXPECT_EQ(rows(s.store, "SELECT id, reply, ended_at FROM delegations ORDER BY id"), untouched);
  // Requeued tasks take their old places by creation time; they do not go to the end of the list.
  EXPECT_EQ(tasks(s.store.pending_delegations().value()),
            (std::vector<std::string>{"first", "second", "someone else's"}));
  EXPECT_EQ(s.store.requeue_delegations().value(), 0u);
}

TEST(Delegations, PendingListIsServedByItsIndex) {
  ClockedStore s;
  // The plan is for the statement written here, not for a call to the store, so a change to the
  // store's own query does not reach this test by itself.
  const std::string plan =
      rows(s.store, "EXPLAIN QUERY PLAN SELECT id FROM delegations WHERE status = 'pending' ORDER BY created_at");
  EXPECT_NE(plan.find("USING INDEX delegations_pending"), std::string::npos) << plan;
  // SQLite reports a temporary B-tree when it has to sort in a separate step. Its absence means
  // the index delivers the rows in created_at order as well as filtering them.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// The mandate is read leniently and never wider than written: a name in another case, or any
// other text, is look.
TEST(Delegations, StoredMandatesOutsideTheThreeNamesReadAsLook) {
  ClockedStore s;
  add_bot(s.store, "giver");
  const Delegation d = MUST(s.store.delegate("giver", "giver", "x", {Mandate::Own, std::nullopt, std::nullopt}));
  struct Case {
    const char* stored;
    Mandate want;
  };
  // Matching is exact: "OWN" and "own " with a trailing space both fall to look, as does the empty
  // text.
  const Case cases[] = {{"own", Mandate::Own},   {"draft", Mandate::Draft}, {"look", Mandate::Look},
                        {"OWN", Mandate::Look},  {"own ", Mandate::Look},   {"", Mandate::Look},
                        {"everything", Mandate::Look}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    exec_with(s.store, "UPDATE delegations SET mandate = ?1", c.stored);
    EXPECT_EQ(s.store.delegation(d.id).value().mandate, c.want);
  }
  // A row from before the mandate column takes the column's default.
  exec(s.store, "INSERT INTO delegations (id, from_bot, to_bot, task, status, created_at) "
                "VALUES ('old', 'giver', 'giver', 'old task', 'pending', '2024-01-01T00:00:00+00:00')");
  // The column's default is own, while delegate() with empty limits stores look. A row inserted
  // without the column therefore gets a wider mandate than a new task would.
  EXPECT_EQ(s.store.delegation("old").value().mandate, Mandate::Own);
}

TEST(VendraTasks, SavingAgainKeepsTheFirstPromptAndTakesTheNewState) {
  ClockedStore s;
  add_bot(s.store, "a");
  add_bot(s.store, "b");
  EXPECT_TRUE(s.store.vendra_tasks().value().empty());

  const VendraTask first{"01J0000000000000000000000B", "a", std::string("lease-1"), "running", 0, "Book the room"};
  ASSERT_TRUE(s.store.save_vendra_task(first).ok());
  s.advance(60);
  // Has the lower ulid but is saved a minute after the first. That tells sorting by ulid apart
  // from sorting by time of saving.
  const VendraTask earlier{"01J0000000000000000000000A", "b", std::nullopt, "waiting", 3, "Answer Kari"};
  ASSERT_TRUE(s.store.save_vendra_task(earlier).ok());
  s.advance(60);
  // Same ulid as the first with every other field changed, so the result shows field by field
  // which value wins.
  const VendraTask again{first.ulid, "b", std::nullopt, "resumed", 7, "Something else"};
  ASSERT_TRUE(s.store.save_vendra_task(again).ok());

  // The bot and the prompt stay as first saved; the lease, the state and the number are replaced.
  // A null lease does overwrite "lease-1", unlike a null reply in set_delegation. The first task
  // still leads the list, although its ulid is the higher one.
  EXPECT_EQ(s.store.vendra_tasks().value(),
            (std::vector{VendraTask{first.ulid, "a", std::nullopt, "resumed", 7, "Book the room"}, earlier}));
  // The second save came two minutes later, at 10:02:00, and must not move the creation time.
  EXPECT_EQ(rows(s.store, "SELECT created_at FROM vendra_tasks WHERE ulid = '" + first.ulid + "'"),
            "2025-03-03T10:00:00+00:00\n");

  EXPECT_EQ(failure_text(s.store.save_vendra_task({"01J0000000000000000000000C", "ghost", std::nullopt, "running", 0,
                                                   "x"})),
            "FOREIGN KEY constraint failed");
  // The refused save left no row behind.
  EXPECT_EQ(s.store.vendra_tasks().value().size(), 2u);
}

TEST(VendraTasks, AForgottenTaskLeavesOnlyTheOthers) {
  ClockedStore s;
  add_bot(s.store, "a");
  const VendraTask kept{"01J0000000000000000000000A", "a", std::string("lease-1"), "running", 2, "Book the room"};
  const VendraTask gone{"01J0000000000000000000000B", "a", std::nullopt, "waiting", 5, "Answer Kari"};
  ASSERT_TRUE(s.store.save_vendra_task(kept).ok());
  ASSERT_TRUE(s.store.save_vendra_task(gone).ok());

  ASSERT_TRUE(s.store.forget_vendra_task(gone.ulid).ok());
  EXPECT_EQ(s.store.vendra_tasks().value(), std::vector{kept});
  // A task not stored (or forgotten already) is no error; a ulid is a value, never SQL.
  EXPECT_TRUE(s.store.forget_vendra_task(gone.ulid).ok());
  // Pasted into the statement as text, this would match every row and empty the table; the check
  // below shows the kept task is still there.
  EXPECT_TRUE(s.store.forget_vendra_task("x' OR '1'='1").ok());
  EXPECT_EQ(s.store.vendra_tasks().value(), std::vector{kept});
}

}  // namespace
}  // namespace store_tests
