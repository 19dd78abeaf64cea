// Figures for the DevTools client: reader throughput for screencast-sized events against parsing
// them alone, the round trip of a call against a bare pipe echo, and site list matching.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "../tests/fake_browser.hpp"
#include "orbrand_browser/cdp.hpp"
#include "orbrand_browser/lib.hpp"

namespace {

using browser_testing::FakeBrowser;
using orbrand_browser::Cdp;
using orbrand_browser::Json;
using Clock = std::chrono::steady_clock;

// A Page.screencastFrame event of about 150 KB, like a JPEG frame in base64.
std::string frame_event(int n) {
  std::string data(150 * 1024, 'A');
  // Changes every seventh character, starting at a place in the eight-character string that
  // depends on `n`. Frame 0 begins with 'Q' and frame 1 with 'U'; the pattern repeats after eight
  // frames.
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = "QUJDRA+/"[(i / 7 + n) % 8];
  // The ordered type keeps the keys as written here, so "method" comes first in the dumped text.
  nlohmann::ordered_json event = {
      {"method", "Page.screencastFrame"},
      {"params",
       {{"data", data},
        {"metadata", {{"offsetTop", 0}, {"pageScaleFactor", 1}, {"deviceWidth", 1280}, {"deviceHeight", 800},
                      {"scrollOffsetX", 0}, {"scrollOffsetY", 0}, {"timestamp", 1765660000.5}}},
        {"sessionId", n}}},
      {"sessionId", "8D1F3C5A2B"}};
  return event.dump();
}

// Both screencast benchmarks use this count, so their figures compare. One batch carries 32 ×
// 153,600 = 4,915,200 characters of frame data.
constexpr int batch = 32;

void BM_ReaderScreencastFrames(benchmark::State& state) {
  std::string bytes;
  for (int i = 0; i < batch; ++i) {
    bytes += frame_event(i);
    // A zero byte ends each message on the pipe.
    bytes += '\0';
  }
  FakeBrowser fake;
  auto cdp = Cdp::attach(fake.from_browser(), fake.to_browser());
  auto connection = std::move(*cdp);
  auto paused = connection->paused();
  // Two subscriptions, each drained by a thread of its own; the paused stream by the bench.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<orbrand_browser::cdp::Subscription> subscriptions;
  subscriptions.push_back(connection->events());
  subscriptions.push_back(connection->events());
  // Both subscriptions are in the vector before a thread starts, because each thread holds a
  // reference to its element and a later `push_back` could move them.
  for (auto& subscription : subscriptions) {
    // The 50 ms limit lets a thread look at `done` again when no more events come; with an
    // unbounded wait the join could hang.
    readers.emplace_back([&subscription, &done] {
      while (!done) (void)subscription.receive_for(std::chrono::milliseconds(50));
    });
  }
  // The paused stream sees only Fetch.requestPaused; one after each batch marks its end.
  const std::string marker = std::string(R"({"method":"Fetch.requestPaused","params":{}})") + '\0';
  for (auto _ : state) {
    fake.write_raw(bytes);
    fake.write_raw(marker);
    // The marker follows the batch on the same pipe, so receiving it means the reader has got
    // through the frames. The two draining threads are not waited for.
    auto got = paused.receive();
    benchmark::DoNotOptimize(got);
  }
  // Must come before the joins, as the threads loop until it is set.
  done = true;
  for (auto& reader : readers) reader.join();
  // Counts the frames and their zero bytes but not the marker.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations() * batch);
}
// Wall-clock time, because the reading happens on other threads while this one mostly waits.
BENCHMARK(BM_ReaderScreencastFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same messages parsed alone, with nothing read or routed.
void BM_ParseScreencastFramesAlone(benchmark::State& state) {
  std::vector<std::string> messages;
  for (int i = 0; i < batch; ++i) messages.push_back(frame_event(i));
  std::size_t total = 0;
  // Adds one per message for the zero byte that is not stored here, so the byte total equals that
  // of the reader benchmark.
  for (const auto& message : messages) total += message.size() + 1;
  for (auto _ : state) {
    for (const auto& message : messages) {
      auto parsed = nlohmann::ordered_json::parse(message);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ParseScreencastFramesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sorts the caller's samples in place and picks by index: of 1000 samples, p50 is number 500 and
// p99 number 990, counted from zero. With no samples there is nothing to index, so no counters are
// set.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

const char* const call_params = R"({"expression":"document.title","returnByValue":true})";

// The fake browser answers each command with a fixed result and the command's own id, which ties
// the reply to the waiting call. Parameters are parsed once, outside the loop.
void BM_CallRoundTrip(benchmark::State& state) {
  FakeBrowser fake([](FakeBrowser& f, const nlohmann::json& command) {
    f.write(R"({"id":)" + std::to_string(command["id"].get<std::uint64_t>()) +
            R"(,"result":{"result":{"type":"string","value":"Example Domain"}}})");
  });
  auto connection = std::move(*Cdp::attach(fake.from_browser(), fake.to_browser()));
  const Json params = std::move(*Json::parse(call_params));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = orbrand_browser::call_and_wait(*connection, "Runtime.evaluate", params, "8D1F3C5A2B");
    // The clock is read before the sample is stored, so growth of the vector counts in the
    // benchmark's mean but not in the percentiles.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bytes both ways through two bare pipes and a thread that echoes a reply per message.
void BM_BarePipeEcho(benchmark::State& state) {
  // `there` carries commands to the echo thread and `back` its replies; index 0 is the read end, 1
  // the write end.
  int there[2];
  int back[2];
  if (::pipe2(there, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0) return;
  const std::string command = std::string(R"({"id":1,"method":"Runtime.evaluate","params":)") + call_params +
                              R"(,"sessionId":"8D1F3C5A2B"})" + '\0';
  const std::string reply =
      std::string(R"({"id":1,"result":{"result":{"type":"string","value":"Example Domain"}}})") + '\0';
  // Takes one message off the front of `pending` and keeps what follows for the next call:
  // "ab\0cd" leaves "cd". Returns false at end of file or on a read error.
  auto read_message = [](int fd, std::string& pending) {
    char buffer[4096];
    for (;;) {
      // Looked for before reading, since a whole message may already be held and a read would then
      // block.
      if (auto end = pending.find('\0'); end != std::string::npos) {
        pending.erase(0, end + 1);
        return true;
      }
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  };
  std::thread echo([&] {
    std::string pending;
    while (read_message(there[0], pending)) {
      if (::write(back[1], reply.data(), reply.size()) < 0) return;
    }
  });
  std::string pending;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (::write(there[1], command.data(), command.size()) < 0) break;
    read_message(back[0], pending);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(there[1]);
  // Closing the command pipe's write end gives the thread end of file, so this join returns. The
  // other ends are closed only afterwards, as the thread uses two of them.
  echo.join();
  for (int fd : {there[0], back[0], back[1]}) ::close(fd);
  report_percentiles(state, micros);
}
BENCHMARK(BM_BarePipeEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HostAllowed50(benchmark::State& state) {
  std::vector<std::string> list;
  // Every third entry is a wildcard: 0 gives "*.site0.example.com", 1 gives "site1.example.com".
  // That makes 17 wildcards among the 50.
  for (int i = 0; i < 50; ++i) list.push_back((i % 3 ? "" : "*.") + std::string("site") + std::to_string(i) + ".example.com");
  // Taken in turn, so the figure is a mean over four shapes: a subdomain of the last entry, an
  // unlisted name, capitals with a trailing dot, and an IPv6 literal.
  const std::string hosts[] = {"mail.site49.example.com", "nowhere.org", "SITE25.example.com.", "[::1]"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orbrand_browser::host_allowed(list, hosts[i++ % 4]));
  }
}
BENCHMARK(BM_HostAllowed50);

}  // namespace
