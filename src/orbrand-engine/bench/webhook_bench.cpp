// The webhook server under load: wrk at 50 connections on the stored-call path (202) against
// the path that answers without the store (404) of the same server in the same run, the store's
// part of a stored call alone, and a soak of 1,000 idle connections: the memory before, while
// they are held and after the time limit closed them.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "orbrand_engine/routines.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/webhook.hpp"
#include "orbrand_store/shared_store.hpp"
#include "testing/support.hpp"

namespace {

namespace webhook = orbrand_engine::webhook;

// A store with one webhook routine and the server on two threads, on a port the system chose.
struct Served {
  explicit Served(webhook::Limits limits) {
    ::setenv("ORBRAND_WEBHOOK_PORT", "0", 1);
    auto store = std::make_shared<orbrand_store::SharedStore>(
        std::move(orbrand_store::Store::open(home.path() / "orbrand.db", {})).value());
    shared = orbrand_engine::Shared::make(store, std::make_shared<orbrand_engine::Notifier>()).shared;
    const auto bot = store->lock()->create_bot({.name = "Bench"}).value().id;
    (void)orbrand_engine::routines::create(*shared, bot, "Hook", "Read", tavik_core::orchestration::Interval{600},
                                           orbrand_ipc::Condition::Webhook{"benchtoken"}, {});
    auto task = webhook::serve(shared, limits);
    boost::asio::co_spawn(runtime, std::move(task), boost::asio::detached);
    for (auto& thread : threads) thread = std::thread([this] { runtime.run(); });
    for (int i = 0; i < 500 && !webhook::bound_port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = webhook::bound_port().value_or(0);
  }
  ~Served() {
    runtime.stop();
    for (auto& thread : threads) thread.join();
  }
  testing_support::TempHome home;
  std::shared_ptr<orbrand_engine::Shared> shared;
  boost::asio::io_context runtime;
  std::thread threads[2];
  std::uint16_t port = 0;
};

double number_after(const std::string& text, const std::string& pattern) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(pattern))) return -1;
  double value = std::stod(found[1].str());
  const auto unit = found[2].str();
  if (unit == "us") value /= 1000;
  if (unit == "s") value *= 1000;
  return value;
}

// wrk for five seconds at 50 connections: requests per second and the 99th percentile in ms.
std::pair<double, double> wrk(const std::string& url, const std::string& script) {
  std::vector<std::string> argv = {"/usr/bin/wrk", "-t2", "-c50", "-d5s", "--latency"};
  if (!script.empty()) {
    argv.push_back("-s");
    argv.push_back(script);
  }
  argv.push_back(url);
  const auto ran = testing_support::run(argv);
  const double rate = number_after(ran.out, R"re(Requests/sec:\s+([0-9.]+)())re");
  const double p99 = number_after(ran.out, R"re(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)re");
  return {rate, p99};
}

void BM_WebhookUnderWrk(benchmark::State& state) {
  if (!testing_support::have_program("/usr/bin/wrk")) {
    state.SkipWithError("/usr/bin/wrk is missing");
    return;
  }
  Served served(webhook::Limits{});
  const auto script = served.home.path() / "post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"build 42 passed\"\n";
  const auto base = "http://127.0.0.1:" + std::to_string(served.port);
  for (auto _ : state) {
    const auto [stored_rate, stored_p99] = wrk(base + "/hooks/benchtoken", script.string());
    const auto [usage_rate, usage_p99] = wrk(base + "/hooks/benchtoken", "");  // a GET: 404 without the store
    state.counters["202_per_s"] = stored_rate;
    state.counters["202_p99_ms"] = stored_p99;
    state.counters["404_per_s"] = usage_rate;
    state.counters["404_p99_ms"] = usage_p99;
    state.counters["404_over_202"] = stored_rate > 0 ? usage_rate / stored_rate : -1;
  }
}
BENCHMARK(BM_WebhookUnderWrk)->Iterations(1)->Unit(benchmark::kSecond);

// The store's part of a stored call alone, under its lock as the server takes it: what bounds the
// 202 path above.
void BM_RecordWebhook(benchmark::State& state) {
  Served served(webhook::Limits{});
  const auto& store = served.shared->store();
  for (auto _ : state) benchmark::DoNotOptimize(store->lock()->record_webhook("benchtoken", "build 42 passed"));
}
BENCHMARK(BM_RecordWebhook)->Unit(benchmark::kMicrosecond);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void BM_WebhookIdleSoak(benchmark::State& state) {
  constexpr int count = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  webhook::Limits limits;
  limits.time_limit = std::chrono::milliseconds(3000);
  Served served(limits);
  for (auto _ : state) {
    const long before = resident_kib();
    std::vector<base::Fd> clients;
    for (int i = 0; i < count; ++i) {
      base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(served.port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        clients.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long during = resident_kib();
    // Every connection is closed by the server within the limit and a margin.
    int closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& client : clients) {
      pollfd ready{client.get(), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) == 1) {
        char byte;
        if (::recv(client.get(), &byte, 1, 0) <= 0) ++closed;
      }
    }
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["connections"] = static_cast<double>(count);
    state.counters["closed_by_limit"] = closed;
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_during_kib"] = static_cast<double>(during);
    state.counters["rss_after_kib"] = static_cast<double>(resident_kib());
  }
}
BENCHMARK(BM_WebhookIdleSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
