// A connection keeps the statements it compiled and hands them out again by their text: the same
// rows come back as from a statement compiled afresh, whatever ran before on the same statement,
// while the schema changes under it, and while it is still in use elsewhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sqlite.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace orbrand_store::sql {
namespace {

int statements_of(sqlite3* db) {
  int count = 0;
  for (sqlite3_stmt* at = sqlite3_next_stmt(db, nullptr); at != nullptr; at = sqlite3_next_stmt(db, at)) ++count;
  return count;
}

// How often this statement was run to its start (SQLite counts it for the statement's life).
int runs_of(Statement& statement) {
  return sqlite3_stmt_status(statement.handle(), SQLITE_STMTSTATUS_RUN, 0);
}

class KeptStatements : public testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((home_.path() / "kept.db").c_str(), &raw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
              SQLITE_OK);
    connection_ = Connection(raw);
    MUST(execute_batch(db(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                             "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');"));
    forget_kept_statements(db());
  }
  sqlite3* db() const { return connection_.get(); }

  std::vector<std::string> names(std::string_view sql) {
    return MUST(query_rows(db(), sql, [](const Row& row) { return row.get<std::string>(0); }));
  }

  testing_support::TempHome home_;
  Connection connection_;
};

TEST_F(KeptStatements, TheSameTextRunsTheStatementCompiledBefore) {
  constexpr std::string_view sql = "SELECT name FROM t WHERE id = ?1";
  {
    auto statement = MUST(Statement::prepare(db(), sql));
    MUST(statement.bind_all(2));
    EXPECT_TRUE(MUST(statement.step()));
    EXPECT_EQ(MUST(statement.row().get<std::string>(0)), "two");
    // Left with a row pending and its parameter bound: given back, it starts from nothing.
  }
  auto again = MUST(Statement::prepare(db(), sql));
  EXPECT_EQ(runs_of(again), 1) << "compiled afresh instead of kept";
  EXPECT_FALSE(MUST(again.step())) << "the parameter of the last use was still bound";
  MUST(again.reset());
  MUST(again.bind_all(3));
  EXPECT_TRUE(MUST(again.step()));
  EXPECT_EQ(MUST(again.row().get<std::string>(0)), "three");
}

TEST_F(KeptStatements, ATextAskedForWhileItsStatementIsInUseGetsOneOfItsOwn) {
  constexpr std::string_view sql = "SELECT name FROM t ORDER BY id";
  auto outer = MUST(Statement::prepare(db(), sql));
  std::vector<std::string> pairs;
  while (MUST(outer.step())) {
    const std::string name = MUST(outer.row().get<std::string>(0));
    for (const auto& inner : names(sql)) pairs.push_back(name + "/" + inner);
  }
  EXPECT_EQ(pairs.size(), 9u);
  EXPECT_EQ(pairs.front(), "one/one");
  EXPECT_EQ(pairs.back(), "three/three");
}

TEST_F(KeptStatements, AKeptStatementFollowsTheSchema) {
  constexpr std::string_view sql = "SELECT * FROM t ORDER BY id";
  const auto columns = [&] {
    auto statement = MUST(Statement::prepare(db(), sql));
    return statement.row().column_count();
  };
  EXPECT_EQ(columns(), 2);
  MUST(execute_batch(db(), "ALTER TABLE t ADD COLUMN note TEXT DEFAULT 'x'"));
  auto statement = MUST(Statement::prepare(db(), sql));
  EXPECT_TRUE(MUST(statement.step()));
  EXPECT_EQ(statement.row().column_count(), 3);
  EXPECT_EQ(MUST(statement.row().get<std::string>(2)), "x");
}

TEST_F(KeptStatements, OnlyAWholeTextIsKept) {
  // Something after the statement: run as before, but never filed under a text it is not.
  for (const std::string_view sql : {"SELECT name FROM t WHERE id = 1; ", "SELECT name FROM t WHERE id = 1; SELECT 2"})
    for (int i = 0; i < 3; ++i) EXPECT_EQ(names(sql), std::vector<std::string>{"one"}) << sql;
  EXPECT_EQ(statements_of(db()), 0);
  EXPECT_EQ(names("SELECT name FROM t WHERE id = 1;"), std::vector<std::string>{"one"});
  EXPECT_EQ(statements_of(db()), 1);
}

TEST_F(KeptStatements, ABatchRunsEachStatementInTurnAndStopsAtTheFirstFailure) {
  MUST(execute_batch(db(), "INSERT INTO t VALUES (4, 'four'); /* between */ INSERT INTO t VALUES (5, 'five');\n-- end\n"));
  EXPECT_EQ(names("SELECT name FROM t WHERE id > 3 ORDER BY id"), std::vector<std::string>({"four", "five"}));
  const auto failed = execute_batch(db(), "INSERT INTO t VALUES (6, 'six'); INSERT INTO nowhere VALUES (1); "
                                          "INSERT INTO t VALUES (7, 'seven')");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "no such table: nowhere");
  EXPECT_EQ(names("SELECT name FROM t WHERE id > 5 ORDER BY id"), std::vector<std::string>({"six"}));
  // A transaction's begin and end are batches of one, kept like any statement.
  forget_kept_statements(db());
  for (int i = 0; i < 3; ++i) {
    MUST(execute_batch(db(), "BEGIN IMMEDIATE"));
    MUST(execute(db(), "UPDATE t SET name = name || '!' WHERE id = 1"));
    MUST(execute_batch(db(), "COMMIT"));
  }
  EXPECT_EQ(statements_of(db()), 3);
  EXPECT_EQ(names("SELECT name FROM t WHERE id = 1"), std::vector<std::string>{"one!!!"});
}

TEST_F(KeptStatements, ChangingTextsKeepABoundedNumber) {
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(MUST(query_value<std::int64_t>(db(), "SELECT " + std::to_string(i))), i);
  const int kept = statements_of(db());
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 256);
  // The newest are the ones kept.
  auto newest = MUST(Statement::prepare(db(), "SELECT 999"));
  EXPECT_EQ(runs_of(newest), 1);
}

TEST_F(KeptStatements, ForgettingFinalizesWhatIsNotInUseAndKeepsAgainAfter) {
  for (const std::string_view sql : {"SELECT name FROM t", "SELECT name FROM t WHERE id > 1", "SELECT name FROM t WHERE id < 3"})
    (void)names(sql);
  auto in_use = MUST(Statement::prepare(db(), "SELECT name FROM t WHERE id = 2"));
  EXPECT_EQ(statements_of(db()), 4);
  forget_kept_statements(db());
  EXPECT_EQ(statements_of(db()), 1) << "only the statement in use is left";
  EXPECT_EQ(names("SELECT name FROM t"), std::vector<std::string>({"one", "two", "three"}));
  EXPECT_EQ(statements_of(db()), 2) << "kept again from the next call";
}

TEST_F(KeptStatements, AStatementInUseWhenTheConnectionClosesIsFinalizedWhenDone) {
  {
    auto in_use = MUST(Statement::prepare(db(), "SELECT name FROM t ORDER BY id"));
    EXPECT_TRUE(MUST(in_use.step()));
    (void)names("SELECT name FROM t WHERE id > 1");
    // Closed with a statement out: the connection lives on until the statement is given back,
    // to a connection that no longer keeps anything.
    connection_ = Connection();
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home_.path() / "kept.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr),
            SQLITE_OK);
  connection_ = Connection(raw);
  EXPECT_EQ(names("SELECT name FROM t ORDER BY id"), std::vector<std::string>({"one", "two", "three"}));
}

}  // namespace
}  // namespace orbrand_store::sql
