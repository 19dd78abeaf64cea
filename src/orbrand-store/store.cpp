// Opening the store: folders, the file, the connection settings, the schema check, the
// migration runner and the indexes for speed.

#include "orbrand_store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "checkpointer.hpp"
#include "orbrand_store/migrations.hpp"
#include "store_impl.hpp"
#include "summary_filler.hpp"
#include "summary_upkeep.hpp"

namespace orbrand_store {
namespace {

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
    if (!TRY(sql::query_value<std::int64_t>(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                            name)))
      return false;
  return true;
}

// The summary tables filled from the rows: the whole file at once when it has no runs and no
// proposals, and otherwise a span at a time from the mark by the filler's thread after the open.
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

// The indexes and summary tables for speed, in one transaction: a failure (a full disk, a file
// that cannot be written) fails the open and leaves none of them behind. An index of the same
// name made by someone else is left as it is, whatever it covers; reads stay correct, only
// slower. Summary tables missing, kept by an earlier build's triggers (which another writer may
// have bypassed), or left behind by a writer killed before it added up its changes may lack
// writes: a fill of the tables from the rows begins. The writer's own row goes in with them.
// Whether a fill is under way comes back.
base::Result<bool> create_indexes(sqlite3* db, SummaryUpkeep& upkeep) {
  // Immediate: a fill's thread may commit between this transaction's first read and its first
  // write, which a deferred one could then not make.
  auto transaction = TRY(sql::Transaction::immediate(db));
  const bool whole_before = TRY(summary_tables(db)) && !TRY(earlier_triggers(db));
  bool filling = TRY(sql::query_value<std::int64_t>(
                         db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'summary_fill'"))
                     .has_value();
  TRY(sql::execute_batch(db, summary_script()));
  const bool killed = TRY(upkeep.enter(db));
  if (!whole_before || killed) {
    TRY(sql::execute_batch(db, fill_from_the_start));
    filling = true;
  }
  if (filling) {
    const bool rows = TRY(sql::query_value<std::int64_t>(
                              db, "SELECT EXISTS (SELECT 1 FROM runs) OR EXISTS (SELECT 1 FROM actions)"))
                          .value_or(0) != 0;
    if (rows) {
      TRY(sql::execute_batch(db, sign_for_earlier_builds));
    } else {
      TRY(sql::execute_batch(db, "DELETE FROM run_totals; DELETE FROM run_stats; DELETE FROM proposal_totals; "
                                 "DROP TABLE summary_fill;"));
      filling = false;
    }
  }
  TRY(sql::execute_batch(db, index_script()));
  TRY(transaction.commit());
  return filling;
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

Store::Impl::~Impl() {
  // The fill's thread first, then the changes this handle has not added up, with its row in the
  // file. When that fails (a full disk), the row stays and the next open fills the tables afresh.
  summary_filler.reset();
  if (upkeep) (void)upkeep->close(db());
}

bool Store::Impl::summaries_readable(bool today_only) {
  // How long changes wait for a read of today to add them up: a read then adds up the changes of
  // all the writes since, at most about once a second whatever the pace of writes.
  constexpr auto today_waits = std::chrono::seconds(1);
  if (!summaries.load(std::memory_order_acquire)) return false;
  if (upkeep && today_only) {
    const auto since = upkeep->waiting_since();
    if (since && std::chrono::steady_clock::now() - *since < today_waits) return false;
  }
  // A failure (a full disk, a table dropped by hand) keeps the hours noted and reads the rows.
  if (upkeep) {
    const auto added = upkeep->add_up(db());
    if (!added || !*added) return false;
  }
  const std::string own = upkeep ? upkeep->writer() : std::string();
  const auto others = sql::query_value<std::int64_t>(
      db(),
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM summary_writers WHERE writer <> ?1) "
      "OR EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'summary_fill')",
      own);
  return others && !others->has_value();
}

bool detail::StoreAccess::wait_for_summaries(Store& store) {
  if (store.impl_->summary_filler) store.impl_->summary_filler->wait();
  return store.impl_->summaries;
}

void detail::StoreAccess::stop_summary_upkeep(Store& store) {
  if (store.impl_->upkeep) store.impl_->upkeep->unwatch();
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

base::Instant Store::now() const { return impl_->clock(); }

std::uint32_t Store::data_version() {
  unsigned int version = 0;
  sqlite3_file_control(impl_->db(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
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

  // What `configure` does with a freshly opened connection: settings, then migrations.
  TRY(sql::execute_batch(connection.get(),
                         "PRAGMA journal_mode = WAL;"
                         "PRAGMA synchronous = NORMAL;"
                         "PRAGMA busy_timeout = 5000;"
                         "PRAGMA foreign_keys = ON;"));
  const auto scripts = migration_list(options);
  Store store(std::make_unique<Impl>(std::move(connection), clock_or_system(options), std::nullopt));
  // From here on no commit checkpoints; past the threshold it wakes the checkpointer's thread.
  store.impl_->checkpointer.reset(Checkpointer::take_over(store.impl_->db()).release());
  const std::int64_t version = TRY(user_version(store.impl_->db()));
  TRY(check_version(version, scripts.size()));
  TRY(migrate(store.impl_->db(), version, scripts));
  // The indexes name columns of the full schema; a shorter list (tests of older files) has none.
  if (scripts.size() == migration_count) {
    auto upkeep = std::make_unique<SummaryUpkeep>();
    const bool filling = TRY_CONTEXT("store indexes", create_indexes(store.impl_->db(), *upkeep));
    // From the commit above this handle's row stands in the file, and its close removes it.
    store.impl_->upkeep = std::move(upkeep);
    TRY(store.impl_->upkeep->watch(store.impl_->db()));
    store.impl_->summaries = !filling;
    if (filling) {
      SummaryFillPace pace{.hours = options.summary_fill_hours, .inside_span = options.inside_summary_fill};
      if (options.summary_fill_pause) pace.pause = *options.summary_fill_pause;
      store.impl_->summary_filler.reset(
          SummaryFiller::start(path.string(), store.impl_->summaries, std::move(pace)).release());
    }
  }
  return store;
}

base::Result<Store> Store::open_readonly(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::Connection connection(raw);
  if (opened != SQLITE_OK) return sql::last_error(raw).context("opening " + path.string() + " to read");

  TRY(sql::execute_batch(connection.get(), "PRAGMA busy_timeout = 5000;"));
  Store store(std::make_unique<Impl>(std::move(connection), clock_or_system(options), std::nullopt));
  const std::int64_t version = TRY(user_version(store.impl_->db()));
  TRY(check_version(version, migration_list(options).size()));
  // A file without this build's summary tables is read from its rows; with them, each read looks
  // for open writers and a fill under way first.
  store.impl_->summaries =
      version == static_cast<std::int64_t>(migration_count) && TRY(summary_tables(store.impl_->db()));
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
