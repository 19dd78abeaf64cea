// SQLite's cached pages in blocks of their own: what is read through them is what the file holds,
// whatever order connections take, free and give back their pages, and empty blocks go back to
// the system whole. The checks are against the sqlite3 program reading the same file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "orbrand_store/sqlite_process.hpp"
#include "testing/support.hpp"

namespace {

// Settled before SQLite starts in this program, as the daemon does first thing.
const bool pooled = [] {
  orbrand_store::leave_sqlite_memory_statistics_off();
  orbrand_store::keep_sqlite_pages_in_huge_pages();
  return true;
}();

using store_tests::sqlite_cli_ok;

// Rows enough for some 2,400 pages: several blocks of 455 cached pages.
constexpr int rows = 12000;
constexpr const char* fill =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 12000)"
    " INSERT INTO t SELECT x, hex(randomblob(400)) || x FROM n;";
constexpr const char* digest = "SELECT count(*), sum(length(body)), sum(unicode(substr(body, 7, 1)) * id) FROM t";

class Connection {
 public:
  explicit Connection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA cache_size = -32768");
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // The digest's one row as the sqlite3 program prints it.
  std::string read() {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, digest, -1, &statement, nullptr), SQLITE_OK);
    std::string out;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) {
        if (i) out += "|";
        out += reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      }
      out += "\n";
    }
    sqlite3_finalize(statement);
    return out;
  }

  void release() { sqlite3_db_release_memory(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// The bytes of the mapping holding `address` that are in memory, and whether it asks for huge pages.
struct Mapping {
  std::size_t resident_kib = 0;
  bool huge_pages_asked = false;
};

Mapping mapping_of(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  Mapping found;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = at >= from && at < to;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("Rss:", 0) == 0) found.resident_kib = std::stoul(line.substr(4));
    if (line.rfind("VmFlags:", 0) == 0) found.huge_pages_asked = (line + " ").find(" hg ") != std::string::npos;
  }
  return found;
}

class SqlitePageMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM(store_tests::sqlite3_program);
    file_ = home_.path() / "pages.db";
    sqlite_cli_ok(file_, fill);
    expected_ = sqlite_cli_ok(file_, std::string(digest) + ";", true);
    ASSERT_EQ(expected_.substr(0, expected_.find('|')), std::to_string(rows));
  }

  testing_support::TempHome home_;
  std::filesystem::path file_;
  std::string expected_;
};

TEST_F(SqlitePageMemory, CachedPagesLieInBlocksThatAskForHugePages) {
  ASSERT_TRUE(pooled);
  const auto before = orbrand_store::sqlite_page_memory();
  Connection reader(file_);
  EXPECT_EQ(reader.read(), expected_);
  const auto held = orbrand_store::sqlite_page_memory();
  EXPECT_GE(held.pages - before.pages, 2000u) << "the table's pages, cached";
  EXPECT_GE(held.blocks_held * (held.block_bytes / 4608), held.pages);
  EXPECT_EQ(reader.read(), expected_) << "read again from the cache";

  // A page-sized allocation is one of the slots: its mapping is the blocks' own.
  void* slot = sqlite3_malloc(4360);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(orbrand_store::sqlite_page_memory().pages, held.pages + 1);
  const Mapping blocks = mapping_of(slot);
  // A kernel built without huge pages refuses the request and the blocks are small pages.
  if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) EXPECT_TRUE(blocks.huge_pages_asked);
  EXPECT_GE(blocks.resident_kib * 1024, held.pages * 4360);
  sqlite3_free(slot);
}

// Sizes beside a cached page's go to the C library; a slot resized within its room stays where
// it is, and one grown past it moves out with its bytes.
TEST_F(SqlitePageMemory, OtherSizesAndResizes) {
  struct Case {
    int bytes;
    bool slot;
  };
  const Case cases[] = {{16, false}, {4096, false}, {4104, false}, {4280, false}, {4288, true},
                        {4360, true}, {4608, true}, {4609, false}, {8192, false}};
  for (const Case& c : cases) {
    const auto before = orbrand_store::sqlite_page_memory().pages;
    void* memory = sqlite3_malloc(c.bytes);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(orbrand_store::sqlite_page_memory().pages - before, c.slot ? 1u : 0u) << c.bytes;
    EXPECT_GE(sqlite3_msize(memory), static_cast<sqlite3_uint64>(c.bytes)) << c.bytes;
    std::memset(memory, 0x5a, static_cast<std::size_t>(c.bytes));
    sqlite3_free(memory);
    EXPECT_EQ(orbrand_store::sqlite_page_memory().pages, before) << c.bytes;
  }

  auto* slot = static_cast<char*>(sqlite3_malloc(4360));
  for (int i = 0; i < 4360; ++i) slot[i] = static_cast<char>(i * 7);
  EXPECT_EQ(sqlite3_realloc(slot, 4400), slot) << "within the slot's room";
  auto* grown = static_cast<char*>(sqlite3_realloc(slot, 9000));
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, slot);
  for (int i = 0; i < 4360; ++i) ASSERT_EQ(grown[i], static_cast<char>(i * 7)) << i;
  auto* shrunk = static_cast<char*>(sqlite3_realloc(grown, 4360));
  for (int i = 0; i < 4360; ++i) ASSERT_EQ(shrunk[i], static_cast<char>(i * 7)) << i;
  sqlite3_free(shrunk);
}

// Blocks emptied by one connection go back while another's pages stay where they are. The first
// reader's last block holds the second's first pages too, so the free slots when it closes lie
// both in blocks that go back and in one that stays: the pages still cached read back as the file
// holds them, and the next reader's pages come from the slots left and the blocks given back.
TEST_F(SqlitePageMemory, EmptyBlocksGoBackWholeAndServeAgain) {
  Connection stays(file_);
  {
    Connection goes(file_);
    EXPECT_EQ(goes.read(), expected_);
    EXPECT_EQ(stays.read(), expected_);
  }
  const auto freed = orbrand_store::sqlite_page_memory();
  orbrand_store::give_back_free_sqlite_page_memory();
  const auto given = orbrand_store::sqlite_page_memory();
  EXPECT_EQ(given.pages, freed.pages);
  EXPECT_LT(given.blocks_held, freed.blocks_held);
  EXPECT_LE(given.blocks_held, given.pages / (given.block_bytes / 4608) + 2);

  EXPECT_EQ(stays.read(), expected_) << "its pages, left where they were";
  Connection next(file_);
  EXPECT_EQ(next.read(), expected_);
  EXPECT_EQ(stays.read(), expected_);
  EXPECT_EQ(next.read(), expected_);
}

// Readers on threads of their own, as the daemon's pool reads, while blocks are given back.
TEST_F(SqlitePageMemory, ReadersOnThreadsWhileBlocksGoBack) {
  constexpr int readers = 4;
  std::vector<std::string> seen(readers);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        Connection reader(file_);
        std::string digest_read = reader.read();
        reader.release();
        if (digest_read != expected_) seen[i] = digest_read;
      }
    });
  for (int i = 0; i < 50; ++i) orbrand_store::give_back_free_sqlite_page_memory();
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < readers; ++i) EXPECT_EQ(seen[i], "") << "reader " << i;
  orbrand_store::give_back_free_sqlite_page_memory();
  EXPECT_EQ(orbrand_store::sqlite_page_memory().blocks_held, 0u);
}

}  // namespace
