// The app's read-only queries, asked through the request dispatch's engine adapter of a started
// engine over a real store seeded through the store's own operations: the limits, the
// statistics window, the counting rules of the period summary and the status read aloud in both
// languages.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/runtime.hpp"
#include "store_impl.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_ipc::Flag;
using orbrand_ipc::FlagKind;
using orbrand_policy::ActionClass;
namespace fs = std::filesystem;
namespace model = tavik_core::model;

// A clock the seeding moves by whole seconds around the real time, so that the engine's own
// reading of the real clock (the statistics window) meets rows written at known ages.
struct Clock {
  std::shared_ptr<std::int64_t> offset = std::make_shared<std::int64_t>(0);
  orbrand_store::Clock clock() const {
    return [offset = offset] { return *base::Instant::now().plus_seconds(*offset); };
  }
  void ago(std::chrono::seconds age) { *offset = -age.count(); }
  void step() { ++*offset; }
};

// A home with a store that `seed` fills, then the engine started on it and the adapter the
// connections call.
struct Queries {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  Clock clock;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  std::shared_ptr<orbrandd::EngineOperations> ops;

  explicit Queries(const std::function<void(orbrand_store::Store&, Clock&)>& seed) {
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {.clock = clock.clock()}));
    seed(store, clock);
    clock.ago(std::chrono::seconds(0));
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    engine = MUST(runtime.block_on(std::move(start)));
    ops = orbrandd::engine_operations(engine);
  }
  ~Queries() {
    ops.reset();
    engine.reset();
    runtime.leave();
  }
};

std::string new_bot(orbrand_store::Store& store, const std::string& name) {
  return MUST(store.create_bot(orbrand_ipc::NewBot{name, "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
}

struct Card {
  std::string title;
  ActionClass klass = ActionClass::Send;
  std::vector<FlagKind> flags{};
};

orbrand_ipc::Action propose(orbrand_store::Store& store, const std::string& bot, const Card& card) {
  static int made = 0;
  orbrand_store::NewAction action{.bot = bot,
                                  .run = std::nullopt,
                                  .tool = "notes_send",
                                  .proposal = {},
                                  .content_hash = "call-" + std::to_string(++made),
                                  .payload = base::json::Value(),
                                  .klass = card.klass};
  action.proposal.title = card.title;
  for (const auto kind : card.flags) action.proposal.flags.push_back(Flag{kind, "value", "", {}});
  return MUST(store.propose(action)).action;
}

// Approved as proposed and carried out with the outcome.
void carry_out(orbrand_store::Store& store, const orbrand_ipc::Action& action, ActionStatus outcome) {
  ASSERT_TRUE(MUST(store.approve(action.id, std::nullopt, action.proposal, std::nullopt, DecidedVia::App, std::nullopt)));
  MUST(store.finish_action(action.id, outcome, "ok"));
}

void reject(orbrand_store::Store& store, const orbrand_ipc::Action& action) {
  ASSERT_TRUE(MUST(store.reject(action.id, DecidedVia::App, std::nullopt)));
}

TEST(EngineQueries, ListsAreCutToTheirLimits) {
  std::string bot;
  Queries q([&](orbrand_store::Store& store, Clock& clock) {
    bot = new_bot(store, "Ledger");
    for (int i = 1; i <= 1005; ++i) {
      clock.step();
      MUST(store.append_item(bot, model::User{.text = "invoice number " + std::to_string(i)}));
    }
    for (int i = 1; i <= 505; ++i) {
      clock.step();
      propose(store, bot, {.title = "Pay invoice " + std::to_string(i)});
    }
  });

  const auto page = MUST(q.ops->items(bot, std::nullopt, 5000));
  ASSERT_EQ(page.size(), 1000u);
  EXPECT_EQ(page.front().seq, 6);  // the newest thousand, oldest first
  EXPECT_EQ(page.back().seq, 1005);
  const auto earlier = MUST(q.ops->items(bot, 6, 5000));
  ASSERT_EQ(earlier.size(), 5u);
  EXPECT_EQ(earlier.back().seq, 5);
  EXPECT_EQ(MUST(q.ops->items(bot, std::nullopt, 20)).size(), 20u);

  EXPECT_EQ(MUST(q.ops->search("invoice")).size(), 40u);

  const auto waiting = MUST(q.ops->actions(std::nullopt, false)).data;
  ASSERT_EQ(waiting.size(), 500u);
  EXPECT_EQ(waiting.front().proposal.title, "Pay invoice 505");
  EXPECT_EQ(MUST(q.ops->actions(bot, true)).data.size(), 500u);
  EXPECT_EQ(q.ops->actions(std::string("0190a0c0-0000-7000-8000-000000000000"), false).error().to_string(),
            "no bot 0190a0c0-0000-7000-8000-000000000000");

  const auto bots = MUST(q.ops->bots());
  ASSERT_EQ(bots.size(), 1u);
  EXPECT_EQ(bots[0].pending, 505u);
  const auto away = MUST(q.ops->away(*base::Instant::now().plus_seconds(-3600)));
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].state, orbrand_ipc::AwayState::NeedsYou);
  EXPECT_EQ(away[0].pending, 505u);
}

// A list of a few bots is read on the store's own handle, whose cache its own writes leave as it
// was; a list of more than a hundred on a read-only handle of its own, which the store's lock,
// held meanwhile, does not hold up.
TEST(EngineQueries, AFewBotsAreListedOnTheStoresHandleAndManyBesideItsLock) {
  Queries q([](orbrand_store::Store& store, Clock&) {
    for (int i = 0; i < 3; ++i) new_bot(store, "Bot " + std::to_string(i));
  });
  const auto pages_found = [&] {
    return MUST(q.engine->with_store([](orbrand_store::Store& store) -> base::Result<int> {
      int hits = 0, highest = 0;
      sqlite3_db_status(orbrand_store::detail::StoreAccess::connection(store), SQLITE_DBSTATUS_CACHE_HIT, &hits,
                        &highest, 0);
      return hits;
    }));
  };
  const int before = pages_found();
  EXPECT_EQ(MUST(q.ops->bots()).size(), 3u);
  EXPECT_GT(pages_found(), before) << "listed on the store's own handle";

  MUST(q.engine->with_store([](orbrand_store::Store& store) -> base::Result<void> {
    for (int i = 3; i <= 100; ++i) new_bot(store, "Bot " + std::to_string(i));
    return {};
  }));
  std::future<base::Result<std::vector<orbrand_ipc::Bot>>> listed;
  bool answered = false;
  {
    auto held = q.engine->shared()->store()->lock();
    listed = std::async(std::launch::async, [&] { return q.ops->bots(); });
    answered = listed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  ASSERT_TRUE(answered) << "a long list waited for the store's lock";
  const auto many = MUST(listed.get());
  ASSERT_EQ(many.size(), 101u);
  EXPECT_EQ(many, MUST(q.engine->with_store([](orbrand_store::Store& store) { return store.bots(); })));
}

TEST(EngineQueries, StatisticsCoverOneDayToOneYear) {
  using std::chrono::hours;
  Queries q([&](orbrand_store::Store& store, Clock& clock) {
    const auto bot = MUST(store.bot(new_bot(store, "Counter")));
    // Runs started this long ago.
    for (const auto age : {hours(23), hours(25), hours(24 * 364), hours(24 * 366)}) {
      clock.ago(age);
      const auto run = MUST(store.start_run(bot, "manual"));
      MUST(store.finish_run(run, "completed", 0.5, std::nullopt));
    }
  });

  struct Row {
    std::uint32_t days;
    std::uint32_t runs;
  };
  for (const Row row : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{364, 2}, Row{365, 3}, Row{1000, 3}}) {
    const auto stats = MUST(q.ops->stats(row.days));
    ASSERT_EQ(stats.size(), 1u) << row.days;
    EXPECT_EQ(stats[0].runs, row.runs) << row.days << " days";
  }
}

TEST(EngineQueries, TheSummaryCountsByItsRules) {
  Queries q([&](orbrand_store::Store& store, Clock& clock) {
    const auto bot = MUST(store.bot(new_bot(store, "Clerk")));
    // Before the period: counts nowhere.
    clock.ago(std::chrono::hours(3));
    MUST(store.audit({.kind = "tool_call", .tool = "gmail_read_message", .decision = "allow", .ok = true}));
    MUST(store.start_run(bot, "manual"));
    clock.ago(std::chrono::minutes(30));

    struct Call {
      const char* tool;
      const char* decision;
      bool ok;
    };
    for (const auto& call : {Call{"gmail_read_message", "allow", true}, Call{"outlook_read_message", "allow_logged", true},
                             Call{"gmail_read_message", "propose", true}, Call{"gmail_read_message", "allow", false},
                             Call{"files_read", "allow", true}, Call{"gmail_read_attachment", "allow", true},
                             Call{"files_done", "allow", true}, Call{"files_done", "allow", true},
                             Call{"outlook_create_draft", "allow", true}, Call{"documents_save", "allow", true},
                             Call{"gmail_archive", "allow", true}, Call{"calendar_list", "allow", true}}) {
      MUST(store.audit({.kind = "tool_call", .tool = call.tool, .decision = call.decision, .ok = call.ok}));
    }
    MUST(store.audit({.kind = "decision", .tool = "gmail_send", .decision = "allow", .ok = true}));

    const auto run = MUST(store.start_run(bot, "manual"));
    MUST(store.finish_run(run, "completed", 0.25, std::nullopt));
    MUST(store.start_run(bot, "manual"));

    const auto open = MUST(store.open_case("Invoice 42", std::nullopt, {}));
    MUST(store.open_case("Leak", std::nullopt, {}));
    MUST(store.set_case_status(open.id, orbrand_ipc::CaseStatus::Closed));

    carry_out(store, propose(store, bot.id, {.title = "Mail Ola"}), ActionStatus::Done);
    carry_out(store, propose(store, bot.id, {.title = "Mail Kari", .flags = {FlagKind::FirstRecipient}}),
              ActionStatus::Done);
    carry_out(store, propose(store, bot.id, {.title = "Pay rent", .klass = ActionClass::Finance}), ActionStatus::Done);
    carry_out(store, propose(store, bot.id, {.title = "Mail Per", .flags = {FlagKind::Outside, FlagKind::Invoice}}),
              ActionStatus::Failed);
    reject(store, propose(store, bot.id, {.title = "Pay twice", .klass = ActionClass::Finance,
                                          .flags = {FlagKind::Lookalike}}));
    reject(store, propose(store, bot.id, {.title = "Mail all", .flags = {FlagKind::Confidential, FlagKind::NationalId}}));
    // The other kinds that count, each on a decision of another outcome.
    carry_out(store, propose(store, bot.id, {.title = "Pay Ola", .klass = ActionClass::Finance,
                                             .flags = {FlagKind::AccountChanged}}),
              ActionStatus::Done);
    reject(store, propose(store, bot.id, {.title = "Pay Kari", .klass = ActionClass::Finance,
                                          .flags = {FlagKind::Outside, FlagKind::BadCheckDigit}}));
    carry_out(store, propose(store, bot.id, {.title = "Mail Bank", .flags = {FlagKind::Organisation}}),
              ActionStatus::Failed);
    propose(store, bot.id, {.title = "Still waiting", .flags = {FlagKind::AccountChanged}});
  });

  const auto from = *base::Instant::now().plus_seconds(-3600);
  const auto to = *base::Instant::now().plus_seconds(60);
  orbrand_ipc::Summary expected;
  expected.from = from;
  expected.to = to;
  expected.runs = 2;
  expected.cost_usd = 0.25;
  expected.mails_read = 2;
  expected.files_read = 2;
  expected.files_done = 2;
  expected.drafts = 1;
  expected.documents = 1;
  expected.archived = 1;
  expected.sent = 2;  // the finance payment carried out is decided, not sent; the failed mail neither
  expected.approved_unchanged = 4;
  expected.rejected = 3;
  expected.proposals_decided = 7;
  // The invoice, the look-alike, the changed account, the check digit and the organisation, not
  // the first recipient or the confidential mail, nor the warned proposal still waiting.
  expected.warned = 5;
  expected.warned_rejected = 2;
  expected.cases_opened = 2;
  expected.cases_closed = 1;
  EXPECT_EQ(MUST(q.ops->summary(from, to)), expected);

  // A store that cannot answer one part answers nothing.
  const auto broken = testing_support::run({"/usr/bin/sqlite3", (q.home.path() / "orbrand.db").string()},
                                           "ALTER TABLE cases RENAME TO cases_moved;");
  ASSERT_EQ(broken.exit_code, 0) << broken.err;
  EXPECT_FALSE(q.ops->summary(from, to).ok());
}

TEST(EngineQueries, TheSpokenStatusInBothLanguages) {
  struct Row {
    orbrand_i18n::Lang lang;
    int waiting;
    bool running;
    std::string expected;
  };
  const Row rows[] = {
      {orbrand_i18n::Lang::En, 4, true,
       "4 proposals are waiting for you: Pay rent; Mail Kari; Mail Ola. Working now: Clerk."},
      {orbrand_i18n::Lang::Nb, 4, true, "4 forslag venter på deg: Pay rent; Mail Kari; Mail Ola. Arbeider nå: Clerk."},
      {orbrand_i18n::Lang::En, 1, false, "One proposal is waiting for you: Book room."},
      {orbrand_i18n::Lang::Nb, 1, true, "Ett forslag venter på deg: Book room. Arbeider nå: Clerk."},
      {orbrand_i18n::Lang::En, 0, false, "Nothing is waiting for you."},
      {orbrand_i18n::Lang::Nb, 0, false, "Ingenting venter på deg."},
      {orbrand_i18n::Lang::En, 0, true, "Nothing is waiting for you. Working now: Clerk."},
  };
  const char* titles[] = {"Book room", "Mail Ola", "Mail Kari", "Pay rent"};
  for (const auto& row : rows) {
    std::string clerk;
    Queries q([&](orbrand_store::Store& store, Clock& clock) {
      clerk = new_bot(store, "Clerk");
      const auto idle = new_bot(store, "Idle");
      for (int i = 0; i < row.waiting; ++i) {
        clock.step();
        propose(store, i % 2 ? idle : clerk, {.title = titles[i]});
      }
      // Decided proposals never count as waiting.
      reject(store, propose(store, clerk, {.title = "Old"}));
    });
    if (row.running) MUST(q.engine->set_status(clerk, orbrand_ipc::BotStatus::Running));
    MUST(q.engine->set_language(std::string(row.lang.code())));
    EXPECT_EQ(MUST(q.ops->spoken_status()), row.expected) << row.lang.code() << " " << row.waiting;
    MUST(q.engine->set_language("en"));
  }
}

// The number spoken is every waiting proposal, also past the 500 that a list of proposals holds;
// the titles are the newest three.
TEST(EngineQueries, TheSpokenCountIsExactPastTheListsLimit) {
  for (const int waiting : {501, 5000}) {
    SCOPED_TRACE(waiting);
    Queries q([&](orbrand_store::Store& store, Clock& clock) {
      const auto clerk = new_bot(store, "Clerk");
      const auto idle = new_bot(store, "Idle");
      for (int i = 1; i <= waiting; ++i) {
        clock.step();
        propose(store, i % 2 ? idle : clerk, {.title = "Pay invoice " + std::to_string(i)});
      }
      reject(store, propose(store, clerk, {.title = "Old"}));
    });
    const auto title = [&](int back) { return "Pay invoice " + std::to_string(waiting - back); };
    EXPECT_EQ(MUST(q.ops->spoken_status()), std::to_string(waiting) + " proposals are waiting for you: " + title(0) +
                                                "; " + title(1) + "; " + title(2) + ".");
    // Every bot's list tells how many it left out, in either status filter; one bot's does not.
    for (const bool all : {false, true}) {
      const auto listed = MUST(q.ops->actions(std::nullopt, all));
      ASSERT_EQ(listed.data.size(), 500u) << all;
      EXPECT_EQ(listed.pending, static_cast<std::uint64_t>(waiting)) << all;
    }
    const auto bot = MUST(q.ops->bots()).front().id;
    EXPECT_EQ(MUST(q.ops->actions(bot, false)).pending, std::nullopt);
  }
}

// A list that holds every waiting proposal carries no count: its line is the one of old.
TEST(EngineQueries, AWholeListOfProposalsCarriesNoCount) {
  Queries q([&](orbrand_store::Store& store, Clock& clock) {
    const auto clerk = new_bot(store, "Clerk");
    for (int i = 1; i <= 500; ++i) {
      clock.step();
      propose(store, clerk, {.title = "Pay invoice " + std::to_string(i)});
    }
    clock.step();
    reject(store, propose(store, clerk, {.title = "Old"}));
  });
  const auto waiting = MUST(q.ops->actions(std::nullopt, false));
  EXPECT_EQ(waiting.data.size(), 500u);
  EXPECT_EQ(waiting.pending, std::nullopt);
  // The rejected one is the newest: the list of every status leaves one waiting proposal out.
  const auto every = MUST(q.ops->actions(std::nullopt, true));
  EXPECT_EQ(every.data.front().proposal.title, "Old");
  EXPECT_EQ(every.pending, 500u);
}

// The status known at once is the last one made, and only while nothing in the store and not
// the language changed since: each change below leaves the engine without it until the next
// status is made, and that one tells the change.
TEST(EngineQueries, TheStatusKnownAtOnceFollowsEveryChange) {
  std::string clerk;
  Queries q([&](orbrand_store::Store& store, Clock&) {
    clerk = new_bot(store, "Clerk");
    propose(store, clerk, {.title = "Book room"});
  });
  EXPECT_EQ(q.ops->spoken_status_at_once(), std::nullopt);  // none made yet
  EXPECT_EQ(MUST(q.ops->spoken_status()), "One proposal is waiting for you: Book room.");
  EXPECT_EQ(q.ops->spoken_status_at_once(), "One proposal is waiting for you: Book room.");

  struct Row {
    const char* change;
    std::function<void()> make;
    std::string expected;
  };
  orbrand_ipc::Action paid;
  const Row rows[] = {
      {"a bot at work", [&] { MUST(q.engine->set_status(clerk, orbrand_ipc::BotStatus::Running)); },
       "One proposal is waiting for you: Book room. Working now: Clerk."},
      {"a new proposal",
       [&] {
         paid = q.engine->with_store(
             [&](orbrand_store::Store& store) { return propose(store, clerk, {.title = "Pay rent"}); });
       },
       "2 proposals are waiting for you: Pay rent; Book room. Working now: Clerk."},
      {"a proposal decided", [&] { q.engine->with_store([&](orbrand_store::Store& store) { reject(store, paid); }); },
       "One proposal is waiting for you: Book room. Working now: Clerk."},
      {"the language, with nothing stored", [&] { orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb); },
       "Ett forslag venter på deg: Book room. Arbeider nå: Clerk."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    row.make();
    EXPECT_EQ(q.ops->spoken_status_at_once(), std::nullopt);
    EXPECT_EQ(MUST(q.ops->spoken_status()), row.expected);
    EXPECT_EQ(q.ops->spoken_status_at_once(), row.expected);
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);

  // While another thread holds the store, nothing is known at once, and nothing waits for it.
  std::promise<void> held, done;
  std::thread holder([&] {
    auto store = q.engine->shared()->store()->lock();
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(q.ops->spoken_status_at_once(), std::nullopt);
  done.set_value();
  holder.join();
}

}  // namespace
