// Opening the store: folders and file, settings, the schema version check, the migration runner
// and the read-only handle, checked with the real sqlite3 program where it can see the file.

#include <sys/stat.h>

#include <vector>

#include "fixtures.hpp"
#include "orbrand_store/migrations.hpp"
#include "orbrand_store/sqlite_process.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

namespace fs = std::filesystem;
using orbrand_store::OpenOptions;
using orbrand_store::Store;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A migration list of the real scripts with one replaced.
std::vector<std::string_view> scripts_with(std::size_t number, std::string_view script) {
  auto scripts = orbrand_store::migrations();
  std::vector<std::string_view> list(scripts.begin(), scripts.end());
  list.at(number - 1) = script;
  return list;
}

TEST(StoreOpen, CreatesFoldersAndFileAndAppliesEverySetting) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "one" / "two" / "orbrand.db";
  {
    Store store = MUST(orbrand_store::Store::open(file, {}));
    EXPECT_EQ(rows(store, "PRAGMA synchronous"), "1\n");
    EXPECT_EQ(rows(store, "PRAGMA busy_timeout"), "5000\n");
    EXPECT_EQ(rows(store, "PRAGMA foreign_keys"), "1\n");
  }
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(sqlite_cli_ok(file,
                          "PRAGMA user_version; PRAGMA journal_mode; PRAGMA integrity_check; PRAGMA foreign_key_check;",
                          true),
            "32\nwal\nok\n");
}

TEST(StoreOpen, OpeningACurrentFileRunsNoMigration) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  std::string schema_version;
  {
    Store store = MUST(orbrand_store::Store::open(file, {}));
    exec(store, "INSERT INTO settings (key, value) VALUES ('k', 'v')");
    schema_version = rows(store, "PRAGMA schema_version");
  }
  // Every script of this list fails, so the open succeeds only when none of them runs.
  const std::vector<std::string_view> failing(orbrand_store::migration_count, "SELECT no_such_function()");
  Store again = MUST(orbrand_store::Store::open(file, OpenOptions{.migrations = failing}));
  EXPECT_EQ(rows(again, "PRAGMA user_version"), "32\n");
  EXPECT_EQ(rows(again, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(rows(again, "SELECT key, value FROM settings"), "k|v\n");
}

// The file holds mail, transcripts and tokens: new files are 0600 and new folders 0700 whatever
// the file-creation mask, while what exists keeps its mode.
TEST(StoreOpen, NewFileIsPrivateAndExistingModesStay) {
  testing_support::TempHome home;
  const mode_t previous_mask = ::umask(022);
  const mode_t home_mode = mode_of(home.path());
  const fs::path file = home.path() / "new" / "deeper" / "orbrand.db";
  {
    Store store = MUST(orbrand_store::Store::open(file, {}));
    ASSERT_TRUE(store.audit({.kind = "test", .detail = "makes the -wal and -shm files", .ok = true}).ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(mode_of(file.string() + suffix), 0600u);
    }
  }
  EXPECT_EQ(mode_of(home.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(home.path() / "new" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(home.path()), home_mode);

  const fs::path existing = home.path() / "existing.db";
  write_file(existing, "");
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  { Store store = MUST(orbrand_store::Store::open(existing, {})); }
  EXPECT_EQ(mode_of(existing), 0644u);
  ::umask(previous_mask);
}

TEST(StoreOpen, FolderThatCannotBeMadeGivesTheFileSystemsErrorAndNoFile) {
  testing_support::TempHome home;
  write_file(home.path() / "plain-file", "not a folder");
  const fs::path file = home.path() / "plain-file" / "sub" / "orbrand.db";
  auto store = Store::open(file);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().to_string(), "Not a directory");
  EXPECT_FALSE(fs::exists(home.path() / "sub"));
}

TEST(StoreOpen, FileThatCannotBeOpenedIsNamed) {
  testing_support::TempHome home;
  fs::create_directory(home.path() / "orbrand.db");  // a folder where the file should be
  auto store = Store::open(home.path() / "orbrand.db");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "opening " + (home.path() / "orbrand.db").string());
  EXPECT_EQ(store.error().causes().size(), 1u);
}

TEST(StoreOpen, NewerOrNegativeSchemaIsRefusedByBothOpensAndNothingChanges) {
  REQUIRE_PROGRAM(sqlite3_program);
  for (const int version : {33, -1}) {
    SCOPED_TRACE(version);
    testing_support::TempHome home;
    const fs::path file = home.path() / "orbrand.db";
    {
      Store store = MUST(orbrand_store::Store::open(file, {}));
      exec(store, "INSERT INTO settings (key, value) VALUES ('kept', 'yes')");
    }
    sqlite_cli_ok(file, "PRAGMA user_version = " + std::to_string(version) + ";");
    const std::string want = "the database is from a newer Orbrand (schema " + std::to_string(version) +
                             ", this build knows 32)";
    for (const bool readonly : {false, true}) {
      auto store = readonly ? Store::open_readonly(file) : Store::open(file);
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().to_string(), want);
    }
    EXPECT_EQ(sqlite_cli_ok(file, "PRAGMA user_version; SELECT value FROM settings WHERE key = 'kept';", true),
              std::to_string(version) + "\nyes\n");
  }
}

TEST(StoreOpen, FailedMigrationStopsAtItsVersionAndTheNextOpenResumes) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  const auto broken = scripts_with(12, "CREATE TABLE half_done (x INTEGER); SELECT no_such_function();");
  auto store = Store::open(file, OpenOptions{.migrations = broken});
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "migration 12");
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"no such function: no_such_function"});
  // Scripts 1 to 11 are in force (webhook_calls is script 11's); script 12 left nothing behind.
  EXPECT_EQ(sqlite_cli_ok(file,
                          "PRAGMA user_version;"
                          "SELECT name FROM sqlite_master WHERE name IN ('webhook_calls', 'half_done', 'delegations');",
                          true),
            "11\nwebhook_calls\n");

  Store resumed = MUST(orbrand_store::Store::open(file, {}));
  EXPECT_EQ(rows(resumed, "PRAGMA user_version"), "32\n");
  EXPECT_EQ(rows(resumed, "SELECT count(*) FROM sqlite_master WHERE name = 'delegations'"), "1\n");
}

// The bytes of pages a handle holds in memory now.
int cached_bytes(Store& store) {
  int used = 0, highest = 0;
  sqlite3_db_status(connection(store), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

// The pages a read had to fetch from the file instead of the handle's memory.
int cache_misses(Store& store, const std::string& sql) {
  int misses = 0, highest = 0;
  sqlite3_db_status(connection(store), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
  (void)rows(store, sql);
  sqlite3_db_status(connection(store), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
  return misses;
}

// A handle keeps the pages it read between reads, up to its full cache. At rest it keeps only the
// pages it used last, up to what the app's usual reads take, so the read the user made last finds
// all of its pages again; older pages go, and what it reads afterwards it keeps again in full.
TEST(StoreMemory, AtRestAHandleKeepsThePagesItUsedLastAndLetsTheOlderGo) {
  testing_support::TempHome home;
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  exec(store, older_and_recent_tables);
  const std::string older = "SELECT count(*), sum(length(text)) FROM older";
  const std::string recent = "SELECT count(*), sum(length(text)) FROM recent";
  ASSERT_EQ(rows(store, older), "16000|8000000\n");
  ASSERT_EQ(rows(store, recent), "2000|1000000\n");
  EXPECT_GT(cached_bytes(store), 9'000'000) << "nine megabytes of rows read are as many of pages kept";
  EXPECT_EQ(cache_misses(store, recent), 0);

  store.rest();
  EXPECT_LE(cached_bytes(store), cached_at_rest);
  EXPECT_GT(cached_bytes(store), 1'000'000);
  EXPECT_EQ(cache_misses(store, recent), 0) << "the pages used last stay";
  EXPECT_GT(cache_misses(store, older), 1000) << "the older ones went";
  EXPECT_GT(cached_bytes(store), 8'000'000) << "kept again in full as it reads";
  EXPECT_EQ(rows(store, older), "16000|8000000\n");
}

// With the daemon's page caches, what a handle keeps at rest is what a client's reads fetched,
// however much else it read after them: a burst of agents' or the tick's reads do not push the
// user's pages out. The handle reads and writes as before while pages come and go under it.
TEST(StoreMemory, AtRestAHandleKeepsThePagesAClientReadAndLetsTheOthersGo) {
  // Settled before SQLite starts, as the daemon does; SQLite's own caches again at the end.
  sqlite3_pcache_methods2 own{};
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &own), SQLITE_OK);
  orbrand_store::keep_pages_clients_read();
  {
    testing_support::TempHome home;
    Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
    exec(store, older_and_recent_tables);
    const std::string older = "SELECT count(*), sum(length(text)) FROM older";
    const std::string recent = "SELECT count(*), sum(length(text)) FROM recent";
    {
      orbrand_store::ClientRead client;
      ASSERT_EQ(rows(store, recent), "2000|1000000\n");
    }
    ASSERT_EQ(rows(store, older), "16000|8000000\n");

    store.rest();
    EXPECT_EQ(cache_misses(store, recent), 0) << "the client's pages stay";
    EXPECT_LT(cached_bytes(store), 2'000'000) << "the others went, although they were used last";
    EXPECT_GT(cache_misses(store, older), 1000);

    // A read under way holds its pages, and the rest lets none of them go under it.
    sqlite3_stmt* reading = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection(store), "SELECT length(text) FROM older", -1, &reading, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
    store.rest();
    std::int64_t read = sqlite3_column_int64(reading, 0), count = 1;
    while (sqlite3_step(reading) == SQLITE_ROW) read += sqlite3_column_int64(reading, 0), ++count;
    sqlite3_finalize(reading);
    EXPECT_EQ(std::to_string(count) + "|" + std::to_string(read), "16000|8000000");

    // Pages that move, go or come back under the cache: rows deleted, the file made smaller.
    exec(store, "DELETE FROM older WHERE n % 3 = 0; DROP TABLE recent;");
    store.rest();
    exec(store, "VACUUM; INSERT INTO older SELECT n + 16000, text FROM older WHERE n < 100;");
    store.rest();
    EXPECT_EQ(rows(store, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(rows(store, "SELECT count(*), sum(n % 3 = 0) FROM older"), "10732|33\n");
  }
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_PCACHE2, &own), SQLITE_OK);
}

TEST(StoreOpenReadonly, MissingFileFailsAndCreatesNothing) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "missing" / "orbrand.db";
  auto store = Store::open_readonly(file);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "opening " + file.string() + " to read");
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"unable to open database file"});
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
}

TEST(StoreOpenReadonly, OlderFileOpensAndStaysByteIdentical) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  const auto scripts = orbrand_store::migrations();
  {
    Store store = MUST(orbrand_store::Store::open(file, OpenOptions{.migrations = scripts.first(20)}));
    exec(store,
         "INSERT INTO bots (id, name, agent, created_at) VALUES ('b1', 'Ada', 'tavik', '2025-01-01T00:00:00+00:00');");
    ASSERT_TRUE(store.audit({.kind = "connection", .bot_id = "b1", .detail = "mail", .ok = true}).ok());
  }
  const std::string before = read_file(file);
  ASSERT_FALSE(before.empty());
  {
    auto store = Store::open_readonly(file);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    EXPECT_EQ(rows(*store, "PRAGMA user_version"), "20\n");
    EXPECT_EQ(rows(*store, "SELECT name FROM bots"), "Ada\n");
    EXPECT_TRUE(store->audit_intact());
    // Writing through the read-only handle fails with SQLite's error and adds nothing.
    auto appended = store->audit({.kind = "test", .detail = "refused", .ok = true});
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().to_string(), "attempt to write a readonly database");
    EXPECT_EQ(rows(*store, "SELECT count(*) FROM audit_log"), "1\n");
  }
  EXPECT_TRUE(read_file(file) == before) << "the read-only open changed the database file";
}

TEST(StoreOpenReadonly, ReadsTheLastCommittedRowsWhileAnotherProcessWrites) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  {
    Store store = MUST(orbrand_store::Store::open(file, {}));
    exec(store, "INSERT INTO settings (key, value) VALUES ('committed', '1')");
  }
  auto reader = Store::open_readonly(file);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();

  Child writer({ORBRAND_STORE_TEST_PEER, "hold", file.string()});
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.read_line(), std::optional<std::string>("held"));
  EXPECT_EQ(rows(*reader, "SELECT key FROM settings ORDER BY key"), "committed\n");
  EXPECT_EQ(reader->verify_audit().value_or(99), 0u);

  writer.close_input();
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(rows(*reader, "SELECT key FROM settings ORDER BY key"), "committed\nheld\n");
}

}  // namespace
}  // namespace store_tests
