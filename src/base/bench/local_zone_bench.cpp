// Zone lookups and conversions, before 2038 (the tz library's listed transitions) and after (the
// zone file's footer rule).

#include <benchmark/benchmark.h>

#include "base/local_zone.hpp"

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// Looked up once for the benchmarks that convert, so their times leave out the lookup by name.
const base::TimeZone oslo = base::TimeZone::named("Europe/Oslo").value();
// This is 22:00 UTC on 30 June, midnight in Oslo at two hours ahead.
const sys_seconds in_2025(seconds(1751320800));  // 2025-07-01
// Also in July, so the two instants differ in which side of 2038 they fall on, not in season.
const sys_seconds in_2050(seconds(2540325600));  // 2050-07-01

void BM_Named(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::TimeZone::named("Europe/Oslo"));
}
BENCHMARK(BM_Named);

// Times the failing path, for a name that no zone has.
void BM_NamedUnknown(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::TimeZone::named("Europe/Nowhere"));
}
BENCHMARK(BM_NamedUnknown);

void BM_OffsetAt2025(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oslo.offset_at(in_2025));
}
BENCHMARK(BM_OffsetAt2025);

void BM_OffsetAt2050(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oslo.offset_at(in_2050));
}
BENCHMARK(BM_OffsetAt2050);

// The opposite direction to offset_at: from local date and time to an instant. At two hours ahead,
// 09:30 is 07:30 UTC.
void BM_InstantOf2025(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oslo.instant_of({2025, 7, 1, 9, 30, 0}));
}
BENCHMARK(BM_InstantOf2025);

void BM_InstantOf2050(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oslo.instant_of({2050, 7, 1, 9, 30, 0}));
}
BENCHMARK(BM_InstantOf2050);

}  // namespace
