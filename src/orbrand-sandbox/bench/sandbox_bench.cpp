// What the sandbox costs: start to first output line through the launcher against a direct start,
// bytes through a handed-over port against a direct loopback connection, and a connection's round
// trip through the relay against a direct one. The relayed port is a listener on [::1] handed
// over as orbrand-confine hands its own (the sandbox's 127.0.0.1 is as separate from the host's).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <benchmark/benchmark.h>

#include "detail.hpp"
#include "hand_off.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "tavik_provider/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

orbrand_sandbox::Tools built_tools() {
  return {"/usr/bin/bwrap", std::filesystem::path(ORBRAND_BINARY_DIR) / "src/orbrandd/orbrand-confine"};
}

// Start to the first output line of /bin/echo; the session is then ended outside the timing.
void first_line(benchmark::State& state) {
  const bool sandboxed = state.range(0) == 1;
  if (sandboxed && !orbrand_sandbox::available(built_tools())) {
    state.SkipWithError("the sandbox does not work here");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    tavik_provider::process::Spawn spawn;
    spawn.program = "/bin/echo";
    spawn.args = {"{}"};
    spawn.on_line = [](base::json::Value line) {
      std::vector<tavik_provider::events::ProviderEvent> out;
      out.push_back(tavik_provider::events::ProviderEvent::Message{line.dump(), std::nullopt});
      return out;
    };
    if (sandboxed) {
      orbrand_sandbox::seatbelt::Confinement confinement;
      confinement.ports = {4321};
      tavik_provider::SessionConfig config;
      confinement.launcher(built_tools()).value().configure(config);
      spawn.launch = tavik_provider::process::Launch::of(config);
    }
    auto [process, events] = tavik_provider::process::JsonlProcess::spawn(std::move(spawn)).value();
    if (!events.receive()) state.SkipWithError("no output");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    while (events.receive()) {
    }
  }
}
BENCHMARK(first_line)->Arg(0)->Arg(1)->ArgName("sandboxed")->UseManualTime()->Unit(benchmark::kMillisecond);

int listen_loopback(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

int connect_loopback(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connected;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A host service on 127.0.0.1: each connection is read to its end (or to its first byte, when
// `first_byte_only`), then answered with one byte.
class HostService {
 public:
  explicit HostService(bool first_byte_only) : first_byte_only_(first_byte_only) {
    fd_ = listen_loopback(AF_INET, 0);
    port_ = port_of(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~HostService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      for (;;) {
        const ssize_t n = ::read(c, buffer.data(), first_byte_only_ ? 1 : buffer.size());
        if (n <= 0 || first_byte_only_) break;
      }
      ::send(c, "k", 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  bool first_byte_only_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener on [::1] at the host service's port, handed to the relay as a sandbox's would be.
struct RelayedPort {
  std::shared_ptr<const void> keep_alive;
  bool ok = false;

  explicit RelayedPort(std::uint16_t port) {
    const int listener = listen_loopback(AF_INET6, port);
    if (listener < 0) return;
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    keep_alive = orbrand_sandbox::detail::relay_ports(pair[0], {port});
    ok = orbrand_sandbox::hand_off::send(pair[1], std::span<const int>(&listener, 1)) == 0;
    ::close(listener);
    ::close(pair[1]);
  }
};

constexpr std::size_t total_bytes = std::size_t{256} << 20;

// 256 MiB to the host service, then its one-byte answer.
void throughput(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  HostService service(false);
  RelayedPort relay(service.port());
  if (relayed && !relay.ok) {
    state.SkipWithError("this host has no ::1");
    return;
  }
  std::vector<char> chunk(1 << 20, 'x');
  for (auto _ : state) {
    const int fd = connect_loopback(relayed ? AF_INET6 : AF_INET, service.port());
    std::size_t sent = 0;
    while (sent < total_bytes) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char answer;
    if (::read(fd, &answer, 1) != 1) state.SkipWithError("no answer");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}
BENCHMARK(throughput)->Arg(0)->Arg(1)->ArgName("relayed")->Unit(benchmark::kMillisecond)->UseRealTime();

// Connect, one byte there, one byte back, close.
void connect_round_trip(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  HostService service(true);
  RelayedPort relay(service.port());
  if (relayed && !relay.ok) {
    state.SkipWithError("this host has no ::1");
    return;
  }
  for (auto _ : state) {
    const int fd = connect_loopback(relayed ? AF_INET6 : AF_INET, service.port());
    ::send(fd, "p", 1, MSG_NOSIGNAL);
    char answer;
    if (::read(fd, &answer, 1) != 1) state.SkipWithError("no answer");
    ::close(fd);
  }
}
BENCHMARK(connect_round_trip)->Arg(0)->Arg(1)->ArgName("relayed")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
