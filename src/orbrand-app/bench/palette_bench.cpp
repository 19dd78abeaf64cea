// The command palette's catalogue for 500 bots and 50 skills against 5 bots and 2 skills: built
// once when its inputs change, then filtered at every keystroke. Both should grow with the number
// of items alone (about 110 times more items here), and the counters show how many allocations
// the build made per item (one, its label, beyond the per-group lists).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "orbrand_app/palette.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every allocation of the program, so that the build's per-item cost can be shown.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

namespace palette = orbrand::palette;

palette::Input input_of(int bots, int skills) {
  palette::Input in;
  for (int i = 0; i < bots; ++i) in.bots.emplace_back("bot-" + std::to_string(i), "Assistant number " + std::to_string(i));
  palette::Current current;
  current.id = "bot-0";
  current.name = "Assistant number 0";
  current.browser = true;
  for (int i = 0; i < skills; ++i) current.skills.emplace_back("skill-" + std::to_string(i), "Book the trip " + std::to_string(i));
  in.current = std::move(current);
  return in;
}

std::size_t item_count(const std::vector<palette::Group>& groups) {
  std::size_t count = 0;
  for (const auto& group : groups) count += group.items.size();
  return count;
}

void palette_build(benchmark::State& state) {
  const palette::Input in = input_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t items = 0;
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    auto groups = palette::groups(in);
    items = item_count(groups);
    benchmark::DoNotOptimize(groups);
  }
  const double per_build = static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["items"] = static_cast<double>(items);
  state.counters["allocs_per_item"] = per_build / static_cast<double>(items);
}
BENCHMARK(palette_build)->Args({5, 2})->Args({500, 50});

// Typing "assistant 4" one key at a time: every keystroke filters the whole catalogue.
void palette_filter_per_keystroke(benchmark::State& state) {
  const auto groups = palette::groups(input_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  const std::string typed = "assistant 4";
  std::size_t shown = 0;
  for (auto _ : state) {
    for (std::size_t keys = 1; keys <= typed.size(); ++keys) {
      const palette::Filter filter(std::string_view(typed).substr(0, keys));
      shown = 0;
      for (const auto& group : groups) {
        for (const auto& item : group.items) shown += filter.matches(item) ? 1 : 0;
      }
      benchmark::DoNotOptimize(shown);
    }
  }
  state.counters["items"] = static_cast<double>(item_count(groups));
}
BENCHMARK(palette_filter_per_keystroke)->Args({5, 2})->Args({500, 50});

}  // namespace
