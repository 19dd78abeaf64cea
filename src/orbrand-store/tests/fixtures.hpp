#pragma once
// Helpers for the store's tests: the real sqlite3 program, a second process, a settable clock,
// and a look at a handle's connection.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"
#include "testing/support.hpp"

namespace store_tests {

inline constexpr const char* sqlite3_program = "/usr/bin/sqlite3";

// Runs `/usr/bin/sqlite3 [-readonly] FILE` with the SQL (or dot commands) on its standard input.
testing_support::RunOutput sqlite_cli(const std::filesystem::path& file, const std::string& input,
                                      bool readonly = false);
// Same, expecting success: its output, or a test failure.
std::string sqlite_cli_ok(const std::filesystem::path& file, const std::string& input, bool readonly = false);

// A clock the test sets; every copy of `clock()` reads the same time.
class TestClock {
 public:
  explicit TestClock(base::Instant start) : now_(std::make_shared<base::Instant>(start)) {}
  orbrand_store::Clock clock() const {
    return [now = now_] { return *now; };
  }
  void set(base::Instant t) { *now_ = t; }
  base::Instant now() const { return *now_; }

 private:
  std::shared_ptr<base::Instant> now_;
};

base::Instant at(const char* rfc3339);

inline sqlite3* connection(orbrand_store::Store& store) { return orbrand_store::detail::StoreAccess::connection(store); }

// Two tables of rows of 500 bytes, "older" of 8 MB and "recent" of 1 MB: more pages than a handle
// keeps at rest, and a last read that fits in what it keeps.
inline constexpr const char* older_and_recent_tables =
    "CREATE TABLE older (n INTEGER PRIMARY KEY, text TEXT);"
    "CREATE TABLE recent (n INTEGER PRIMARY KEY, text TEXT);"
    "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < 16000) "
    "INSERT INTO older SELECT n, printf('%.500c', 'o') FROM i;"
    "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < 2000) "
    "INSERT INTO recent SELECT n, printf('%.500c', 'r') FROM i;";
// The most a handle's cache holds at rest: 4 MiB of pages, with SQLite's headers of each.
inline constexpr int cached_at_rest = 4'500'000;

// Runs statements on the handle's own connection; fails the test on an error.
void exec(orbrand_store::Store& store, const std::string& sql);
// The rows of a query on the handle's connection, columns joined by "|", rows ended by "\n";
// NULL as "NULL". An error comes back as "error: {message}".
std::string rows(orbrand_store::Store& store, const std::string& sql);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// A second process with pipes to its standard input and output; killed (by its pid) and reaped
// when the object goes unless the test waited for it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of its output without the line feed; none at the end of its output.
  std::optional<std::string> read_line();
  void close_input();
  // Its exit status once it has ended (reaped), none while it runs.
  std::optional<int> try_wait();
  int wait();
  // Kills it (SIGKILL) and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace store_tests
