// Taking in one live frame (`Live::push`: the strict base64 decode, the identity hash and the
// waiting-frame swap) against the strict base64 decode of the same text alone, in the same run.
// The text is what a 1280×800 page picture at the daemon's quality measures, about 120 kB of
// JPEG; push never decodes the picture, so the two should stay close.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "orbrand_app/live.hpp"

namespace {

const std::string& frame_text() {
  static const std::string text = [] {
    std::string bytes(120'000, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return base::base64::encode(bytes);
  }();
  return text;
}

void decode_alone(benchmark::State& state) {
  const std::string& text = frame_text();
  for (auto _ : state) {
    auto bytes = base::base64::decode(text);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void push(benchmark::State& state) {
  const std::string& text = frame_text();
  orbrand::computer::Live live;
  for (auto _ : state) {
    live.push(text);
    // As the window's drawing would, now and then: the released identities are handed over.
    auto released = live.take_released();
    benchmark::DoNotOptimize(released);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(decode_alone)->Unit(benchmark::kMicrosecond);
BENCHMARK(push)->Unit(benchmark::kMicrosecond);

}  // namespace
