// The bots' browsers with Debian's Chromium: handing out an open browser against reading the bot
// alone on the same store (a year of bots), giving control back after a 50-step recording, and
// the live view's pictures as the engine's frame channel delivers them to one and three watching
// clients, beside the browser's own screencast rate in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_browser/cdp.hpp"
#include "orbrand_engine/browsers.hpp"
#include "orbrand_engine/shared.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace cmd = orbrand_ipc::browser_command;
namespace fs = std::filesystem;

struct Bench {
  Bench() {
    ::setenv("ORBRAND_CHROME", (testing_support::source_dir() / "tests/peers/chromium").c_str(), 1);
    ::setenv("FONTCONFIG_PATH", "/etc/fonts", 1);
    store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(home.path() / "orbrand.db")));
    {
      auto locked = store->lock();
      // Bots made and archived over a year of use, then the one that browses.
      for (int i = 0; i < 200; ++i) {
        const auto made = *locked->create_bot({.name = "Bot " + std::to_string(i)});
        if (i % 2 == 0) (void)locked->archive_bot(made.id);
      }
      bot = locked->create_bot({.name = "Ada"})->id;
      (void)locked->update_bot(bot, {.browser_domains = std::vector<std::string>{"127.0.0.1", "*.example.org"}});
    }
    shared = orbrand_engine::Shared::make(store, std::make_shared<orbrand_engine::Notifier>()).shared;
    browsers = orbrand_engine::Browsers::make(shared, home.path()).value();
    (void)browsers->get(bot);
  }
  testing_support::TempHome home;
  testing_support::FakeService pages{"pages"};
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<orbrand_engine::Shared> shared;
  std::shared_ptr<orbrand_engine::Browsers> browsers;
  std::string bot;
};

Bench& bench() {
  static Bench made;
  return made;
}

void BM_StoreBot(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    auto locked = b.store->lock();
    benchmark::DoNotOptimize(locked->bot(b.bot));
  }
}
BENCHMARK(BM_StoreBot);

void BM_BrowsersGetOpen(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.browsers->get(b.bot));
}
BENCHMARK(BM_BrowsersGetOpen);

// Giving control back with a recording of 50 steps (the address is read once more).
void BM_ControlOffAfter50Steps(benchmark::State& state) {
  auto& b = bench();
  (void)b.browsers->command(b.bot, cmd::Open{b.pages.url() + "/demo"});
  for (auto _ : state) {
    state.PauseTiming();
    (void)b.browsers->command(b.bot, cmd::Control{true, true});
    for (int i = 0; i < 49; ++i)
      (void)b.browsers->command(b.bot, cmd::Key{"Tab", std::nullopt, 0});
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.browsers->command(b.bot, cmd::Control{false, false}));
    state.PauseTiming();
    auto steps = b.browsers->take_demonstration(b.bot);
    if (!steps || steps->size() != 50) state.SkipWithError("not 50 steps");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ControlOffAfter50Steps)->Unit(benchmark::kMillisecond)->Iterations(10);

// Pictures while the mouse moves over the page for three seconds: the browser's own screencast
// frames (read from its DevTools events), and the frames each watching client received with the
// latency from the browser's frame to the client, p50 and p99.
void BM_LiveView(benchmark::State& state) {
  auto& b = bench();
  const auto clients = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto browser = *b.browsers->get(b.bot);
    auto events = browser->cdp()->events();
    std::vector<base::Broadcast<orbrand_engine::EventLine>::Receiver> receivers;
    for (std::size_t i = 0; i < clients; ++i) receivers.push_back(b.shared->channels().frames.subscribe());
    std::atomic<bool> done{false};
    std::vector<std::chrono::steady_clock::time_point> sent;
    std::thread browser_side([&] {
      while (!done) {
        auto got = events.receive_for(50ms);
        if (!got) continue;
        auto read = orbrand_browser::cdp::read_received(std::move(*got));
        if (read && read->index() == 0 && std::get<0>(*read).method == "Page.screencastFrame")
          sent.push_back(std::chrono::steady_clock::now());
      }
    });
    std::vector<std::vector<std::chrono::steady_clock::time_point>> received(clients);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients; ++i)
      readers.emplace_back([&, i] {
        while (!done) {
          auto got = receivers[i].receive_for(50ms);
          if (got && std::get_if<0>(&*got)) received[i].push_back(std::chrono::steady_clock::now());
        }
      });
    (void)b.browsers->command(b.bot, cmd::Control{true, false});
    (void)b.browsers->command(b.bot, cmd::Watch{true});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < 3s; ++i) {
      (void)b.browsers->command(b.bot, cmd::Mouse{"mouseMoved", 100.0 + (i % 40) * 20, 100.0 + (i % 7) * 30, "", 0, 0, 0});
      std::this_thread::sleep_for(10ms);
    }
    (void)b.browsers->command(b.bot, cmd::Watch{false});
    std::this_thread::sleep_for(300ms);
    done = true;
    browser_side.join();
    for (auto& reader : readers) reader.join();
    (void)b.browsers->command(b.bot, cmd::Control{false, false});
    const double seconds = 3.3;
    state.counters["screencast_fps"] = static_cast<double>(sent.size()) / seconds;
    double least = 1e9;
    std::vector<double> latencies;
    for (const auto& times : received) {
      least = std::min(least, static_cast<double>(times.size()) / seconds);
      // Frames are delivered in order; the i-th received frame is paired with the i-th sent.
      for (std::size_t k = 0; k < times.size() && k < sent.size(); ++k)
        latencies.push_back(std::chrono::duration<double, std::milli>(times[k] - sent[k]).count());
    }
    state.counters["client_fps_min"] = least;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      state.counters["latency_p50_ms"] = latencies[latencies.size() / 2];
      state.counters["latency_p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
  }
}
BENCHMARK(BM_LiveView)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
