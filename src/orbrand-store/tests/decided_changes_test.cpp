// Following one bot's decided proposals from one look to the next: after every kind of write the
// store makes (and a delete, a cascade and a rolled-back change on the same handle), the rows
// taken in so far, with the noted ones read again, are the rows of the window read whole.

#include <algorithm>
#include <functional>
#include <map>

#include "orbrand_store/decided_changes.hpp"
#include "proposal_fixtures.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_store::CountedAction;

// Makes decided proposals through a real store and checks that small, repeated looks add up to the
// same rows as one full read. Following holds the store and a map of the rows taken in so far;
// take() applies one look to that map, and whole() reads the full window for comparison. The first
// test walks a table of writes that build on each other, with one look after each. The others
// check that what was noted belongs to the handle that wrote it, and that recipients come out of
// the stored card unchanged.
const std::string bot = "bot-a";
const std::string other = "bot-b";

struct Following {
  ClockedStore s;
  orbrand_store::Store& store = s.store;
  // Start of the window. take() and whole() must both pass this same instant, or their rows could
  // not be compared.
  const base::Instant since = at("2025-03-01T00:00:00Z");
  // Keyed by id, so a row read again replaces its older copy and iteration gives the order that
  // whole() sorts into.
  std::map<std::string, CountedAction> taken;
  int made = 0;

  Following() {
    add_bot(store, bot);
    add_bot(store, other);
  }
  std::string propose(const std::vector<std::string>& to = {"ann@example.com"}, const std::string& of = bot) {
    // The counter runs on across both bots, so calls pass h1, h2, h3 and so on, and no two
    // proposals in a test share that text.
    return propose_new(store, mail(of, "h" + std::to_string(++made), to)).id;
  }
  void approve(const std::string& id, std::optional<base::Instant> when = std::nullopt) {
    // The card is read back and handed in as it stands, so this approves without changes. A failed
    // assertion here only leaves this helper; the calling test runs on.
    ASSERT_TRUE(MUST(store.approve(id, std::nullopt, MUST(store.action(id)).proposal, when, DecidedVia::App, {})));
  }
  // What the handle noted since the last look, taken in.
  orbrand_store::DecidedChanges take() {
    auto changes = MUST(orbrand_store::decided_changes(store, bot, since, false));
    if (changes.whole) taken.clear();
    // Erasing comes before inserting. A written row that is still in the window is dropped and put
    // back fresh, while one that was deleted is only dropped. In the other order the fresh rows
    // would be erased too.
    for (const auto& id : changes.written) taken.erase(id);
    for (const auto& row : changes.rows) taken[row.id] = row;
    return changes;
  }
  std::vector<CountedAction> whole() {
    auto rows = MUST(orbrand_store::decided_changes(store, bot, since, true)).rows;
    // Sorted by id to match the map's order, so the two vectors can be compared element by
    // element.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rows;
  }
  std::vector<CountedAction> taken_rows() const {
    std::vector<CountedAction> out;
    for (const auto& [id, row] : taken) out.push_back(row);
    return out;
  }
};

TEST(DecidedChanges, EveryWriteOfTheBotIsNotedAndReadAgain) {
  Following f;
  // Already approved and done by the first look, whatever the variable's name says. It is kept for
  // the reminder and the delete further down.
  std::string pending = f.propose();
  f.approve(pending);
  MUST(f.store.finish_action(pending, ActionStatus::Done, "sent"));
  ASSERT_TRUE(f.take().whole) << "the first look reads the window whole";

  struct Write {
    const char* what;
    std::function<void()> run;
    // Whether the next look must list at least one written id. Steps with false still have their
    // rows compared with the full read.
    bool noted;
  };
  // Shared by the steps through reference captures: the proposal made in the first step is
  // approved in the second, and the reason is set on the one just rejected. Reordering the table
  // would hand a step the wrong proposal.
  std::string id;
  const Write writes[] = {
      {"a new proposal", [&] { id = f.propose(); }, false},
      {"approved, carried out", [&] { f.approve(id); MUST(f.store.finish_action(id, ActionStatus::Done, "sent")); },
       true},
      {"approved with other recipients",
       [&] {
         id = f.propose();
         // The changed card and the changed input are passed separately, so both have to name the
         // new recipient.
         auto card = MUST(f.store.action(id)).proposal;
         card.recipients = {"per@nabo.no"};
         ASSERT_TRUE(MUST(f.store.approve(id, json(R"({"to":["per@nabo.no"],"body":"Hei"})"), card, std::nullopt,
                                          DecidedVia::App, {})));
         MUST(f.store.finish_action(id, ActionStatus::Failed, "refused"));
       },
       true},
      {"rejected",
       [&] {
         id = f.propose();
         ASSERT_TRUE(MUST(f.store.reject(id, DecidedVia::App, {})));
       },
       true},
      {"a reason for the rejection",
       [&] { ASSERT_TRUE(MUST(f.store.set_reject_reason(id, orbrand_ipc::RejectReason::WrongRecipient))); }, false},
      {"expired", [&] { ASSERT_TRUE(MUST(f.store.expire(f.propose()))); }, true},
      {"scheduled, then undone",
       [&] {
         id = f.propose();
         f.approve(id, at("2025-03-01T10:00:00Z"));
         ASSERT_TRUE(MUST(f.store.undo(id, "undone")));
       },
       true},
      {"scheduled, claimed, left executing and marked uncertain",
       [&] {
         id = f.propose();
         f.approve(id, at("2025-03-01T08:00:00Z"));
         // Claiming is what sets the row executing. The call after it takes no id, so it depends
         // on this claim to have a row to mark.
         ASSERT_TRUE(MUST(f.store.claim_scheduled(id)));
         MUST(f.store.mark_executing_uncertain("unsure"));
       },
       true},
      {"rehearsed", [&] { MUST(f.store.simulate(mail(bot, "rehearsed"))); }, true},
      {"a reminder", [&] { MUST(f.store.mark_reminded(pending)); }, false},
      {"another bot's proposal decided",
       [&] { ASSERT_TRUE(MUST(f.store.reject(f.propose({"a@b.no"}, other), DecidedVia::App, {}))); }, false},
      {"a row deleted on the handle", [&] { exec(f.store, "DELETE FROM actions WHERE id = '" + pending + "'"); },
       true},
      {"a change rolled back",
       [&] {
         exec(f.store, "BEGIN");
         // Touches all the bot's rows inside the transaction. If their ids stayed noted after the
         // rollback, the next look would list them and fail the check for an empty list.
         exec(f.store, "UPDATE actions SET status = 'rejected' WHERE bot_id = '" + bot + "'");
         exec(f.store, "ROLLBACK");
       },
       false},
      {"the bot's rows deleted with it",
       [&] {
         exec(f.store, "PRAGMA foreign_keys = ON");
         exec(f.store, "DELETE FROM threads WHERE bot_id = '" + bot + "'");
         exec(f.store, "DELETE FROM bots WHERE id = '" + bot + "'");
       },
       true},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    w.run();
    // Exactly one look per step, so what it lists can only come from the write just run.
    const auto changes = f.take();
    EXPECT_FALSE(changes.whole);
    EXPECT_EQ(!changes.written.empty(), w.noted);
    EXPECT_EQ(f.taken_rows(), f.whole());
  }
  EXPECT_TRUE(f.taken.empty()) << "the bot is gone with its rows";
}

TEST(DecidedChanges, AHandleOpenedAfreshReadsTheWindowWhole) {
  Following f;
  const auto id = f.propose();
  ASSERT_TRUE(MUST(f.store.reject(id, DecidedVia::App, {})));
  ASSERT_TRUE(f.take().whole);
  // Both handles are open on one file. The new one therefore finds the rejected row, but has no
  // earlier look of its own to build on.
  auto again = MUST(orbrand_store::Store::open(f.s.file()));
  const auto changes = MUST(orbrand_store::decided_changes(again, bot, f.since, false));
  EXPECT_TRUE(changes.whole);
  ASSERT_EQ(changes.rows.size(), 1u);
  EXPECT_EQ(changes.rows[0].id, id);
  EXPECT_EQ(changes.rows[0].decided.status, ActionStatus::Rejected);
  // Its own writes are noted from then on; those of the first handle are not.
  ASSERT_TRUE(MUST(f.store.expire(f.propose())));
  EXPECT_TRUE(MUST(orbrand_store::decided_changes(again, bot, f.since, false)).written.empty());
}

// Only the recipients are taken out of a card, by SQLite's JSON functions: each list comes back as
// the card's own reader reads it, whatever its texts hold.
TEST(DecidedChanges, TheRecipientsReadAreThoseOfTheCard) {
  // An empty list, quotes and angle brackets, letters outside ASCII with a four-byte emoji, and
  // characters JSON must escape or may escape, such as backslash, tab, line feed and U+0001.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"ann@example.com"},
      {"Ola \"Nordmann\" <ola@firma.no>", "per@nabo.no"},
      {"Åse Ærlig <åse@bøk.no>", "ﾃｽﾄ <t@例え.jp>", "emoji 📨 <e@x.no>"},
      {"back\\slash\t<b@x.no>", "line\nbreak <l@x.no>", "sep\u2028 <s@x.no>", "nul\u0001 <n@x.no>"},
  };
  Following f;
  for (const auto& to : lists) ASSERT_TRUE(MUST(f.store.reject(f.propose(to), DecidedVia::App, {})));
  // A card the user changed at the approval: its recipients are the changed ones.
  const auto edited = f.propose({"first@example.com"});
  auto card = MUST(f.store.action(edited)).proposal;
  card.recipients = {"second@example.com", "third@example.com"};
  ASSERT_TRUE(MUST(f.store.approve(edited, json(R"({"to":["second@example.com","third@example.com"],"body":"Hei"})"),
                                   card, std::nullopt, DecidedVia::App, {})));
  MUST(f.store.finish_action(edited, ActionStatus::Done, "sent"));
  // A card written without the list at all, which its reader takes as none.
  const auto bare = f.propose();
  ASSERT_TRUE(MUST(f.store.reject(bare, DecidedVia::App, {})));
  // Run by a separate process, so the store handle takes no part in this write. The rows below are
  // read with whole(), which does not depend on what was noted.
  const auto removed = testing_support::run(
      {"/usr/bin/sqlite3", f.s.file().string()},
      "UPDATE actions SET proposal = json_remove(proposal, '$.recipients') WHERE id = '" + bare + "';");
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  ASSERT_TRUE(MUST(f.store.action(bare)).proposal.recipients.empty());
  const auto rows = f.whole();
  // Five lists give five rejected rows; the edited and the bare card bring it to seven.
  ASSERT_EQ(rows.size(), lists.size() + 2);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // The expected value comes from the store's ordinary read of the same action, so this compares
    // two readers of one stored card.
    EXPECT_EQ(row.decided.recipients, MUST(f.store.action(row.id)).proposal.recipients);
  }
  // The loop would also pass if both readers gave the list from before the edit. Comparing with
  // the card built here rules that out.
  EXPECT_EQ(std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == edited; })->decided.recipients,
            card.recipients);
}

}  // namespace
}  // namespace store_tests
