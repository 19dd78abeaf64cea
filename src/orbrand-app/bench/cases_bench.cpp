// The case page's lists (facts, documents, notes, the proposals merged with the window's copies)
// for a case of 5,000 entries and 500 proposals beside one of 50 entries and 5 proposals, in one
// run. The merge goes through maps, so the larger should cost about a hundred times the smaller
// per derivation, well within 150 times, not ten thousand.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "orbrand_app/cases.hpp"

namespace {

struct Fixture {
  orbrand_ipc::CaseDetail detail;
  std::unordered_map<std::string, orbrand_ipc::Action> actions;  // the window's copies
  std::vector<orbrand_ipc::Bot> bots;
};

Fixture make(int entries, int proposals) {
  Fixture f;
  f.detail.case_.id = "c1";
  f.detail.case_.members = {"b0", "b1", "b2"};
  for (int i = 0; i < 10; ++i) {
    orbrand_ipc::Bot bot;
    bot.id = "b" + std::to_string(i);
    bot.name = "Bot " + std::to_string(i);
    f.bots.push_back(bot);
  }
  constexpr orbrand_ipc::CaseEntryKind kinds[] = {orbrand_ipc::CaseEntryKind::Fact, orbrand_ipc::CaseEntryKind::Note,
                                                  orbrand_ipc::CaseEntryKind::Document, orbrand_ipc::CaseEntryKind::Status};
  for (int i = 0; i < entries; ++i) {
    orbrand_ipc::CaseEntry entry;
    entry.id = i;
    entry.kind = kinds[i % 4];
    // Facts written again under a tenth of their keys.
    if (entry.kind == orbrand_ipc::CaseEntryKind::Fact) entry.key = "key " + std::to_string(i % (entries / 10 + 1));
    entry.text = "text " + std::to_string(i);
    entry.created_at = *base::Instant::from_unix(1740816000 + i);
    f.detail.entries.push_back(std::move(entry));
  }
  for (int i = 0; i < proposals; ++i) {
    orbrand_ipc::Action action;
    action.id = "p" + std::to_string(i);
    action.case_id = "c1";
    action.created_at = *base::Instant::from_unix(1740816000 + (i * 7919) % proposals);
    f.detail.actions.push_back(action);
    // The window knows every other one, some decided since; a few more came after the fetch.
    if (i % 2 == 0) {
      action.status = orbrand_ipc::ActionStatus::Done;
      f.actions.emplace(action.id, action);
    }
  }
  for (int i = 0; i < proposals / 10 + 1; ++i) {
    orbrand_ipc::Action action;
    action.id = "late" + std::to_string(i);
    action.case_id = "c1";
    f.actions.emplace(action.id, action);
  }
  return f;
}

void CasePageLists(benchmark::State& state) {
  const Fixture f = make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto page = orbrand::view::cases::derive(f.detail, f.actions, f.bots);
    benchmark::DoNotOptimize(page.facts.data());
  }
}
BENCHMARK(CasePageLists)->Args({50, 5})->Args({5'000, 500});

}  // namespace
