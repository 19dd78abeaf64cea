// The hourly summary tables behind the away summary, the statistics and today's cost: after any
// history of writes the figures read through them are those read from the rows, a trigger
// dropped by hand makes readers go back to the rows and the next read-write open fill the
// tables afresh, and a read-only handle reads a file with or without them.

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "orbrand_store/migrations.hpp"
#include "orbrand_store/store.hpp"
#include "bots_fixtures.hpp"
#include "standing_fixtures.hpp"

namespace store_tests {
namespace {

namespace fs = std::filesystem;
using orbrand_store::Store;

// Everything the summaries feed, as one handle reads it at one time.
struct Figures {
  std::vector<orbrand_ipc::Bot> bots;
  std::vector<std::vector<orbrand_ipc::AwayEntry>> away;
  std::vector<std::vector<orbrand_ipc::AgentStats>> stats;
  friend bool operator==(const Figures&, const Figures&) = default;
};

// Times asked about: on an hour, inside one, before everything and after everything.
constexpr const char* sinces[] = {"2024-12-01T00:00:00Z", "2025-03-01T00:00:00Z", "2025-03-01T10:00:00Z",
                                  "2025-03-01T10:20:00.5Z", "2025-03-02T23:59:59Z", "2025-03-03T09:30:00Z",
                                  "2025-03-09T00:00:00Z"};

Figures figures(Store& store) {
  Figures f;
  f.bots = MUST(store.bots());
  for (const char* since : sinces) {
    f.away.push_back(MUST(store.away(at(since))));
    auto stats = MUST(store.stats(at(since)));
    // Equal run counts come in the database's order.
    std::sort(stats.begin(), stats.end(), [](const auto& x, const auto& y) {
      return std::tie(y.runs, x.agent, x.model) < std::tie(x.runs, y.agent, y.model);
    });
    f.stats.push_back(std::move(stats));
  }
  return f;
}

// The same file read from its rows: a copy whose summaries lack a trigger, opened read-only.
Figures figures_from_rows(const fs::path& file, const TestClock& clock) {
  const fs::path copy = file.parent_path() / "rows.db";
  {
    Store source = MUST(Store::open(file, {.clock = clock.clock()}));
    fs::remove(copy);
    exec(source, "VACUUM INTO '" + copy.string() + "'");
  }
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  orbrand_store::sql::Connection connection(raw);
  EXPECT_TRUE(orbrand_store::sql::execute_batch(raw, "DROP TRIGGER run_totals_update").ok());
  Store rows = MUST(Store::open_readonly(copy, {.clock = clock.clock()}));
  return figures(rows);
}

// A history of writes of every kind the triggers follow: runs and proposals inserted (a
// proposal also before its run, and naming no run), their figures changed, runs renamed and
// moved, rows deleted, and a bot deleted with its runs. Costs are eighths, so every way of
// adding them up gives the same sum.
void write_a_history(ClockedStore& s, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
  const char* bots[] = {"a", "b", "c", "d"};
  const char* run_statuses[] = {"running", "completed", "failed", "interrupted"};
  const char* action_statuses[] = {"pending", "scheduled", "simulated", "executing", "done",
                                   "failed",  "rejected",  "uncertain", "expired"};
  const char* agents[] = {"tavik", "claude"};
  const std::optional<std::string> models[] = {std::nullopt, "m1", "m2"};
  const base::Instant start = at("2025-03-01T00:00:00Z");
  const auto time_at = [&] {
    return orbrand_store::time_text(*start.plus_seconds(static_cast<std::int64_t>(random() % (3 * 86400))));
  };
  const auto cost = [&]() -> std::optional<double> {
    if (random() % 3 == 0) return std::nullopt;
    return static_cast<double>(random() % 40) / 8;
  };
  for (const char* bot : bots) add_bot(s.store, BotRow{.id = bot, .status = random() % 2 ? "running" : "idle"});
  for (int i = 0; i < 30; ++i)
    add_item(s.store, pick(bots), i + 1, "{\"kind\":\"assistant\",\"text\":\"Line " + std::to_string(i) + "\"}",
             time_at());

  int runs = 0;
  int actions = 0;
  exec(s.store, "BEGIN");
  for (int step = 0; step < 1500; ++step) {
    const std::string run = "r" + std::to_string(random() % (runs + 5));
    const std::string action = "p" + std::to_string(random() % (actions + 1));
    switch (random() % 14) {
      case 0:
      case 1:
      case 2:
        add_run(s.store, {.id = "r" + std::to_string(runs++), .bot = pick(bots), .status = pick(run_statuses),
                          .started_at = time_at(), .agent = pick(agents), .model = pick(models), .cost_usd = cost()});
        break;
      case 3:
      case 4:
      case 5: {
        std::optional<std::string> of = run;
        if (random() % 8 == 0) of.reset();
        add_action(s.store, {.id = "p" + std::to_string(actions++), .bot = pick(bots), .run = of,
                             .status = pick(action_statuses), .created_at = time_at(),
                             .edited = random() % 4 == 0});
        break;
      }
      case 6:
        exec_with(s.store, "UPDATE actions SET status = ?2, edited = ?3 WHERE id = ?1", action, pick(action_statuses),
                  random() % 3 == 0);
        break;
      case 7:
        exec_with(s.store, "UPDATE actions SET run_id = ?2, created_at = ?3 WHERE id = ?1", action, run, time_at());
        break;
      case 8:
        exec_with(s.store, "UPDATE runs SET status = ?2, cost_usd = ?3 WHERE id = ?1", run, pick(run_statuses),
                  cost());
        break;
      case 9:
        exec_with(s.store,
                  "UPDATE runs SET started_at = ?2, model = ?3, bot_id = ?4, tokens = tokens + 5 WHERE id = ?1", run,
                  time_at(), pick(models), pick(bots));
        break;
      case 10:
        if (random() % 2 == 0) {
          exec_with(s.store, "DELETE FROM runs WHERE id = ?1", run);
        } else {
          exec_with(s.store, "DELETE FROM actions WHERE id = ?1", action);
        }
        break;
      case 11:
        exec_with(s.store, "UPDATE runs SET id = ?2 WHERE id = ?1", run, "r" + std::to_string(runs++));
        break;
      // A run's end and a decision that also move their row, or set a key to what it was.
      case 12:
        exec_with(s.store, "UPDATE runs SET status = ?2, cost_usd = ?3, agent = ?4 WHERE id = ?1", run,
                  pick(run_statuses), cost(), pick(agents));
        break;
      default:
        exec_with(s.store,
                  "UPDATE actions SET status = ?2, edited = ?3, run_id = CASE WHEN ?4 THEN run_id ELSE ?5 END "
                  "WHERE id = ?1",
                  action, pick(action_statuses), random() % 3 == 0, random() % 2 == 0, run);
        break;
    }
  }
  exec(s.store, "COMMIT");
  exec(s.store, "DELETE FROM bots WHERE id = 'd'");
}

TEST(Summaries, AfterAnyHistoryOfWritesTheFiguresAreThoseOfTheRows) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ClockedStore s("2025-03-02T10:30:00+00:00");
    write_a_history(s, seed);
    const Figures through_summaries = figures(s.store);
    const Figures from_rows = figures_from_rows(s.file(), s.clock);
    ASSERT_EQ(from_rows.bots.size(), 3u);
    EXPECT_GT(from_rows.stats[0].size(), 2u);
    EXPECT_GT(from_rows.away[0].size(), 1u);
    EXPECT_TRUE(through_summaries == from_rows);
    // Today's cost on other days, in a zone whose days start on a half hour.
    LocalZone zone("Asia/Kolkata");
    for (const char* now : {"2025-03-01T18:30:00Z", "2025-03-02T18:29:59Z", "2025-03-03T12:00:00Z"}) {
      SCOPED_TRACE(now);
      s.clock.set(at(now));
      EXPECT_TRUE(MUST(s.store.bots()) == figures_from_rows(s.file(), s.clock).bots);
    }
  }
}

// Another program dropped a trigger and wrote a run it did not count.
TEST(Summaries, ATriggerDroppedByHandSendsReadersToTheRowsAndTheNextOpenFillsThemAfresh) {
  ClockedStore s("2025-03-02T10:30:00+00:00");
  write_a_history(s, 4);
  const Figures before = figures(s.store);
  const fs::path file = s.file();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    orbrand_store::sql::Connection connection(raw);
    ASSERT_TRUE(orbrand_store::sql::execute_batch(
                    raw,
                    "DROP TRIGGER run_totals_insert;"
                    "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
                    "('late', 'a', 'manual', 'failed', 'tavik', 2.5, '2025-03-02T09:15:00+00:00');")
                    .ok());
  }
  {
    Store reader = MUST(Store::open_readonly(file, {.clock = s.clock.clock()}));
    const Figures read = figures(reader);
    EXPECT_FALSE(read == before) << "the new run counts";
    EXPECT_TRUE(read == figures_from_rows(file, s.clock));
  }
  Store reopened = MUST(Store::open(file, {.clock = s.clock.clock()}));
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'run_totals_insert'"), "1\n");
  EXPECT_TRUE(figures(reopened) == figures_from_rows(file, s.clock));
  // And the trigger counts again.
  exec(reopened,
       "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
       "('later', 'b', 'manual', 'completed', 'claude', 0.5, '2025-03-02T09:45:00+00:00')");
  EXPECT_TRUE(figures(reopened) == figures_from_rows(file, s.clock));
}

// A file whose summaries an earlier build kept through views, and through triggers of the same
// names as today's doing other work (here: counting every run twice): the next read-write open
// drops the views, makes today's triggers and fills the tables afresh; until then a reader reads
// the rows.
TEST(Summaries, ViewsOfAnEarlierBuildAreReplacedAtOpen) {
  ClockedStore s("2025-03-02T10:30:00+00:00");
  write_a_history(s, 6);
  const Figures before = figures(s.store);
  exec(s.store,
       "CREATE VIEW run_changes AS SELECT 0 AS sign, id FROM runs WHERE 0;"
       "DROP TRIGGER run_totals_insert;"
       "CREATE TRIGGER run_totals_insert AFTER INSERT ON runs BEGIN "
       "UPDATE run_totals SET runs = runs + 2 WHERE bot_id = new.bot_id; END;");
  exec(s.store,
       "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
       "('late', 'a', 'manual', 'failed', 'tavik', 2.5, '2025-03-02T09:15:00+00:00')");
  {
    Store reader = MUST(Store::open_readonly(s.file(), {.clock = s.clock.clock()}));
    const Figures read = figures(reader);
    EXPECT_FALSE(read == before) << "the new run counts";
    EXPECT_TRUE(read == figures_from_rows(s.file(), s.clock));
  }
  Store reopened = MUST(Store::open(s.file(), {.clock = s.clock.clock()}));
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'run_changes'"), "0\n");
  EXPECT_TRUE(figures(reopened) == figures_from_rows(s.file(), s.clock));
  exec(reopened,
       "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
       "('later', 'a', 'manual', 'completed', 'tavik', 0.5, '2025-03-02T09:45:00+00:00')");
  EXPECT_TRUE(figures(reopened) == figures_from_rows(s.file(), s.clock));
}

// Every table, trigger and index added at open, dropped by hand, is made again by the next
// read-write open, and the figures stay those of the rows.
TEST(Summaries, DroppedByHandTheyAreMadeAgainAtOpen) {
  ClockedStore s("2025-03-02T10:30:00+00:00");
  write_a_history(s, 5);
  const Figures before = figures(s.store);
  std::string names;
  for (const std::string_view name : orbrand_store::index_names()) names += "'" + std::string(name) + "',";
  for (const std::string_view name : orbrand_store::summary_objects()) names += "'" + std::string(name) + "',";
  names.pop_back();
  // Triggers first, then views, indexes and tables: each as the file names its kind.
  exec(s.store, rows(s.store,
                     "SELECT group_concat('DROP ' || upper(type) || ' ' || name, ';') FROM ("
                     "SELECT type, name FROM sqlite_master WHERE name IN (" + names + ") "
                     "ORDER BY CASE type WHEN 'trigger' THEN 0 WHEN 'view' THEN 1 WHEN 'index' THEN 2 ELSE 3 END)"));
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")"), "0\n");
  Store reopened = MUST(Store::open(s.file(), {.clock = s.clock.clock()}));
  const std::size_t added = orbrand_store::index_names().size() + orbrand_store::summary_objects().size();
  const std::string count = std::to_string(added);
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")"), count + "\n");
  EXPECT_EQ(rows(reopened, "PRAGMA user_version"), "32\n");
  EXPECT_TRUE(figures(reopened) == before);
}

}  // namespace
}  // namespace store_tests
