// The pack files tools on a bot's packs holding 4 MiB of text: a search for two words against
// reading the same files alone (good: within twice as long, since the agent waits on it), the
// same with letters beyond ASCII, and `available_for` with 50 installed packs, which runs for
// every tool listing.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orbrand_engine/pack_files.hpp"
#include "orbrand_engine/packs.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace packs = orbrand_engine::packs;

constexpr std::size_t pack_text = std::size_t{4} << 20;
constexpr int files_per_pack = 16;

// Lines of Norwegian-looking prose with the words searched for rare, so nearly every line is
// looked at and few are kept.
std::string text_of(std::size_t size, bool ascii) {
  const std::string line = ascii ? "Fristen for innlevering av mva-melding er den tiende i maaneden etter terminen.\n"
                                 : "Fristen for innlevering av mva-melding er den tiende i måneden etter terminen.\n";
  std::string out;
  const std::string rare = ascii ? "Bokforing av KID og frist\n" : "Bokføring av KID og frist\n";
  for (std::size_t i = 0; out.size() < size; ++i) out += i % 997 == 0 ? rare : line;
  return out;
}

struct Home {
  testing_support::TempHome home;
  explicit Home(int count, bool ascii) {
    for (int p = 0; p < count; ++p) {
      const auto folder = packs::packs_folder(home.path()) / ("no.acme.p" + std::to_string(100 + p));
      packs::Installed record{.name = "Pack " + std::to_string(p), .version = "1.0", .publisher = "Acme",
                              .verified = std::nullopt};
      record.bots["Bot"] = p == 0 ? "bot" : "bot-" + std::to_string(p);
      if (p == 0) {
        fs::create_directories(folder / "files" / "knowledge");
        const auto text = text_of(pack_text / files_per_pack, ascii);
        for (int f = 0; f < files_per_pack; ++f) {
          const auto path = "knowledge/f" + std::to_string(f) + ".md";
          std::ofstream(folder / "files" / path, std::ios::binary) << text;
          record.files.push_back(path);
        }
      }
      fs::create_directories(folder);
      (void)packs::replace_file(folder / "installed.json", packs::write_installed(record));
    }
  }
};

Home& ascii_home() {
  static Home made(1, true);
  return made;
}
Home& letters_home() {
  static Home made(1, false);
  return made;
}
Home& fifty_home() {
  static Home made(50, true);
  return made;
}

void search(benchmark::State& state, Home& home) {
  const packs::PackFiles connector(home.home.path());
  const auto args = base::json::Value::parse(R"({"query":"frist KID"})").value();
  for (auto _ : state) {
    auto found = connector.call("bot", "pack_search", args);
    if (!found) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pack_text));
}

void Search(benchmark::State& state) { search(state, ascii_home()); }
BENCHMARK(Search)->Unit(benchmark::kMillisecond);

void SearchBeyondAscii(benchmark::State& state) { search(state, letters_home()); }
BENCHMARK(SearchBeyondAscii)->Unit(benchmark::kMillisecond);

// The same files read whole and nothing else, for scale.
void ReadAlone(benchmark::State& state) {
  const auto packs_of = packs::of(ascii_home().home.path(), "bot");
  for (auto _ : state) {
    std::size_t size = 0;
    for (const auto& pack : packs_of)
      for (const auto& path : pack.paths) size += packs::read_text(pack.files / path).value().size();
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pack_text));
}
BENCHMARK(ReadAlone)->Unit(benchmark::kMillisecond);

void AvailableForFiftyPacks(benchmark::State& state) {
  const packs::PackFiles connector(fifty_home().home.path());
  for (auto _ : state) benchmark::DoNotOptimize(connector.available_for("bot-49"));
}
BENCHMARK(AvailableForFiftyPacks)->Unit(benchmark::kMillisecond);

}  // namespace
