// Taking national identity numbers out of text, against the least any walk over the text's
// scalar values costs: decoding it and writing it back.

#include <benchmark/benchmark.h>

#include <string>

#include "base/utf8.hpp"
#include "orbrand_gateway/redact.hpp"
#include "texts.hpp"

namespace {

namespace redact = orbrand_gateway::redact;

// One line holding `count` valid numbers without labels, padded to `bytes` with words and spaces
// (no cell separators), so every number's cell is the whole line.
std::string numbers_on_one_line(std::size_t bytes, std::size_t count) {
  static const char* const numbers[] = {"15818610006", "15818610197", "15928610044", "41818610082"};
  // Each number takes 12 bytes, eleven digits and a space. 1,048,576 bytes for 10,000 numbers give
  // 104 bytes each, so 92 of filler. count must not be zero, and bytes / count must be at least 12
  // or the unsigned subtraction wraps.
  const std::size_t filler = bytes / count - 12;
  std::string pad;
  while (pad.size() < filler) pad += "og så videre ";
  // Cuts by bytes, not characters. At 92 bytes the cut falls after the "v" of "videre", not inside
  // the two-byte "å".
  pad.resize(filler);
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    text += numbers[i % 4];
    text += ' ';
    text += pad;
  }
  return text;
}

// The baseline for the redaction timings: decode moves pos on, and whatever it can't decode is
// written as the replacement character.
void decode_and_back(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      base::utf8::append(out, base::utf8::decode(text, pos).value_or(base::utf8::replacement));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A count other than want marks the run as an error, so a timing isn't reported for a walk that
// found the wrong numbers.
void redact_text(benchmark::State& state, const std::string& text, std::size_t want) {
  for (auto _ : state) {
    auto redacted = redact::national_ids(text);
    if (redacted.count != want) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(redacted.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Built on the first call, which happens while the arguments are evaluated and so before the timed
// loop.
const std::string& ordinary_10mb() {
  static const std::string text = orbrand_gateway::bench::ordinary_text(10 << 20);
  return text;
}
const std::string& ordinary_1mb() {
  static const std::string text = orbrand_gateway::bench::ordinary_text(1 << 20);
  return text;
}
const std::string& numbers_1mb() {
  // The 10000 here must match the count BM_NationalIds_10000NumbersOnOneLine1MB expects.
  static const std::string text = numbers_on_one_line(1 << 20, 10000);
  return text;
}

void BM_Decode_Ordinary10MB(benchmark::State& state) { decode_and_back(state, ordinary_10mb()); }
void BM_NationalIds_Ordinary10MB(benchmark::State& state) { redact_text(state, ordinary_10mb(), 0); }
// A tenth of the text above, so the two times show whether the cost grows in step with length.
void BM_NationalIds_Ordinary1MB(benchmark::State& state) { redact_text(state, ordinary_1mb(), 0); }
void BM_NationalIds_10000NumbersOnOneLine1MB(benchmark::State& state) { redact_text(state, numbers_1mb(), 10000); }

BENCHMARK(BM_Decode_Ordinary10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NationalIds_Ordinary10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NationalIds_Ordinary1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NationalIds_10000NumbersOnOneLine1MB)->Unit(benchmark::kMillisecond);

}  // namespace
