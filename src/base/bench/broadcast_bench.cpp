// base::Broadcast as the daemon uses it: one sender of shared encoded lines, receivers on
// threads of their own. The sender's cost per value with one reading receiver, against eight
// receivers of which one never reads; and the longest single send, which shows that the sender
// never waits for a receiver.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/broadcast.hpp"

namespace {

using Line = std::shared_ptr<const std::string>;
using Channel = base::Broadcast<Line>;

// Each benchmark iteration builds a fresh channel and its reader threads with the clock paused,
// times one batch of sends, then tears everything down with the clock paused again.
void fan_out(benchmark::State& state, int reading, bool one_idle) {
  const auto line = std::make_shared<const std::string>(std::string(200, 'x'));
  std::int64_t sent = 0;
  double longest_send_ns = 0;
  std::uint64_t missed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto channel = std::make_unique<Channel>(1024);
    std::vector<Channel::Receiver> receivers;
    // The threads refer to these receivers by reference, so all are in the vector before the first
    // thread starts.
    for (int i = 0; i < reading; ++i) receivers.push_back(channel->subscribe());
    std::optional<Channel::Receiver> idle;
    // Subscribed but never read from, and left out of the missed count.
    if (one_idle) idle.emplace(channel->subscribe());
    // One slot for each reader, written by its thread alone and summed after the join, so no lock
    // is needed.
    std::vector<std::uint64_t> lost(receivers.size());
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      readers.emplace_back([&, r] {
        std::vector<Channel::Received> got;
        for (;;) {
          got.clear();
          // Takes what is already waiting in one go, and falls back to receive() only when there
          // was nothing.
          if (receivers[r].try_receive_all(got) == 0) {
            got.push_back(receivers[r].receive());
          }
          for (const auto& one : got) {
            if (std::holds_alternative<base::broadcast::Closed>(one)) return;
            if (const auto* lagged = std::get_if<base::broadcast::Lagged>(&one)) lost[r] += lagged->missed;
          }
        }
      });
    }
    state.ResumeTiming();
    constexpr int batch = 20000;
    for (int i = 0; i < batch; ++i) {
      // The two clock readings are inside the timed region, so they add to the reported cost of
      // every send.
      const auto before = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(channel->send(line));
      const double took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - before).count();
      longest_send_ns = std::max(longest_send_ns, took);
    }
    sent += batch;
    state.PauseTiming();
    // A reader returns only on Closed, so the channel has to go before the joins, or they would
    // wait forever.
    channel.reset();
    for (auto& reader : readers) reader.join();
    for (auto n : lost) missed += n;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(sent);
  state.counters["longest_send_us"] = longest_send_ns / 1000.0;
  // The share of sent values that an average reader missed: 7 readers missing 14000 in all out of
  // 20000 sent gives 0.1.
  state.counters["missed_per_reader"] =
      reading == 0 ? 0.0 : static_cast<double>(missed) / static_cast<double>(reading) / static_cast<double>(sent);
}

void BM_OneReceiver(benchmark::State& state) { fan_out(state, 1, false); }
void BM_EightReceiversOneNeverReading(benchmark::State& state) { fan_out(state, 7, true); }
void BM_NoReceiver(benchmark::State& state) { fan_out(state, 0, false); }

// Wall time, since the readers work on threads other than the one being measured.
BENCHMARK(BM_NoReceiver)->UseRealTime();
BENCHMARK(BM_OneReceiver)->UseRealTime();
BENCHMARK(BM_EightReceiversOneNeverReading)->UseRealTime();

}  // namespace
