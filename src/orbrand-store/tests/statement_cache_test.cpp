// The statements a handle keeps prepared: one per text, reset and unbound when given back so they
// hold no read open, a twin asked for while one is in use made afresh, the longest unused let go
// when the room is full, and a kept statement still right after another program changed the
// schema under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "sqlite.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_store::sql::Connection;
using orbrand_store::sql::Statement;
using orbrand_store::sql::StatementCache;
using store_tests::sqlite_cli_ok;

const std::string by_key = "SELECT v FROM t WHERE k = ?1";

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    db = Connection(raw);
    MUST(orbrand_store::sql::execute_batch(
        db.get(), "PRAGMA journal_mode = WAL; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT); "
                  "INSERT INTO t VALUES (1, 'one'), (2, 'two');"));
  }

  // The statements prepared on the connection, by their text, and how many of them are running.
  std::vector<std::string> live() {
    std::vector<std::string> texts;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.get(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.get(), s))
      texts.push_back(sqlite3_sql(s));
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  int running() {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.get(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.get(), s))
      n += sqlite3_stmt_busy(s);
    return n;
  }

  // The value for the key, read with a statement of the cache; the statement is given back
  // before this returns unless `stop_early`, which leaves it on its row until it goes.
  std::optional<std::string> value(std::optional<int> key) {
    auto statement = MUST(cache.take(db.get(), by_key));
    if (key) MUST(statement.bind(1, *key));
    if (!MUST(statement.step())) return std::nullopt;
    return MUST(statement.row().get<std::string>(0));
  }

  testing_support::TempHome home;
  fs::path file = home.path() / "cache.db";
  Connection db;
  StatementCache cache{2};
};

TEST_F(StatementCacheTest, OneStatementPerTextGivenBackResetAndUnbound) {
  EXPECT_EQ(value(1), "one");
  EXPECT_EQ(value(2), "two");
  EXPECT_EQ(live(), std::vector<std::string>{by_key});
  // Left on its row when given back, it would keep a read open: no checkpoint could empty the log.
  EXPECT_EQ(running(), 0);
  sqlite_cli_ok(file, "INSERT INTO t VALUES (3, 'three');");
  EXPECT_EQ(sqlite_cli_ok(file, "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
  EXPECT_EQ(value(3), "three");
  // The last binding is not carried into the next use.
  EXPECT_EQ(value(std::nullopt), std::nullopt);
}

TEST_F(StatementCacheTest, ATwinAskedForWhileOneRunsIsMadeAfreshAndFinalized) {
  {
    auto first = MUST(cache.take(db.get(), by_key));
    MUST(first.bind(1, 1));
    ASSERT_TRUE(MUST(first.step()));
    {
      auto twin = MUST(cache.take(db.get(), by_key));
      MUST(twin.bind(1, 2));
      ASSERT_TRUE(MUST(twin.step()));
      EXPECT_EQ(MUST(twin.row().get<std::string>(0)), "two");
      EXPECT_EQ(live().size(), 2u);
    }
    EXPECT_EQ(live().size(), 1u);
    EXPECT_EQ(MUST(first.row().get<std::string>(0)), "one");
  }
  EXPECT_EQ(live(), std::vector<std::string>{by_key});
  EXPECT_EQ(running(), 0);
}

TEST_F(StatementCacheTest, AFullRoomLetsTheLongestUnusedGo) {
  const std::string count = "SELECT COUNT(*) FROM t";
  const std::string largest = "SELECT MAX(k) FROM t";
  auto run = [&](const std::string& sql) {
    auto statement = MUST(cache.take(db.get(), sql));
    return MUST(statement.step());
  };
  EXPECT_TRUE(run(by_key) == false);  // no key bound: no row
  EXPECT_TRUE(run(count));
  EXPECT_TRUE(run(by_key) == false);
  EXPECT_TRUE(run(largest));
  std::vector<std::string> kept = {by_key, largest};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(live(), kept);
}

// The store's own file gets its indexes dropped and made again by other programs; a kept
// statement is made again by SQLite and reads the same.
TEST_F(StatementCacheTest, AKeptStatementReadsRightAfterTheSchemaChangedUnderIt) {
  const std::string by_value = "SELECT k FROM t WHERE v = ?1";
  auto key_of = [&](const std::string& v) {
    auto statement = MUST(cache.take(db.get(), by_value));
    MUST(statement.bind(1, v));
    return MUST(statement.step()) ? MUST(statement.row().get<std::int64_t>(0)) : -1;
  };
  EXPECT_EQ(key_of("two"), 2);
  sqlite_cli_ok(file, "CREATE INDEX t_v ON t(v);");
  EXPECT_EQ(key_of("two"), 2);
  sqlite_cli_ok(file, "DROP INDEX t_v; ALTER TABLE t ADD COLUMN w TEXT; INSERT INTO t (k, v) VALUES (4, 'four');");
  EXPECT_EQ(key_of("four"), 4);
  EXPECT_EQ(live(), std::vector<std::string>{by_value});
}

}  // namespace
