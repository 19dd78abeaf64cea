// What the egress proxy costs: 256 MiB through one tunnel against a direct loopback connection,
// CONNECT to 200 against a bare connect to the same upstream, and 200 tunnels open at once with
// the memory and descriptors each idle one holds.

#include <malloc.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "egress_helpers.hpp"
#include "loopback.hpp"

namespace {

using namespace sandbox_bench;
using Clock = std::chrono::steady_clock;
namespace egress = orbrand_sandbox::egress;
using egress_test::established;

// Lets bot b1 (password x) through to any port of 127.0.0.1.
class AllowLoopback final : public egress::EgressPolicy {
 public:
  bool allows(const std::optional<std::string>& bot, const std::optional<std::string>&, std::string_view host,
              std::uint16_t) const override {
    return bot == "b1" && host == "127.0.0.1";
  }
};

// A proxy of its own on a runtime of two threads, as a small daemon would have; the events
// outlive both.
struct Proxy {
  egress_test::Events events;
  egress_test::Runtime runtime{2};
  egress::EgressProxy proxy =
      egress::EgressProxy::start(runtime.executor(), std::make_shared<AllowLoopback>(), events.sender()).value();
};

bool read_all(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, into, size);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A tunnel through the proxy to 127.0.0.1:port, or -1.
int open_tunnel(std::uint16_t proxy_port, std::uint16_t port) {
  const int fd = connect_loopback(AF_INET, proxy_port);
  if (fd < 0) return -1;
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) +
                           " HTTP/1.1\r\nProxy-Authorization: Basic YjE6eA==\r\n\r\n";
  char reply[established.size()];
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()) ||
      !read_all(fd, reply, sizeof reply) || std::string_view(reply, sizeof reply) != established) {
    ::close(fd);
    return -1;
  }
  return fd;
}


// 256 MiB to the host service, then its one-byte answer.
void throughput(benchmark::State& state) {
  const bool proxied = state.range(0) == 1;
  HostService service(false);
  Proxy proxy;
  for (auto _ : state) {
    const int fd = proxied ? open_tunnel(proxy.proxy.port(), service.port()) : connect_loopback(AF_INET, service.port());
    if (fd < 0) {
      state.SkipWithError("no connection");
      return;
    }
    if (!push_bytes(fd, total_bytes)) state.SkipWithError("no answer");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}
BENCHMARK(throughput)->Arg(0)->Arg(1)->ArgName("proxied")->Unit(benchmark::kMillisecond)->UseRealTime();

// An upstream that closes each connection at once; or, answering heads, a stand-in proxy on a
// blocking thread that reads each head and answers 200 at once.
sandbox_test::HostListener::Serve closing(bool answer_heads) {
  return [answer_heads](int connection) {
    if (!answer_heads) return;
    std::string head;
    char buffer[2048];
    ssize_t n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(connection, buffer, sizeof buffer)) > 0)
      head.append(buffer, static_cast<std::size_t>(n));
    ::send(connection, established.data(), established.size(), MSG_NOSIGNAL);
  };
}

// A bare connect to the upstream (0), a connect to the proxy, the CONNECT head and its 200 (1),
// and the same against a stand-in that answers 200 from a blocking thread without going upstream
// (2): the floor of any proxy in a thread of its own, one wake-up each way. Not timed: the
// client's reset (so thousands of rounds leave no ports in TIME_WAIT), the wait for the upstream
// to take the connection (a full accept queue would drop the next handshake) and for the proxy to
// end the tunnel.
void connect_round_trip(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  sandbox_test::HostListener upstream(closing(mode == 2));
  Proxy proxy;
  std::size_t rounds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = mode == 0   ? connect_loopback(AF_INET, upstream.port())
                   : mode == 1 ? open_tunnel(proxy.proxy.port(), upstream.port())
                               : open_tunnel(upstream.port(), upstream.port());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (fd < 0) {
      state.SkipWithError("no connection");
      return;
    }
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    ++rounds;
    for (int i = 0; i < 100000 && static_cast<std::size_t>(upstream.connections()) < rounds; ++i)
      std::this_thread::yield();
    // The proxy's end of the tunnel is over too before the next round.
    if (mode == 1) proxy.events.wait_for(rounds, std::chrono::seconds(10));
  }
}
BENCHMARK(connect_round_trip)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMicrosecond)->UseManualTime();

std::size_t heap_bytes() { return mallinfo2().uordblks; }

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}


// 200 tunnels opened and left idle (memory and descriptors measured), then each carries 1 KiB up
// and an answer down, all at once; every one must end well.
void many_tunnels(benchmark::State& state) {
  constexpr std::size_t count = 200;
  Proxy proxy;
  const int listener = listen_loopback(AF_INET, 0);
  const std::uint16_t port = port_of(listener);
  double per_tunnel = 0, heap_per_tunnel = 0, descriptors = 0;
  std::size_t failures = 0, rounds = 0;
  for (auto _ : state) {
    const std::size_t resident_before = resident_bytes(), heap_before = heap_bytes(), fds_before = sandbox_test::open_descriptors();
    std::vector<int> clients, upstreams;
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = open_tunnel(proxy.proxy.port(), port);
      if (fd < 0) break;
      clients.push_back(fd);
      upstreams.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    if (clients.size() != count) {
      state.SkipWithError("a tunnel did not open");
      return;
    }
    // Let every tunnel reach its idle relay before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first round shows the growth; later ones reuse what the first freed.
    per_tunnel = std::max(per_tunnel, static_cast<double>(resident_bytes() - resident_before) / count);
    heap_per_tunnel = static_cast<double>(heap_bytes() - heap_before) / count;
    // Less the two ends this benchmark holds per tunnel.
    descriptors = static_cast<double>(sandbox_test::open_descriptors() - fds_before) / count - 2;

    const std::string kib(1024, 'u');
    for (const int fd : clients) {
      ::send(fd, kib.data(), kib.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    }
    for (const int fd : upstreams) {
      std::string got(kib.size(), '\0');
      char end;
      if (!read_all(fd, got.data(), got.size()) || got != kib || ::read(fd, &end, 1) != 0) ++failures;
      ::send(fd, "ok", 2, MSG_NOSIGNAL);
      ::close(fd);
    }
    for (const int fd : clients) {
      char answer[3] = {};
      if (!read_all(fd, answer, 2) || std::string_view(answer, 2) != "ok" || ::read(fd, answer, 1) != 0) ++failures;
      ::close(fd);
    }
    // Each tunnel's event follows its close.
    const std::size_t before = rounds * count;
    const auto events = proxy.events.wait_for(before + count, std::chrono::seconds(30));
    ++rounds;
    for (std::size_t i = before; i < events.size(); ++i) {
      const auto& event = events[i];
      if (!event.allowed || event.reason || event.up != kib.size() || event.down != 2) ++failures;
    }
    failures += before + count - std::min(before + count, events.size());
  }
  ::close(listener);
  state.counters["resident_KiB_per_idle_tunnel"] = per_tunnel / 1024;
  state.counters["heap_KiB_per_idle_tunnel"] = heap_per_tunnel / 1024;
  state.counters["proxy_fds_per_idle_tunnel"] = descriptors;
  state.counters["failed_tunnels"] = static_cast<double>(failures);
  if (failures > 0) state.SkipWithError("tunnels failed");
}
BENCHMARK(many_tunnels)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
