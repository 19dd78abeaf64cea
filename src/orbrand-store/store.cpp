// Opening the store: folders, the file, the connection settings, the schema check, the
// migration runner and the indexes for speed.

#include "orbrand_store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "checkpointer.hpp"
#include "orbrand_store/migrations.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

// The pages a handle keeps in memory, in KiB (SQLite's negative form), up to 32 MiB, taken only as
// pages are read. SQLite's own 2 MiB held less than a burst of a hundred decisions touches, so the
// first read after one found its pages thrown out and read them all again (146 of a bot read's 159
// pages, 570 of the away summary's 3,400 on every read): three times the same read asked again.
#define ORBRAND_STORE_CACHE "-32768"
// What a handle keeps at rest, in KiB: its most recently used pages, enough for the pages of the
// app's usual reads (the bot list, a bot's proposals, the statistics and the away summary: 960 on
// a home of a million runs), and no more: the pages a burst or a year's statistics read go.
#define ORBRAND_STORE_CACHE_AT_REST "-4096"

// Makes the folder and every missing folder above it, mode 0700. Folders that exist are left
// as they are. The file system's error comes back as it is, without context.
base::Result<void> create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::fail(std::strerror(ENOTDIR));
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) TRY(create_folders(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(std::strerror(errno));
  return {};
}

// SQLite would create the file 0644 under a usual file-creation mask, so a missing file is made
// here first, empty (an empty file is an empty database) and 0600; the -wal and -shm files take
// the database file's mode. O_EXCL leaves an existing file, or a link, untouched. Names SQLite
// reads as URIs or as an in-memory database are not file names and are left to SQLite, as are
// failures here: its own open reports them.
void create_private_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

Clock clock_or_system(const OpenOptions& options) {
  if (options.clock) return options.clock;
  return [] { return base::Instant::now(); };
}

std::span<const std::string_view> migration_list(const OpenOptions& options) {
  return options.migrations ? *options.migrations : migrations();
}

// Refuses a file made by a newer build. The version is compared as an unsigned number, so a
// negative one (written by some other tool) counts as newer.
base::Result<void> check_version(std::int64_t version, std::size_t known) {
  if (static_cast<std::uint64_t>(version) > known)
    return base::fail("the database is from a newer Orbrand (schema " + std::to_string(version) +
                      ", this build knows " + std::to_string(known) + ")");
  return {};
}

base::Result<std::int64_t> user_version(sqlite3* db) {
  auto version = TRY(sql::query_value<std::int64_t>(db, "PRAGMA user_version"));
  return version.value_or(0);
}

// Script n takes the file from version n - 1 to n, each in its own transaction. A failure rolls
// that script back; the ones committed before stay, and the next open resumes at the failed one.
base::Result<void> migrate(sqlite3* db, std::int64_t version, std::span<const std::string_view> scripts) {
  for (std::size_t number = static_cast<std::size_t>(version) + 1; number <= scripts.size(); ++number) {
    auto transaction = TRY(sql::Transaction::deferred(db));
    TRY_CONTEXT("migration " + std::to_string(number), sql::execute_batch(db, scripts[number - 1]));
    TRY(sql::execute_batch(db, "PRAGMA user_version = " + std::to_string(number)));
    TRY(transaction.commit());
  }
  return {};
}

// The names a script makes after one of its CREATE markers, in its order.
std::vector<std::string_view> names_after(std::string_view script, std::string_view marker) {
  std::vector<std::string_view> names;
  for (auto at = script.find(marker); at != std::string_view::npos; at = script.find(marker, at)) {
    at += marker.size();
    names.push_back(script.substr(at, script.find_first_of(" \n(;", at) - at));
  }
  return names;
}

// Whether the file still has a trigger by which an earlier build kept the summary tables: the
// summary script drops them all.
base::Result<bool> earlier_triggers(sqlite3* db) {
  for (const std::string_view name : names_after(summary_script(), "DROP TRIGGER IF EXISTS "))
    if (TRY(sql::query_value<std::int64_t>(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                           name)))
      return true;
  return false;
}

base::Result<bool> summary_tables(sqlite3* db) {
  for (const std::string_view name : summary_objects())
    if (!TRY(sql::table_exists(db, name))) return false;
  return true;
}

// Whether an earlier build kept the summary tables: by triggers, or through a hook with the table
// of its open writers, both with costs in dollars. Their tables are made again.
base::Result<bool> earlier_summaries(sqlite3* db) {
  if (TRY(earlier_triggers(db)) || TRY(sql::table_exists(db, "summary_writers"))) return true;
  return TRY(sql::query_value<std::int64_t>(
                 db, "SELECT 1 FROM pragma_table_info('run_totals') WHERE name = 'cost' AND type <> 'INTEGER' "
                     "UNION ALL SELECT 1 FROM pragma_table_info('run_stats') WHERE name = 'cost' AND type <> 'INTEGER'"))
      .has_value();
}

// The summary tables filled from the rows: the whole file at once when it has no runs and no
// proposals, and otherwise a span at a time from the mark by the filler's thread.
constexpr std::string_view fill_from_the_start = R"sql(
CREATE TABLE IF NOT EXISTS summary_fill (hour TEXT NOT NULL);
DELETE FROM summary_fill;
INSERT INTO summary_fill (hour) VALUES ('');
)sql";

// A build from before the background fill reads the summary tables whenever all of their objects
// are there, and fills them afresh at its open when it finds one of the views of the builds
// before it. While a fill is under way one of those views stands in the file, so such a build
// reads and fills them right; the fill's last span removes it.
constexpr std::string_view sign_for_earlier_builds =
    "CREATE VIEW IF NOT EXISTS run_changes AS SELECT 0 AS sign WHERE 0";

// Inside a write transaction: the summary tables made where missing, and when they were not whole
// (missing, made by an earlier build) a fill of them from the first hour begun. A fill under way
// goes on from its mark. Whether a fill is under way.
base::Result<bool> make_summaries(sqlite3* db) {
  const bool earlier = TRY(earlier_summaries(db));
  if (earlier)
    TRY(sql::execute_batch(db, "DROP TABLE IF EXISTS run_totals; DROP TABLE IF EXISTS run_stats; "
                               "DROP TABLE IF EXISTS proposal_totals;"));
  // The trigger the summary script makes and every earlier build drops (summaries.sql).
  const bool kept_since =
      TRY(sql::query_value<std::int64_t>(
              db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'proposal_totals_delete'"))
          .has_value();
  const bool whole_before = !earlier && kept_since && TRY(summary_tables(db));
  bool filling = TRY(sql::table_exists(db, "summary_fill"));
  TRY(sql::execute_batch(db, summary_script()));
  if (!whole_before) {
    TRY(sql::execute_batch(db, fill_from_the_start));
    filling = true;
  }
  if (filling) {
    const bool rows = TRY(sql::query_value<std::int64_t>(
                              db, "SELECT EXISTS (SELECT 1 FROM runs) OR EXISTS (SELECT 1 FROM actions) OR EXISTS ("
                                  "SELECT 1 FROM audit_log WHERE " ORBRAND_CALL_LET_GO ")"))
                          .value_or(0) != 0;
    if (rows) {
      TRY(sql::execute_batch(db, sign_for_earlier_builds));
    } else {
      TRY(sql::execute_batch(db, "DELETE FROM run_totals; DELETE FROM run_stats; DELETE FROM proposal_totals; "
                                 "DELETE FROM sent_recipients; DELETE FROM decision_totals; DELETE FROM call_totals; "
                                 "DELETE FROM suggestion_totals; "
                                 "DROP TABLE summary_fill; DROP VIEW IF EXISTS run_changes;"));
      filling = false;
    }
  }
  return filling;
}

// The indexes and summary tables for speed, in one transaction: a failure (a full disk, a file
// that cannot be written) fails the open and leaves none of them behind. An index of the same
// name made by someone else is left as it is, whatever it covers; reads stay correct, only
// slower. Whether a fill of the summary tables is under way comes back.
base::Result<bool> create_indexes(sqlite3* db) {
  // Immediate: a fill's thread may commit between this transaction's first read and its first
  // write, which a deferred one could then not make.
  auto transaction = TRY(sql::Transaction::immediate(db));
  const bool filling = TRY(make_summaries(db));
  TRY(sql::execute_batch(db, index_script()));
  TRY(transaction.commit());
  return filling;
}

// What a read finds of the summary tables: how many of them are there, and whether a fill is
// under way, in one look.
struct SummaryState {
  std::int64_t tables = 0;
  bool filling = false;
};

base::Result<SummaryState> summary_state(sqlite3* db) {
  const auto state = TRY(sql::query_row(
      db,
      "SELECT COUNT(*) FILTER (WHERE name <> 'summary_fill'), COUNT(*) FILTER (WHERE name = 'summary_fill') "
      "FROM sqlite_master WHERE type = 'table' "
      "AND name IN ('run_totals', 'run_stats', 'proposal_totals', 'sent_recipients', 'decision_totals', "
      "'call_totals', 'suggestion_totals', 'summary_fill')",
      [](const sql::Row& row) -> base::Result<SummaryState> {
        return SummaryState{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1)) != 0};
      }));
  return state.value_or(SummaryState{});
}

}  // namespace

std::vector<std::string_view> index_names() {
  constexpr std::string_view marker = "CREATE INDEX IF NOT EXISTS ";
  std::vector<std::string_view> names = names_after(summary_script(), marker);
  for (const std::string_view name : names_after(index_script(), marker)) names.push_back(name);
  return names;
}

std::vector<std::string_view> summary_objects() {
  return names_after(summary_script(), "CREATE TABLE IF NOT EXISTS ");
}

void StopCheckpointer::operator()(Checkpointer* checkpointer) const { delete checkpointer; }
void StopSummaryFiller::operator()(SummaryFiller* filler) const { delete filler; }

Store::Impl::Impl(sql::Connection connection, Clock clock, std::optional<AuditPoint> audit_checkpoint)
    : connection(std::move(connection)), clock(std::move(clock)), audit_checkpoint(std::move(audit_checkpoint)) {}

Store::Impl::~Impl() = default;

SummaryRead::SummaryRead(sqlite3* db) {
  if (sql::execute_batch(db, "SAVEPOINT summary_read").ok()) db_ = db;
}

SummaryRead& SummaryRead::operator=(SummaryRead&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    use_ = other.use_;
  }
  return *this;
}

void SummaryRead::release() {
  if (db_ != nullptr) (void)sql::execute_batch(db_, "RELEASE summary_read");
  db_ = nullptr;
}

SummaryRead Store::Impl::read_summaries() {
  if (!summaries_possible) return SummaryRead();
  const bool outer = sqlite3_get_autocommit(db()) == 0;
  SummaryRead read(db());
  if (!read.held()) return read;
  static const auto all_tables = static_cast<std::int64_t>(summary_objects().size());
  const auto state = summary_state(db());
  if (!state) return read;
  read.set_use(state->tables == all_tables && !state->filling);
  if (state->tables < all_tables && keep_summaries && !outer) {
    // Dropped by hand: made again at once, and filled from the rows behind this read, which reads
    // the rows.
    read.release();
    const auto restored = [this]() -> base::Result<void> {
      auto transaction = TRY(sql::Transaction::immediate(db()));
      TRY(make_summaries(db()));
      return transaction.commit();
    }();
    if (restored) fill_summaries();
    read = SummaryRead(db());
  }
  return read;
}

base::Result<std::int64_t> Store::Impl::moving(const SharesWrite& write) {
  if (!keep_summaries) return write(nullptr);
  sqlite3* db = this->db();
  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(db));
  Shares shares;
  const std::int64_t changed = TRY(write(&shares));
  if (changed == 0) return changed;
  bool made_again = false;
  auto moved = move_share(db, shares.before, shares.after);
  if (moved && !shares.carried_out.empty()) moved = add_sent_recipients(db, shares.carried_out);
  if (moved && !shares.let_go_tool.empty()) moved = add_call_let_go(db, shares.let_go_at, shares.let_go_tool);
  if (!moved) {
    // A table dropped by hand fails no write: it is made again, and the fill from the rows that
    // begins takes this write's rows as well.
    if (TRY(summary_tables(db))) return std::move(moved).error();
    TRY(make_summaries(db));
    made_again = true;
  }
  TRY(transaction.commit());
  if (made_again) fill_summaries();
  return changed;
}

void Store::Impl::fill_summaries() {
  if (summary_filler && !summary_filler->ended()) return;
  summary_filler.reset();
  const char* file = sqlite3_db_filename(db(), "main");
  if (file == nullptr || *file == '\0') return;
  summary_filler.reset(SummaryFiller::start(file, fill_pace).release());
}

void detail::StoreAccess::add_up_summaries(Store& store) {
  if (!store.impl_->keep_summaries) return;
  sqlite3* db = store.impl_->db();
  const auto added = [db]() -> base::Result<void> {
    auto transaction = TRY(sql::Transaction::immediate_or_savepoint(db));
    if (!TRY(summary_tables(db))) return {};
    TRY(add_up_all_hours(db));
    return transaction.commit();
  }();
  (void)added;
}

bool detail::StoreAccess::wait_for_summaries(Store& store) {
  if (store.impl_->summary_filler) store.impl_->summary_filler->wait();
  return store.impl_->read_summaries().use();
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

base::Instant Store::now() const { return impl_->clock(); }

// The cache lets the pages no client read go first when it is made smaller, and then its least
// recently used.
void Store::rest() {
  sql::shrink_cache(impl_->db(), "PRAGMA cache_size = " ORBRAND_STORE_CACHE_AT_REST ";");
  (void)sql::execute_batch(impl_->db(), "PRAGMA cache_size = " ORBRAND_STORE_CACHE ";");
}

std::uint32_t Store::data_version() {
  unsigned int version = 0;
  sqlite3_file_control(impl_->db(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

base::Result<void> Store::together(const std::function<base::Result<void>()>& writes) {
  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(impl_->db()));
  TRY(writes());
  return transaction.commit();
}

const std::optional<AuditPoint>& Store::audit_checkpoint() const { return impl_->audit_checkpoint; }

base::Result<Store> Store::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (path.has_parent_path()) TRY(create_folders(path.parent_path()));
  create_private_file(path);

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
  sql::Connection connection(raw);
  if (opened != SQLITE_OK) return sql::last_error(raw).context("opening " + path.string());

  // What `configure` does with a freshly opened connection: settings, then migrations. The wait
  // for a lock comes first: setting the journal mode reads the file, which a daemon that stops
  // may still hold while it closes its own connection.
  TRY(sql::execute_batch(connection.get(),
                         "PRAGMA busy_timeout = 5000;"
                         "PRAGMA journal_mode = WAL;"
                         "PRAGMA synchronous = NORMAL;"
                         "PRAGMA foreign_keys = ON;"
                         "PRAGMA cache_size = " ORBRAND_STORE_CACHE ";"));
  TRY(add_suggestion_key(connection.get()));
  const auto scripts = migration_list(options);
  Store store(std::make_unique<Impl>(std::move(connection), clock_or_system(options), std::nullopt));
  // From here on no commit checkpoints; past the threshold it wakes the checkpointer's thread.
  store.impl_->checkpointer.reset(Checkpointer::take_over(store.impl_->db()).release());
  const std::int64_t version = TRY(user_version(store.impl_->db()));
  TRY(check_version(version, scripts.size()));
  // A migration or an index missing from the file walks whole tables before the daemon can listen
  // (the proposals twice on a file from before the newest indexes): with the full cache that walk
  // took about three times as long, and left the cache full of pages no read asked for.
  std::optional<sql::SmallCacheWhileWalking> small_cache(std::in_place, store.impl_->db());
  TRY(migrate(store.impl_->db(), version, scripts));
  // The indexes name columns of the full schema; a shorter list (tests of older files) has none.
  if (scripts.size() == migration_count) {
    const bool filling = TRY_CONTEXT("store indexes", create_indexes(store.impl_->db()));
    small_cache.reset();
    store.impl_->summaries_possible = true;
    store.impl_->keep_summaries = true;
    store.impl_->fill_pace = SummaryFillPace{.hours = options.summary_fill_hours,
                                             .inside_span = options.inside_summary_fill,
                                             .failed = options.summary_fill_failed};
    if (options.summary_fill_pause) store.impl_->fill_pace.pause = *options.summary_fill_pause;
    if (options.summary_fill_busy_timeout) store.impl_->fill_pace.busy_timeout = *options.summary_fill_busy_timeout;
    if (filling) store.impl_->fill_summaries();
  }
  return store;
}

base::Result<Store> Store::open_readonly(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::Connection connection(raw);
  if (opened != SQLITE_OK) return sql::last_error(raw).context("opening " + path.string() + " to read");

  TRY(sql::execute_batch(connection.get(), "PRAGMA busy_timeout = 5000; PRAGMA cache_size = " ORBRAND_STORE_CACHE ";"));
  TRY(add_suggestion_key(connection.get()));
  Store store(std::make_unique<Impl>(std::move(connection), clock_or_system(options), std::nullopt));
  const std::int64_t version = TRY(user_version(store.impl_->db()));
  TRY(check_version(version, migration_list(options).size()));
  // A file of an earlier schema is read from its rows; one of this build's from its summary tables
  // whenever a read finds them all there and no fill under way.
  store.impl_->summaries_possible = version == static_cast<std::int64_t>(migration_count);
  return store;
}

base::Result<Store> Store::reader() const {
  const char* file = sqlite3_db_filename(impl_->db(), "main");
  if (file == nullptr || *file == '\0') return base::fail("the store has no file of its own to read");
  OpenOptions options;
  options.clock = impl_->clock;
  return open_readonly(file, options);
}

}  // namespace orbrand_store
