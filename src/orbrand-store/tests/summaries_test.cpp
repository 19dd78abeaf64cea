// The hourly summary tables behind the away summary, the statistics, today's cost and the summary
// of a period: the store's own writes keep them in the same transaction as their rows, so after
// any history of writes, by one handle or two, killed at any point, they equal a recomputation
// from the rows and every handle reads through them the figures the rows give; a table dropped by
// hand while a handle is open fails no request and comes back; a fill from the rows (a first
// start, a file an earlier build wrote) goes on from its mark after a kill or a busy database.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bots_fixtures.hpp"
#include "orbrand_store/migrations.hpp"
#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"
#include "summary_history.hpp"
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
  std::vector<std::string> sent;
  std::vector<orbrand_store::RunTotals> periods;
  std::vector<orbrand_store::DecisionCounts> decisions;
  std::vector<std::vector<orbrand_store::ToolCount>> calls;
  std::vector<std::vector<orbrand_store::SuggestionCount>> suggestions;
  friend bool operator==(const Figures&, const Figures&) = default;
};

// Times asked about: on an hour, inside one, at midnight, before everything and after everything.
// Between two of them lie whole months, days of the first end's month and of the last's, hours of
// the first end's day and of the last's, or none of these.
constexpr const char* sinces[] = {"2024-12-01T00:00:00Z", "2025-03-01T00:00:00Z", "2025-03-01T10:00:00Z",
                                  "2025-03-01T10:20:00.5Z", "2025-03-02T00:00:00Z", "2025-03-02T23:59:59Z",
                                  "2025-03-03T09:30:00Z", "2025-03-04T00:00:00Z", "2025-03-09T00:00:00Z",
                                  "2025-04-02T10:00:00Z"};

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
  // Periods as the monthly summary asks for them: between any two of the times, so both ends
  // fall on an hour, inside one, in the same hour or the same day, and the end before the start.
  for (const char* from : sinces)
    for (const char* to : sinces) {
      f.periods.push_back(MUST(store.runs_between(at(from), at(to))));
      f.decisions.push_back(MUST(store.decisions_between(at(from), at(to))));
      auto calls = MUST(store.tool_calls_between(at(from), at(to)));
      std::sort(calls.begin(), calls.end(), [](const auto& x, const auto& y) { return x.tool < y.tool; });
      f.calls.push_back(std::move(calls));
    }
  f.bots = MUST(store.bots());
  // Each bot's rule-suggestion counts from each of the times: the window's first hour from the
  // rows, the others from the table.
  for (const auto& bot : f.bots)
    for (const char* since : sinces) f.suggestions.push_back(MUST(store.suggestion_counts(bot.id, at(since))));
  f.sent = MUST(store.sent_recipients());
  std::sort(f.sent.begin(), f.sent.end());
  return f;
}

// The same file read from its rows: a copy whose summaries are being filled, opened read-only.
Figures figures_from_rows(const fs::path& file, const orbrand_store::Clock& clock) {
  const fs::path copy = file.parent_path() / "rows.db";
  fs::remove(copy);
  sqlite_cli_ok(file, "VACUUM INTO '" + copy.string() + "';");
  sqlite_cli_ok(copy, "CREATE TABLE IF NOT EXISTS summary_fill (hour TEXT);");
  Store rows = MUST(Store::open_readonly(copy, {.clock = clock}));
  return figures(rows);
}

std::string drift(Store& store) { return summary_drift(connection(store)); }

// A store on a history's clock, with the history's bots.
struct HistoryStore {
  explicit HistoryStore(unsigned seed)
      : history(seed),
        store(MUST(Store::open(file(), {.clock = history.clock(), .summary_fill_pause = std::chrono::milliseconds(1)}))) {
    MUST(history.begin(store));
  }
  fs::path file() const { return home.path() / "orbrand.db"; }
  Store open(orbrand_store::OpenOptions options = {}) {
    options.clock = history.clock();
    return MUST(Store::open(file(), std::move(options)));
  }

  testing_support::TempHome home;
  SummaryHistory history;
  Store store;
};

// A read-write handle whose fill of the summary tables, if one begins, takes an hour a span.
orbrand_store::OpenOptions filling_an_hour_a_span() {
  return {.summary_fill_hours = 1, .summary_fill_pause = std::chrono::milliseconds(1)};
}

// The decision trigger of the builds that kept the tables by triggers, as they wrote it.
std::string earlier_decision_trigger() {
  return read_file(testing_support::source_dir() / "src/orbrand-store/tests/earlier_decision_trigger.sql");
}

// The state a build that kept the tables through a hook leaves: costs in dollars and the table of
// its open writers.
constexpr const char* earlier_hook_writer =
    "CREATE TABLE summary_writers (writer TEXT NOT NULL PRIMARY KEY, pid INTEGER NOT NULL, "
    "started INTEGER NOT NULL) WITHOUT ROWID;"
    "UPDATE run_totals SET cost = cost / 1e9; UPDATE run_stats SET cost = cost / 1e9;";

// Every summary table dropped, as in a file of a build from before them.
constexpr const char* no_summaries =
    "DROP TABLE run_totals; DROP TABLE run_stats; DROP TABLE proposal_totals; DROP TABLE sent_recipients; "
    "DROP TABLE decision_totals; DROP TABLE call_totals; DROP TABLE suggestion_totals;";

TEST(Summaries, AfterAnyHistoryOfWritesTheyAreTheRowsAddedUp) {
  for (const unsigned seed : {1u, 2u, 4u}) {
    SCOPED_TRACE(seed);
    HistoryStore s(seed);
    MUST(s.history.write(s.store, 1500, true));
    MUST(s.history.write(s.store, 300, false));
    EXPECT_EQ(drift(s.store), "");
    EXPECT_NE(rows(s.store, "SELECT COUNT(*) FROM run_totals"), "0\n");
    const Figures from_rows = figures_from_rows(s.file(), s.history.clock());
    ASSERT_EQ(from_rows.bots.size(), 4u);
    EXPECT_FALSE(from_rows.sent.empty());
    EXPECT_GT(from_rows.stats[0].size(), 2u);
    EXPECT_GT(from_rows.away[0].size(), 1u);
    EXPECT_GT(from_rows.periods[6].count, 0);
    EXPECT_GT(from_rows.decisions[6].warned_rejected, 0);
    EXPECT_GT(from_rows.decisions[6].sent, 0);
    EXPECT_FALSE(from_rows.calls[6].empty());
    EXPECT_GT(std::count_if(from_rows.suggestions.begin(), from_rows.suggestions.end(),
                            [](const auto& counts) { return counts.size() > 2; }),
              0);
    EXPECT_TRUE(figures(s.store) == from_rows);
    // Today's cost on other days, in a zone whose days start on a half hour.
    LocalZone zone("Asia/Kolkata");
    for (const char* now : {"2025-03-01T18:30:00Z", "2025-03-02T18:29:59Z", "2025-03-03T12:00:00Z"}) {
      SCOPED_TRACE(now);
      s.history.set_now(at(now));
      EXPECT_TRUE(MUST(s.store.bots()) == figures_from_rows(s.file(), s.history.clock()).bots);
    }
  }
}

// Two read-write handles writing in turn, in transactions of their own and in longer ones, and a
// read-only one: after each turn the tables are the rows added up and every handle reads the
// figures of the rows through them.
TEST(Summaries, TwoWritersInTurnKeepThemRightForEveryReader) {
  HistoryStore s(11);
  Store second = s.open();
  Store reader = MUST(Store::open_readonly(s.file(), {.clock = s.history.clock()}));
  for (int turn = 0; turn < 6; ++turn) {
    SCOPED_TRACE(turn);
    MUST(s.history.write(turn % 2 == 0 ? s.store : second, 150, turn % 3 == 1));
    EXPECT_EQ(drift(s.store), "");
    const Figures from_rows = figures_from_rows(s.file(), s.history.clock());
    EXPECT_TRUE(figures(s.store) == from_rows);
    EXPECT_TRUE(figures(second) == from_rows);
    EXPECT_TRUE(figures(reader) == from_rows);
  }
}

// A write whose transaction is rolled back takes its shares with it, and one that changes no row
// (a decision on a proposal decided already) moves nothing.
TEST(Summaries, AWriteRolledBackOrChangingNothingMovesNothing) {
  HistoryStore s(21);
  MUST(s.history.write(s.store, 400, false));
  const std::string before = rows(s.store, "SELECT * FROM run_stats") + rows(s.store, "SELECT * FROM proposal_totals");
  exec(s.store, "BEGIN IMMEDIATE");
  MUST(s.history.write(s.store, 100, false));
  exec(s.store, "ROLLBACK");
  const std::string decided = rows(s.store, "SELECT id FROM actions WHERE status = 'rejected' LIMIT 1");
  ASSERT_NE(decided, "");
  EXPECT_FALSE(MUST(s.store.reject(decided.substr(0, decided.size() - 1), orbrand_ipc::DecidedVia::App,
                                   std::nullopt)));
  EXPECT_EQ(rows(s.store, "SELECT * FROM run_stats") + rows(s.store, "SELECT * FROM proposal_totals"), before);
  EXPECT_EQ(drift(s.store), "");
}

// A process killed (SIGKILL) at random points of a loop of writes, some inside transactions of
// several: whatever it committed is in the tables with its rows, and nothing else is.
TEST(Summaries, AWriterKilledAtAnyPointLeavesThemTheRowsAddedUp) {
  HistoryStore s(31);
  MUST(s.history.write(s.store, 200, false));
  std::mt19937 random(31);
  for (int kill = 0; kill < 12; ++kill) {
    SCOPED_TRACE(kill);
    {
      Child writer({ORBRAND_STORE_TEST_PEER, "churn", s.file().string(), std::to_string(100 + kill)});
      ASSERT_TRUE(writer.started());
      const int writes = 1 + static_cast<int>(random() % 40);
      for (int written = 0; written < writes; ++written)
        ASSERT_EQ(writer.read_line(), std::optional<std::string>("wrote"));
      writer.kill();
    }
    EXPECT_EQ(drift(s.store), "");
  }
  // A new open begins no fill: the tables need none.
  Store reopened = s.open();
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'summary_fill'"), "0\n");
  EXPECT_TRUE(figures(reopened) == figures_from_rows(s.file(), s.history.clock()));
}

// A program writing past the store (the sqlite3 program) is not followed: the figures of whole
// hours read through the tables miss its run, for read-write and read-only handles alike, until
// a table dropped by hand has them filled afresh.
TEST(Summaries, AWritePastTheStoreIsFollowedOnlyOnceATableIsDropped) {
  HistoryStore s(41);
  MUST(s.history.write(s.store, 300, false));
  sqlite_cli_ok(s.file(),
                "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
                "('past', 'a', 'manual', 'failed', 'tavik', 2.5, '2025-03-01T09:15:00+00:00');");
  Store reader = MUST(Store::open_readonly(s.file(), {.clock = s.history.clock()}));
  const Figures from_rows = figures_from_rows(s.file(), s.history.clock());
  EXPECT_FALSE(figures(s.store) == from_rows);
  EXPECT_FALSE(figures(reader) == from_rows);
  sqlite_cli_ok(s.file(), "DROP TABLE run_totals;");
  EXPECT_TRUE(figures(s.store) == from_rows) << "read from the rows while the fill goes on";
  ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(s.store));
  EXPECT_EQ(drift(s.store), "");
  EXPECT_TRUE(figures(s.store) == from_rows);
  EXPECT_TRUE(figures(reader) == from_rows);
}

// A summary table dropped by hand while a handle is open: the next request, a write or a read,
// works, the table is made again at once, and a fill from the rows makes it whole.
TEST(Summaries, ATableDroppedByHandWhileOpenFailsNoRequestAndComesBack) {
  struct Case {
    const char* table;
    bool write_first;
  };
  const Case cases[] = {{"run_totals", true},       {"run_stats", true},        {"proposal_totals", true},
                        {"sent_recipients", true},  {"decision_totals", true},  {"call_totals", true},
                        {"run_totals", false},      {"run_stats", false},       {"proposal_totals", false},
                        {"sent_recipients", false}, {"decision_totals", false}, {"call_totals", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.write_first ? ", a write first" : ", a read first"));
    HistoryStore s(51);
    MUST(s.history.write(s.store, 400, false));
    (void)figures(s.store);
    sqlite_cli_ok(s.file(), std::string("DROP TABLE ") + c.table + ";");
    if (c.write_first) MUST(s.history.write(s.store, 100, false));
    EXPECT_TRUE(figures(s.store) == figures_from_rows(s.file(), s.history.clock()));
    EXPECT_EQ(rows(s.store, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + c.table + "'"), "1\n");
    MUST(s.history.write(s.store, 100, false));
    ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(s.store));
    EXPECT_EQ(drift(s.store), "");
    EXPECT_TRUE(figures(s.store) == figures_from_rows(s.file(), s.history.clock()));
  }
}

// The first start on a file without summaries, or with an earlier build's: the open only makes
// the tables, and a thread fills them from the rows an hour at a time while writes go on, each on
// its own between the spans; readers read the rows until the fill ends, and the tables after it
// are the rows added up.
TEST(Summaries, AFirstStartFillsThemBehindWritesThatGoOn) {
  struct Case {
    const char* name;
    unsigned seed;
    std::string sql;
  };
  const Case cases[] = {{"no summaries", 7, no_summaries},
                        {"an earlier build's trigger", 8, earlier_decision_trigger()},
                        {"an earlier build's costs in dollars", 9, earlier_hook_writer},
                        {"a build from before the sent set", 10, "DROP TABLE sent_recipients;"},
                        {"a build from before the decision and call counts", 11,
                         "DROP TABLE decision_totals; DROP TABLE call_totals; DROP TRIGGER proposal_totals_delete;"},
                        {"a build from before the day rows", 15,
                         "DELETE FROM run_stats WHERE hour >= 'day:'; DELETE FROM proposal_totals WHERE hour >= 'day:'; "
                         "DELETE FROM decision_totals WHERE hour >= 'day:'; DELETE FROM call_totals WHERE hour >= 'day:'; "
                         "DELETE FROM run_totals WHERE hour >= 'day:'; INSERT INTO run_totals SELECT 'day:' || bot_id, "
                         "substr(hour, 1, 10), SUM(runs), SUM(failed), SUM(costed), SUM(cost) FROM run_totals "
                         "GROUP BY 1, 2; DROP TRIGGER proposal_totals_delete;"},
                        // Its open drops the trigger, and its decisions move no day's count.
                        {"a file such a build wrote since", 12,
                         "DROP TRIGGER proposal_totals_delete; UPDATE actions SET status = 'rejected', "
                         "decided_at = '2025-03-02T10:00:00+00:00' WHERE status = 'pending';"},
                        {"a build from before the rule-suggestion counts", 13,
                         "DROP TABLE suggestion_totals; DROP TRIGGER proposal_totals_delete;"},
                        {"a file a build before the rule-suggestion counts wrote since", 14,
                         "DROP TRIGGER proposal_totals_delete; UPDATE actions SET status = 'done', edited = 0 "
                         "WHERE status = 'rejected';"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryStore s(c.seed);
    MUST(s.history.write(s.store, 1200, true));
    exec(s.store, c.sql);
    Store first = s.open(filling_an_hour_a_span());
    EXPECT_EQ(rows(first, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'summary_writers'"), "0\n");
    {
      Store reader = MUST(Store::open_readonly(s.file(), {.clock = s.history.clock()}));
      EXPECT_TRUE(figures(reader) == figures_from_rows(s.file(), s.history.clock()));
    }
    MUST(s.history.write(first, 600, false));
    EXPECT_TRUE(figures(first) == figures_from_rows(s.file(), s.history.clock()));
    ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(first));
    EXPECT_EQ(rows(first, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('run_changes', 'summary_fill')"), "0\n");
    EXPECT_EQ(drift(first), "");
    MUST(s.history.write(first, 200, false));
    EXPECT_EQ(drift(first), "");
    // The next open finds them whole and begins no fill.
    Store again = s.open();
    EXPECT_EQ(rows(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'summary_fill'"), "0\n");
  }
}

// Every table and index added at open, dropped by hand, is made again by the next read-write open,
// and the figures stay those of the rows.
TEST(Summaries, DroppedByHandTheyAreMadeAgainAtOpen) {
  HistoryStore s(5);
  MUST(s.history.write(s.store, 600, false));
  const Figures before = figures(s.store);
  std::string names;
  for (const std::string_view name : orbrand_store::index_names()) names += "'" + std::string(name) + "',";
  for (const std::string_view name : orbrand_store::summary_objects()) names += "'" + std::string(name) + "',";
  names.pop_back();
  // Indexes, then tables: each as the file names its kind.
  exec(s.store, rows(s.store,
                     "SELECT group_concat('DROP ' || upper(type) || ' ' || name, ';') FROM ("
                     "SELECT type, name FROM sqlite_master WHERE name IN (" + names + ") "
                     "ORDER BY CASE type WHEN 'index' THEN 0 ELSE 1 END)"));
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")"), "0\n");
  Store reopened = s.open();
  const std::size_t added = orbrand_store::index_names().size() + orbrand_store::summary_objects().size();
  EXPECT_EQ(rows(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")"),
            std::to_string(added) + "\n");
  EXPECT_EQ(rows(reopened, "PRAGMA user_version"), "32\n");
  EXPECT_TRUE(figures(reopened) == before);
  ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(reopened));
  EXPECT_EQ(drift(reopened), "");
}

// The hours each span of a fill starts at, as its thread reports them.
class Spans {
 public:
  std::function<void(const std::string&)> note() {
    return [this](const std::string& from) {
      std::lock_guard lock(mutex_);
      starts_.push_back(from);
      changed_.notify_all();
    };
  }
  std::function<void()> note_failure() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++failures_;
      changed_.notify_all();
    };
  }
  // Until `count` spans have begun, or a failure has been reported; false after a minute.
  bool wait_for_spans(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return starts_.size() >= count; });
  }
  bool wait_for_failure() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return failures_ > 0; });
  }
  std::vector<std::string> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> starts_;
  int failures_ = 0;
};

// A process killed (SIGKILL) inside a span of its fill, with spans committed before it: the span
// in hand is gone, the mark stays where the last commit left it, and the next open goes on from
// there, behind writes that go on, to tables that are the rows added up.
TEST(Summaries, AFillKilledInTheMiddleGoesOnFromItsMark) {
  HistoryStore s(61);
  MUST(s.history.write(s.store, 1500, true));
  exec(s.store, no_summaries);
  {
    Child filler({ORBRAND_STORE_TEST_PEER, "fill", s.file().string(), "5"});
    ASSERT_TRUE(filler.started());
    ASSERT_EQ(filler.read_line(), std::optional<std::string>("filling"));
    filler.kill();
  }
  const std::string mark = rows(s.store, "SELECT hour FROM summary_fill");
  ASSERT_EQ(mark.size(), 14u) << "four spans committed: " << mark;
  EXPECT_EQ(rows(s.store, "SELECT type FROM sqlite_master WHERE name = 'run_changes'"), "view\n");
  MUST(s.history.write(s.store, 300, false));
  Spans spans;
  orbrand_store::OpenOptions options = filling_an_hour_a_span();
  options.inside_summary_fill = spans.note();
  Store reopened = s.open(options);
  MUST(s.history.write(reopened, 300, false));
  ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(reopened));
  ASSERT_FALSE(spans.starts().empty());
  EXPECT_EQ(spans.starts().front() + "\n", mark) << "the fill goes on from its mark";
  EXPECT_EQ(drift(reopened), "");
  EXPECT_TRUE(figures(reopened) == figures_from_rows(s.file(), s.history.clock()));
}

// A fill that meets the file held by another writer past its busy timeout tries again after a
// pause, from its mark, and ends with tables that are the rows added up.
TEST(Summaries, AFillMeetingABusyDatabaseGoesOnFromItsMark) {
  HistoryStore s(71);
  MUST(s.history.write(s.store, 1500, true));
  exec(s.store, no_summaries);
  Spans spans;
  Store filling = s.open({.summary_fill_hours = 2,
                          .summary_fill_pause = std::chrono::milliseconds(100),
                          .inside_summary_fill = spans.note(),
                          .summary_fill_busy_timeout = std::chrono::milliseconds(1),
                          .summary_fill_failed = spans.note_failure()});
  // Another writer, which between two spans, while the filler rests, gets the file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(s.file().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  orbrand_store::sql::Connection holder(raw);
  ASSERT_TRUE(spans.wait_for_spans(2));
  MUST(orbrand_store::sql::execute_batch(raw, "PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE; "
                                              "INSERT INTO settings (key, value) VALUES ('held', '1');"));
  ASSERT_TRUE(spans.wait_for_failure());
  MUST(orbrand_store::sql::execute_batch(raw, "COMMIT"));
  ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(filling));
  const std::vector<std::string> starts = spans.starts();
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  EXPECT_EQ(std::count(starts.begin(), starts.end(), std::string()), 1) << "never again from the first hour";
  EXPECT_EQ(drift(filling), "");
}

// The writes on the way of every run and proposal compile nothing but themselves: no trigger
// program, and no temporary table. Summary triggers had made each decision and each run's start
// and end cost several times the write. EXPLAIN lists the triggers' programs with the
// statement's own.
TEST(Summaries, TheWritesOfEveryRunAndProposalCompileNoTrigger) {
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

}  // namespace
}  // namespace store_tests
