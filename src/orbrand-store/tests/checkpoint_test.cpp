// The store's checkpoints run on the checkpointer's thread and connection, never inside a commit
// of the store's own connection; the file stays whole across them and a close still leaves no
// write-ahead log behind.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "checkpointer.hpp"
#include "fixtures.hpp"
#include "orbrand_store/store.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_store::Checkpointer;
using orbrand_store::Store;
using store_tests::exec;
using store_tests::rows;

const Checkpointer* checkpointer(Store& store) { return orbrand_store::detail::StoreAccess::checkpointer(store); }

// Waits, for at most a minute, for the condition; whether it came.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Rows of 3000 bytes, a page each, in one commit: more rows than the threshold leave the log
// past it.
void commit_pages(Store& store, int rows_n) {
  exec(store, "CREATE TABLE IF NOT EXISTS filler (b BLOB);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(rows_n) + ") INSERT INTO filler SELECT randomblob(3000) FROM n;");
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ignored;
  return fs::file_size(file, ignored);
}

// A connection of the test's own, outside the store.
struct Other {
  explicit Other(const fs::path& file) { EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK); }
  ~Other() { sqlite3_close_v2(db); }
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }
  sqlite3* db = nullptr;
};

TEST(StoreCheckpoints, CommitsPastTheThresholdAreCheckpointedByTheCheckpointer) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  const fs::path wal = file.string() + "-wal";
  {
    Store store = MUST(Store::open(file));
    ASSERT_NE(checkpointer(store), nullptr);
    // SQLite's own checkpoint inside a commit is off.
    EXPECT_EQ(rows(store, "PRAGMA wal_autocheckpoint"), "0\n");
    // A store that never fills the log costs no thread.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.audit({.kind = "test", .detail = "small", .ok = true}).ok());
    EXPECT_FALSE(checkpointer(store)->started());
    EXPECT_EQ(checkpointer(store)->checkpoints(), 0u);

    commit_pages(store, 1200);
    const std::uintmax_t filled = size_of(wal);
    ASSERT_GT(filled, 1000u * 4096);
    ASSERT_TRUE(eventually([&] { return checkpointer(store)->checkpoints() >= 1; }));
    EXPECT_TRUE(checkpointer(store)->started());
    // With every page of the log in the database the next commit writes the log from its start:
    // a log never checkpointed would have grown to hold both commits.
    commit_pages(store, 1100);
    EXPECT_LE(size_of(wal), filled);
    ASSERT_TRUE(eventually([&] { return checkpointer(store)->checkpoints() >= 2; }));
    EXPECT_EQ(checkpointer(store)->failures(), 0u);
  }
  // The store's connection closed last: the log went into the database and its file is gone.
  EXPECT_FALSE(fs::exists(wal));
  Store again = MUST(Store::open(file));
  EXPECT_EQ(rows(again, "SELECT count(*), sum(length(b)) FROM filler"), "2300|6900000\n");
  EXPECT_EQ(MUST(again.verify_audit()), 20u);
}

// A reader on an old snapshot keeps a checkpoint from getting past it: the log grows, every
// commit still succeeds, and once the reader is gone the checkpoints catch up.
TEST(StoreCheckpoints, CommitsGoOnWhileCheckpointsRunOrCannotFinish) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  const fs::path wal = file.string() + "-wal";
  constexpr int entries = 3000;
  {
    Store store = MUST(Store::open(file));
    commit_pages(store, 10);
    {
      Other reader(file);
      reader.exec("BEGIN; SELECT count(*) FROM filler;");
      for (int i = 0; i < entries / 2; ++i)
        ASSERT_TRUE(store.audit({.kind = "test", .detail = "pinned " + std::to_string(i), .ok = true}).ok()) << i;
      commit_pages(store, 1200);
      ASSERT_TRUE(eventually([&] { return checkpointer(store)->checkpoints() >= 1; }));
      reader.exec("COMMIT;");
    }
    const std::uint64_t before = checkpointer(store)->checkpoints();
    for (int i = entries / 2; i < entries; ++i) {
      ASSERT_TRUE(store.audit({.kind = "test", .detail = "free " + std::to_string(i), .ok = true}).ok()) << i;
      if (i % 100 == 0) commit_pages(store, 50);
    }
    commit_pages(store, 1200);
    ASSERT_TRUE(eventually([&] { return checkpointer(store)->checkpoints() > before; }));
  }
  EXPECT_FALSE(fs::exists(wal));
  Store again = MUST(Store::open(file));
  EXPECT_EQ(MUST(again.verify_audit()), static_cast<std::uint64_t>(entries));
  EXPECT_EQ(rows(again, "SELECT count(*) FROM filler"), std::to_string(10 + 1200 + 15 * 50 + 1200) + "\n");
  EXPECT_EQ(rows(again, "PRAGMA integrity_check"), "ok\n");
}

// Commits one after another without a pause never let a checkpoint running beside them take the
// whole log, so the log would never start again; past the limit a commit waits for one that does.
TEST(StoreCheckpoints, CommitsWithoutAPauseKeepTheLogBounded) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  const fs::path wal = file.string() + "-wal";
  constexpr int commits = 4 * Checkpointer::limit;
  Store store = MUST(Store::open(file));
  exec(store, "CREATE TABLE filler (b BLOB)");
  std::uintmax_t largest = 0;
  for (int i = 0; i < commits; ++i) {
    exec(store, "INSERT INTO filler VALUES (randomblob(3000))");
    largest = std::max(largest, size_of(wal));
  }
  // A page is a frame of 24 bytes of header and the page; a commit of one row writes a few.
  EXPECT_LE(largest, 32 + (Checkpointer::limit + 8) * (24 + 4096u));
  EXPECT_GE(checkpointer(store)->waits(), 1u);
  EXPECT_EQ(rows(store, "SELECT count(*) FROM filler"), std::to_string(commits) + "\n");
}

// Whatever size a burst took the log to, one commit in one go or commits without a pause up to
// the catch-up size, the log's file is cut back to the threshold's size by a write once the log
// has all gone into the database: the file does not stay at its high-water mark.
TEST(StoreCheckpoints, ABurstLeavesTheLogFileNoLargerThanTheThreshold) {
  const struct {
    const char* what;
    std::function<void(Store&)> burst;
  } bursts[] = {
      {"one commit of 5,000 pages", [](Store& store) { commit_pages(store, 5000); }},
      {"commits without a pause up to the catch-up size",
       [](Store& store) {
         exec(store, "CREATE TABLE IF NOT EXISTS filler (b BLOB)");
         for (int i = 0; i < Checkpointer::limit + 500; ++i) exec(store, "INSERT INTO filler VALUES (randomblob(3000))");
       }},
  };
  for (const auto& burst : bursts) {
    SCOPED_TRACE(burst.what);
    testing_support::TempHome home;
    const fs::path file = home.path() / "orbrand.db";
    const fs::path wal = file.string() + "-wal";
    Store store = MUST(Store::open(file));
    burst.burst(store);
    const std::uintmax_t high = size_of(wal);
    ASSERT_GT(high, static_cast<std::uintmax_t>(Checkpointer::kept_log_bytes) + 100 * 4096);
    // Each write starts the log again once a checkpoint has taken all of it, and cuts the file.
    int written = 0;
    EXPECT_TRUE(eventually([&] {
      EXPECT_TRUE(store.audit({.kind = "test", .detail = "after " + std::to_string(written++), .ok = true}).ok());
      return size_of(wal) <= static_cast<std::uintmax_t>(Checkpointer::kept_log_bytes);
    })) << "the log's file stays at " << size_of(wal) << " bytes of " << high;
    EXPECT_EQ(MUST(store.verify_audit()), static_cast<std::uint64_t>(written));
  }
}

// A handle that cannot commit gets no checkpointer, while the writer beside it keeps its own.
TEST(StoreCheckpoints, ReadOnlyOpenHasNoCheckpointer) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  Store writer = MUST(Store::open(file));
  commit_pages(writer, 1200);
  Store reader = MUST(Store::open_readonly(file));
  EXPECT_EQ(checkpointer(reader), nullptr);
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM filler"), "1200\n");
  ASSERT_NE(checkpointer(writer), nullptr);
  EXPECT_TRUE(eventually([&] { return checkpointer(writer)->checkpoints() >= 1; }));
}

}  // namespace
