#pragma once
// A realistic store for benchmarks: 50 bots, 1M transcript items, 1M runs, 200k proposals and a
// whole 1M-row audit chain. Made once with direct SQL and kept in the build folder, so every
// store benchmark after the first starts at once. Never made by the tests.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.hpp"

namespace orbrand_store::bench {

struct RealisticSize {
  std::int64_t bots = 50;
  std::int64_t items = 1'000'000;
  std::int64_t runs = 1'000'000;
  std::int64_t proposals = 200'000;
  std::int64_t audit_rows = 1'000'000;
};

inline constexpr RealisticSize realistic_size{};

// The same shapes at a 400th of the size, 500 proposals: the floor the realistic homes' requests
// are measured against.
inline constexpr RealisticSize small_size{.bots = 50, .items = 2'500, .runs = 2'500, .proposals = 500,
                                          .audit_rows = 2'500};

// How the rows' times are spread: a second apart from 2024-01-01, which puts the million runs in
// 11.6 days (about 72 per bot and hour), or the same rows spread over the 365 days of 2024 as a
// year of use spreads them (about 2.3 runs per bot and hour).
enum class RealisticTimes { a_second_apart, over_a_year };

// The cached file, made first when missing. Benchmarks that only read use it in place. Its first
// use in a process opens it read-write once, so a file made before the indexes for speed gains
// them, and its summary tables are filled when they need to be, as a user's file does.
base::Result<std::filesystem::path> realistic_store(RealisticTimes times = RealisticTimes::a_second_apart);

// A folder of this process for the files a benchmark writes, made on first use and removed at exit.
const std::filesystem::path& scratch_folder();

// A private copy in `folder` for benchmarks that write.
base::Result<std::filesystem::path> realistic_store_copy(const std::filesystem::path& folder,
                                                         RealisticTimes times = RealisticTimes::a_second_apart);

// The realistic store as the database of a daemon's home folder (its orbrand.db), in one of the
// shapes a benchmark runs on.
enum class RealisticHome {
  reading,     // a link to the cached file, for a benchmark that only reads
  writing,     // a private copy, for a daemon that writes
  one_big_bot, // a private copy whose first bot holds every proposal
  no_indexes,  // a private copy whose indexes for speed were dropped by hand
  over_a_year, // a link to the file whose rows are spread over a year, for a benchmark that reads
  no_summaries, // a private copy without the summary tables, as a file from before them
  year_to_now,  // a private copy of the year file, every time moved by whole days to end yesterday
  small,        // a private copy of a file of `small_size`, its rows a second apart like the dense file's
  small_to_now, // the same, every time moved by whole days to end yesterday, as the year file's are
};
base::Result<void> make_realistic_home(const std::filesystem::path& home, RealisticHome shape);

// The calling thread's CPU time so far, in microseconds: what a benchmark that takes two things in
// turn counts each by.
double thread_cpu_us();

// The middle value (the upper of the two middle ones); 0 for none.
double median_of(std::vector<double> values);

}  // namespace orbrand_store::bench
