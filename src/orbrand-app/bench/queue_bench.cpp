// The approval queue's drawing order for 1,000 and for 10,000 waiting proposals spread over 100
// cases, in one run: grouping goes through a map, so the larger should cost about ten times the
// smaller per build, not a hundred.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orbrand_app/approval.hpp"

namespace {

std::vector<orbrand_ipc::Action> waiting(int count) {
  std::vector<orbrand_ipc::Action> actions(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& action = actions[static_cast<std::size_t>(i)];
    action.id = "p" + std::to_string(i);
    action.created_at = *base::Instant::from_unix(1740816000 + i);
    // Every other proposal without a case; the rest spread over 100 cases.
    if (i % 2 == 0) action.case_id = "case-" + std::to_string((i / 2) % 100);
  }
  return actions;
}

void QueueOrder(benchmark::State& state) {
  const auto actions = waiting(static_cast<int>(state.range(0)));
  std::vector<const orbrand_ipc::Action*> oldest_first;
  for (const auto& action : actions) oldest_first.push_back(&action);
  for (auto _ : state) {
    auto rows = orbrand::view::approval::queue_rows(oldest_first);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(QueueOrder)->Arg(1'000)->Arg(10'000);

}  // namespace
