// The hourly summary tables behind the away summary, the statistics and today's cost: after any
// history of writes, by one handle or two, the figures read through them are those read from the
// rows; a writer killed before it added up its changes makes readers go back to the rows and the
// next read-write open fill the tables afresh; a file kept by an earlier build's triggers is
// filled afresh too; a read-only handle reads a file with or without them; and the writes on the
// way of every run and proposal compile no summary upkeep of their own.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "orbrand_store/migrations.hpp"
#include "orbrand_store/store.hpp"
#include "bots_fixtures.hpp"
#include "standing_fixtures.hpp"
#include "testing/support.hpp"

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
  for (const char* since : sinces) {
    f.away.push_back(MUST(store.away(at(since))));
    auto stats = MUST(store.stats(at(since)));
    // Equal run counts come in the database's order.
    std::sort(stats.begin(), stats.end(), [](const auto& x, const auto& y) {
      return std::tie(y.runs, x.agent, x.model) < std::tie(x.runs, y.agent, y.model);
    });
    f.stats.push_back(std::move(stats));
  }
  // After the reads above have added up the handle's changes, so today's cost comes from the
  // summaries where they may be read.
  f.bots = MUST(store.bots());
  return f;
}

// The same file read from its rows: a copy whose summaries are being filled, opened read-only.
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
  EXPECT_TRUE(orbrand_store::sql::execute_batch(raw, "CREATE TABLE IF NOT EXISTS summary_fill (hour TEXT)").ok());
  Store rows = MUST(Store::open_readonly(copy, {.clock = clock.clock()}));
  return figures(rows);
}

// A history of writes of every kind the summaries follow: runs and proposals inserted (a
// proposal also before its run, and naming no run), their figures changed, runs renamed and
// moved, rows deleted, and a bot deleted with its runs. Costs are eighths, so every way of
// adding them up gives the same sum. Written in parts, so a part can go to another handle.
class History {
 public:
  explicit History(unsigned seed) : random_(seed) {}

  // The bots and their items.
  void begin(orbrand_store::Store& store) {
    for (const char* bot : bots_) add_bot(store, BotRow{.id = bot, .status = random_() % 2 ? "running" : "idle"});
    for (int i = 0; i < 30; ++i)
      add_item(store, pick(bots_), i + 1, "{\"kind\":\"assistant\",\"text\":\"Line " + std::to_string(i) + "\"}",
               time_at());
  }

  // `count` random writes, in one transaction or each on its own (so that another connection's
  // transactions come between them).
  void write(orbrand_store::Store& store, int count, bool one_transaction) {
    if (one_transaction) exec(store, "BEGIN");
    for (int step = 0; step < count; ++step) write_one(store);
    if (one_transaction) exec(store, "COMMIT");
  }

 private:
  template <class T, std::size_t N>
  T pick(const T (&list)[N]) {
    return list[random_() % N];
  }
  std::string time_at() {
    return orbrand_store::time_text(*start_.plus_seconds(static_cast<std::int64_t>(random_() % (3 * 86400))));
  }
  std::optional<double> cost() {
    if (random_() % 3 == 0) return std::nullopt;
    return static_cast<double>(random_() % 40) / 8;
  }

  void write_one(orbrand_store::Store& store) {
    const std::string run = "r" + std::to_string(random_() % (runs_ + 5));
    const std::string action = "p" + std::to_string(random_() % (actions_ + 1));
    switch (random_() % 14) {
      case 0:
      case 1:
      case 2:
        add_run(store, {.id = "r" + std::to_string(runs_++), .bot = pick(bots_), .status = pick(run_statuses_),
                        .started_at = time_at(), .agent = pick(agents_), .model = pick(models_), .cost_usd = cost()});
        break;
      case 3:
      case 4:
      case 5: {
        std::optional<std::string> of = run;
        if (random_() % 8 == 0) of.reset();
        add_action(store, {.id = "p" + std::to_string(actions_++), .bot = pick(bots_), .run = of,
                           .status = pick(action_statuses_), .created_at = time_at(),
                           .edited = random_() % 4 == 0});
        break;
      }
      case 6:
        exec_with(store, "UPDATE actions SET status = ?2, edited = ?3 WHERE id = ?1", action,
                  pick(action_statuses_), random_() % 3 == 0);
        break;
      case 7:
        exec_with(store, "UPDATE actions SET run_id = ?2, created_at = ?3 WHERE id = ?1", action, run, time_at());
        break;
      case 8:
        exec_with(store, "UPDATE runs SET status = ?2, cost_usd = ?3 WHERE id = ?1", run, pick(run_statuses_),
                  cost());
        break;
      case 9:
        exec_with(store,
                  "UPDATE runs SET started_at = ?2, model = ?3, bot_id = ?4, tokens = tokens + 5 WHERE id = ?1", run,
                  time_at(), pick(models_), pick(bots_));
        break;
      case 10:
        if (random_() % 2 == 0) {
          exec_with(store, "DELETE FROM runs WHERE id = ?1", run);
        } else {
          exec_with(store, "DELETE FROM actions WHERE id = ?1", action);
        }
        break;
      case 11:
        exec_with(store, "UPDATE runs SET id = ?2 WHERE id = ?1", run, "r" + std::to_string(runs_++));
        break;
      // A run's end and a decision that also move their row, or set a key to what it was.
      case 12:
        exec_with(store, "UPDATE runs SET status = ?2, cost_usd = ?3, agent = ?4 WHERE id = ?1", run,
                  pick(run_statuses_), cost(), pick(agents_));
        break;
      default:
        exec_with(store,
                  "UPDATE actions SET status = ?2, edited = ?3, run_id = CASE WHEN ?4 THEN run_id ELSE ?5 END "
                  "WHERE id = ?1",
                  action, pick(action_statuses_), random_() % 3 == 0, random_() % 2 == 0, run);
        break;
    }
  }

  std::mt19937 random_;
  int runs_ = 0;
  int actions_ = 0;
  const base::Instant start_ = at("2025-03-01T00:00:00Z");
  static constexpr const char* bots_[] = {"a", "b", "c", "d"};
  static constexpr const char* run_statuses_[] = {"running", "completed", "failed", "interrupted"};
  static constexpr const char* action_statuses_[] = {"pending", "scheduled", "simulated", "executing", "done",
                                                     "failed",  "rejected",  "uncertain", "expired"};
  static constexpr const char* agents_[] = {"tavik", "claude"};
  inline static const std::optional<std::string> models_[] = {std::nullopt, "m1", "m2"};
};

void write_a_history(ClockedStore& s, unsigned seed) {
  History history(seed);
  history.begin(s.store);
  history.write(s.store, 1500, true);
  exec(s.store, "DELETE FROM bots WHERE id = 'd'");
}

// Every summary table, view and trigger dropped, as in a file of a build from before them.
void drop_the_summaries(orbrand_store::Store& store) {
  std::string names;
  for (const std::string_view name : orbrand_store::summary_objects()) names += "'" + std::string(name) + "',";
  names.pop_back();
  exec(store, rows(store,
                   "SELECT group_concat('DROP ' || upper(type) || ' ' || name, ';') FROM ("
                   "SELECT type, name FROM sqlite_master WHERE name IN (" + names + ") "
                   "ORDER BY CASE type WHEN 'trigger' THEN 0 WHEN 'view' THEN 1 ELSE 2 END)"));
}

// The decision trigger of the builds that kept the tables by triggers, as they wrote it.
std::string earlier_decision_trigger() {
  return read_file(testing_support::source_dir() / "src/orbrand-store/tests/earlier_decision_trigger.sql");
}

// A read-write handle whose fill of the summary tables, if one begins, takes an hour a span.
Store open_filling(const fs::path& file, const TestClock& clock) {
  return MUST(Store::open(file, {.clock = clock.clock(),
                                 .summary_fill_hours = 1,
                                 .summary_fill_pause = std::chrono::milliseconds(1)}));
}

TEST(Summaries, AfterAnyHistoryOfWritesTheFiguresAreThoseOfTheRows) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ClockedStore s("2025-03-02T10:30:00+00:00");
    write_a_history(s, seed);
    const Figures through_summaries = figures(s.store);
    EXPECT_NE(rows(s.store, "SELECT COUNT(*) FROM run_totals"), "0\n") << "read through the summaries";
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

// Writes added up a few at a time between reads, in transactions of their own and in longer
// ones, by the handle that reads and by a second read-write handle of the same file, and the
// figures after each read, after the second handle's close and after a new open, are those of
// the rows. While the second handle is open the first reads the rows; after its close, the
// summaries again.
TEST(Summaries, WritesAddedUpBetweenReadsByTwoHandlesGiveTheFiguresOfTheRows) {
  for (const unsigned seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    ClockedStore s("2025-03-02T10:30:00+00:00");
    History history(seed);
    history.begin(s.store);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      history.write(s.store, 60, round % 2 == 0);
      EXPECT_TRUE(figures(s.store) == figures_from_rows(s.file(), s.clock));
    }
    {
      Store second = MUST(Store::open(s.file(), {.clock = s.clock.clock()}));
      for (int round = 0; round < 4; ++round) {
        history.write(round % 2 == 0 ? second : s.store, 80, round == 1);
        EXPECT_TRUE(figures(s.store) == figures_from_rows(s.file(), s.clock));
        EXPECT_TRUE(figures(second) == figures_from_rows(s.file(), s.clock));
      }
      history.write(second, 80, false);
    }
    // The second handle added up its changes at its close.
    EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM summary_writers"), "1\n");
    const Figures from_rows = figures_from_rows(s.file(), s.clock);
    EXPECT_TRUE(figures(s.store) == from_rows);
    Store reader = MUST(Store::open_readonly(s.file(), {.clock = s.clock.clock()}));
    EXPECT_TRUE(figures(reader) == from_rows);
    s.store = Store(MUST(Store::open(s.file(), {.clock = s.clock.clock()})));
    EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'summary_fill'"), "0\n");
    EXPECT_TRUE(figures(s.store) == from_rows);
    EXPECT_TRUE(figures(reader) == from_rows);
  }
}

// The writes on the way of every run and proposal compile nothing but themselves: no trigger
// program, and no temporary table. Summary triggers had made each decision and each run's start
// and end cost several times the write. EXPLAIN lists the triggers' programs with the
// statement's own.
TEST(Summaries, TheWritesOfEveryRunAndProposalCompileNoSummaryUpkeep) {
  const char* const writes[] = {
      "INSERT INTO runs (id, bot_id, trigger, status, agent, model, started_at) "
      "VALUES ('r', 'b', 'manual', 'running', 'tavik', 'm', '2025-03-02T10:00:00+00:00')",
      "UPDATE runs SET status = 'completed', cost_usd = 0.5, error = NULL, ended_at = '2025-03-02T10:01:00+00:00' "
      "WHERE id = 'r'",
      "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at) "
      "VALUES ('p', 'b', 'r', 'mail_send', 'send', '{}', '{}', 'h', 'pending', '2025-03-02T10:00:30+00:00')",
      "UPDATE actions SET status = 'rejected', decided_at = '2025-03-02T10:02:00+00:00', decided_via = 'app' "
      "WHERE id = 'p' AND status = 'pending'",
      "UPDATE actions SET status = 'expired', decided_at = '2025-03-02T10:02:00+00:00', decided_via = 'unanswered' "
      "WHERE id = 'p' AND status = 'pending'",
      "UPDATE actions SET status = 'executing', edited = 1, payload = '{\"to\":[]}' WHERE id = 'p'",
      "UPDATE actions SET status = 'done', result = 'sent' WHERE id = 'p' AND status = 'executing'",
  };
  ClockedStore s("2025-03-02T10:30:00+00:00");
  for (const char* write : writes) {
    SCOPED_TRACE(write);
    const std::string program = rows(s.store, std::string("EXPLAIN ") + write);
    EXPECT_EQ(program.find("Program"), std::string::npos);
    EXPECT_EQ(program.find("OpenEphemeral"), std::string::npos);
  }
}

// A process killed (SIGKILL) after writes it had not added up: its row stays in the file, so
// readers read the rows, and the next read-write open finds its process gone, removes the row and
// fills the tables afresh while writes go on.
TEST(Summaries, AWriterKilledBeforeItAddedUpSendsReadersToTheRowsAndTheNextOpenFillsThemAfresh) {
  ClockedStore s("2025-03-02T10:30:00+00:00");
  write_a_history(s, 4);
  const Figures before = figures(s.store);
  const fs::path file = s.file();
  {
    Child writer({ORBRAND_STORE_TEST_PEER, "write", file.string(),
                  "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
                  "('late', 'a', 'manual', 'failed', 'tavik', 2.5, '2025-03-02T09:15:00+00:00');"
                  "UPDATE actions SET status = 'rejected', edited = 1 WHERE rowid = (SELECT MIN(rowid) FROM actions "
                  "WHERE status <> 'rejected' AND run_id IN (SELECT id FROM runs));"});
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.read_line(), std::optional<std::string>("written"));
    writer.kill();
  }
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM summary_writers"), "2\n") << "the killed writer's row stays";
  const Figures from_rows = figures_from_rows(file, s.clock);
  EXPECT_FALSE(from_rows == before) << "the writes count";
  EXPECT_TRUE(figures(s.store) == from_rows);
  {
    Store reader = MUST(Store::open_readonly(file, {.clock = s.clock.clock()}));
    EXPECT_TRUE(figures(reader) == from_rows);
  }
  Store reopened = open_filling(file, s.clock);
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM summary_writers"), "2\n") << "the killed writer's row is gone";
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'summary_fill'"), "1\n");
  exec(reopened,
       "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
       "('later', 'b', 'manual', 'running', 'claude', NULL, '2025-03-01T23:45:00+00:00');"
       "UPDATE runs SET status = 'completed', cost_usd = 0.5 WHERE id = 'later';"
       "UPDATE actions SET status = 'done' WHERE rowid = (SELECT MAX(rowid) FROM actions WHERE status = 'pending');");
  ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(reopened));
  // The first handle closes; the one left reads through the summaries.
  s.store = std::move(reopened);
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM summary_writers"), "1\n");
  EXPECT_TRUE(figures(s.store) == figures_from_rows(file, s.clock));
  EXPECT_NE(rows(s.store, "SELECT COUNT(*) FROM run_totals WHERE bot_id = 'b'"), "0\n");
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
  EXPECT_TRUE(figures(reopened) == figures_from_rows(s.file(), s.clock));
  ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(reopened));
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('run_changes', 'summary_fill')"), "0\n");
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

// The first start on a file without summaries, or with an earlier build's triggers: the open
// only makes the tables and triggers, and a thread fills them from the rows an hour at a time
// while writes go on, each on its own between the spans; readers read the rows until the fill
// ends, and the figures after it are those of the rows.
TEST(Summaries, AFirstStartFillsThemBehindWritesThatGoOn) {
  struct Case {
    const char* name;
    unsigned seed;
    bool without_summaries;
  };
  const Case cases[] = {{"no summaries", 7, true}, {"an earlier build's trigger", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedStore s("2025-03-02T10:30:00+00:00");
    History history(c.seed);
    history.begin(s.store);
    history.write(s.store, 1200, true);
    if (c.without_summaries) {
      drop_the_summaries(s.store);
    } else {
      exec(s.store, earlier_decision_trigger());
    }
    Store first = open_filling(s.file(), s.clock);
    {
      Store reader = MUST(Store::open_readonly(s.file(), {.clock = s.clock.clock()}));
      EXPECT_TRUE(figures(reader) == figures_from_rows(s.file(), s.clock));
    }
    history.write(first, 600, false);
    EXPECT_TRUE(figures(first) == figures_from_rows(s.file(), s.clock));
    ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(first));
    EXPECT_EQ(rows(first, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('run_changes', 'summary_fill')"), "0\n");
    history.write(first, 200, false);
    EXPECT_TRUE(figures(first) == figures_from_rows(s.file(), s.clock));
    // The next open finds them whole and begins no fill.
    Store again = MUST(Store::open(s.file(), {.clock = s.clock.clock()}));
    EXPECT_EQ(rows(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'summary_fill'"), "0\n");
  }
}

// A process killed (SIGKILL) inside a span of its fill, with spans committed before it: the span
// in hand is gone and the mark stays where the last commit left it. The killed process held a
// read-write handle that may have written hours below the mark without adding them up, so the
// next open fills the tables from the start again, behind writes that go on.
TEST(Summaries, AFillKilledInTheMiddleStartsAgainAtTheNextOpen) {
  ClockedStore s("2025-03-02T10:30:00+00:00");
  History history(9);
  history.begin(s.store);
  history.write(s.store, 1500, true);
  drop_the_summaries(s.store);
  {
    Child filler({ORBRAND_STORE_TEST_PEER, "fill", s.file().string(), "5"});
    ASSERT_TRUE(filler.started());
    ASSERT_EQ(filler.read_line(), std::optional<std::string>("filling"));
    filler.kill();
  }
  const std::string mark = rows(s.store, "SELECT hour FROM summary_fill");
  EXPECT_EQ(mark.size(), 14u) << "four spans committed: " << mark;
  EXPECT_EQ(rows(s.store, "SELECT type FROM sqlite_master WHERE name = 'run_changes'"), "view\n");
  history.write(s.store, 300, false);
  Store reopened = open_filling(s.file(), s.clock);
  EXPECT_EQ(rows(reopened, "SELECT hour FROM summary_fill"), "\n") << "a new start";
  history.write(reopened, 300, false);
  ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(reopened));
  EXPECT_TRUE(figures(reopened) == figures_from_rows(s.file(), s.clock));
}

}  // namespace
}  // namespace store_tests
