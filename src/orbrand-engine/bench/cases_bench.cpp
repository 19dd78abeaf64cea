// Exporting a case with 50 documents of 1 MiB (whole, and without its zip) against copying the
// same files alone, and a bot's read of a case with 4,000 entries against reading those entries
// from the store alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/cases.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_ipc::CaseEntryKind;
namespace cases = orbrand_engine::cases;

struct Package : shared_test::World {
  testing_support::ScopedEnv folders_env{"ORBRAND_FOLDERS", (home.path() / "Orbrand").c_str()};
  fs::path folders = home.path() / "Orbrand";
  std::string ada = bot("Ada");
  std::string id;
  std::vector<fs::path> files;

  explicit Package(int documents) {
    id = MUST(store->lock()->open_case("Bench", ada, {ada})).id;
    fs::create_directories(folders / "Ada");
    const std::string mebibyte(1 << 20, 'x');
    for (int i = 0; i < documents; ++i) {
      files.push_back(folders / "Ada" / ("doc " + std::to_string(i) + ".bin"));
      std::ofstream(files.back(), std::ios::binary) << mebibyte;
      (void)MUST(store->lock()->add_case_entry(id, ada, CaseEntryKind::Document, std::nullopt, files.back().string(), false));
    }
  }
};

cases::RecordWriter no_record() {
  return [](const orbrand_ipc::Case&, const std::vector<orbrand_ipc::Action>&, const base::Folder& folder)
             -> base::Result<fs::path> { return folder.path("none.json"); };
}

// The whole export: folder, copies, PDF, zip and entry.
void Export(benchmark::State& state) {
  Package p(50);
  for (auto _ : state) benchmark::DoNotOptimize(MUST(cases::export_case(*p.shared, p.id, no_record(), "bench")));
  state.counters["documents"] = 50;
}
BENCHMARK(Export)->Unit(benchmark::kMillisecond)->Iterations(5);

// The export without its zip and case entry: folder, copies and PDF.
void PackageWithoutZip(benchmark::State& state) {
  Package p(50);
  for (auto _ : state) benchmark::DoNotOptimize(MUST(cases::write_package(*p.shared, p.id, no_record(), "bench")));
  state.counters["documents"] = 50;
}
BENCHMARK(PackageWithoutZip)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same 50 files copied with std::filesystem::copy_file alone.
void CopyAlone(benchmark::State& state) {
  Package p(50);
  int round = 0;
  for (auto _ : state) {
    const auto target = p.home.path() / ("copy " + std::to_string(round++));
    fs::create_directories(target);
    for (const auto& file : p.files) fs::copy_file(file, target / file.filename());
  }
}
BENCHMARK(CopyAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

// The zip of one exported package folder, the part of the export beside the copies.
void ZipAlone(benchmark::State& state) {
  Package p(50);
  const auto folder = MUST(cases::export_case(*p.shared, p.id, no_record(), "bench"));
  const auto parent = MUST(base::Folder::open(folder.parent_path()));
  auto archive = folder;
  archive += ".zip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(archive);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cases::zip_folder(parent, folder.filename().string()));
  }
}
BENCHMARK(ZipAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

struct Big : shared_test::World {
  std::string ada = bot("Ada");
  std::string id;
  Big() {
    id = MUST(store->lock()->open_case("Big", ada, {ada})).id;
    for (int i = 0; i < 4000; ++i)
      (void)MUST(store->lock()->add_case_entry(id, ada, i % 10 == 0 ? CaseEntryKind::Fact : CaseEntryKind::Note,
                                               "key " + std::to_string(i % 50), "Entry number " + std::to_string(i),
                                               false));
  }
};

void CasesRead(benchmark::State& state) {
  Big b;
  cases::Cases connector(b.shared);
  const auto args = base::json::from_raw(nlohmann::ordered_json{{"id", b.id}});
  for (auto _ : state) benchmark::DoNotOptimize(MUST(connector.call(b.ada, "cases_read", args)));
}
BENCHMARK(CasesRead)->Unit(benchmark::kMillisecond);

void EntriesAlone(benchmark::State& state) {
  Big b;
  for (auto _ : state) benchmark::DoNotOptimize(MUST(b.store->lock()->case_entries(b.id)));
}
BENCHMARK(EntriesAlone)->Unit(benchmark::kMillisecond);

}  // namespace
