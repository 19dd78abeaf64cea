// The files waiting in a watched folder of 10,000 files, against a bare listing of the same
// folder (good: at most 1.5 times as long), and the standard library's listing for scale.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orbrand_engine/files.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
  testing_support::TempHome home;
  fs::path root = home.path() / "Orbrand";
  testing_support::ScopedEnv folders{"ORBRAND_FOLDERS", root.c_str()};
  Folder() {
    fs::create_directories(root / "Bilag" / "Done");
    for (int i = 0; i < 10'000; ++i) std::ofstream(root / "Bilag" / ("bilag-" + std::to_string(i) + ".pdf")) << "x";
  }
};

Folder& folder() {
  static Folder made;
  return made;
}

void Waiting(benchmark::State& state) {
  folder();
  for (auto _ : state) {
    auto names = orbrand_engine::files::waiting("Bilag");
    if (!names || names->size() != 10'000) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(Waiting)->Unit(benchmark::kMillisecond);

void BareListing(benchmark::State& state) {
  const auto path = folder().root / "Bilag";
  for (auto _ : state) {
    std::size_t count = 0;
    DIR* dir = ::opendir(path.c_str());
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BareListing)->Unit(benchmark::kMillisecond);

// The names as the standard library lists them, unsorted.
void DirectoryIterator(benchmark::State& state) {
  const auto path = folder().root / "Bilag";
  for (auto _ : state) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(DirectoryIterator)->Unit(benchmark::kMillisecond);

}  // namespace
