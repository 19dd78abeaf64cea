// The rule suggestions' counts of a bot's window: the key each proposal counts toward, every kind
// of write the store makes moving its count, and a window that starts inside an hour.

#include <functional>
#include <map>
#include <ostream>

#include "orbrand_store/suggestion_counts.hpp"
#include "proposal_fixtures.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace orbrand_store {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// SuggestionCount. A failed comparison then shows text such as "send:example.com 1/0", approved
// before changed.
void PrintTo(const SuggestionCount& count, std::ostream* out) {
  *out << count.key << " " << count.approved << "/" << count.changed;
}
}  // namespace orbrand_store

namespace store_tests {
namespace {

using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_policy::ActionClass;
using orbrand_store::SuggestionCount;

const std::string bot = "bot-a";
// Proposals of this bot must leave the counts alone, since the fixture only ever reads those of
// bot-a.
const std::string other = "bot-b";

// An expected entry for mail to one domain: send("nabo.no", 0, 2) has the key "send:nabo.no",
// nothing approved and two changed.
SuggestionCount send(const std::string& domain, std::uint32_t approved, std::uint32_t changed) {
  return {"send:" + domain, ActionClass::Send, domain, approved, changed};
}

// The store reference is bound to a member of `s`, so `s` has to stay declared before it.
struct Counting {
  ClockedStore s;
  orbrand_store::Store& store = s.store;
  // Goes up with each proposal, so no two calls pass the same text to mail(): "h1", then "h2",
  // whichever bot they are for.
  int made = 0;

  Counting() {
    add_bot(store, bot);
    add_bot(store, other);
  }
  std::string propose(const std::vector<std::string>& to = {"ann@example.com"}, const std::string& of = bot) {
    return propose_new(store, mail(of, "h" + std::to_string(++made), to)).id;
  }
  // Hands back the card just as it is stored, so the approval counts as unchanged; with `when` set
  // it is scheduled for that time. A failed assertion leaves only this helper, and the calling
  // test runs on.
  void approve(const std::string& id, std::optional<base::Instant> when = std::nullopt) {
    ASSERT_TRUE(MUST(store.approve(id, std::nullopt, MUST(store.action(id)).proposal, when, DecidedVia::App, {})));
  }
  std::vector<SuggestionCount> counts(const char* since = "2025-03-01T00:00:00Z") {
    return MUST(store.suggestion_counts(bot, at(since)));
  }
  // The same read from the proposals alone, as while the table is being filled.
  std::vector<SuggestionCount> counts_from_rows(const char* since = "2025-03-01T00:00:00Z") {
    // An empty table of this name is enough to turn the read to the proposals. It has to be
    // dropped again, or later calls of counts() would also read the rows and the next CREATE would
    // fail on the existing name.
    exec(store, "CREATE TABLE summary_fill (hour TEXT NOT NULL)");
    auto counts = this->counts(since);
    exec(store, "DROP TABLE summary_fill");
    return counts;
  }
};

TEST(SuggestionCounts, TheKeyIsTheClassOrTheOneDomainOfAMail) {
  struct Case {
    const char* name;
    ActionClass klass;
    std::vector<std::string> to;
    // Empty when such a proposal counts toward no key at all.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a draft", ActionClass::Draft, {"a@b.no"}, "draft"},
      {"an internal change", ActionClass::Internal, {}, "internal"},
      {"mail to one address", ActionClass::Send, {"Kari <kari@example.com>"}, "send:example.com"},
      {"one domain in two letter cases", ActionClass::Send, {"a@Example.COM", "b@example.com"}, "send:example.com"},
      {"two domains", ActionClass::Send, {"a@example.com", "b@example.org"}, std::nullopt},
      {"no recipient", ActionClass::Send, {}, std::nullopt},
      {"a recipient that is no address", ActionClass::Send, {"nobody"}, std::nullopt},
      {"never read, finance, destructive", ActionClass::Read, {}, std::nullopt},
      {"finance", ActionClass::Finance, {"a@b.no"}, std::nullopt},
      {"destructive", ActionClass::Destructive, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orbrand_store::suggestion_key(c.klass, c.to), c.want);
  }
}

// Each write the store makes of the bot's proposals moves the counts as the rows say, and the
// table and the rows read alike after each.
TEST(SuggestionCounts, EveryWriteOfAProposalMovesItsCount) {
  Counting f;
  // Shared by the steps through their captures: the proposal made in the first step is the one
  // approved in the second.
  std::string id;
  struct Write {
    const char* what;
    std::function<void()> run;
    // Everything the bot's window holds after this step, not just what the step added, so the
    // steps only hold in the order listed. The order of the entries is compared too.
    std::vector<SuggestionCount> want;
  };
  const Write writes[] = {
      {"a new proposal", [&] { id = f.propose(); }, {}},
      {"approved, carried out",
       [&] {
         f.approve(id);
         MUST(f.store.finish_action(id, ActionStatus::Done, "sent"));
       },
       {send("example.com", 1, 0)}},
      {"approved to other recipients, then failed",
       [&] {
         id = f.propose();
         auto card = MUST(f.store.action(id)).proposal;
         card.recipients = {"per@nabo.no"};
         // Payload and card both name the new recipient. The count lands on nabo.no, where the
         // mail was approved to go, not on example.com where it was first proposed, and as changed
         // even though the action then fails.
         ASSERT_TRUE(MUST(f.store.approve(id, json(R"({"to":["per@nabo.no"],"body":"Hei"})"), card, std::nullopt,
                                          DecidedVia::App, {})));
         MUST(f.store.finish_action(id, ActionStatus::Failed, "refused"));
       },
       {send("example.com", 1, 0), send("nabo.no", 0, 1)}},
      {"rejected", [&] { ASSERT_TRUE(MUST(f.store.reject(f.propose({"x@nabo.no"}), DecidedVia::App, {}))); },
       {send("example.com", 1, 0), send("nabo.no", 0, 2)}},
      {"expired", [&] { ASSERT_TRUE(MUST(f.store.expire(f.propose()))); },
       {send("example.com", 1, 0), send("nabo.no", 0, 2)}},
      {"scheduled, then undone",
       [&] {
         id = f.propose({"y@post.no"});
         f.approve(id, at("2025-03-01T10:00:00Z"));
         ASSERT_TRUE(MUST(f.store.undo(id, "undone")));
       },
       {send("example.com", 1, 0), send("nabo.no", 0, 2), send("post.no", 0, 1)}},
      {"scheduled, claimed, left executing and marked uncertain",
       [&] {
         id = f.propose();
         f.approve(id, at("2025-03-01T08:00:00Z"));
         ASSERT_TRUE(MUST(f.store.claim_scheduled(id)));
         // Ends neither approved nor changed: example.com stays at 1/0 although the approval
         // itself went through.
         MUST(f.store.mark_executing_uncertain("unsure"));
       },
       {send("example.com", 1, 0), send("nabo.no", 0, 2), send("post.no", 0, 1)}},
      {"rehearsed", [&] { MUST(f.store.simulate(mail(bot, "rehearsed"))); },
       {send("example.com", 1, 0), send("nabo.no", 0, 2), send("post.no", 0, 1)}},
      {"another bot's proposal decided",
       [&] { ASSERT_TRUE(MUST(f.store.reject(f.propose({"a@example.com"}, other), DecidedVia::App, {}))); },
       {send("example.com", 1, 0), send("nabo.no", 0, 2), send("post.no", 0, 1)}},
      {"a change rolled back",
       [&] {
         // The rejection and the count it moves must be undone together; a count written outside
         // the transaction would leave example.com at 1/1.
         exec(f.store, "BEGIN");
         ASSERT_TRUE(MUST(f.store.reject(f.propose(), DecidedVia::App, {})));
         exec(f.store, "ROLLBACK");
       },
       {send("example.com", 1, 0), send("nabo.no", 0, 2), send("post.no", 0, 1)}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    w.run();
    EXPECT_EQ(f.counts(), w.want);
    EXPECT_EQ(f.counts_from_rows(), w.want);
  }
}

// The window starts at a time, inside an hour: of that hour only what was made from then on
// counts, and every later hour whole.
TEST(SuggestionCounts, TheWindowStartsAtItsTimeInsideAnHour) {
  Counting f;
  for (const char* made : {"2025-03-01T09:10:00Z", "2025-03-01T09:40:00Z", "2025-03-01T10:05:00Z",
                           "2025-03-01T12:00:00Z", "2025-03-02T00:00:00Z"}) {
    // The clock is set before proposing, so the proposal is made at exactly this time.
    f.s.set(made);
    const auto id = f.propose();
    f.approve(id);
    MUST(f.store.finish_action(id, ActionStatus::Done, "sent"));
  }
  struct Case {
    const char* since;
    std::uint32_t approved;
  };
  // The start itself is included: from 09:10:00 all five count, half a second later the first is
  // gone and four are left. From 09:59:59 both proposals of the nine o'clock hour are out, which
  // leaves three.
  const Case cases[] = {{"2025-03-01T08:00:00Z", 5}, {"2025-03-01T09:00:00Z", 5}, {"2025-03-01T09:10:00Z", 5},
                        {"2025-03-01T09:10:00.5Z", 4}, {"2025-03-01T09:59:59Z", 3}, {"2025-03-01T10:05:00Z", 3},
                        {"2025-03-01T10:06:00Z", 2}, {"2025-03-01T23:59:59Z", 1}, {"2025-03-02T00:00:01Z", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    // With nothing in the window the list is empty, rather than holding an entry of 0/0.
    const std::vector<SuggestionCount> want =
        c.approved == 0 ? std::vector<SuggestionCount>{} : std::vector{send("example.com", c.approved, 0)};
    EXPECT_EQ(f.counts(c.since), want);
    EXPECT_EQ(f.counts_from_rows(c.since), want);
  }
}

// The recipients are taken out of a card by SQLite's JSON functions and read by the store's own
// reader: each card counts toward the key of its recipients as the card's reader reads them,
// whatever their texts hold.
TEST(SuggestionCounts, TheKeyIsThatOfTheCardsRecipients) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"ann@example.com"},
      {"Ola \"Nordmann\" <ola@firma.no>", "per@firma.no"},
      {"Åse Ærlig <åse@bøk.no>"},
      {"ﾃｽﾄ <t@例え.jp>", "emoji 📨 <e@例え.jp>"},
      {"back\\slash\t<b@x.no>", "line\nbreak <l@x.no>", "sep\u2028 <s@x.no>", "nul\u0001 <n@x.no>"},
  };
  Counting f;
  std::map<std::string, std::uint32_t> want;
  for (const auto& to : lists) {
    const auto id = f.propose(to);
    ASSERT_TRUE(MUST(f.store.reject(id, DecidedVia::App, {})));
    // The expected key comes from the recipients as read back from the stored card, not from the
    // list passed in. The empty list has no key and so adds nothing.
    if (const auto key = orbrand_store::suggestion_key(ActionClass::Send, MUST(f.store.action(id)).proposal.recipients))
      ++want[*key];
  }
  // Guards against a comparison that proves nothing: if no recipient gave a key, both maps would
  // be empty and equal.
  EXPECT_GE(want.size(), 3u);
  std::map<std::string, std::uint32_t> got;
  for (const auto& count : f.counts()) got[count.key] = count.changed;
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace store_tests
