/*
 * Makes SQLite stores filled with generated rows for benchmarks and hands them out as a shared
 * cached file, as a copy, or as a home folder holding `orbrand.db`. A request goes to
 * cached_store, which reuses a finished file or has generate build one under a partial name and
 * renames it, then runs with_indexes on it before returning the path. The rows depend only on the
 * sizes and the spread of times, so two builds of one shape hold the same data.
 * make_realistic_home and realistic_store_copy start from that cached file, and the home shapes
 * that need another state change their own copy of it. The remaining functions give timing helpers
 * and a scratch folder that lasts as long as the process.
 */
#include "realistic_store.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "audit_fields.hpp"
#include "orbrand_store/audit.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/migrations.hpp"
#include "orbrand_store/store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace orbrand_store::bench {
namespace {

namespace fs = std::filesystem;

// Raise when the generator changes, so an old cached file is not taken for the new shape.
constexpr int generator_version = 2;

// Rows are spread over the bots round-robin; times start on 2024-01-01 and step `:spread`
// thousandths of a second per row. Texts come from a small vocabulary so the full-text index has
// realistic posting lists; items are of about 200 characters, in the forms the item reader accepts.
const char* const fill_tables = R"sql(
CREATE TEMP TABLE words (n INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words (n, w) VALUES
  (0, 'invoice'), (1, 'meeting'), (2, 'tomorrow'), (3, 'roof'), (4, 'contract'), (5, 'please'),
  (6, 'review'), (7, 'budget'), (8, 'Åse'), (9, 'blåbær'), (10, 'deploy'), (11, 'release'),
  (12, 'customer'), (13, 'reply'), (14, 'draft'), (15, 'schedule');

WITH RECURSIVE b(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM b WHERE i + 1 < :bots)
INSERT INTO bots (id, name, agent, created_at, policy, run_token_budget)
SELECT printf('%08x-0000-7000-8000-%012x', i, i), 'Bot ' || i, CASE i % 3 WHEN 0 THEN 'tavik' WHEN 1 THEN 'claude'
       ELSE 'grok' END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i, 'unixepoch'),
       '{"rules":[{"class":"send","recipient_domain":"example.com","decision":"allow"}]}', 1000000
FROM b;
INSERT INTO threads (id, bot_id, created_at) SELECT id, id, created_at FROM bots;

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :items)
INSERT INTO transcript_items (id, thread_id, seq, content, created_at)
SELECT printf('%08x-0001-7000-8000-%012x', i % :bots, i), printf('%08x-0000-7000-8000-%012x', i % :bots, i % :bots),
       i / :bots + 1,
       CASE i % 10
         WHEN 0 THEN '{"kind":"tool_use","tool_use_id":"t' || i || '","name":"mail_search","input":{"query":"' ||
                     (SELECT w FROM words WHERE n = i % 16) || ' ' || (SELECT w FROM words WHERE n = (i / 16) % 16) ||
                     '","folder":"INBOX","limit":20,"unread_only":false,"since":"2024-01-01"}}'
         WHEN 1 THEN '{"kind":"tool_result","tool_use_id":"t' || (i - 1) || '","content":"3 messages: ' ||
                     (SELECT w FROM words WHERE n = i % 16) || ' from anna@example.com, ' ||
                     (SELECT w FROM words WHERE n = (i / 16) % 16) || ' from ola@example.com, and one ' ||
                     'newsletter.","is_error":false}'
         WHEN 2 THEN '{"kind":"notice","text":"The run finished after 12 tool calls and 41 seconds; ' ||
                     'two proposals wait for your answer in the list.","is_error":false}'
         WHEN 3 THEN '{"kind":"user","text":"' || (SELECT w FROM words WHERE n = i % 16) || ' ' ||
                     (SELECT w FROM words WHERE n = (i / 16) % 16) || ' ' ||
                     (SELECT w FROM words WHERE n = (i / 256) % 16) || ': could you look at this before ' ||
                     'the meeting and draft a short reply to the customer? Reference number ' || i ||
                     ', thanks."}'
         ELSE '{"kind":"assistant","text":"About the ' || (SELECT w FROM words WHERE n = (i / 7) % 16) ||
              ': I will ' || (SELECT w FROM words WHERE n = (i / 3) % 16) || ' it and ' ||
              (SELECT w FROM words WHERE n = (i / 11) % 16) || ' the ' ||
              (SELECT w FROM words WHERE n = (i / 5) % 16) || ' before noon. I found three related ' ||
              'messages and drafted an answer for you to look at."}'
       END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * :spread / 1000, 'unixepoch')
FROM n;

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :runs)
INSERT INTO runs (id, bot_id, trigger, status, agent, model, cost_usd, error, started_at, ended_at, tokens)
SELECT printf('%08x-0002-7000-8000-%012x', i % :bots, i), printf('%08x-0000-7000-8000-%012x', i % :bots, i % :bots),
       CASE i % 4 WHEN 0 THEN 'manual' WHEN 1 THEN 'routine:' || (i % 9) ELSE 'message' END,
       CASE i % 20 WHEN 0 THEN 'failed' WHEN 1 THEN 'interrupted' ELSE 'completed' END,
       'tavik', 'model-' || (i % 3), (i % 100) / 1000.0, CASE i % 20 WHEN 0 THEN 'the agent stopped' END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * :spread / 1000, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * :spread / 1000 + 30, 'unixepoch'), 1000 + i % 5000
FROM n;

WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :proposals)
INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, result, created_at,
                     decided_at, decided_via)
SELECT printf('%08x-0003-7000-8000-%012x', i % :bots, i), printf('%08x-0000-7000-8000-%012x', i % :bots, i % :bots),
       printf('%08x-0002-7000-8000-%012x', i % :bots, i * 5),
       'mail_send', 'send',
       '{"to":["someone' || (i % 300) || '@example.com"],"subject":"Re: ' ||
           (SELECT w FROM words WHERE n = i % 16) || '","body":"Thanks, see you then."}',
       '{"title":"Send a reply","recipients":["someone' || (i % 300) || '@example.com"],"subject":"Re: ' ||
           (SELECT w FROM words WHERE n = i % 16) || '","body":"Thanks, see you then."}',
       printf('%064x', i),
       CASE WHEN i % 50 = 0 THEN 'pending' WHEN i % 7 = 0 THEN 'rejected' ELSE 'done' END,
       CASE WHEN i % 50 <> 0 AND i % 7 <> 0 THEN 'sent' END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 5 * :spread / 1000, 'unixepoch'),
       CASE WHEN i % 50 <> 0
         THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 5 * :spread / 1000 + 60, 'unixepoch') END,
       CASE WHEN i % 50 <> 0 THEN 'app' END
FROM n;
)sql";

// Thousandths of a second between two rows' times.
std::int64_t spread_of(RealisticTimes times) { return times == RealisticTimes::over_a_year ? 31'536 : 1'000; }

// Takes the script by value, as the replacements below edit it in place and fill_tables has to
// stay as it is. No placeholder name is the start of another, so the order of the replacements
// does not matter.
base::Result<void> bind_sizes(sqlite3* db, std::string sql, std::int64_t spread, const RealisticSize& size) {
  // Parameters by name in a batch: substitute the figures into the text.
  auto replace = [&](const std::string& name, std::int64_t value) {
    // The search goes on from the spot just replaced. A number holds no colon, so the new text
    // cannot match again and the loop ends.
    for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at))
      sql.replace(at, name.size(), std::to_string(value));
  };
  // The recursive queries for bots, items, runs and proposals each select row 0 before testing
  // their limit, so a size of 0 still gives one row. Bots must be above 0 in any case, because the
  // other tables take their row number modulo `:bots`.
  replace(":bots", size.bots);
  replace(":items", size.items);
  replace(":runs", size.runs);
  replace(":proposals", size.proposals);
  // The scripts multiply before they divide, in whole numbers. With a spread of 31,536, row 3 lies
  // 3 * 31536 / 1000 = 94 seconds after the start. With 1,000 it lies exactly 3 seconds after.
  replace(":spread", spread);
  return sql::execute_batch(db, sql);
}

// The audit rows need their real hashes, so they are chained here, one prepared insert per row.
base::Result<void> fill_audit_log(sqlite3* db, std::int64_t spread, const RealisticSize& size) {
  // Prepared once and reused for each row. The order of the columns here must match the order of
  // the arguments to bind_all below.
  auto insert = TRY(sql::Statement::prepare(
      db,
      "INSERT INTO audit_log (at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  // The first row has no row before it, so its prev_hash is the fixed start value.
  std::string prev(audit_start_hash);
  // An id in this form has 36 characters (8, 4, 4, 4 and 12 with four hyphens), so 40 bytes hold
  // it with its closing zero.
  char bot[40], run[40];
  for (std::int64_t i = 0; i < size.audit_rows; ++i) {
    // The fraction runs through 0, 250, 500 and 750 milliseconds, so row 5 at a spread of 1,000
    // lies 5.25 seconds after the start. Each row moves on by at least a whole second while the
    // fraction falls by at most 750 milliseconds, so times still rise with the row number at both
    // spreads.
    const std::string at = time_text(*base::Instant::from_unix(1704067200 + i * spread / 1000, (i % 4) * 250'000'000));
    std::snprintf(bot, sizeof bot, "%08llx-0000-7000-8000-%012llx", static_cast<unsigned long long>(i % 50),
                  static_cast<unsigned long long>(i % 50));
    std::snprintf(run, sizeof run, "%08llx-0002-7000-8000-%012llx", static_cast<unsigned long long>(i % 50),
                  static_cast<unsigned long long>(i / 3));
    // Rows 0, 10, 20 and so on are connection events, which have no run, tool, class or decision.
    // The other nine of every ten are tool calls with all four.
    const bool tool_call = i % 10 != 0;
    const std::string detail = tool_call ? "{\"query\":\"invoice " + std::to_string(i) + "\"}" : "mail connected";
    // These are the values the hash is made from. What a connection event lacks goes in as empty
    // text here, while the insert below passes nullopt for it.
    const AuditFields fields{prev,
                             at,
                             tool_call ? "tool_call" : "connection",
                             bot,
                             tool_call ? std::string_view(run) : std::string_view(),
                             tool_call ? "mail_search" : "",
                             tool_call ? "read" : "",
                             tool_call ? "allow" : "",
                             detail,
                             i % 13 != 0};
    const std::string hash = audit_hash(fields);
    // The row has to store the same values that were hashed, with the previous row's hash beside
    // its own, or the chain would not match the rows when it is computed again.
    TRY(insert.bind_all(at, fields.kind, fields.bot_id,
                        tool_call ? std::optional<std::string_view>(fields.run_id) : std::nullopt,
                        tool_call ? std::optional<std::string_view>(fields.tool) : std::nullopt,
                        tool_call ? std::optional<std::string_view>(fields.klass) : std::nullopt,
                        tool_call ? std::optional<std::string_view>(fields.decision) : std::nullopt, detail,
                        fields.ok, prev, hash));
    TRY(insert.step());
    // SQLite refuses new bindings on a statement that has been stepped and not reset. Old bindings
    // outlive a reset, but the next row sets all eleven again.
    TRY(insert.reset());
    // Moves the chain on, and only after the insert has used the old value as its prev_hash. The
    // rows therefore have to be written strictly in order.
    prev = hash;
  }
  return {};
}

// Builds a whole store at `path`, replacing whatever is there. On an error it returns at once and
// leaves a half-filled file, so the caller must give a name that nobody reads as finished.
base::Result<void> generate(const fs::path& path, RealisticTimes times, const RealisticSize& size) {
  std::error_code ignored;
  // A stopped build can leave these behind. The side files go too, since SQLite could otherwise
  // take an old journal or WAL as belonging to the new database.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix, ignored);
  { TRY(Store::open(path)); }  // the schema, by the real migrations

  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE, a missing file is an error here and not a new, empty database
  // without the schema.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Wrapped before the result is checked, since sqlite3_open_v2 usually gives a handle even when
  // it fails, and the error text is read from that handle.
  sql::Connection connection(raw);
  if (opened != SQLITE_OK) return sql::last_error(raw).context("opening " + path.string());
  sqlite3* db = connection.get();
  // Loading only: no journal, no sync; the file goes back to WAL before it is used.
  TRY(sql::execute_batch(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144;"));
  // One transaction around all the rows spares a commit for each audit insert. With the journal
  // off SQLite cannot roll back reliably, so a failed load is thrown away with its file and not
  // repaired.
  TRY(sql::execute_batch(db, "BEGIN"));
  TRY(bind_sizes(db, fill_tables, spread_of(times), size));
  TRY(fill_audit_log(db, spread_of(times), size));
  TRY(sql::execute_batch(db, "COMMIT"));
  // Loading in one transaction leaves the full-text index in hundreds of small segments, which
  // every later append would help merge; a store grown one item at a time keeps its segments
  // merged as it goes. Merged once here, appends cost what they cost in a real store.
  TRY(sql::execute_batch(db, "INSERT INTO transcript_search(transcript_search) VALUES('optimize');"));
  // Rows loaded past the store are in no summary: without the tables, the first open fills them.
  for (const std::string_view table : summary_objects())
    TRY(sql::execute_batch(db, "DROP TABLE " + std::string(table)));
  // SQLite cannot enter WAL mode inside a transaction, so this comes after the COMMIT. The mode is
  // stored in the file and holds for later connections. It is the last step because the caller
  // renames the main file alone, without a `-wal` beside it.
  TRY(sql::execute_batch(db, "PRAGMA journal_mode = WAL;"));
  return {};
}

// A file made before the indexes for speed existed gains them at its first read-write open, as a
// user's file does after an upgrade; later opens find them and add nothing. Once per process.
base::Result<void> with_indexes(const fs::path& path) {
  // Keyed by path, as one process may ask for several shapes of store.
  static std::set<fs::path> done;
  if (done.contains(path)) return {};
  // Summaries a fill has to make (those of an earlier build's file) are made before any figure.
  Store store = TRY(Store::open(path, {.summary_fill_pause = std::chrono::milliseconds(0)}));
  // The open can return while summaries are still being filled, so this waits for them. Otherwise
  // that work could run on into a measurement.
  if (!detail::StoreAccess::wait_for_summaries(store)) return base::fail("the summary tables were not filled");
  // Noted only after success, so a call that failed is tried again by the next one.
  done.insert(path);
  return {};
}

// Owns the scratch folder and removes it when the program ends. The folder's path is the owner's
// own member, so it is still there when the removal runs.
class ScratchFolder {
 public:
  // The process id keeps programs running at the same time out of each other's folder.
  ScratchFolder() : path_(fs::temp_directory_path() / ("orbrand-store-bench-" + std::to_string(::getpid()))) {
    // A folder that already exists is accepted. Any other failure throws, as no error code is
    // passed.
    fs::create_directories(path_);
  }
  // A copy would remove the folder in its own destructor while the original still used it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    // The form with an error code is used because an exception leaving a destructor would end the
    // program. A folder that cannot be removed is left behind.
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The cached file of these times and size, named by `shape`, made first when missing.
base::Result<fs::path> cached_store(RealisticTimes times, const RealisticSize& size, const std::string& shape) {
  const fs::path folder = fs::path(ORBRAND_BINARY_DIR) / "bench-data";
  // For example "-year" gives `realistic-store-year-v2.db` and an empty shape gives
  // `realistic-store-v2.db`. The row counts are not in the name, so each size needs its own shape,
  // and changing the counts of an existing one needs a new generator_version.
  const fs::path path = folder / ("realistic-store" + shape + "-v" + std::to_string(generator_version) + ".db");
  // Being there is enough to count as complete, because a file gets this name only once generate
  // has succeeded.
  if (fs::exists(path)) {
    TRY_CONTEXT("adding the indexes to the realistic store", with_indexes(path));
    return path;
  }

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return base::fail(error.message()).context("creating " + folder.string());
  std::fprintf(stderr, "making the realistic store once: %s\n", path.c_str());
  const auto started = std::chrono::steady_clock::now();
  // In the same folder as the final name, so the rename stays within one file system and swaps the
  // name in one step. A build that is stopped leaves only the `.partial` file, which the next
  // build deletes first.
  const fs::path partial = path.string() + ".partial";
  TRY_CONTEXT("making the realistic store", generate(partial, times, size));
  fs::rename(partial, path, error);
  if (error) return base::fail(error.message()).context("renaming " + partial.string());
  std::fprintf(stderr, "made in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  // Done under the final name, which is the one with_indexes remembers. If it fails, the finished
  // file stays, and the next call takes the branch above and tries only this step again.
  TRY_CONTEXT("adding the indexes to the realistic store", with_indexes(path));
  return path;
}

}  // namespace

// Returns the path of the cached file itself, not of a copy. What a caller writes to it stays
// there for later runs, so a benchmark that writes should take realistic_store_copy or a home
// shape that copies.
base::Result<fs::path> realistic_store(RealisticTimes times) {
  return cached_store(times, realistic_size, times == RealisticTimes::over_a_year ? "-year" : "");
}

// A file's times moved by the whole days from its last day to yesterday, so a daemon's reads
// that count back from now (statistics over a year, today's cost) find its rows; the summary
// tables' hours are moved alike and their days and months added up again from them, so they stay
// the rows added up. The indexes for speed are dropped first and made again by the daemon's open,
// which is faster than moving them.
constexpr const char* year_to_now = R"sql(
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
PRAGMA cache_size = -262144;
CREATE TEMP TABLE shift AS
  SELECT '+' || CAST(julianday('now', 'start of day', '-1 day') -
                     julianday((SELECT max(substr(started_at, 1, 10)) FROM runs)) AS INTEGER) || ' days' AS days;
BEGIN;
UPDATE runs SET
  started_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', substr(started_at, 1, 19), (SELECT days FROM shift)),
  ended_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', substr(ended_at, 1, 19), (SELECT days FROM shift));
UPDATE actions SET
  created_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', substr(created_at, 1, 19), (SELECT days FROM shift)),
  decided_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', substr(decided_at, 1, 19), (SELECT days FROM shift)),
  executed_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', substr(executed_at, 1, 19), (SELECT days FROM shift)),
  execute_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', substr(execute_at, 1, 19), (SELECT days FROM shift));
CREATE TEMP TABLE moved_totals AS
  SELECT bot_id, strftime('%Y-%m-%dT%H', hour || ':00:00', (SELECT days FROM shift)) AS hour, runs, failed, costed,
         cost FROM run_totals WHERE hour < 'day:' AND bot_id NOT LIKE 'day:%';
DELETE FROM run_totals;
INSERT INTO run_totals SELECT * FROM moved_totals;
INSERT INTO run_totals SELECT bot_id, 'day:' || substr(hour, 1, 10), SUM(runs), SUM(failed), SUM(costed), SUM(cost)
  FROM moved_totals GROUP BY 1, 2;
INSERT INTO run_totals SELECT bot_id, 'month:' || substr(hour, 1, 7), SUM(runs), SUM(failed), SUM(costed), SUM(cost)
  FROM moved_totals GROUP BY 1, 2;
CREATE TEMP TABLE moved_stats AS
  SELECT strftime('%Y-%m-%dT%H', hour || ':00:00', (SELECT days FROM shift)) AS hour, agent, model, runs, completed,
         untouched, costed, cost FROM run_stats WHERE hour < 'day:';
DELETE FROM run_stats;
INSERT INTO run_stats SELECT * FROM moved_stats;
INSERT INTO run_stats SELECT 'day:' || substr(hour, 1, 10), agent, model, SUM(runs), SUM(completed), SUM(untouched),
  SUM(costed), SUM(cost) FROM moved_stats GROUP BY 1, 2, 3;
INSERT INTO run_stats SELECT 'month:' || substr(hour, 1, 7), agent, model, SUM(runs), SUM(completed), SUM(untouched),
  SUM(costed), SUM(cost) FROM moved_stats GROUP BY 1, 2, 3;
CREATE TEMP TABLE moved_proposals AS
  SELECT strftime('%Y-%m-%dT%H', hour || ':00:00', (SELECT days FROM shift)) AS hour, agent, model, proposals,
         approved_unchanged, approved_edited, rejected FROM proposal_totals WHERE hour < 'day:';
DELETE FROM proposal_totals;
INSERT INTO proposal_totals SELECT * FROM moved_proposals;
INSERT INTO proposal_totals SELECT 'day:' || substr(hour, 1, 10), agent, model, SUM(proposals), SUM(approved_unchanged),
  SUM(approved_edited), SUM(rejected) FROM moved_proposals GROUP BY 1, 2, 3;
INSERT INTO proposal_totals SELECT 'month:' || substr(hour, 1, 7), agent, model, SUM(proposals), SUM(approved_unchanged),
  SUM(approved_edited), SUM(rejected) FROM moved_proposals GROUP BY 1, 2, 3;
CREATE TEMP TABLE moved_decisions AS
  SELECT strftime('%Y-%m-%dT%H', hour || ':00:00', (SELECT days FROM shift)) AS hour, approved_unchanged,
         approved_edited, rejected, sent, warned, warned_rejected FROM decision_totals WHERE hour < 'day:';
DELETE FROM decision_totals;
INSERT INTO decision_totals SELECT * FROM moved_decisions;
INSERT INTO decision_totals SELECT 'day:' || substr(hour, 1, 10), SUM(approved_unchanged), SUM(approved_edited),
  SUM(rejected), SUM(sent), SUM(warned), SUM(warned_rejected) FROM moved_decisions GROUP BY 1;
INSERT INTO decision_totals SELECT 'month:' || substr(hour, 1, 7), SUM(approved_unchanged), SUM(approved_edited),
  SUM(rejected), SUM(sent), SUM(warned), SUM(warned_rejected) FROM moved_decisions GROUP BY 1;
COMMIT;
PRAGMA journal_mode = WAL;
)sql";

// Processor time used by the calling thread, in microseconds. Only the difference between two
// calls on the same thread means anything, and it leaves out time spent sleeping or waiting and
// work done by other threads.
double thread_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Two seconds and 500,000 nanoseconds give 2,000,000 + 500 = 2,000,500 microseconds.
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Sorts its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values and does not average them: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and
// index 2 gives 3. No samples give 0.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Gives the caller a store it may write to. The two kinds of times have different file names, so
// both copies can lie in one folder, while a second copy of the same kind replaces the first.
base::Result<fs::path> realistic_store_copy(const fs::path& folder, RealisticTimes times) {
  const fs::path source = TRY(realistic_store(times));
  const fs::path target =
      folder / (times == RealisticTimes::over_a_year ? "realistic-copy-year.db" : "realistic-copy.db");
  std::error_code error;
  fs::create_directories(folder, error);
  // Sets `error` anew, so the check below covers the copy. A folder that could not be made shows
  // up here as a failed copy. Only the main file is copied, so rows still in a `-wal` beside the
  // source would not come along.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) return base::fail(error.message()).context("copying " + source.string());
  return target;
}

// Puts `orbrand.db` into `home` in the state that `shape` asks for. The shapes part step by step:
// two link to the cached file, two are finished once it is copied, and the rest open the copy and
// change it.
base::Result<void> make_realistic_home(const fs::path& home, RealisticHome shape) {
  const bool year = shape == RealisticHome::over_a_year || shape == RealisticHome::year_to_now;
  // The small shapes have a cached file of their own with times a second apart, also when those
  // times are to be moved to now.
  const fs::path source =
      shape == RealisticHome::small || shape == RealisticHome::small_to_now
          ? TRY(cached_store(RealisticTimes::a_second_apart, small_size, "-small"))
          : TRY(realistic_store(year ? RealisticTimes::over_a_year : RealisticTimes::a_second_apart));
  const fs::path file = home / "orbrand.db";
  std::error_code error;
  fs::create_directories(home, error);
  // These two share the cached file through a link, which spares copying it. Writes through the
  // link would reach the cached file. Unlike the copy below, making a link fails when `orbrand.db`
  // already exists.
  if (shape == RealisticHome::reading || shape == RealisticHome::over_a_year) {
    fs::create_symlink(source, file, error);
    if (error) return base::fail(error.message()).context("linking " + source.string());
    return {};
  }
  fs::copy_file(source, file, fs::copy_options::overwrite_existing, error);
  if (error) return base::fail(error.message()).context("copying " + source.string());
  if (shape == RealisticHome::writing || shape == RealisticHome::small) return {};

  // From here on the file is this home's own copy, so the changes below do not reach the cached
  // store.
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sql::Connection connection(raw);
  if (opened != SQLITE_OK) return sql::last_error(raw).context("opening " + file.string());
  if (shape == RealisticHome::year_to_now || shape == RealisticHome::small_to_now) {
    for (const std::string_view name : index_names())
      TRY(sql::execute_batch(connection.get(), "DROP INDEX IF EXISTS " + std::string(name)));
    // Moves the times of runs and actions only; items, threads and audit rows keep theirs. If the
    // last run began 71 days before today, the shift is '+70 days', and the time of day stays the
    // same. Missing times stay NULL. In the summary tables, `hour < 'day:'` picks the hourly rows,
    // since their keys start with a digit and digits sort before letters, while 'day:' and
    // 'month:' keys do not pass. Those two kinds are deleted and summed again.
    return sql::execute_batch(connection.get(), year_to_now);
  }
  // Gives all the actions to the bot with the lowest id. The ids begin with zero-padded
  // hexadecimal numbers, so that is bot 0. Runs and items stay with their own bots.
  if (shape == RealisticHome::one_big_bot)
    return sql::execute(connection.get(), "UPDATE actions SET bot_id = (SELECT id FROM bots ORDER BY id LIMIT 1)");
  if (shape == RealisticHome::no_summaries) {
    // Nor has such a file the indexes made since the summaries.
    TRY(sql::execute_batch(connection.get(),
                           "DROP INDEX IF EXISTS actions_run_touching; DROP INDEX IF EXISTS actions_in_hand; "
                           "DROP INDEX IF EXISTS actions_decided; DROP INDEX IF EXISTS actions_rejected_with_reason;"));
    // Triggers, views, then tables: summary_objects() lists them the other way round.
    const auto objects = summary_objects();
    // Walked backwards so that a trigger or view goes before the table it may refer to.
    for (auto name = objects.rbegin(); name != objects.rend(); ++name) {
      // SQLite needs the kind of object in the DROP itself, so it is looked up: a type of
      // 'trigger' becomes `DROP TRIGGER` and the name. The DROP is built as text because SQL
      // parameters cannot stand for keywords or object names.
      const auto type = TRY(sql::query_value<std::string>(connection.get(),
                                                          "SELECT upper(type) FROM sqlite_master WHERE name = ?1",
                                                          *name));
      // A name that is not in the schema gives no type and is passed over.
      if (type) TRY(sql::execute_batch(connection.get(), "DROP " + *type + " " + std::string(*name)));
    }
    return {};
  }
  // The shape that is left keeps its rows and summaries and loses only the indexes listed by
  // index_names(). `IF EXISTS` lets the loop pass over any the file does not have.
  for (const std::string_view name : index_names())
    TRY(sql::execute_batch(connection.get(), "DROP INDEX IF EXISTS " + std::string(name)));
  return {};
}

const std::filesystem::path& scratch_folder() {
  // Made at the first call, so a program that never asks gets no folder. Later calls return the
  // same path, and the reference stays valid until the static is destroyed at normal program exit,
  // which also removes the folder and all in it.
  static const ScratchFolder folder;
  return folder.path();
}

}  // namespace orbrand_store::bench
