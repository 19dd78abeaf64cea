// The engine's shared state: tokenizing identity numbers per bot against taking them out
// without tokens, and an organisation look-up the store has kept.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/redact.hpp"

namespace {

// `count` distinct valid identity numbers: dates walked day by day from 1950, individual
// numbers 500 on, skipping those whose check digits come out as 10.
std::vector<std::string> identity_numbers(std::size_t count) {
  // Weights of the two check digits: w1 runs over the nine leading digits, w2 over those nine and
  // the first check digit.
  static const int w1[] = {3, 7, 6, 1, 8, 9, 4, 5, 2};
  static const int w2[] = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
  std::vector<std::string> out;
  // Counts numbers kept, not serials tried, since some are skipped. The day repeats after 28
  // serials, the month after 336 and the year after 16,800, where the individual number steps up;
  // that keeps the numbers distinct.
  for (int serial = 0; out.size() < count; ++serial) {
    // Stops at 28 so that the date exists in every month.
    const int day = 1 + serial % 28;
    const int month = 1 + (serial / 28) % 12;
    const int year = 50 + (serial / 336) % 50;
    const int individual = 500 + serial / 16800;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d%02d%02d%03d", day, month, year, individual % 1000);
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += (digits[i] - '0') * w1[i];
    // A sum of 68 leaves 2 and gives 9. A remainder of 0 gives 11, which is written as 0; a
    // remainder of 1 gives 10, which is no single digit, so the serial is dropped.
    int k1 = 11 - sum % 11;
    if (k1 == 11) k1 = 0;
    if (k1 == 10) continue;
    digits[9] = static_cast<char>('0' + k1);
    sum = 0;
    for (int i = 0; i < 10; ++i) sum += (digits[i] - '0') * w2[i];
    int k2 = 11 - sum % 11;
    if (k2 == 11) k2 = 0;
    if (k2 == 10) continue;
    digits[10] = static_cast<char>('0' + k2);
    // The first check digit overwrote the terminator that snprintf had put at index 9, so the
    // string needs a new one.
    digits[11] = '\0';
    out.emplace_back(digits);
  }
  return out;
}

// About a megabyte of lines with 1,000 different numbers among words.
const std::string& text_with_numbers() {
  // Built once, on the first call, which both benchmarks make before their timed loops; they then
  // read the same bytes.
  static const std::string text = [] {
    const auto numbers = identity_numbers(1000);
    std::string pad;
    while (pad.size() < 1000) pad += "og så videre ";
    std::string out;
    // The padding ends at 1,008 bytes, 72 times 14, since å takes two. With the label, the number
    // and the separators a line has 1,037 bytes, so 1,000 lines come to just over a megabyte.
    for (const auto& number : numbers) {
      out += "Fødselsnummer: ";
      out += number;
      out += ' ';
      out += pad;
      out += '\n';
    }
    return out;
  }();
  return text;
}

// A store in a temporary folder with one bot, made afresh for each benchmark function that needs
// it.
struct Home {
  Home() {
    folder = std::filesystem::temp_directory_path() / ("orbrand-shared-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    store = std::make_shared<orbrand_store::SharedStore>(orbrand_store::Store::open(folder / "orbrand.db").value());
    shared = orbrand_engine::Shared::make(store, nullptr).shared;
    bot = store->lock()->create_bot(orbrand_ipc::NewBot{.name = "Bench", .role = {}, .instructions = {}, .agent = {}, .model = {}}).value().id;
  }
  ~Home() {
    // The shared state was given the store, so it goes first; with both released, the database is
    // no longer held open from here when its folder is deleted.
    shared.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<orbrand_engine::Shared> shared;
  std::string bot;
};

void BM_Tokenize(benchmark::State& state) {
  Home home;
  const auto& text = text_with_numbers();
  // Without this call the first timed pass would also create the 1,000 tokens, and the figure
  // would mix making them with finding them.
  home.shared->tokenize(home.bot, text);  // every number has its token from here on
  std::size_t count = 0;
  for (auto _ : state) count = home.shared->tokenize(home.bot, text).count;
  state.counters["numbers"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

// The baseline for BM_Tokenize: the same text, but no bot, store or tokens.
void BM_NationalIds(benchmark::State& state) {
  const auto& text = text_with_numbers();
  std::size_t count = 0;
  for (auto _ : state) count = orbrand_gateway::redact::national_ids(text).count;
  state.counters["numbers"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NationalIds)->Unit(benchmark::kMillisecond);

void BM_OrganisationCached(benchmark::State& state) {
  Home home;
  orbrand_ipc::OrgStatus status{true, "Fjordkraft Demo ASA", false, false, false, true, "1972-09-18"};
  (void)home.store->lock()->save_organisation("923609016", status);
  // Must ask for the same number as was saved above, or it would not measure the kept entry.
  for (auto _ : state) benchmark::DoNotOptimize(home.shared->organisation("923609016"));
}
BENCHMARK(BM_OrganisationCached)->Unit(benchmark::kMicrosecond);

}  // namespace
