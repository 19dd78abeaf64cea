// What a bot's first decision after a start pays to count its window for the rule suggestions:
// 650 decided proposals, mail to 300 contacts of 20 domains, as on a year-old home; and of that,
// the keys alone (each recipient parsed and its domain put in its compared form).

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "orbrand_engine/autonomy.hpp"

namespace {

orbrand_store::DecidedChanges window(int n) {
  orbrand_store::DecidedChanges changes;
  changes.whole = true;
  for (int i = 0; i < n; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2026-10-%02dT%02d:00:00.000Z", 1 + i % 28, i % 24);
    changes.rows.push_back(
        {.id = "p-" + std::to_string(i),
         .created_at = created,
         .decided = {.klass = orbrand_policy::ActionClass::Send,
                     .recipients = {"contact" + std::to_string(i % 300) + "@customer" + std::to_string(i % 20) + ".example"},
                     .status = i % 3 == 0 ? orbrand_ipc::ActionStatus::Rejected : orbrand_ipc::ActionStatus::Done,
                     .edited = false}});
  }
  return changes;
}

void BM_WholeWindow(benchmark::State& state) {
  const auto changes = window(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    orbrand_engine::autonomy::Tally tally;
    tally.take(changes, "2026-09-01");
    benchmark::DoNotOptimize(tally.counts());
  }
}
BENCHMARK(BM_WholeWindow)->Arg(650)->Unit(benchmark::kMicrosecond);

void BM_KeysOnly(benchmark::State& state) {
  const auto changes = window(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const auto& row : changes.rows) benchmark::DoNotOptimize(orbrand_engine::autonomy::key_of(row.decided));
}
BENCHMARK(BM_KeysOnly)->Arg(650)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
