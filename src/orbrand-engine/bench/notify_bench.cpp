// The notifier against the fake ntfy server: how long one push takes from being handed over to
// the server's answer (p50/p99), and a burst of 200 pushes, all delivered, with the process's
// thread count back where it was once they are done.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/notify.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_engine::NtfySettings;
using orbrand_engine::notify::Notifier;

// Takes its own copy of the values, so sorting leaves the caller's order alone. The index is the
// part of the count, rounded down: 300 times give index 150 for 0.50 and 297 for 0.99. The min
// keeps a part of 1.0 on the last value instead of one past it.
double percentile(std::vector<double> values, double part) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(part * static_cast<double>(values.size())))];
}

// Started by the first call and shared by both benchmarks, so requests of one are still there for
// the next unless it resets them.
testing_support::FakeService& fake() {
  static testing_support::FakeService service("ntfy");
  return service;
}

std::shared_ptr<Notifier> notifier() {
  return std::make_shared<Notifier>(Notifier::Options{.banners = false, .limit = 15s, .witness = {}},
                                    NtfySettings{fake().url(), "orbrand-bench", std::nullopt});
}

void BM_PushHandedOverToAnswered(benchmark::State& state) {
  if (!fake().ok()) {
    state.SkipWithError(fake().error().c_str());
    return;
  }
  auto sender = notifier();
  std::vector<double> times;
  for (auto _ : state) {
    // A promise can only be moved; holding it through a shared_ptr keeps the callback copyable and
    // the promise alive until the answer has come.
    auto promise = std::make_shared<std::promise<bool>>();
    auto answered = promise->get_future();
    const auto start = std::chrono::steady_clock::now();
    sender->send_then({"Ada", "Waiting for you: Mail to Ann", "p-1"}, [promise](bool reached) {
      promise->set_value(reached);
    });
    // Blocks until the callback has run, so one push is under way at a time and the time includes
    // waking this thread.
    if (!answered.get()) {
      state.SkipWithError("a push did not arrive");
      return;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile(times, 0.50);
  state.counters["p99_ms"] = percentile(times, 0.99);
  testing_support::http_fake::reset(fake().url());
}
BENCHMARK(BM_PushHandedOverToAnswered)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_BurstOf200(benchmark::State& state) {
  if (!fake().ok()) {
    state.SkipWithError(fake().error().c_str());
    return;
  }
  auto sender = notifier();
  (void)sender->publish(*sender->ntfy(), {"warm", "up", std::nullopt});
  // Counted after one push has gone through, so threads that start with the first use belong to
  // the baseline and do not look left over.
  const auto baseline = testing_support::own_resources().threads;
  std::size_t delivered = 0;
  std::size_t threads_after = 0;
  for (auto _ : state) {
    // Drops the warm-up push or the round before, so that the count below is of this round's 200
    // alone.
    testing_support::http_fake::reset(fake().url());
    for (int i = 0; i < 200; ++i) sender->send_to_phone({"Ada", "n" + std::to_string(i), std::nullopt});
    if (!sender->wait_idle(60s)) {
      state.SkipWithError("the burst did not finish");
      return;
    }
    state.PauseTiming();
    // The fake gives its requests as JSON text, and the number of elements is the number of
    // pushes. Each round overwrites it, so the counter shows the last round.
    delivered = nlohmann::ordered_json::parse(testing_support::http_fake::requests(fake().url())).size();
    // Threads may end a little after the last push is answered. This waits at most 200 × 10 ms,
    // two seconds, and then reports whatever count is left.
    for (int i = 0; i < 200 && testing_support::own_resources().threads > baseline; ++i)
      std::this_thread::sleep_for(10ms);
    threads_after = testing_support::own_resources().threads;
    state.ResumeTiming();
  }
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["threads_before"] = static_cast<double>(baseline);
  state.counters["threads_after"] = static_cast<double>(threads_after);
}
BENCHMARK(BM_BurstOf200)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

