// Reading amounts, and noting the accounts and invoice of an attachment text on a real store.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/note_seen.hpp"
#include "orbrand_store/store.hpp"
#include "texts.hpp"

namespace {

// A mail with a long attachment: the From line, the invoice labels and a few accounts among
// 200 KB of ordinary text.
const std::string& attachment_200kb() {
  static const std::string text = [] {
    std::string t = "From: Leverandør AS <faktura@leverandor.no>\nFakturanummer: 10234\n";
    t += "Betal til 8601 11 17947 eller 1234 56 78903.\n";
    t += orbrand_gateway::bench::ordinary_text(200 * 1024);
    t += "\nÅ betale: kr 12 450,00\n";
    return t;
  }();
  return text;
}

void BM_AmountsIn_Attachment200KB(benchmark::State& state) {
  const std::string& text = attachment_200kb();
  for (auto _ : state) {
    auto amounts = orbrand_gateway::amounts_in(text);
    benchmark::DoNotOptimize(amounts.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AmountsIn_Attachment200KB)->Unit(benchmark::kMillisecond);

void BM_NoteSeen_Attachment200KB(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("orbrand-gateway-bench-" + std::to_string(getpid()));
  {
    auto opened = orbrand_store::Store::open(folder / "orbrand.db");
    if (!opened.ok()) {
      state.SkipWithError(opened.error().to_string().c_str());
      return;
    }
    std::mutex lock;
    const std::string& text = attachment_200kb();
    for (auto _ : state) orbrand_gateway::note_seen(lock, *opened, text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_NoteSeen_Attachment200KB)->Unit(benchmark::kMillisecond);

}  // namespace
