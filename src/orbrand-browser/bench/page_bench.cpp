// Figures for reading a real page: a snapshot of a 5,000-element page against a trivial
// evaluation round trip, the text of a 20,000-character page, and screencast frames delivered to
// the channel against the frames Chromium sent, with an animating page.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "orbrand_browser/browser.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_browser;
namespace fs = std::filesystem;

// One browser on the fixture page for every benchmark of this file.
struct Fixture {
  testing_support::FakeService pages{"pages"};
  testing_support::TempHome home;
  std::shared_ptr<Browser> browser;
  std::string error;

  Fixture() {
    if (!fs::exists("/usr/lib/chromium/chromium")) {
      error = "Chromium is not installed";
      return;
    }
    if (!pages.ok()) {
      error = pages.error();
      return;
    }
    auto launched = Browser::launch((testing_support::source_dir() / "tests/peers/chromium").string(),
                                    home.path() / "profile", {"127.0.0.1"});
    if (!launched) {
      error = launched.error().to_string();
      return;
    }
    browser = std::move(*launched);
    if (auto opened = browser->navigate(pages.url() + "/"); !opened) error = opened.error().to_string();
  }
  ~Fixture() {
    browser.reset();
    fs::remove_all(home.path() / "profile");
  }
  bool page(const std::string& script) { return browser && browser->eval(script).ok(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EvalRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state)
    if (!f.browser->eval("1")) return state.SkipWithError("eval failed");
}
BENCHMARK(BM_EvalRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Snapshot5000Elements(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (!f.page("document.body.innerHTML = Array.from({length: 5000}, (_, i) => i % 2 ? `<a href='/${i}'>link ${i}</a>` : "
              "`<input value='v${i}'>`).join(' '); true"))
    return state.SkipWithError("page set-up failed");
  // The first reading lays the new page out; that belongs to building it, not to the snapshot.
  if (!f.browser->snapshot()) return state.SkipWithError("snapshot failed");
  for (auto _ : state) {
    auto snapshot = f.browser->snapshot();
    if (!snapshot) return state.SkipWithError(snapshot.error().to_string().c_str());
    benchmark::DoNotOptimize(snapshot->elements.size());
  }
}
BENCHMARK(BM_Snapshot5000Elements)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Text20000Characters(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (!f.page("document.body.innerHTML = '<p>' + 'word '.repeat(4000) + '</p>'; true"))
    return state.SkipWithError("page set-up failed");
  for (auto _ : state) {
    auto text = f.browser->text();
    if (!text) return state.SkipWithError(text.error().to_string().c_str());
    benchmark::DoNotOptimize(text->size());
  }
}
BENCHMARK(BM_Text20000Characters)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ten seconds of an animating page: frames Chromium sent (counted on a subscription of its own)
// against frames that reached the channel.
void BM_ScreencastFrames(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (!f.page("document.body.innerHTML = ''; let hue = 0; (function spin() { document.body.style.background = "
              "`hsl(${hue = (hue + 5) % 360}, 80%, 50%)`; requestAnimationFrame(spin); })(); true"))
    return state.SkipWithError("page set-up failed");
  std::uint64_t sent = 0, delivered = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto events = f.browser->cdp()->events();
    auto [sender, receiver] = frame_channel();
    const auto start = std::chrono::steady_clock::now();
    if (!f.browser->start_screencast(std::move(sender))) return state.SkipWithError("screencast did not start");
    const auto end = start + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
      if (receiver.receive_for(std::chrono::milliseconds(100))) ++delivered;
    (void)f.browser->stop_screencast();
    // Frames already acknowledged still arrive for a moment.
    while (receiver.receive_for(std::chrono::milliseconds(500))) ++delivered;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    while (auto got = events.try_receive())
      if (got->index() == 0 && std::get<0>(*got).method == "Page.screencastFrame") ++sent;
  }
  state.counters["sent_per_s"] = static_cast<double>(sent) / seconds;
  state.counters["delivered_per_s"] = static_cast<double>(delivered) / seconds;
  state.counters["delivered_of_sent"] = sent ? static_cast<double>(delivered) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_ScreencastFrames)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
