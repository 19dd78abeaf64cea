// What the sandbox costs: start to first output line through the launcher against a direct start,
// bytes through a handed-over port against a direct loopback connection, and a connection's round
// trip through the relay against a direct one. The relayed port is a listener on [::1] handed
// over as orbrand-confine hands its own (the sandbox's 127.0.0.1 is as separate from the host's).

#include <chrono>
#include <cstring>
#include <functional>

#include <benchmark/benchmark.h>

#include "detail.hpp"
#include "hand_off.hpp"
#include "loopback.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "tavik_provider/process.hpp"

namespace {

using namespace sandbox_bench;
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

// A listener on [::1] at the host service's port, handed to the relay as a sandbox's would be.
struct RelayedPort {
  std::shared_ptr<const void> keep_alive;
  bool ok = false;

  explicit RelayedPort(std::uint16_t port) {
    const int listener = listen_loopback(AF_INET6, port);
    if (listener < 0) return;
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    auto relayed = orbrand_sandbox::detail::relay_ports(pair[0], {port});
    if (relayed) keep_alive = std::move(*relayed);
    ok = relayed && orbrand_sandbox::hand_off::send(pair[1], std::span<const int>(&listener, 1)) == 0;
    ::close(listener);
    ::close(pair[1]);
  }
};

// 256 MiB to the host service, then its one-byte answer.
void throughput(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  HostService service(false);
  RelayedPort relay(service.port());
  if (relayed && !relay.ok) {
    state.SkipWithError("this host has no ::1");
    return;
  }
  for (auto _ : state) {
    const int fd = connect_loopback(relayed ? AF_INET6 : AF_INET, service.port());
    if (!push_bytes(fd, total_bytes)) state.SkipWithError("no answer");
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
