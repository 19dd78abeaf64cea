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

// Whether the file has every summary object of this build and none that an earlier one made in
// their place: only then do the tables hold what this build's triggers would have made them.
base::Result<bool> summaries_present(sqlite3* db) {
  const auto present = [db](std::string_view name) -> base::Result<bool> {
    const auto found = TRY(sql::query_value<std::int64_t>(
        db, "SELECT 1 FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'view', 'trigger')", name));
    return found.has_value();
  };
  for (const std::string_view name : summary_objects())
    if (!TRY(present(name))) return false;
  for (const std::string_view name : names_after(summary_script(), "DROP VIEW IF EXISTS "))
    if (TRY(present(name))) return false;
  return true;
}

// The summary tables filled from the rows, as their triggers would have left them. The run ids
// with a rejected or edited proposal are gathered once; asked per run, a million runs would each
// look up their proposals.
constexpr std::string_view fill_summaries = R"sql(
DELETE FROM run_totals;
DELETE FROM run_stats;
DELETE FROM proposal_totals;
INSERT INTO run_totals (bot_id, hour, runs, failed, costed, cost)
SELECT bot_id, substr(started_at, 1, 13), COUNT(*), SUM(status IN ('failed', 'interrupted')), COUNT(cost_usd),
       COALESCE(SUM(cost_usd), 0)
FROM runs GROUP BY 1, 2;
INSERT INTO run_stats (hour, agent, model, runs, completed, untouched, costed, cost)
SELECT substr(started_at, 1, 13), agent, COALESCE(model, ''), COUNT(*), SUM(status = 'completed'),
       SUM(status = 'completed' AND (id IS NULL OR id NOT IN (
           SELECT run_id FROM actions WHERE run_id IS NOT NULL AND (status = 'rejected' OR edited = 1)))),
       COUNT(cost_usd), COALESCE(SUM(cost_usd), 0)
FROM runs GROUP BY 1, 2, 3;
INSERT INTO proposal_totals (hour, agent, model, proposals, approved_unchanged, approved_edited, rejected)
SELECT substr(a.created_at, 1, 13), r.agent, COALESCE(r.model, ''), COUNT(*),
       SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 0),
       SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 1), SUM(a.status = 'rejected')
FROM actions a JOIN runs r ON r.id = a.run_id
WHERE a.status NOT IN ('pending', 'simulated') GROUP BY 1, 2, 3;
)sql";

// The indexes and summary tables for speed, in one transaction: a failure (a full disk, a file
// that cannot be written) fails the open and leaves none of them behind. An index of the same
// name made by someone else is left as it is, whatever it covers; reads stay correct, only
// slower. Summary tables missing a trigger (dropped by hand, or never made) may have missed
// writes, so they are filled afresh, and the triggers there are made again with the rest.
base::Result<void> create_indexes(sqlite3* db) {
  auto transaction = TRY(sql::Transaction::deferred(db));
  const bool whole = TRY(summaries_present(db));
  if (!whole) {
    for (const std::string_view name : names_after(summary_script(), "CREATE TRIGGER IF NOT EXISTS "))
      TRY(sql::execute_batch(db, "DROP TRIGGER IF EXISTS " + std::string(name)));
  }
  TRY(sql::execute_batch(db, summary_script()));
  if (!whole) TRY(sql::execute_batch(db, fill_summaries));
  TRY(sql::execute_batch(db, index_script()));
  return transaction.commit();
}

}  // namespace

std::vector<std::string_view> index_names() {
  constexpr std::string_view marker = "CREATE INDEX IF NOT EXISTS ";
  std::vector<std::string_view> names = names_after(summary_script(), marker);
  for (const std::string_view name : names_after(index_script(), marker)) names.push_back(name);
  return names;
}

std::vector<std::string_view> summary_objects() {
  std::vector<std::string_view> names;
  for (const std::string_view marker : {"CREATE TABLE IF NOT EXISTS ", "CREATE VIEW IF NOT EXISTS ",
                                        "CREATE TRIGGER IF NOT EXISTS "})
    for (const std::string_view name : names_after(summary_script(), marker)) names.push_back(name);
  return names;
}

void StopCheckpointer::operator()(Checkpointer* checkpointer) const { delete checkpointer; }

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
  Store store(std::make_unique<Impl>(Impl{std::move(connection), clock_or_system(options), std::nullopt}));
  // From here on no commit checkpoints; past the threshold it wakes the checkpointer's thread.
  store.impl_->checkpointer.reset(Checkpointer::take_over(store.impl_->db()).release());
  const std::int64_t version = TRY(user_version(store.impl_->db()));
  TRY(check_version(version, scripts.size()));
  TRY(migrate(store.impl_->db(), version, scripts));
  // The indexes name columns of the full schema; a shorter list (tests of older files) has none.
  if (scripts.size() == migration_count) {
    TRY_CONTEXT("store indexes", create_indexes(store.impl_->db()));
    store.impl_->summaries = true;
  }
  return store;
}

base::Result<Store> Store::open_readonly(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::Connection connection(raw);
  if (opened != SQLITE_OK) return sql::last_error(raw).context("opening " + path.string() + " to read");

  TRY(sql::execute_batch(connection.get(), "PRAGMA busy_timeout = 5000;"));
  Store store(std::make_unique<Impl>(Impl{std::move(connection), clock_or_system(options), std::nullopt}));
  const std::int64_t version = TRY(user_version(store.impl_->db()));
  TRY(check_version(version, migration_list(options).size()));
  // A file whose summaries are missing or incomplete is read from its rows.
  store.impl_->summaries =
      version == static_cast<std::int64_t>(migration_count) && TRY(summaries_present(store.impl_->db()));
  return store;
}

}  // namespace orbrand_store
