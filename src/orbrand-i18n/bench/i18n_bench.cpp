// Figures to compare in pairs:
//   Load/*        against TomlParse/*      first load of the catalogues vs parsing the same texts
//   Lookup*       against MapFindCopy      lookup vs one hash-map search and one string copy
//   Format3       against LookupSameKey    formatting a three-placeholder text vs looking it up
// "embedded" is the compiled-in catalogues; "full" is a made-up set holding every listed key.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <toml++/toml.h>

#include "catalogue_keys.hpp"
#include "orbrand_i18n/catalogues.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace {

using namespace orbrand_i18n;

// Builds the made-up catalogues once, two files in each of two languages, and keeps their texts
// alive for as long as the file entries are used.
struct FullSet {
  std::vector<std::string> texts;
  std::vector<CatalogueFile> files;

  FullSet() {
    auto list = catalogue_keys::read_key_list();
    if (!list.ok()) {
      // Without the key list there is nothing to compare, so the whole program ends here instead
      // of reporting figures for an incomplete set.
      std::fprintf(stderr, "%s\n", list.error().to_string().c_str());
      std::exit(1);
    }
    const std::pair<std::string_view, Lang> rows[] = {
        {"app", Lang::En}, {"daemon", Lang::En}, {"app", Lang::Nb}, {"daemon", Lang::Nb}};
    // With room for all four texts, push_back does not move the earlier strings, so what the file
    // entries take from them stays in place.
    texts.reserve(4);
    for (const auto& [file, lang] : rows) {
      texts.push_back(catalogue_keys::synthetic_file(*list, lang, file));
      files.push_back({file, lang, texts.back()});
    }
  }
};

// Made on the first call, so a run that never asks for the full set does not need the key list.
// The benchmarks ask for it before their timed loops, which keeps the building out of the figures.
const FullSet& full_set() {
  static const FullSet set;
  return set;
}

std::span<const CatalogueFile> files_for(int which) {
  return which == 0 ? catalogue_files() : std::span<const CatalogueFile>(full_set().files);
}

// Reads the benchmark's argument, so it suits only those registered with one. It is called after
// the loop, when the iterations are complete: 1,000 rounds over 20,000 bytes report 20,000,000
// bytes.
void set_label(benchmark::State& state, std::span<const CatalogueFile> files) {
  std::size_t bytes = 0;
  for (const auto& file : files) bytes += file.text.size();
  state.SetLabel(state.range(0) == 0 ? "embedded" : "full");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Load(benchmark::State& state) {
  auto files = files_for(static_cast<int>(state.range(0)));
  std::size_t texts = 0;
  for (auto _ : state) {
    // The result is destroyed at the end of each round, so freeing the catalogues is part of the
    // measured time, as freeing the tables is in TomlParse.
    Catalogues loaded = load_catalogues(files);
    texts = loaded.of(Lang::En).size() + loaded.of(Lang::Nb).size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["texts"] = static_cast<double>(texts);
  set_label(state, files);
}
BENCHMARK(Load)->Arg(0)->Arg(1);

void TomlParse(benchmark::State& state) {
  auto files = files_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& file : files) {
      toml::table document = toml::parse(file.text);
      benchmark::DoNotOptimize(document);
    }
  }
  set_label(state, files);
}
BENCHMARK(TomlParse)->Arg(0)->Arg(1);

constexpr std::string_view weekly = "daemon.schedule.weekly";

void LookupOwn(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lookup(Lang::Nb, weekly));
}
BENCHMARK(LookupOwn);

// A key the Norwegian catalogue lacks: the second search, in English.
void LookupFallback(benchmark::State& state) {
  const std::string key = "daemon.summary.heading";
  // The label shows when the key no longer tests the fallback, since the figure would then stand
  // for a single search.
  if (catalogues().of(Lang::Nb).contains(key)) state.SetLabel("(held in nb: one search)");
  for (auto _ : state) benchmark::DoNotOptimize(lookup(Lang::Nb, key));
}
BENCHMARK(LookupFallback);

void MapFindCopy(benchmark::State& state) {
  // The map is filled from the Norwegian texts before timing starts, so only the search and the
  // copy are measured.
  std::unordered_map<std::string, std::string> map(catalogues().of(Lang::Nb).begin(),
                                                   catalogues().of(Lang::Nb).end());
  const std::string key(weekly);
  for (auto _ : state) {
    auto it = map.find(key);
    std::string copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(MapFindCopy);

constexpr std::string_view three = "daemon.routine.budget_spent";

void Format3(benchmark::State& state) {
  for (auto _ : state) {
    // The argument list is built anew in each round and belongs to the measured cost.
    benchmark::DoNotOptimize(
        format(Lang::En, three, {{"budget", "5.00"}, {"spent", "5.12"}, {"trigger", "routine:7"}}));
  }
  // Puts one formatted result beside the figure, so a reader can see that the placeholders were
  // filled. It runs outside the timed loop.
  state.SetLabel(format(Lang::En, three, {{"budget", "5.00"}, {"spent", "5.12"}, {"trigger", "r"}}));
}
BENCHMARK(Format3);

// Uses the same language and key as Format3, so the difference between the two is the cost of
// formatting.
void LookupSameKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lookup(Lang::En, three));
}
BENCHMARK(LookupSameKey);

}  // namespace
