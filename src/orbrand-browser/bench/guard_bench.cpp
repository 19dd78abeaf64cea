// Figures for a bot's browser behind its guard: request latency (p50/p99) through the guard against
// the same requests sent straight to the fixture-page server, 100 parallel CONNECT tunnels moving
// 10 MB each against 100 direct connections, and the whole launch until the record is returned
// against starting the browser with the same arguments and waiting only for its first answer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_browser/browser.hpp"
#include "orbrand_browser/guard.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_browser;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Opens a TCP connection to a loopback port. The caller owns the descriptor and closes it; -1
// means that the socket or the connection failed.
int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Turns off Nagle's algorithm, so small writes are not held back and do not add delay to the
  // latency figures.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Repeats until all bytes are taken, as one `send` may accept only a part. An empty input succeeds
// at once.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `MSG_NOSIGNAL` makes a closed peer an error return here instead of a SIGPIPE that would end
    // the process.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer closes; the number of bytes read.
std::size_t drain(int fd) {
  std::vector<char> buffer(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    const auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A clean close and an error both end the loop, so callers judge success by the count alone.
    if (got <= 0) return total;
    total += static_cast<std::size_t>(got);
  }
}

// Reads up to and including the end of a reply head; false when the connection ends first.
bool read_head(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 65536) {
    // One byte at a time, so nothing past the blank line is consumed: those bytes belong to the
    // tunnel and must be left for `drain`.
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head += c;
    // A complete head with any status other than 200 also gives false, as does one that reaches
    // 65,536 bytes without ending.
    if (head.ends_with("\r\n\r\n")) return head.starts_with("HTTP/1.1 200");
  }
  return false;
}

// One fixture-page request, straight or through the guard, read to its end.
std::size_t fetch(std::uint16_t connect_to, std::uint16_t server, bool through_guard, const std::string& path) {
  const int fd = connect_local(connect_to);
  if (fd < 0) return 0;
  // A proxy needs the absolute URL to know where to go; a direct request carries the path only.
  const std::string target =
      through_guard ? "http://127.0.0.1:" + std::to_string(server) + path : path;
  // `Connection: close` is needed because `drain` returns only when the peer closes; a kept-alive
  // connection would leave it waiting.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server) +
                              "\r\nConnection: close\r\n\r\n";
  // Zero stands for failure to the caller. The count includes the reply's head, and the status is
  // not looked at.
  std::size_t got = send_all(fd, request) ? drain(fd) : 0;
  ::close(fd);
  return got;
}

// The guard and this struct share the site list. Members are destroyed in reverse order, so the
// guard goes before the list handle and the page server.
struct Fixture {
  testing_support::FakeService pages{"pages"};
  std::shared_ptr<Sites> sites = std::make_shared<Sites>();
  std::unique_ptr<Guard> guard;

  Fixture() {
    // The loopback address is put on the list before the guard starts, because the benchmarks'
    // requests all go there.
    sites->replace({"127.0.0.1"});
    // A failed start leaves `guard` null, which `ok` reports and the benchmarks check before using
    // it.
    if (auto started = Guard::start(sites)) guard = std::move(*started);
  }
  bool ok() const { return pages.ok() && guard; }
};

Fixture& fixture() {
  // Built on the first call and kept until the program exits, so start-up is not repeated for each
  // benchmark.
  static Fixture shared;
  return shared;
}

// Arg 0: straight to the server; 1: through the guard.
void BM_RequestLatency(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok()) {
    state.SkipWithError("the fixture server or the guard did not start");
    return;
  }
  const bool through = state.range(0) == 1;
  // Only the port connected to changes; the request names the page server's port in both cases.
  const auto to = through ? f.guard->port() : f.pages.port();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto began = Clock::now();
    const auto got = fetch(to, f.pages.port(), through, "/");
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    // Checked before the sample is stored, so failed requests never enter the percentiles.
    if (got == 0) {
      state.SkipWithError("a request failed");
      return;
    }
    micros.push_back(took);
    // The benchmark uses manual time in seconds, hence the division: 250 microseconds is reported
    // as 0.00025.
    state.SetIterationTime(took / 1e6);
  }
  std::sort(micros.begin(), micros.end());
  // Cuts the position down to a whole index and keeps it inside the samples. With the 2000 fixed
  // iterations, 0.50 picks index 1000 and 0.99 picks 1980.
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetLabel(through ? "through the guard" : "direct");
}
BENCHMARK(BM_RequestLatency)->Arg(0)->Arg(1)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Together these make 100 × 10,485,760 = 1,048,576,000 bytes of page data for each iteration.
constexpr int tunnels = 100;
constexpr std::size_t tunnel_bytes = 10 * 1024 * 1024;

// 100 connections at once, each fetching 10 MB: straight (Arg 0) or inside a CONNECT tunnel (Arg 1).
void BM_ParallelTunnels(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok()) {
    state.SkipWithError("the fixture server or the guard did not start");
    return;
  }
  const bool through = state.range(0) == 1;
  const std::uint16_t server = f.pages.port();
  const std::string path = "/big?n=" + std::to_string(tunnel_bytes);
  for (auto _ : state) {
    // Atomic because all the workers add to them; read only after the joins.
    std::atomic<std::size_t> moved{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < tunnels; ++i) {
      // Captures by reference, which holds because every worker is joined before the iteration's
      // variables go out of scope.
      workers.emplace_back([&] {
        const int fd = connect_local(through ? f.guard->port() : server);
        if (fd < 0) {
          ++failed;
          return;
        }
        const std::string target = "127.0.0.1:" + std::to_string(server);
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
        bool ready = true;
        // The tunnel must be confirmed before the page request is sent. After that the same GET
        // goes through it as on a direct connection, so both cases ask for the same data.
        if (through) ready = send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n") && read_head(fd);
        const auto got = ready && send_all(fd, request) ? drain(fd) : 0;
        // `got` is zero when the handshake or the send failed, so those cases count as failures
        // here too.
        if (got < tunnel_bytes) ++failed;
        moved += got;
        ::close(fd);
      });
    }
    for (auto& worker : workers) worker.join();
    if (failed > 0) {
      state.SkipWithError("a connection moved less than 10 MB");
      return;
    }
    // The setter replaces the total, so the earlier one is read back and added to; otherwise only
    // the last iteration would count.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(moved.load()));
  }
  state.SetLabel(through ? "CONNECT tunnels through the guard" : "direct");
}
BENCHMARK(BM_ParallelTunnels)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string browser_program() {
  return (testing_support::source_dir() / "tests/peers/chromium").string();
}

// The whole launch until the record is returned (guard, version probe, page set-up, guards on).
void BM_LaunchRecord(benchmark::State& state) {
  if (!fs::exists("/usr/lib/chromium/chromium")) {
    state.SkipWithError("Chromium is not installed");
    return;
  }
  testing_support::TempHome home;
  int n = 0;
  for (auto _ : state) {
    // A new directory for each launch, so that no run starts from a profile an earlier one has
    // filled.
    const auto profile = home.path() / ("launch-" + std::to_string(n++));
    auto browser = Browser::launch(browser_program(), profile, {"127.0.0.1"});
    // Only the launch is timed; closing the browser and deleting its profile happen while the
    // clock is stopped.
    state.PauseTiming();
    if (!browser) {
      state.SkipWithError(browser.error().to_string().c_str());
      return;
    }
    (*browser)->close();
    // Destroys the browser object before its profile directory is removed.
    browser->reset();
    fs::remove_all(profile);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchRecord)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Chromium started with the same arguments on its pipe, waiting only for its first answer.
void BM_LaunchBareChromium(benchmark::State& state) {
  // The bare browser still needs the fixture, because its arguments include the guard's port.
  auto& f = fixture();
  if (!fs::exists("/usr/lib/chromium/chromium") || !f.ok()) {
    state.SkipWithError("Chromium is not installed or the guard did not start");
    return;
  }
  testing_support::TempHome home;
  const auto program = browser_program();
  // Probed once outside the loop, so this benchmark leaves out a cost that the full launch
  // includes.
  const auto major = probe_version(program);
  int n = 0;
  for (auto _ : state) {
    const auto profile = home.path() / ("bare-" + std::to_string(n++));
    fs::create_directories(profile);
    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    // Moved above 4 so that placing the child's 3 and 4 cannot overwrite them.
    const int three = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 5), four = ::fcntl(replies[1], F_DUPFD_CLOEXEC, 5);
    ::close(commands[0]);
    ::close(replies[1]);
    auto started = spawn(program, launch_arguments(profile, user_agent(major), f.guard->port()), three, four, -1);
    ::close(three);
    ::close(four);
    // The parent's copies of the child's ends are closed by now, so if the browser exits, the read
    // below gets end of file instead of waiting forever.
    bool answered = false;
    if (started) {
      const std::string ask = std::string(R"({"id":1,"method":"Target.getTargets","params":{}})") + '\0';
      if (::write(commands[1], ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
        char c = 1;
        // Reads single bytes up to the zero that ends the first message; its content is not
        // examined.
        while (::read(replies[0], &c, 1) == 1)
          if (c == '\0') {
            answered = true;
            break;
          }
      }
    }
    state.PauseTiming();
    ::close(commands[1]);
    ::close(replies[0]);
    if (started) {
      const pid_t pid = *started;
      // The negative id signals the whole process group, reaching helper processes as well; if
      // that fails, the one process is killed.
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      // Repeats when a signal interrupts the wait, so the child is reaped before its profile is
      // deleted.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    fs::remove_all(profile);
    // Checked after the clean-up, so a browser that gave no answer is still killed and its profile
    // removed.
    if (!answered) {
      state.SkipWithError("the browser did not answer");
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchBareChromium)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
