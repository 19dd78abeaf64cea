// The cost of asking a schedule for its next run: the routine tick asks it of every routine
// every 20 seconds, and every command-line start pays the first load of the zone database.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "tavik_core/orchestration/schedule.hpp"

namespace {

using namespace tavik_core::orchestration;
using base::Instant;

// Measured before anything else in the process touches the zone database.
const double first_load_ms = [] {
  // Objects at namespace scope in one source file are initialised in the order they are written,
  // so this runs before `after`. A use of a named zone placed above it would load the database
  // first and leave only a warm lookup to time.
  const auto start = std::chrono::steady_clock::now();
  const Schedule schedule = Daily{"09:30", "Europe/Oslo"};
  benchmark::DoNotOptimize(schedule.next_after(Instant::from_unix(1741161600).value()));
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count();
}();

// 08:00 UTC is 09:00 in Oslo on that Wednesday, so the 09:30 daily and weekday runs lie half an
// hour ahead.
const Instant after = Instant::from_unix(1741161600).value();  // 2025-03-05T08:00:00Z

void run(benchmark::State& state, const Schedule& schedule) {
  // Without DoNotOptimize the compiler could drop the call, as nothing else uses its result.
  for (auto _ : state) benchmark::DoNotOptimize(schedule.next_after(after));
}

void BM_FirstZoneDatabaseLoad(benchmark::State& state) {
  // The loop only reads the stored number; the figure to look at is the counter set below it.
  for (auto _ : state) benchmark::DoNotOptimize(first_load_ms);
  state.counters["first_load_ms"] = first_load_ms;
}
BENCHMARK(BM_FirstZoneDatabaseLoad)->Iterations(1);

// 1900000000 falls in March 2030, so this run is still ahead of `after`.
void BM_Once(benchmark::State& s) { run(s, Once{Instant::from_unix(1900000000).value()}); }
void BM_Interval(benchmark::State& s) { run(s, Interval{90}); }
void BM_Daily(benchmark::State& s) { run(s, Daily{"09:30", "Europe/Oslo"}); }
void BM_DailyUtc(benchmark::State& s) { run(s, Daily{"09:30", "UTC"}); }
void BM_DailyUnknownZone(benchmark::State& s) { run(s, Daily{"09:30", "Europe/Nowhere"}); }
void BM_Weekdays(benchmark::State& s) { run(s, Weekdays{"09:30", "Europe/Oslo"}); }
void BM_Weekly(benchmark::State& s) { run(s, Weekly{6, "09:30", "Europe/Oslo"}); }
void BM_WeeklyNever(benchmark::State& s) { run(s, Weekly{7, "09:30", "Europe/Oslo"}); }
void BM_CronWorkdays(benchmark::State& s) { run(s, Cron{"0 9 * * 1-5", "Europe/Oslo"}); }
void BM_CronEveryMinute(benchmark::State& s) { run(s, Cron{"* * * * *", "Europe/Oslo"}); }
// From March 2025 the next 29 February is in 2028.
void BM_Cron29February(benchmark::State& s) { run(s, Cron{"0 0 29 2 *", "Europe/Oslo"}); }
// No year has this date, so a search can end only at its limit.
void BM_Cron31February(benchmark::State& s) { run(s, Cron{"0 0 31 2 *", "Europe/Oslo"}); }
// All five months are shorter than 31 days, so nothing matches here either, but more months a year
// need their days examined.
void BM_Cron31InShortMonths(benchmark::State& s) { run(s, Cron{"0 0 31 2,4,6,9,11 *", "Europe/Oslo"}); }
void BM_On(benchmark::State& s) { run(s, On{Trigger{CiFailed{"main"}}}); }

void BM_ReadCron(benchmark::State& state) {
  // Times the parsing alone, with a step, a range, a list, the L mark and weekday names in one
  // text.
  for (auto _ : state) benchmark::DoNotOptimize(cron_schedule("*/5 8-18 1,15,L * mon-fri"));
}

BENCHMARK(BM_Once);
BENCHMARK(BM_Interval);
BENCHMARK(BM_Daily);
BENCHMARK(BM_DailyUtc);
BENCHMARK(BM_DailyUnknownZone);
BENCHMARK(BM_Weekdays);
BENCHMARK(BM_Weekly);
BENCHMARK(BM_WeeklyNever);
BENCHMARK(BM_CronWorkdays);
BENCHMARK(BM_CronEveryMinute);
BENCHMARK(BM_Cron29February);
BENCHMARK(BM_Cron31February);
BENCHMARK(BM_Cron31InShortMonths);
BENCHMARK(BM_On);
BENCHMARK(BM_ReadCron);

}  // namespace
