/*
 * Times writing and parsing RFC 3339 text, and making and parsing UUIDs; DoNotOptimize keeps the
 * compiler from dropping the unused results.
 */
#include <benchmark/benchmark.h>

#include "base/instant.hpp"
#include "base/uuid.hpp"

namespace {

void BM_WriteRfc3339(benchmark::State& state) {
  const base::Instant t = *base::Instant::from_unix(1740816930, 123'456'000);
  for (auto _ : state) benchmark::DoNotOptimize(t.to_rfc3339());
}
BENCHMARK(BM_WriteRfc3339);

void BM_ParseRfc3339(benchmark::State& state) {
  // The same instant that BM_WriteRfc3339 writes, 08:15:30 UTC, but given with an offset to apply.
  for (auto _ : state) benchmark::DoNotOptimize(base::Instant::parse_rfc3339("2025-03-01T09:15:30.123456+01:00"));
}
BENCHMARK(BM_ParseRfc3339);

void BM_UuidV7(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Uuid::v7());
}
BENCHMARK(BM_UuidV7);

void BM_UuidParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Uuid::parse("017f22e2-79b0-7cc3-98c4-dc0c0c07398f"));
}
BENCHMARK(BM_UuidParse);

}  // namespace
