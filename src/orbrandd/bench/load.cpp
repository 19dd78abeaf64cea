// orbrandd-load: drives a daemon over its real socket and prints what it measured.
//
//   orbrandd-load [--quick] [SCENARIO...]        against bench daemons it starts itself
//   orbrandd-load --socket PATH [rtt] [churn]   against a daemon already serving there
//   orbrandd-load daemon FLAGS...               the bench daemon (see load_daemon.cpp)
//
// Scenarios: rtt isolation fanout stuck frames churn ceiling lines hostile (all when none is named).
// rtt gives the round trips of hello, status, list_bots and items beside a bare Unix-socket echo
// taken in the same run, each as a multiple of the echo's.
// A bench daemon is this program run as `daemon` in a child process with a home folder of its
// own, so that its memory, CPU time, descriptors and threads can be read from /proc.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool quick = false;

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double p50 = 0, p99 = 0;
  std::size_t count = 0;
};

Spread spread(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.p50 = values[values.size() / 2];
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  return s;
}

// In microseconds, for the round trips of a few.
std::string shown_us(const Spread& s) {
  char text[96];
  std::snprintf(text, sizeof text, "p50 %7.1f us  p99 %7.1f us  (n=%zu)", s.p50 * 1000, s.p99 * 1000, s.count);
  return text;
}

std::string shown(const Spread& s) {
  char text[96];
  std::snprintf(text, sizeof text, "p50 %8.3f ms  p99 %8.3f ms  (n=%zu)", s.p50, s.p99, s.count);
  return text;
}

// One client connection with bounded, blocking line reads.
class Conn {
 public:
  explicit Conn(const fs::path& socket, int receive_buffer = 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string got = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return got;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends the line and gives the reply's round trip in ms, or nothing. Events on the way are
  // skipped; `any_line`: the first line is the answer (the echo).
  std::optional<double> ask(const std::string& request, bool any_line = false) {
    const auto start = Clock::now();
    if (!send(request)) return std::nullopt;
    for (;;) {
      auto got = line();
      if (!got) return std::nullopt;
      if (any_line || got->starts_with(R"({"kind":"reply")")) return ms_since(start);
    }
  }
  int fd() const { return fd_; }
  // The daemon closed the connection (or it failed).
  bool ended() const { return ended_ || fd_ < 0; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

const std::string hello = "{\"id\":1,\"method\":\"hello\",\"params\":{\"version\":1}}\n";
const std::string list_bots = "{\"id\":2,\"method\":\"list_bots\"}\n";
const std::string status = "{\"id\":6,\"method\":\"status\"}\n";
const std::string subscribe = "{\"id\":3,\"method\":\"subscribe\"}\n";
std::string items(int limit) {
  return "{\"id\":4,\"method\":\"items\",\"params\":{\"bot\":\"b1\",\"limit\":" + std::to_string(limit) + "}}\n";
}
const std::string slow = "{\"id\":5,\"method\":\"search\",\"params\":{\"query\":\"hold\"}}\n";

Spread round_trips(Conn& conn, const std::string& request, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i)
    if (auto took = conn.ask(request)) times.push_back(*took);
  return spread(std::move(times));
}

// The emission time an event line carries ("t=<ns>;"), or 0.
std::int64_t stamp_of(const std::string& line) {
  const auto at = line.find("t=");
  if (at == std::string::npos) return 0;
  return std::strtoll(line.c_str() + at + 2, nullptr, 10);
}

std::string proc_value(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  return "";
}
long kib(pid_t pid, const std::string& key) { return std::atol(proc_value(pid, key).c_str()); }
std::size_t entries(const fs::path& folder) {
  std::error_code error;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
    ++n;
  return n;
}
std::size_t fds(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
std::size_t tasks(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }
// User and system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  unsigned long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stoul(field);
    if (i == 15) {
      system = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A bench daemon in a child process, on a socket in a folder of its own; stopped with SIGTERM.
class BenchDaemon {
 public:
  BenchDaemon(const std::vector<std::string>& flags, std::optional<rlim_t> descriptors = std::nullopt) {
    char folder_template[] = "/tmp/orbrandd-load-XXXXXX";
    home_ = ::mkdtemp(folder_template);
    socket_ = home_ / "orbrandd.sock";
    const auto log = home_ / "daemon.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("ORBRAND_HOME", home_.c_str(), 1);
      ::setenv("ORBRAND_SOCKET", socket_.c_str(), 1);
      ::setenv("ORBRAND_VAULT", "memory", 1);
      if (!std::getenv("SPDLOG_LEVEL")) ::setenv("SPDLOG_LEVEL", "warn", 1);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 2);
      if (descriptors) {
        rlimit limit{*descriptors, *descriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> words = {"orbrandd-load", "daemon"};
      words.insert(words.end(), flags.begin(), flags.end());
      std::vector<char*> argv;
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    // Ready once it answers a hello.
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      Conn conn(socket_);
      if (conn.ok() && conn.ask(hello)) return;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "the bench daemon did not start; see %s\n", log.c_str());
  }
  ~BenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& socket() const { return socket_; }
  std::string log() const {
    std::ifstream in(home_ / "daemon.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path home_;
  fs::path socket_;
  pid_t pid_ = -1;
};

// An echo server on a Unix socket, for the bare round trip beside the daemon's.
class Echo {
 public:
  Echo() {
    char folder_template[] = "/tmp/orbrandd-echo-XXXXXX";
    folder_ = ::mkdtemp(folder_template);
    socket_ = folder_ / "echo.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      char chunk[65536];
      for (;;) {
        const auto n = ::recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0 || ::send(peer, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(peer);
    });
  }
  ~Echo() {
    thread_.join();
    ::close(listener_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path folder_, socket_;
  int listener_ = -1;
  std::thread thread_;
};

// Round trips of requests to a daemon beside the bare echo on the same machine at the same time:
// each request kind (and the echo) on a connection of its own, asked back to back in short
// blocks that take turns, so that a change in the machine's load falls on all of them alike.
// Each line gives the kind's p50 and p99 and its p50 as a multiple of the echo's.
struct Asked {
  std::string label;
  std::string request;
  int every = 1;  // asked this many times fewer than the echo
};

void beside_echo(const fs::path& socket, const std::vector<Asked>& asked, int rounds) {
  constexpr int block = 50;
  Echo echo;
  Conn bare(echo.socket());
  std::vector<std::unique_ptr<Conn>> conns;
  for (std::size_t i = 0; i < asked.size(); ++i) conns.push_back(std::make_unique<Conn>(socket));
  std::vector<double> floor;
  std::vector<std::vector<double>> times(asked.size());
  for (int done = 0; done < rounds; done += block) {
    for (int n = 0; n < block; ++n)
      if (auto took = bare.ask(hello, true)) floor.push_back(*took);
    for (std::size_t i = 0; i < asked.size(); ++i)
      for (int n = 0; n < block / asked[i].every; ++n)
        if (auto took = conns[i]->ask(asked[i].request)) times[i].push_back(*took);
  }
  const Spread echoed = spread(std::move(floor));
  std::printf("  %-28s %s\n", "unix-socket echo", shown_us(echoed).c_str());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Spread s = spread(std::move(times[i]));
    std::printf("  %-28s %s  %6.1fx the echo\n", asked[i].label.c_str(), shown_us(s).c_str(),
                echoed.p50 > 0 ? s.p50 / echoed.p50 : 0.0);
  }
}

// 1. Round trips on an idle daemon, beside a bare Unix-socket echo.
void rtt(const std::optional<fs::path>& socket) {
  const int rounds = quick ? 300 : 3000;
  std::printf("\n== round trips on an idle daemon (%d rounds)\n", rounds);
  auto measure = [&](const fs::path& path, const std::string& label, bool with_items) {
    std::vector<Asked> asked = {{"hello" + label, hello}, {"status" + label, status}, {"list_bots" + label, list_bots}};
    if (with_items) {
      asked.push_back({"items 100" + label, items(100)});
      asked.push_back({"items 1000" + label, items(1000), 10});
    }
    beside_echo(path, asked, rounds);
  };
  if (socket) return measure(*socket, "", true);
  for (int bots : {20, 200}) {
    BenchDaemon daemon({"--bots", std::to_string(bots)});
    measure(daemon.socket(), " (" + std::to_string(bots) + " bots)", bots == 20);
  }
}

// 2. list_bots while K other connections each hold a 5 s request.
void isolation() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("\n== isolation: list_bots p99 while K connections each hold a 5 s request\n");
  BenchDaemon daemon({"--slow-ms", "5000"});
  for (unsigned k : {0u, cores, 4 * cores, 64u, 256u}) {
    std::vector<std::unique_ptr<Conn>> holders;
    for (unsigned i = 0; i < k; ++i) {
      holders.push_back(std::make_unique<Conn>(daemon.socket()));
      holders.back()->send(slow);
    }
    std::this_thread::sleep_for(300ms);
    Conn conn(daemon.socket());
    const auto s = round_trips(conn, list_bots, quick ? 100 : 500);
    std::printf("  K=%-4u list_bots %s\n", k, shown(s).c_str());
    for (auto& holder : holders) holder->line(20s);
  }
}

// A subscriber on a thread of its own: counts the event lines it reads and how long each took
// from its emission.
class Subscriber {
 public:
  Subscriber(const fs::path& socket, bool reading = true, int receive_buffer = 0)
      : conn_(socket, receive_buffer) {
    conn_.send(subscribe);
    if (!reading) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        auto line = conn_.line(200ms);
        if (!line) {
          if (conn_.ended()) return;
          continue;
        }
        if (!line->starts_with(R"({"kind":"event")")) continue;
        const auto sent = stamp_of(*line);
        std::lock_guard lock(mutex_);
        if (!counting_) continue;
        bytes_ += line->size() + 1;
        ++events_;
        if (sent > 0) latencies_.push_back(static_cast<double>(monotonic_ns() - sent) / 1e6);
      }
    });
  }
  ~Subscriber() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void count(bool on) {
    std::lock_guard lock(mutex_);
    counting_ = on;
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  Conn conn_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  bool counting_ = false;
  std::size_t events_ = 0, bytes_ = 0;
  std::vector<double> latencies_;
};

// 3. Fan-out of deltas, 2 KB bot records and 10 KB items to 1, 3, 10, 50 subscribers.
void fanout() {
  std::printf("\n== fan-out: events/s delivered, emit-to-read latency, daemon CPU per event\n");
  struct Kind {
    const char* name;
    int rate;
  };
  const double window = quick ? 1.0 : 3.0;
  for (const Kind kind : {Kind{"delta", 2000}, Kind{"bot", 1000}, Kind{"item", 1000}}) {
    BenchDaemon daemon({"--bots", "20", "--events", std::string(kind.name) + ":" + std::to_string(kind.rate)});
    for (int n : {1, 3, 10, 50}) {
      std::vector<std::unique_ptr<Subscriber>> subscribers;
      for (int i = 0; i < n; ++i) subscribers.push_back(std::make_unique<Subscriber>(daemon.socket()));
      std::this_thread::sleep_for(500ms);
      const double cpu_before = cpu_seconds(daemon.pid());
      for (auto& s : subscribers) s->count(true);
      std::this_thread::sleep_for(std::chrono::duration<double>(window));
      for (auto& s : subscribers) s->count(false);
      const double cpu = cpu_seconds(daemon.pid()) - cpu_before;
      std::size_t delivered = 0;
      std::vector<double> latencies;
      for (auto& s : subscribers) {
        delivered += s->events();
        auto more = s->latencies();
        latencies.insert(latencies.end(), more.begin(), more.end());
      }
      const double emitted = kind.rate * window;
      std::printf("  %-5s x%-3d %8.0f events/s delivered  %s  CPU %6.1f us/event emitted\n", kind.name, n,
                  static_cast<double>(delivered) / window, shown(spread(std::move(latencies))).c_str(),
                  cpu / emitted * 1e6);
    }
  }
}

// 4. A subscriber that never reads under 1000 10 KB events/s: daemon RSS over time, and the
// other clients' p99.
void stuck() {
  const int waiting_mib = 64;
  std::printf("\n== stuck subscriber under 1000 item events/s (waiting cap %d MiB)\n", waiting_mib);
  BenchDaemon daemon({"--events", "item:1000", "--waiting-mib", std::to_string(waiting_mib)});
  Subscriber reader(daemon.socket());
  Conn asking(daemon.socket());
  std::printf("  before: list_bots %s\n", shown(round_trips(asking, list_bots, 300)).c_str());
  Subscriber never(daemon.socket(), false, 4096);
  const int seconds = quick ? 8 : 14;
  std::vector<double> during;
  for (int i = 0; i < seconds * 2; ++i) {
    const auto start = Clock::now();
    auto s = round_trips(asking, list_bots, 20);
    during.push_back(s.p99);
    std::this_thread::sleep_until(start + 500ms);
    if (i % 2 == 1)
      std::printf("  t=%2ds RSS %7ld KiB%s\n", (i + 1) / 2, kib(daemon.pid(), "VmRSS"),
                  daemon.log().find("closing a client connection") != std::string::npos ? "  (stuck client closed)"
                                                                                         : "");
  }
  std::printf("  during: list_bots p99 of the half-second p99s %s\n", shown(spread(during)).c_str());
}

// 5. Pictures at 30/s x 200 KB beside deltas: throughput per watching client, a slow reader's
// memory, and how long a delta waits behind a picture.
void frames() {
  std::printf("\n== frames 30/s x 200 KB, with 100 deltas/s\n");
  BenchDaemon daemon({"--frames", "30:204800", "--events", "delta:100"});
  Subscriber watcher(daemon.socket());
  Subscriber slow_reader(daemon.socket(), false, 4096);
  std::this_thread::sleep_for(500ms);
  watcher.count(true);
  const double window = quick ? 2.0 : 5.0;
  const long rss_start = kib(daemon.pid(), "VmRSS");
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  watcher.count(false);
  std::printf("  %.1f MB/s to the watching client; daemon RSS %ld -> %ld KiB with a reader that never reads\n",
              static_cast<double>(watcher.bytes()) / window / 1e6, rss_start, kib(daemon.pid(), "VmRSS"));
  std::printf("  events and frames emit-to-read %s\n", shown(spread(watcher.latencies())).c_str());
}

// 6. Connection churn, then descriptors and threads back to their baseline.
void churn(const std::optional<fs::path>& socket) {
  std::optional<BenchDaemon> daemon;
  if (!socket) daemon.emplace(std::vector<std::string>{"--events", "delta:200"});
  const fs::path path = socket ? *socket : daemon->socket();
  const pid_t pid = daemon ? daemon->pid() : 0;
  std::printf("\n== churn: connect + hello + list_bots + close\n");
  const std::size_t fd_base = pid ? fds(pid) : 0, task_base = pid ? tasks(pid) : 0;
  auto once = [&] {
    Conn conn(path);
    return conn.ok() && conn.ask(hello) && conn.ask(list_bots);
  };
  const int sequential = quick ? 500 : 2000;
  auto start = Clock::now();
  int good = 0;
  for (int i = 0; i < sequential; ++i) good += once();
  std::printf("  sequential   %8.0f connections/s (%d of %d served)\n", sequential / (ms_since(start) / 1000),
              good, sequential);
  const int total = quick ? 2000 : 10000, parallel = 100;
  std::atomic<int> served = 0;
  start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t)
      threads.emplace_back([&, t] {
        for (int i = t; i < total; i += parallel) {
          if (i % 10 == 0) {
            // Subscribed, then gone without a word.
            Conn conn(path);
            conn.send(subscribe);
            conn.line(5s);
            ::shutdown(conn.fd(), SHUT_RDWR);
            served += 1;
          } else {
            served += once();
          }
        }
      });
    for (auto& thread : threads) thread.join();
  }
  std::printf("  %d parallel %8.0f connections/s (%d of %d served; one in ten subscribed and dropped)\n", parallel,
              total / (ms_since(start) / 1000), served.load(), total);
  if (!pid) return;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && (fds(pid) > fd_base || tasks(pid) > task_base)) std::this_thread::sleep_for(100ms);
  std::printf("  descriptors %zu -> %zu, threads %zu -> %zu (baseline -> after, once events flowed)\n", fd_base,
              fds(pid), task_base, tasks(pid));
}

// 7. With the descriptor limit lowered, a flood of connections; the daemon must serve again.
void ceiling() {
  std::printf("\n== descriptor ceiling: limit 128, 400 connections at once\n");
  BenchDaemon daemon({}, 128);
  {
    std::vector<std::unique_ptr<Conn>> flood;
    for (int i = 0; i < 400; ++i) {
      flood.push_back(std::make_unique<Conn>(daemon.socket()));
      flood.back()->send(hello);
    }
    std::this_thread::sleep_for(1s);
  }
  const auto start = Clock::now();
  bool again = false;
  while (!again && ms_since(start) < 30000) {
    Conn conn(daemon.socket());
    again = conn.ok() && conn.ask(hello).has_value();
    if (!again) std::this_thread::sleep_for(50ms);
  }
  std::printf("  alive: %s; serves again: %s after %.0f ms\n", ::kill(daemon.pid(), 0) == 0 ? "yes" : "no",
              again ? "yes" : "no", ms_since(start));
}

// 8. An 8 MB install_pack line and a 50 MB malformed line: time and the daemon's peak memory.
void lines() {
  std::printf("\n== large lines\n");
  struct Case {
    const char* name;
    std::size_t bytes;
    bool good;
  };
  for (const Case c : {Case{"install_pack 8 MB", 8u << 20, true}, Case{"malformed 50 MB", 50u << 20, false}}) {
    BenchDaemon daemon({});
    const long peak_before = kib(daemon.pid(), "VmHWM");
    std::string line = R"({"id":7,"method":"install_pack","params":{"pack":")";
    line.append(c.bytes, 'p');
    line += c.good ? "\",\"rehearsal\":false}}\n" : "\n";
    Conn conn(daemon.socket());
    const auto start = Clock::now();
    conn.send(line);
    // The malformed line gets no reply: the hello after it shows when it was dealt with.
    const auto answered = conn.ask(c.good ? std::string() : hello);
    std::printf("  %-18s %8.1f ms  peak RSS %ld -> %ld KiB (%.1fx the line)%s\n", c.name, ms_since(start),
                peak_before, kib(daemon.pid(), "VmHWM"),
                static_cast<double>(kib(daemon.pid(), "VmHWM") - peak_before) * 1024 / static_cast<double>(c.bytes),
                answered ? "" : "  NO REPLY");
  }
}

// 9. Eight clients that each send 2000 `items` requests in one write and read no reply, then
// leave: an honest client's hello meanwhile, the daemon's memory, and how long it works on for
// clients that have gone.
void hostile() {
  constexpr int clients = 8, requests = 2000;
  std::printf("\n== %d clients sending %d items requests each without reading, then leaving\n", clients, requests);
  BenchDaemon daemon({"--bots", "20"});
  const pid_t pid = daemon.pid();
  Conn honest(daemon.socket());
  std::printf("  before: hello %s; RSS %ld KiB\n", shown(round_trips(honest, hello, 300)).c_str(), kib(pid, "VmRSS"));
  std::string flood;
  for (int i = 0; i < requests; ++i) flood += items(100);
  std::vector<std::unique_ptr<Conn>> hostile;
  std::vector<std::thread> senders;
  for (int i = 0; i < clients; ++i) {
    hostile.push_back(std::make_unique<Conn>(daemon.socket()));
    senders.emplace_back([&conn = *hostile.back(), &flood] { conn.send(flood); });
  }
  std::vector<double> during;
  long rss_peak = 0;
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    if (auto took = honest.ask(hello)) during.push_back(*took);
    rss_peak = std::max(rss_peak, kib(pid, "VmRSS"));
  }
  std::printf("  during: hello %s; RSS at most %ld KiB\n", shown(spread(during)).c_str(), rss_peak);
  // Gone: a sender still blocked in its write is woken by the shut-down.
  for (auto& conn : hostile) ::shutdown(conn->fd(), SHUT_RDWR);
  for (auto& sender : senders) sender.join();
  hostile.clear();
  const auto left = Clock::now();
  const double cpu_left = cpu_seconds(pid);
  // Working on: more than 20 ms of CPU time in a quarter of a second.
  double busy_until = 0;
  for (double last = cpu_left; ms_since(left) < 300'000;) {
    std::this_thread::sleep_for(250ms);
    const double now = cpu_seconds(pid);
    if (now - last > 0.02) {
      busy_until = ms_since(left) / 1000;
    } else if (ms_since(left) / 1000 > busy_until + 2) {
      break;
    }
    last = now;
  }
  std::printf("  after they left: busy for %.2f s more, %.2f s of CPU; RSS %ld KiB; hello %s\n", busy_until,
              cpu_seconds(pid) - cpu_left, kib(pid, "VmRSS"), shown(round_trips(honest, hello, 300)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "daemon") return orbrandd_load::run_daemon({args.begin() + 1, args.end()});
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<fs::path> socket;
  std::vector<std::string> scenarios;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (args[i] == "--help" || args[i].starts_with("-")) {
      std::printf(
          "usage: orbrandd-load [--quick] [rtt|isolation|fanout|stuck|frames|churn|ceiling|lines|hostile]...\n"
          "       orbrandd-load --socket PATH [rtt|churn]...\n");
      return args[i] == "--help" ? 0 : 2;
    } else {
      scenarios.push_back(args[i]);
    }
  }
  if (scenarios.empty())
    scenarios = socket ? std::vector<std::string>{"rtt", "churn"}
                       : std::vector<std::string>{"rtt", "isolation", "fanout", "stuck", "frames", "churn", "ceiling",
                                                  "lines", "hostile"};
  // Room for the flood and the parallel clients on this side.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::map<std::string, std::function<void()>> known = {
      {"rtt", [&] { rtt(socket); }},        {"isolation", isolation}, {"fanout", fanout},
      {"stuck", stuck},                     {"frames", frames},       {"churn", [&] { churn(socket); }},
      {"ceiling", ceiling},                 {"lines", lines},         {"hostile", hostile},
  };
  for (const auto& name : scenarios) {
    const auto found = known.find(name);
    if (found == known.end()) {
      std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
      return 2;
    }
    if (socket && name != "rtt" && name != "churn") {
      std::fprintf(stderr, "%s needs the bench daemon\n", name.c_str());
      return 2;
    }
    found->second();
    std::fflush(stdout);
  }
  return 0;
}
