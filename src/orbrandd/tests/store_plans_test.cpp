// The reads that a request, an event or a tick makes of the store, as SQLite plans them on a store
// the daemon made itself: none walks a large table whole.

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child.hpp"
#include "orbrand_store/store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrandd_test;
using orbrand_store::Store;

// The tables that grow with use.
constexpr const char* large_tables[] = {"actions", "runs", "audit_log", "transcript_items", "routines",
                                         "run_steps", "webhook_calls"};

// Every statement the handle runs during `work`, once each, in the order they first ran.
std::vector<std::string> statements_of(Store& store, const std::function<void(Store&)>& work) {
  struct Log {
    std::set<std::string> seen;
    std::vector<std::string> in_order;
  } log;
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* self, void* statement, void*) {
        auto& into = *static_cast<Log*>(self);
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (text != nullptr && into.seen.insert(text).second) into.in_order.emplace_back(text);
        return 0;
      },
      &log);
  work(store);
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return log.in_order;
}

std::string plan_of(Store& store, const std::string& statement) {
  auto explain = MUST(orbrand_store::sql::Statement::prepare(orbrand_store::detail::StoreAccess::connection(store),
                                                             "EXPLAIN QUERY PLAN " + statement));
  std::string plan;
  while (MUST(explain.step())) plan += std::string(MUST(explain.row().text(3))) + "; ";
  return plan;
}

TEST(DaemonStore, NoReadOfARequestOrTickWalksALargeTable) {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  std::string bot;
  {
    Child daemon(
        ChildOptions{{daemon_program(), "serve"}, {{"ORBRAND_LOGIN_PATH", "off"}, {"ORBRAND_SOCKET", std::nullopt}}});
    ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();
    const auto made = testing_support::run({daemon_program(), "new", "Planner"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    bot = made.out.substr(0, made.out.find('\n'));
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait_exit()) << daemon.err();
  }
  const auto file = home.path() / "orbrand.db";
  // A waiting proposal, a run and an old answer, so the away summary looks for the bot's figures
  // and line, and the statistics have a first hour to take from the rows.
  {
    Store writer = MUST(Store::open(file, {}));
    ASSERT_TRUE(orbrand_store::sql::execute_batch(
                    orbrand_store::detail::StoreAccess::connection(writer),
                    "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
                    "('r1', '" + bot + "', 'manual', 'completed', 'tavik', 0.5, '2025-03-01T10:30:00+00:00');"
                    "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, "
                    "created_at) VALUES ('a1', '" + bot + "', 'r1', 'mail_send', 'send', '{}', '{\"title\":\"Hi\"}', "
                    "'h1', 'pending', '2025-03-01T10:31:00+00:00');"
                    "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES ('i1', '" + bot +
                    "', 1, '{\"kind\":\"assistant\",\"text\":\"Done.\"}', '2025-03-01T10:32:00+00:00');")
                    .ok());
  }
  Store store = MUST(Store::open_readonly(file, {}));
  const auto at = [](const char* text) { return MUST(base::Instant::parse_rfc3339(text)); };
  const std::vector<std::string> statements = statements_of(store, [&](Store& s) {
    (void)MUST(s.bots());
    (void)MUST(s.bot(bot));
    for (const bool all : {false, true}) {
      (void)MUST(s.actions(std::nullopt, all));
      (void)MUST(s.actions(std::string_view(bot), all));
    }
    (void)MUST(s.away(at("2025-03-01T10:20:00Z")));
    (void)MUST(s.away(at("2025-03-02T00:00:00Z")));
    (void)MUST(s.stats(at("2025-03-01T10:20:00Z")));
    // Every new proposal's first-recipient warning.
    (void)MUST(s.sent_recipients());
    // The monthly summary (but its tool calls, which are read from the audit log) and what a reason
    // given to a rejection learns from.
    (void)MUST(s.runs_between(at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z")));
    (void)MUST(s.decisions_between(at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z")));
    (void)MUST(s.decided_between(std::nullopt, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z")));
    (void)MUST(s.rejected_with_reason(bot, 50));
  });
  EXPECT_GE(statements.size(), 10u);
  for (const std::string& statement : statements) {
    const std::string plan = plan_of(store, statement);
    for (const char* table : large_tables) {
      const std::string scan = std::string("SCAN ") + table;
      for (auto found = plan.find(scan); found != std::string::npos; found = plan.find(scan, found + 1)) {
        const std::string_view after = std::string_view(plan).substr(found + scan.size());
        if (!after.starts_with(";") && !after.starts_with(" ")) continue;  // another table's name
        // Walking an index in its order is a scan only up to a statement's LIMIT.
        const bool to_a_limit = after.starts_with(" USING INDEX ") && statement.find(" LIMIT ?") != std::string::npos;
        EXPECT_TRUE(to_a_limit) << statement << "\n" << plan;
      }
    }
  }
}

}  // namespace
