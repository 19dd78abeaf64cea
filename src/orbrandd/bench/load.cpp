// orbrandd-load: drives a daemon over its real socket and prints what it measured.
//
//   orbrandd-load [--quick] [SCENARIO...]        against bench daemons it starts itself
//   orbrandd-load --socket PATH [rtt] [churn]   against a daemon already serving there
//   orbrandd-load daemon FLAGS...               the bench daemon (see load_daemon.cpp)
//   orbrandd-load sized-echo PAGES              a bare server holding PAGES resident pages, the
//                                               floor of a request after an idle (see SizedEcho)
//
// Scenarios: rtt isolation fanout stuck frames churn ceiling lines hostile (all when none is named),
// and home, home-big-bot, home-no-indexes, home-first-start, home-year, home-decisions,
// home-year-decisions, home-requests, machine (this machine's price of waking), and home-against, home-start and
// home-year-start (with --against PROGRAM),
// run only when named: the real daemon (the program run as `serve`) on a copy of
// the store benchmarks' realistic file, 1.7 GB, made on first use; home-idle and home-year-idle
// (the first reads after an idle, beside every --against PROGRAM), home-year-burst (what a burst
// of reads leaves at rest, likewise), day (a simulated day of 50
// bots with their stand-in agent, its memory and log) and idle-wakes (an idle daemon's wakes),
// also run only when named.
// rtt gives the round trips of hello, status, list_bots and items beside a bare Unix-socket echo
// taken in the same run, each as a multiple of the echo's.
// A bench daemon is this program run as `daemon` in a child process with a home folder of its
// own, so that its memory, CPU time, descriptors and threads can be read from /proc.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "load_daemon.hpp"
#include "orbrandd/entry.hpp"
#include "realistic_store.hpp"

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
    if (!reply(request, any_line)) return std::nullopt;
    return ms_since(start);
  }
  // Sends the line and gives the reply line, or nothing.
  std::optional<std::string> reply(const std::string& request, bool any_line = false) {
    if (!send(request)) return std::nullopt;
    for (;;) {
      auto got = line();
      if (!got) return std::nullopt;
      if (any_line || got->starts_with(R"({"kind":"reply")")) return got;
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
// The fields of /proc/<pid>/stat after the command's name, numbered as proc(5) numbers them from
// 3 on, up to field `last`.
std::vector<unsigned long> stat_fields(pid_t pid, int last) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<unsigned long> fields(static_cast<std::size_t>(last) + 1, 0);
  const auto close = all.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream read(all.substr(close + 2));
  std::string field;
  for (int i = 3; i <= last && read >> field; ++i) fields[static_cast<std::size_t>(i)] = std::strtoul(field.c_str(), nullptr, 10);
  return fields;
}

// User and system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
  const auto fields = stat_fields(pid, 15);
  return static_cast<double>(fields[14] + fields[15]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The page faults of the whole process so far, threads that have ended included: a page its
// allocator or SQLite gave back and touches again costs one.
unsigned long page_faults(pid_t pid) {
  const auto fields = stat_fields(pid, 12);
  return fields[10] + fields[12];
}

// Calls `each` with the /proc folder of each thread of the process now alive.
void each_task(pid_t pid, const std::function<void(const fs::path&)>& each) {
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    each(it->path());
}

// The time the whole process has run on a CPU so far, in ns, threads that have ended included, so
// that work a request leaves to another thread is counted wherever and whenever it lands. The
// process's CPU clock is read rather than /proc's user and system times, which are in ticks of
// 10 ms, coarser than a request; the sum over /proc's live tasks would drop a thread ending between
// two readings and can go backwards.
double cpu_ns(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0)
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  return cpu_seconds(pid) * 1e9;
}

// The time the process's threads of this name (their comm) have run so far, in ms.
double named_threads_cpu_ms(pid_t pid, const std::string& name) {
  double total = 0;
  each_task(pid, [&](const fs::path& task) {
    std::string comm;
    std::getline(std::ifstream(task / "comm"), comm);
    if (comm != name) return;
    std::ifstream in(task / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e6;
  });
  return total;
}

// The context switches of all the process's threads so far, voluntary or not.
long switches(pid_t pid) {
  long total = 0;
  each_task(pid, [&](const fs::path& task) {
    std::ifstream in(task / "status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atol(line.c_str() + line.find(':') + 1);
  });
  return total;
}

// How long the daemon goes on working from now, in seconds: it is working while it takes more
// than 20 ms of CPU time in a quarter of a second, and done after two seconds without; at most
// five minutes.
double busy_for(pid_t pid) {
  const auto from = Clock::now();
  double busy_until = 0;
  for (double last = cpu_seconds(pid); ms_since(from) < 300'000;) {
    std::this_thread::sleep_for(250ms);
    const double now = cpu_seconds(pid);
    if (now - last > 0.02) {
      busy_until = ms_since(from) / 1000;
    } else if (ms_since(from) / 1000 > busy_until + 2) {
      break;
    }
    last = now;
  }
  return busy_until;
}

// How a daemon of this tool starts: the words after the program's name ("daemon" and its flags
// for the bench daemon, "serve" for the real one), what goes into its home folder first, the
// environment beside the home and the socket, and the descriptor limit.
struct DaemonStart {
  std::vector<std::string> words;
  std::function<bool(const fs::path& home)> fill_home;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<rlim_t> descriptors;
  std::chrono::seconds ready_within = 60s;
  // Another build's daemon program; none: this program.
  std::optional<fs::path> program;
  // A home folder kept from one daemon to the next (filled by the caller, left in place); none: a
  // temporary one, filled by `fill_home` and removed with the daemon.
  std::optional<fs::path> home;
};

// A daemon in a child process, on a socket in a folder of its own; stopped with SIGTERM.
class BenchDaemon {
 public:
  BenchDaemon(const std::vector<std::string>& flags, std::optional<rlim_t> descriptors = std::nullopt)
      : BenchDaemon([&] {
          DaemonStart start;
          start.words = {"daemon"};
          start.words.insert(start.words.end(), flags.begin(), flags.end());
          start.descriptors = descriptors;
          return start;
        }()) {}
  explicit BenchDaemon(const DaemonStart& start) : kept_(start.home.has_value()) {
    char folder_template[] = "/tmp/orbrandd-load-XXXXXX";
    home_ = start.home ? *start.home : fs::path(::mkdtemp(folder_template));
    socket_ = home_ / "orbrandd.sock";
    const auto log = home_ / "daemon.log";
    if (start.fill_home && !start.fill_home(home_)) return;
    const auto started = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("ORBRAND_HOME", home_.c_str(), 1);
      ::setenv("ORBRAND_SOCKET", socket_.c_str(), 1);
      ::setenv("ORBRAND_VAULT", "memory", 1);
      for (const auto& [name, value] : start.environment) ::setenv(name.c_str(), value.c_str(), 1);
      if (!std::getenv("SPDLOG_LEVEL")) ::setenv("SPDLOG_LEVEL", "warn", 1);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 2);
      if (start.descriptors) {
        rlimit limit{*start.descriptors, *start.descriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> words = {start.program ? start.program->string() : std::string("orbrandd-load")};
      words.insert(words.end(), start.words.begin(), start.words.end());
      std::vector<char*> argv;
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(start.program ? start.program->c_str() : "/proc/self/exe", argv.data());
      ::_exit(127);
    }
    // Ready once it answers a hello.
    const auto deadline = Clock::now() + start.ready_within;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // ended already, and reaped
        break;
      }
      Conn conn(socket_);
      if (conn.ok() && conn.ask(hello)) {
        ready_after_ms_ = ms_since(started);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::fprintf(stderr, "the daemon did not start; see %s\n", log.c_str());
  }
  ~BenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (kept_) return;
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& socket() const { return socket_; }
  // From the start of the process to its first answered hello; nothing when it never answered.
  std::optional<double> ready_after_ms() const { return ready_after_ms_; }
  std::string log() const {
    std::ifstream in(home_ / "daemon.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  const bool kept_;
  fs::path home_;
  fs::path socket_;
  pid_t pid_ = -1;
  std::optional<double> ready_after_ms_;
};

// A listening Unix socket in a temporary folder of its own, both gone with it.
class TempListener {
 public:
  explicit TempListener(int backlog) {
    char folder_template[] = "/tmp/orbrandd-floor-XXXXXX";
    folder_ = ::mkdtemp(folder_template);
    socket_ = folder_ / "floor.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, backlog);
  }
  ~TempListener() {
    ::close(fd_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  TempListener(const TempListener&) = delete;
  TempListener& operator=(const TempListener&) = delete;
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path folder_, socket_;
  int fd_ = -1;
};

// An echo server on a Unix socket, for the bare round trip beside the daemon's.
class Echo {
 public:
  Echo() {
    thread_ = std::thread([this] {
      const int peer = listener_.accept();
      char chunk[65536];
      for (;;) {
        const auto n = ::recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0 || ::send(peer, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(peer);
    });
  }
  ~Echo() { thread_.join(); }
  const fs::path& socket() const { return listener_.socket(); }

 private:
  TempListener listener_{4};
  std::thread thread_;
};

// The floor of a request that sends one event to each subscriber: a server on a Unix socket that,
// for each request line, writes an event line of the given size to each of its subscribers'
// sockets and then a reply line, on one thread whose CPU it counts. What the kernel does to hand
// a line to a reader asleep in poll (waking it) is in that CPU, as it is in the daemon's.
class FanoutEcho {
 public:
  FanoutEcho(int subscribers, std::size_t event_bytes)
      : event_(event_line(event_bytes)), listener_(subscribers + 1) {
    // The subscribers connect first, then the one that asks.
    thread_ = std::thread([this, subscribers] {
      std::vector<int> readers;
      for (int i = 0; i < subscribers; ++i) readers.push_back(listener_.accept());
      const int peer = listener_.accept();
      const std::string reply = R"({"kind":"reply","id":1,"ok":true})" "\n";
      std::string pending;
      char chunk[65536];
      for (;;) {
        const auto n = ::recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        const auto start = thread_cpu_ns();
        pending.append(chunk, static_cast<std::size_t>(n));
        bool failed = false;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          pending.erase(0, end + 1);
          for (const int reader : readers) failed |= ::send(reader, event_.data(), event_.size(), MSG_NOSIGNAL) < 0;
          failed |= ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) < 0;
          ++requests_;
        }
        cpu_ns_ += thread_cpu_ns() - start;
        if (failed) break;
      }
      ::close(peer);
      for (const int reader : readers) ::close(reader);
    });
  }
  ~FanoutEcho() { thread_.join(); }
  const fs::path& socket() const { return listener_.socket(); }
  // The server thread's CPU per request, in microseconds, from the receipt of a request to its
  // reply: the reads of the requests themselves are left out (their wait is not CPU, but the
  // recv that returns is a little), so the figure is at most the floor.
  double cpu_us_per_request() const {
    return requests_ > 0 ? static_cast<double>(cpu_ns_.load()) / 1e3 / static_cast<double>(requests_.load()) : 0;
  }

 private:
  static std::int64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  // An event line of `bytes` bytes in all, with its line feed.
  static std::string event_line(std::size_t bytes) {
    std::string line = R"({"kind":"event","event":{"type":"bot","filler":")";
    const std::string tail = "\"}}\n";
    if (bytes > line.size() + tail.size()) line.append(bytes - line.size() - tail.size(), 'x');
    return line + tail;
  }

  const std::string event_;
  TempListener listener_;
  std::thread thread_;
  std::atomic<std::int64_t> cpu_ns_ = 0;
  std::atomic<std::int64_t> requests_ = 0;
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

// When the event on a line was emitted (monotonic ns), or 0 when the line does not say.
using StampOf = std::function<std::int64_t(const std::string& line)>;

// A subscriber on a thread of its own: counts the event lines it reads and how long each took
// from its emission.
class Subscriber {
 public:
  Subscriber(const fs::path& socket, bool reading = true, int receive_buffer = 0, StampOf stamp = stamp_of)
      : conn_(socket, receive_buffer) {
    conn_.send(subscribe);
    if (!reading) return;
    thread_ = std::thread([this, stamp = std::move(stamp)] {
      while (!stop_) {
        auto line = conn_.line(200ms);
        if (!line) {
          if (conn_.ended()) return;
          continue;
        }
        if (!line->starts_with(R"({"kind":"event")")) continue;
        const auto sent = stamp(*line);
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
  // Forgets what was counted so far.
  void clear() {
    std::lock_guard lock(mutex_);
    events_ = bytes_ = 0;
    latencies_.clear();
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
    BenchDaemon daemon(std::vector<std::string>{});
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
  const double cpu_left = cpu_seconds(pid);
  const double busy = busy_for(pid);
  std::printf("  after they left: busy for %.2f s more, %.2f s of CPU; RSS %ld KiB; hello %s\n", busy,
              cpu_seconds(pid) - cpu_left, kib(pid, "VmRSS"), shown(round_trips(honest, hello, 300)).c_str());
}


// 10. The real daemon (its engine, store and server, as `orbrandd serve` runs them) on the
// realistic home of the store's benchmarks: 50 bots, 1M transcript items, 1M runs, 200k
// proposals, 1M audit rows, made once in the build folder and copied for the daemon, which
// writes. The floors, in the same run: a bare Unix-socket echo for the round trips, and for
// update_bot with subscribers a bare fan-out of a line of the events' size to as many readers.
// The events are the `bot` events of `update_bot`: each is the bot's whole record with its
// pending count and today's cost read from the store, the same record every new item of a thread
// sends. At a steady rate both the request-to-reply and the request-to-read times are given: an
// event late by as much as the reply waited in line for the store, not in the fan-out.

using orbrand_store::bench::median_of;
using orbrand_store::bench::RealisticHome;

// The bots' ids, as list_bots gives them.
std::vector<std::string> bot_ids(Conn& conn) {
  std::vector<std::string> ids;
  if (!conn.send(list_bots)) return ids;
  for (;;) {
    auto got = conn.line();
    if (!got) return ids;
    if (!got->starts_with(R"({"kind":"reply")")) continue;
    const std::string key = R"({"id":")";
    for (auto at = got->find(key); at != std::string::npos; at = got->find(key, at)) {
      at += key.size();
      ids.push_back(got->substr(at, got->find('"', at) - at));
    }
    return ids;
  }
}

// update_bot requests over the bots in turn, each setting a daily budget of its own, so the `bot`
// event it causes tells which request it came from and when that was sent.
class TaggedUpdates {
 public:
  TaggedUpdates(std::vector<std::string> bots, std::size_t most) : bots_(std::move(bots)), sent_(most) {}

  // The next request's line; its send time is taken now.
  std::string next() {
    const std::size_t n = next_++ % sent_.size();
    sent_[n].store(monotonic_ns(), std::memory_order_release);
    return "{\"id\":" + std::to_string(n + 100) + R"(,"method":"update_bot","params":{"id":")" +
           bots_[n % bots_.size()] + R"(","patch":{"daily_budget_usd":)" + std::to_string(first_tag + n) + ".5}}}\n";
  }
  // When the request that caused a `bot` event line was sent.
  StampOf stamp() {
    return [this](const std::string& line) -> std::int64_t {
      constexpr std::string_view key = "\"daily_budget_usd\":";
      const auto at = line.find(key);
      if (at == std::string::npos) return 0;
      const double tag = std::strtod(line.c_str() + at + key.size(), nullptr);
      if (tag < first_tag || tag >= first_tag + static_cast<double>(sent_.size())) return 0;
      return sent_[static_cast<std::size_t>(tag - first_tag)].load(std::memory_order_acquire);
    };
  }
  // When the request a reply line answers was sent, from the reply's id; 0 when it is not one of these.
  std::int64_t sent_of_reply(const std::string& line) const {
    constexpr std::string_view key = R"("id":)";
    const auto at = line.find(key);
    if (at == std::string::npos) return 0;
    const long id = std::strtol(line.c_str() + at + key.size(), nullptr, 10);
    if (id < 100 || static_cast<std::size_t>(id - 100) >= sent_.size()) return 0;
    return sent_[static_cast<std::size_t>(id - 100)].load(std::memory_order_acquire);
  }
  bool ok() const { return !bots_.empty(); }

 private:
  static constexpr std::size_t first_tag = 100'000;
  std::vector<std::string> bots_;
  std::vector<std::atomic<std::int64_t>> sent_;
  std::atomic<std::size_t> next_ = 0;
};

using Subscribers = std::vector<std::unique_ptr<Subscriber>>;

Subscribers subscribe_many(const fs::path& socket, int n, TaggedUpdates& updates) {
  Subscribers subscribers;
  for (int i = 0; i < n; ++i) subscribers.push_back(std::make_unique<Subscriber>(socket, true, 0, updates.stamp()));
  return subscribers;
}

// Waits until each subscriber has read `each` events while counting, for at most `limit`; the
// events read and their latencies, all subscribers together.
std::pair<std::size_t, std::vector<double>> collect(Subscribers& subscribers, std::size_t each,
                                                    std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  for (auto& s : subscribers)
    while (s->events() < each && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::size_t events = 0;
  std::vector<double> latencies;
  for (auto& s : subscribers) {
    s->count(false);
    events += s->events();
    auto more = s->latencies();
    latencies.insert(latencies.end(), more.begin(), more.end());
  }
  return {events, std::move(latencies)};
}

// The subscribers are streaming once each has read an event caused after it subscribed.
void until_streaming(const fs::path& socket, Subscribers& subscribers, TaggedUpdates& updates) {
  Conn asking(socket);
  for (auto& s : subscribers) s->count(true);
  const auto deadline = Clock::now() + 10s;
  bool all = false;
  while (!all && Clock::now() < deadline) {
    asking.ask(updates.next());
    all = std::all_of(subscribers.begin(), subscribers.end(), [](auto& s) { return s->events() > 0; });
  }
  for (auto& s : subscribers) {
    s->count(false);
    s->clear();
  }
}

// The floor of one update_bot with `subscribers_n` subscribers: a request line in, one event line
// of the same size out to each reader and a reply, asked one after another as the daemon was.
void bare_fanout(int subscribers_n, std::size_t event_bytes, int rounds) {
  FanoutEcho fanout(subscribers_n, event_bytes);
  std::vector<std::unique_ptr<Subscriber>> readers;
  for (int i = 0; i < subscribers_n; ++i) readers.push_back(std::make_unique<Subscriber>(fanout.socket()));
  for (auto& reader : readers) reader->count(true);
  // Gone in reverse: the asking connection first, which ends the server's loop and with it the
  // readers' connections, then the readers, then the server.
  Conn asking(fanout.socket());
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i)
    if (auto took = asking.ask(hello)) times.push_back(*took);
  std::printf("    bare fan-out of a %zu-byte line to %d readers: sender CPU %7.1f us/request; round trip %s\n",
              event_bytes, subscribers_n, fanout.cpu_us_per_request(), shown(spread(times)).c_str());
}

// update_bot one after another on one connection: round trips and the daemon's CPU per request,
// and the events each subscriber read.
void updates_in_turn(BenchDaemon& daemon, TaggedUpdates& updates, int subscribers_n) {
  const int rounds = quick ? 300 : 2000;
  auto subscribers = subscribe_many(daemon.socket(), subscribers_n, updates);
  until_streaming(daemon.socket(), subscribers, updates);
  Conn asking(daemon.socket());
  for (int i = 0; i < 100; ++i) asking.ask(updates.next());  // every bot's rows in the page cache
  for (auto& s : subscribers) s->count(true);
  const double cpu_before = cpu_seconds(daemon.pid());
  const long switches_before = switches(daemon.pid());
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i)
    if (auto took = asking.ask(updates.next())) times.push_back(*took);
  const double cpu = cpu_seconds(daemon.pid()) - cpu_before;
  const long switched = switches(daemon.pid()) - switches_before;
  const auto [events, latencies] = collect(subscribers, static_cast<std::size_t>(rounds));
  std::printf("  update_bot x%-5d %2d subscribers: daemon CPU %7.1f us/request (%.1f thread switches); round trip %s\n",
              rounds, subscribers_n, cpu / rounds * 1e6, static_cast<double>(switched) / rounds,
              shown(spread(times)).c_str());
  if (subscribers_n == 0) return;
  std::printf("    events read %zu of %zu; request-to-read %s\n", events,
              static_cast<std::size_t>(rounds) * subscribers.size(), shown(spread(latencies)).c_str());
  std::size_t bytes = 0;
  for (auto& s : subscribers) bytes += s->bytes();
  bare_fanout(subscribers_n, events > 0 ? bytes / events : 0, rounds);
}

// update_bot at a steady rate from a few connections that do not wait for their replies, to
// subscribers reading every event: the rate delivered, how late, and the daemon's CPU.
void updates_at_rate(BenchDaemon& daemon, TaggedUpdates& updates, int rate, int subscribers_n) {
  constexpr int connections = 4;
  const double seconds = quick ? 2.0 : 5.0;
  const int total = static_cast<int>(rate * seconds);
  auto subscribers = subscribe_many(daemon.socket(), subscribers_n, updates);
  until_streaming(daemon.socket(), subscribers, updates);
  std::vector<std::unique_ptr<Conn>> senders;
  for (int c = 0; c < connections; ++c) senders.push_back(std::make_unique<Conn>(daemon.socket()));
  std::atomic<int> answered = 0;
  std::vector<std::vector<double>> replied(connections);
  std::vector<std::thread> readers;
  for (int c = 0; c < connections; ++c)
    readers.emplace_back([&, c] {
      const int expected = total / connections + (c < total % connections ? 1 : 0);
      for (int got = 0; got < expected;) {
        auto line = senders[c]->line(30s);
        if (!line) return;
        if (!line->starts_with(R"({"kind":"reply")")) continue;
        ++got, ++answered;
        if (const auto sent = updates.sent_of_reply(*line); sent > 0)
          replied[c].push_back(static_cast<double>(monotonic_ns() - sent) / 1e6);
      }
    });
  for (auto& s : subscribers) s->count(true);
  const double cpu_before = cpu_seconds(daemon.pid());
  const long switches_before = switches(daemon.pid());
  const auto start = Clock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + i * period);
    senders[i % connections]->send(updates.next());
  }
  const double sending = ms_since(start) / 1000;
  for (auto& reader : readers) reader.join();
  const double answering = ms_since(start) / 1000;
  const double cpu = cpu_seconds(daemon.pid()) - cpu_before;
  const long switched = switches(daemon.pid()) - switches_before;
  const auto [events, latencies] = collect(subscribers, static_cast<std::size_t>(total));
  const double delivering = ms_since(start) / 1000;
  std::printf("  %d update_bot/s for %.0f s (sent in %.2f s, answered %d in %.2f s), %d subscribers:\n", rate, seconds,
              sending, answered.load(), answering, subscribers_n);
  std::printf("    %8.0f events/s delivered to each (%zu of %zu, all read %.2f s after the start)\n",
              static_cast<double>(events) / subscribers_n / seconds, events,
              static_cast<std::size_t>(total) * subscribers.size(), delivering);
  std::vector<double> replies;
  for (auto& some : replied) replies.insert(replies.end(), some.begin(), some.end());
  std::printf("    request-to-reply %s\n", shown(spread(replies)).c_str());
  std::printf("    request-to-read %s; daemon CPU %.1f us/request (%.1f thread switches)\n",
              shown(spread(latencies)).c_str(), cpu / total * 1e6, static_cast<double>(switched) / total);
}

// `status` right after a write, which leaves no spoken text kept: the daemon's CPU for update_bot
// and then status, less update_bot alone, taken just before on the same connection. The floor
// beside it is hello after a write, the same way.
void status_after_a_write(BenchDaemon& daemon, TaggedUpdates& updates) {
  const int rounds = quick ? 4 : 10, block = 100;
  Conn asking(daemon.socket());
  const auto cpu_us = [&](const std::string* after) {
    const double before = cpu_ns(daemon.pid());
    for (int i = 0; i < block; ++i) {
      asking.ask(updates.next());
      if (after != nullptr) asking.ask(*after);
    }
    return (cpu_ns(daemon.pid()) - before) / block / 1e3;
  };
  // In turn, so that a change in the machine's load falls on all three alike.
  std::vector<double> alone, with_status, with_hello;
  for (int round = 0; round < rounds; ++round) {
    alone.push_back(cpu_us(nullptr));
    with_status.push_back(cpu_us(&status));
    with_hello.push_back(cpu_us(&hello));
  }
  std::printf("  status after a write: daemon CPU %7.1f us/request (update_bot then status %.1f, update_bot alone %.1f);"
              " floor, hello after a write: %.1f us (medians of %d rounds of %d)\n",
              median_of(with_status) - median_of(alone), median_of(with_status), median_of(alone),
              median_of(with_hello) - median_of(alone), rounds, block);
}

// What a daemon on a realistic home runs without: the login shell, the local model, webhooks,
// banners and the pack feed, none of which is measured.
std::vector<std::pair<std::string, std::string>> quiet_environment() {
  return {{"ORBRAND_LOGIN_PATH", "off"},
          {"ORBRAND_WEBHOOK_PORT", "0"},
          {"ORBRAND_LOCAL_MODEL", "off"},
          {"ORBRAND_NOTIFY", "off"},
          {"ORBRAND_PACKS_URL", "http://127.0.0.1:9/"}};
}

// The copied home's pages go to the disk now, not while the daemon's own writes are measured.
void write_out(const fs::path& home) {
  const int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::syncfs(folder);
    ::close(folder);
  }
}

// The real daemon (this build's, or `program`) serving a realistic home of `shape`.
DaemonStart realistic_start(RealisticHome shape, std::optional<fs::path> program = std::nullopt) {
  DaemonStart start;
  start.words = {"serve"};
  start.program = std::move(program);
  start.fill_home = [shape](const fs::path& home) {
    const auto copying = Clock::now();
    auto made = orbrand_store::bench::make_realistic_home(home, shape);
    if (!made) {
      std::fprintf(stderr, "no realistic home: %s\n", made.error().to_string().c_str());
      return false;
    }
    write_out(home);
    std::printf("  home made and written out in %.1f s\n", ms_since(copying) / 1000);
    return true;
  };
  start.environment = quiet_environment();
  start.ready_within = 600s;
  return start;
}

void home(RealisticHome shape, const std::string& name) {
  std::printf("\n== %s: the real daemon on the realistic home\n", name.c_str());
  BenchDaemon daemon(realistic_start(shape));
  if (!daemon.ready_after_ms()) return;
  std::printf("  first hello answered %.0f ms after the start\n", *daemon.ready_after_ms());

  // What a start does once on this home (the proposals left waiting past their time expire) is
  // over before anything is measured.
  const double started_cpu = cpu_seconds(daemon.pid());
  const double busy = busy_for(daemon.pid());
  std::printf("  then busy for %.1f s (%.1f s of CPU); idle: daemon CPU %.1f ms per second\n", busy,
              cpu_seconds(daemon.pid()) - started_cpu, [&] {
                const double before = cpu_seconds(daemon.pid());
                std::this_thread::sleep_for(2s);
                return (cpu_seconds(daemon.pid()) - before) * 500;
              }());

  // list_bots reads today's cost of each bot from the summary tables; the app's first request.
  beside_echo(daemon.socket(), {{"hello", hello}, {"status", status}, {"list_bots", list_bots, 5}},
              quick ? 300 : 3000);

  Conn conn(daemon.socket());
  TaggedUpdates updates(bot_ids(conn), 200'000);
  if (!updates.ok()) {
    std::fprintf(stderr, "list_bots gave no bots\n");
    return;
  }
  updates_in_turn(daemon, updates, 0);
  status_after_a_write(daemon, updates);
  updates_in_turn(daemon, updates, 10);
  updates_at_rate(daemon, updates, 2000, 10);
}

// The first start after an upgrade on the realistic home without its summary tables, which the
// daemon fills from the rows after it listens: when it answers first, and hello, the bot list,
// the spoken status and the waiting proposals answered while it fills.
void first_start() {
  std::printf("\n== home-first-start: the real daemon on the realistic home without its summary tables\n");
  DaemonStart start;
  start.words = {"serve"};
  start.fill_home = [](const fs::path& home) {
    auto made = orbrand_store::bench::make_realistic_home(home, RealisticHome::no_summaries);
    if (!made) std::fprintf(stderr, "no realistic home: %s\n", made.error().to_string().c_str());
    write_out(home);
    return made.ok();
  };
  start.environment = quiet_environment();
  start.ready_within = 600s;
  BenchDaemon daemon(start);
  if (!daemon.ready_after_ms()) return;
  std::printf("  first hello answered %.0f ms after the start\n", *daemon.ready_after_ms());
  const std::string waiting = "{\"id\":7,\"method\":\"actions\",\"params\":{\"bot\":null,\"all\":false}}\n";
  Conn conn(daemon.socket());
  std::vector<double> hellos, others;
  const double cpu_before = cpu_seconds(daemon.pid());
  const auto began = Clock::now();
  for (int i = 0; ms_since(began) < (quick ? 3000 : 10000); ++i) {
    if (auto took = conn.ask(hello)) hellos.push_back(*took);
    if (i % 50 == 0)
      for (const std::string* request : {&list_bots, &status, &waiting})
        if (auto took = conn.ask(*request)) others.push_back(*took);
    std::this_thread::sleep_for(5ms);
  }
  std::printf("  while it fills: hello %s\n", shown(spread(hellos)).c_str());
  std::printf("  list_bots, status and the waiting proposals %s\n", shown(spread(others)).c_str());
  const double busy = busy_for(daemon.pid());
  std::printf("  busy for %.1f s more; %.1f s of CPU since the first hello\n", busy,
              cpu_seconds(daemon.pid()) - cpu_before);
}

// The daemon's CPU per request, in ms, for `rounds` of `request` asked in turn on one
// connection, and their round trips: the CPU of all its threads, wherever the work lands.
struct RequestCost {
  double cpu_ms = 0;
  Spread wall;
  double faults = 0;
};

RequestCost cost_of(pid_t pid, Conn& conn, const std::string& request, int rounds) {
  std::vector<double> times;
  const unsigned long faults_before = page_faults(pid);
  const double before = cpu_ns(pid);
  for (int i = 0; i < rounds; ++i)
    if (auto took = conn.ask(request)) times.push_back(*took);
  const double cpu = cpu_ns(pid) - before;
  return {cpu / 1e6 / rounds, spread(std::move(times)),
          static_cast<double>(page_faults(pid) - faults_before) / rounds};
}

// The real daemon on a realistic home, started and left to finish what a start does on it.
std::unique_ptr<BenchDaemon> home_daemon(RealisticHome shape, std::optional<fs::path> program = std::nullopt) {
  auto daemon = std::make_unique<BenchDaemon>(realistic_start(shape, std::move(program)));
  if (!daemon->ready_after_ms()) return nullptr;
  const double started_cpu = cpu_seconds(daemon->pid());
  const double busy = busy_for(daemon->pid());
  std::printf("  first hello after %.0f ms, then busy for %.1f s (%.1f s of CPU)\n", *daemon->ready_after_ms(), busy,
              cpu_seconds(daemon->pid()) - started_cpu);
  return daemon;
}

std::string stats_request(int days) {
  return "{\"id\":8,\"method\":\"stats\",\"params\":{\"days\":" + std::to_string(days) + "}}\n";
}

// The year file with its times moved to end yesterday: the statistics over 365 and 30 days and
// the away summary over a year, as the app asks for them, each the daemon's CPU per request
// (goals: 100, 10 and 50 ms), beside hello and list_bots; rounds that take them in turn, the
// medians of the rounds printed.
void home_year() {
  std::printf("\n== home-year: the real daemon on the year file, its times moved to end yesterday\n");
  const auto daemon = home_daemon(RealisticHome::year_to_now);
  if (!daemon) return;
  const std::time_t year_ago = std::time(nullptr) - 365 * 86400;
  std::tm utc{};
  ::gmtime_r(&year_ago, &utc);
  char since[40];
  std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string away = std::string("{\"id\":9,\"method\":\"away\",\"params\":{\"since\":\"") + since + "\"}}\n";
  struct Asked {
    const char* name;
    std::string request;
    int rounds;
    std::vector<double> cpu, p50;
  };
  std::vector<Asked> asked = {{"hello", hello, 200, {}, {}},
                              {"list_bots", list_bots, 50, {}, {}},
                              {"stats 30 d", stats_request(30), 50, {}, {}},
                              {"stats 365 d", stats_request(365), 10, {}, {}},
                              {"away a year", away, 20, {}, {}}};
  Conn conn(daemon->socket());
  for (auto& one : asked) (void)cost_of(daemon->pid(), conn, one.request, 2);
  for (int round = 0; round < (quick ? 3 : 9); ++round)
    for (auto& one : asked) {
      const auto cost = cost_of(daemon->pid(), conn, one.request, one.rounds);
      one.cpu.push_back(cost.cpu_ms);
      one.p50.push_back(cost.wall.p50);
    }
  for (const auto& one : asked)
    std::printf("  %-12s daemon CPU %8.3f ms/request  round trip p50 %8.3f ms  (medians of %zu rounds)\n", one.name,
                median_of(one.cpu), median_of(one.p50), one.cpu.size());
}

// list_bots on the realistic home, asked of this build's daemon and of another build's
// (`--against PROGRAM`, e.g. an earlier commit's orbrandd) on two copies of the same file, both
// running, in turn: the daemon's CPU per request and the round trips, the medians of the rounds.
void home_against(const std::optional<fs::path>& other) {
  std::printf("\n== home-against: list_bots of this build's daemon and of %s on copies of the realistic home\n",
              other ? other->c_str() : "(no --against program)");
  if (!other) return;
  std::printf("  this build:\n");
  const auto ours = home_daemon(RealisticHome::writing);
  std::printf("  %s:\n", other->c_str());
  const auto theirs = home_daemon(RealisticHome::writing, other);
  if (!ours || !theirs) return;
  Conn our_conn(ours->socket());
  Conn their_conn(theirs->socket());
  std::vector<double> our_cpu, their_cpu, our_p50, their_p50;
  (void)cost_of(ours->pid(), our_conn, list_bots, 5);
  (void)cost_of(theirs->pid(), their_conn, list_bots, 5);
  for (int round = 0; round < (quick ? 5 : 15); ++round) {
    auto cost = cost_of(ours->pid(), our_conn, list_bots, 100);
    our_cpu.push_back(cost.cpu_ms);
    our_p50.push_back(cost.wall.p50);
    cost = cost_of(theirs->pid(), their_conn, list_bots, 100);
    their_cpu.push_back(cost.cpu_ms);
    their_p50.push_back(cost.wall.p50);
  }
  std::printf("  list_bots  this build: daemon CPU %7.3f ms/request, round trip p50 %7.3f ms\n", median_of(our_cpu),
              median_of(our_p50));
  std::printf("  list_bots  the other:  daemon CPU %7.3f ms/request, round trip p50 %7.3f ms\n", median_of(their_cpu),
              median_of(their_p50));
  std::printf("  this build / the other: CPU %.2fx, round trip %.2fx (medians of %zu rounds of 100)\n",
              median_of(our_cpu) / std::max(median_of(their_cpu), 1e-9),
              median_of(our_p50) / std::max(median_of(their_p50), 1e-9), our_cpu.size());
}


// 11. What a burst of decisions through the real daemon leaves for the reads after it, what one
// decision costs, the memory at rest and a normal start, on the dense and the year home. The
// decisions are rejections of waiting proposals added to the home before its daemon starts; the
// daemon's CPU is counted by the scheduler over all its threads, wherever the work lands.

// Runs `sql` on the file with the sqlite3 program; whether it succeeded.
bool run_sql(const fs::path& file, const std::string& sql) {
  const std::string command = "/usr/bin/sqlite3 -bail '" + file.string() + "' >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = std::fwrite(sql.data(), 1, sql.size(), pipe) == sql.size();
  return ::pclose(pipe) == 0 && written;
}

// `count` waiting proposals named "load-<set>-<n>", of bot number `bot` or of the 50 bots in turn
// when `bot` is negative, each of its bot's last run and made in the last two hours, so that none
// expires or is reminded of while measured. A waiting proposal counts in no summary, so rows added
// past the store leave the summary tables right.
std::string waiting_rows(const std::string& set, int count, int bot) {
  const std::string which = bot < 0 ? "(i % 50)" : std::to_string(bot);
  return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(count) +
         ")\nINSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, "
         "created_at)\nSELECT printf('load-" +
         set + "-%d', i), printf('%08x-0000-7000-8000-%012x', " + which + ", " + which +
         "), printf('%08x-0002-7000-8000-%012x', " + which + ", 999950 + " + which +
         "), 'mail_send', 'send', "
         "'{\"to\":[\"someone' || (i % 300) || '@example.com\"],\"subject\":\"Re: invoice\",\"body\":\"Thanks.\"}', "
         "'{\"title\":\"Send a reply\",\"recipients\":[\"someone' || (i % 300) || "
         "'@example.com\"],\"subject\":\"Re: invoice\",\"body\":\"Thanks.\"}', printf('load-" +
         set + "-%d', i), 'pending', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i * 7 % 7200) || ' seconds')\n"
         "FROM n;\n";
}

// The second bot, whose 4,000 proposals (none waiting) are moved to end an hour ago, so that all
// of them are in the window of its rule suggestions.
const std::string busy_bot = "00000001-0000-7000-8000-000000000001";
std::string busy_bot_recent() {
  return "UPDATE actions SET created_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', strftime('%s', created_at) + "
         "(SELECT strftime('%s', 'now') - 3600 - max(strftime('%s', created_at)) FROM actions WHERE bot_id = '" +
         busy_bot + "'), 'unixepoch') WHERE bot_id = '" + busy_bot + "';\n";
}

std::string reject_request(const std::string& action) {
  return R"({"id":10,"method":"decide","params":{"action":")" + action +
         R"(","approve":false,"payload":null}})" "\n";
}

// Rejects the proposal; whether the daemon gave it back rejected.
bool reject(Conn& conn, const std::string& action) {
  const auto got = conn.reply(reject_request(action));
  return got && got->find(R"("status":"rejected")") != std::string::npos;
}

// Rejects the next `count` proposals of `set` from `next` on; how many were rejected.
int reject_many(Conn& conn, const std::string& set, int& next, int count) {
  int rejected = 0;
  for (int i = 0; i < count; ++i) rejected += reject(conn, "load-" + set + "-" + std::to_string(next++));
  return rejected;
}

// The daemon's anonymous and file-backed resident memory now, in KiB.
std::string memory_now(pid_t pid) {
  return std::to_string(kib(pid, "RssAnon")) + " KiB anonymous, " + std::to_string(kib(pid, "RssFile")) +
         " KiB of files";
}

std::string rfc3339_days_ago(int days) {
  const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm utc{};
  ::gmtime_r(&then, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The away summary of the last `days` days.
std::string away_request(int days) {
  return "{\"id\":9,\"method\":\"away\",\"params\":{\"since\":\"" + rfc3339_days_ago(days) + "\"}}\n";
}

// The reads the app makes after a burst of decisions: the bot list, a bot's proposals, the
// statistics over 30 days and the away summary over a week.
struct Read {
  const char* name;
  std::string request;
};
// The first, hello, is the floor: what a request that reads nothing costs first after the same
// burst and idle.
std::vector<Read> reads_after_decisions() {
  return {{"hello", hello},
          {"list_bots", list_bots},
          {"actions of a bot", R"({"id":11,"method":"actions","params":{"bot":"00000000-0000-7000-8000-000000000000","all":true}})"
                               "\n"},
          {"stats 30 d", stats_request(30)},
          {"away 7 d", away_request(7)}};
}

// The machine's own price of waking: a walk of 1 MiB in random order in this process, first after
// 3 s of sleep and again at once (thread CPU, medians). Whatever a first read after idle costs
// beyond its read again up to this ratio, no program on this machine saves.
volatile std::uint64_t walk_sum;

double cpu_of_a_walk(const std::vector<std::uint32_t>& next) {
  timespec before{}, after{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  std::uint32_t at = 0;
  std::uint64_t sum = 0;
  for (int step = 0; step < 300'000; ++step) sum += at = next[at];
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  walk_sum = sum;
  return (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
}

// A cost asked in rounds, once before a 3 s sleep, first after it and again at once; the medians,
// printed after the label, which is asked for once the rounds are done.
void first_after_sleep(int rounds, const std::function<double()>& cost, const std::function<std::string()>& label) {
  std::vector<double> first, again;
  for (int round = 0; round < rounds; ++round) {
    cost();
    std::this_thread::sleep_for(3s);
    first.push_back(cost());
    again.push_back(cost());
  }
  std::printf("  %s: first after 3 s of sleep %.3f ms, again %.3f ms, %.2fx (medians of %d)\n", label().c_str(),
              median_of(first), median_of(again), median_of(first) / std::max(median_of(again), 1e-9), rounds);
}

void machine_wake(int rounds) {
  std::vector<std::uint32_t> next(256 * 1024);
  for (std::uint32_t i = 0; i < next.size(); ++i) next[i] = i;
  std::uint64_t seed = 1;
  for (std::size_t i = next.size() - 1; i > 0; --i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(next[i], next[(seed >> 33) % (i + 1)]);
  }
  first_after_sleep(rounds, [&] { return cpu_of_a_walk(next); },
                    [] { return std::string("the machine's wake, a walk of 1 MiB in this process"); });
  // A burst of decisions passes far more memory through the processor's caches than a read holds:
  // the same walk after 16 MiB of other memory was written, beside the walk again.
  std::vector<unsigned char> other(16 * 1024 * 1024);
  std::vector<double> first, again;
  for (int round = 0; round < std::max(rounds, 5); ++round) {
    cpu_of_a_walk(next);
    for (std::size_t at = 0; at < other.size(); at += 64) ++other[at];
    first.push_back(cpu_of_a_walk(next));
    again.push_back(cpu_of_a_walk(next));
  }
  std::printf("  the machine's caches, the same walk after 16 MiB of other memory was written: first %.3f ms, again "
              "%.3f ms, %.2fx (medians of %d)\n",
              median_of(first), median_of(again), median_of(first) / std::max(median_of(again), 1e-9),
              static_cast<int>(first.size()));
}

// The machine's price of waking for a read of the daemon's kind, in a bare process: one thread
// hands a query on the same file to another that runs it on a connection kept open with a warm
// page cache, as the daemon's connection thread hands a request to its pool; first after 3 s of
// sleep and again at once, the process's CPU for both threads, medians. The query is the
// bot list's heaviest part (each bot with its waiting proposals counted). The process is small and
// its own sleeping thread asks, so this is the read's part of the machine's price (its caches gone
// cold), not the wake of a process of the daemon's size, which SizedEcho below measures.
void machine_read_wake(const fs::path& file, int rounds) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "no bare read: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return;
  }
  sqlite3_exec(db, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, name, (SELECT COUNT(*) FROM actions WHERE actions.bot_id = bots.id AND "
                     "actions.status = 'pending') FROM bots ORDER BY created_at",
                     -1, &query, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, answered = false, done = false;
  std::int64_t total = 0;
  std::thread runner([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return asked || done; });
      if (done) return;
      asked = false;
      lock.unlock();
      std::int64_t sum = 0;
      while (query != nullptr && sqlite3_step(query) == SQLITE_ROW) sum += sqlite3_column_int64(query, 2);
      if (query != nullptr) sqlite3_reset(query);
      lock.lock();
      total = sum;
      answered = true;
      changed.notify_all();
    }
  });
  auto read = [&] {
    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::unique_lock lock(mutex);
    asked = true;
    answered = false;
    changed.notify_all();
    changed.wait(lock, [&] { return answered; });
    lock.unlock();
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    return (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  };
  first_after_sleep(rounds, read, [&] {
    return "the machine's wake for a read handed to another thread, in a bare process on the same file (" +
           std::to_string(total) + " waiting)";
  });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  runner.join();
  sqlite3_finalize(query);
  sqlite3_close(db);
}

// The machine's price of waking a process of a given size. On this machine (a paravirtual guest)
// the first return to user mode of a process none of whose threads ran for a while costs in
// proportion to the pages it holds resident, whatever it runs, on each processor it wakes on; the
// client of a measure must therefore be another process, or its own wake keeps the measured one
// warm. A bare server in a child process, this program run as `sized-echo PAGES`, holds that many
// resident pages of its own and answers each line on the thread the line wakes, or hands it to a
// second thread that answers, as the daemon's connection hands a read to its pool.
constexpr std::size_t sized_echo_line = 24;

class SizedEcho {
 public:
  explicit SizedEcho(std::size_t pages) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's end as descriptor 3, open across the exec.
      if (pair[1] == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(pair[1], 3);
      std::string count = std::to_string(pages);
      char name[] = "orbrandd-load", word[] = "sized-echo";
      char* argv[] = {name, word, count.data(), nullptr};
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    ::close(pair[1]);
    peer_ = pair[0];
    if (pid_ < 0 || answer() != "ready") stop();
  }
  ~SizedEcho() { stop(); }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The child's CPU for one line, in ms: answered on the thread it woke, or handed to another.
  double ask(bool handed) {
    const double before = cpu_ns(pid_);
    if (!say(handed ? 'h' : 'e', 0)) return 0;
    return (cpu_ns(pid_) - before) / 1e6;
  }
  // Touches pages until the child holds `pages` resident in all (none, if it holds as many).
  void grow_to(std::size_t pages) { (void)say('g', pages); }

 private:
  // Every line to the child is `sized_echo_line` bytes: its kind, then a number.
  bool say(char kind, std::size_t number) {
    char line[sized_echo_line] = {};
    std::snprintf(line, sizeof line, "%c%zu", kind, number);
    return ::send(peer_, line, sizeof line, MSG_NOSIGNAL) == sizeof line && !answer().empty();
  }
  std::string answer() {
    std::string got;
    char c = 0;
    while (::recv(peer_, &c, 1, 0) == 1 && c != '\n') got += c;
    return got;
  }
  void stop() {
    if (peer_ >= 0) ::close(peer_);  // the child ends when its input does
    peer_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int peer_ = -1;
};

// The pages a process holds resident now, each mapped on its own: its resident memory less what
// the system maps in huge pages, which the machine's wake hardly charges for.
std::size_t resident_pages(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long resident = 0, huge = 0;
  for (std::string line; std::getline(in, line);) {
    const long value = std::atol(line.c_str() + std::min(line.size(), line.find(':') + 1));
    if (line.starts_with("Rss:")) resident = value;
    if (line.starts_with("AnonHugePages:") || line.starts_with("FilePmdMapped:") || line.starts_with("ShmemPmdMapped:"))
      huge += value;
  }
  return static_cast<std::size_t>(std::max(0L, resident - huge)) / 4;
}

// The child of SizedEcho: pages touched until it holds `pages` resident in all (or its program's
// own, if more), then an answer to each line read on descriptor 3 until it ends. More pages are
// touched when asked, each a page table entry of its own as the daemon's small pages are.
int sized_echo(std::size_t pages) {
  std::vector<std::pair<void*, std::size_t>> held;
  const auto grow_to = [&](std::size_t wanted) {
    const std::size_t now = resident_pages(::getpid());
    if (wanted <= now) return true;
    const std::size_t bytes = (wanted - now) * 4096;
    void* more = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (more == MAP_FAILED) return false;
    ::madvise(more, bytes, MADV_NOHUGEPAGE);
    for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(more)[at] = 1;
    held.emplace_back(more, bytes);
    return true;
  };
  if (!grow_to(pages)) return 1;
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, done = false;
  std::thread answerer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return asked || done; });
      if (done) return;
      asked = false;
      (void)::send(3, "ok\n", 3, MSG_NOSIGNAL);
    }
  });
  (void)::send(3, "ready\n", 6, MSG_NOSIGNAL);
  char line[sized_echo_line];
  while (::recv(3, line, sizeof line, MSG_WAITALL) == sizeof line) {
    line[sizeof line - 1] = 0;
    if (line[0] == 'g') (void)grow_to(std::strtoull(line + 1, nullptr, 10));
    if (line[0] != 'h') {
      (void)::send(3, "ok\n", 3, MSG_NOSIGNAL);
      continue;
    }
    std::lock_guard lock(mutex);
    asked = true;
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  answerer.join();
  for (const auto& [at, bytes] : held) ::munmap(at, bytes);
  return 0;
}

// The wakes of a bare process holding `pages` resident pages in all (at least its program's own):
// a line answered on the thread it wakes (the floor of a hello) and one handed to another thread
// (the floor of a read served on the daemon's pool).
void machine_process_wake(std::size_t pages, int rounds) {
  SizedEcho echo(pages);
  if (!echo.ok()) {
    std::fprintf(stderr, "no bare process of %zu pages\n", pages);
    return;
  }
  const std::size_t held = resident_pages(echo.pid());
  const auto named = [held](const char* how) {
    return "the machine's wake for a bare process holding " + std::to_string(held) + " resident pages, a line " + how;
  };
  first_after_sleep(rounds, [&] { return echo.ask(false); }, [&] { return named("answered on the thread it wakes"); });
  first_after_sleep(rounds, [&] { return echo.ask(true); }, [&] { return named("handed to another thread"); });
}

// The machine's floors of the reads after an idle, alone: the wake of a process holding only its
// program's pages, of one the size of a daemon on an empty home, and of one serving a large home.
void machine(int rounds) {
  std::printf("\n== machine: what this machine charges a program for waking, with no daemon\n");
  machine_wake(rounds);
  for (const std::size_t pages : {std::size_t{0}, std::size_t{8192}, std::size_t{32768}})
    machine_process_wake(pages, rounds);
}

// The first read after a burst of 1, 100 and 1,000 rejections, asked at once and after 3 s of
// idle, beside the same read asked again right after it, in interleaved rounds; after the idle also
// beside the same read asked first after the same idle with no rejection before it (and the machine's
// own wake); a rejection of the busy bot's, rule suggestions included; `status` after a write with
// 4,000 proposals waiting. The daemon's CPU per request, medians of the rounds, with the part of
// the first read's that the checkpoint of the burst's log took on its own thread.
void after_decisions(RealisticHome shape, const char* label) {
  std::printf("\n== %s: the real daemon's reads after decisions, a decision, status\n", label);
  const int rounds = quick ? 1 : 5;
  // No decisions at all: the floor of a read after the same idle with no write before it.
  const std::vector<int> bursts = {0, 1, 100, 1000};
  const std::vector<std::chrono::seconds> idles = {0s, 3s};
  const auto reads = reads_after_decisions();
  const int decision_rounds = quick ? 3 : 9, decisions_a_round = 50, warm = 20;
  DaemonStart start = realistic_start(shape);
  const auto fill = start.fill_home;
  start.fill_home = [&](const fs::path& home) {
    if (!fill(home)) return false;
    const auto adding = Clock::now();
    const bool added =
        run_sql(home / "orbrand.db", waiting_rows("f", 1 + 100 + 1000, -1) +
                                         waiting_rows("d", warm + decision_rounds * decisions_a_round, 1) +
                                         waiting_rows("s", 4000, -1) + busy_bot_recent());
    std::printf("  waiting proposals added in %.1f s\n", ms_since(adding) / 1000);
    write_out(home);
    return added;
  };
  BenchDaemon daemon(start);
  if (!daemon.ready_after_ms()) return;
  const double started_cpu = cpu_seconds(daemon.pid());
  const double busy = busy_for(daemon.pid());
  std::printf("  first hello after %.0f ms, then busy for %.1f s (%.1f s of CPU); %s at idle\n",
              *daemon.ready_after_ms(), busy, cpu_seconds(daemon.pid()) - started_cpu,
              memory_now(daemon.pid()).c_str());
  Conn conn(daemon.socket());
  const pid_t pid = daemon.pid();

  // A decision of the busy bot.
  int next_d = 0;
  if (reject_many(conn, "d", next_d, warm) != warm) {
    std::fprintf(stderr, "the busy bot's proposals were not rejected\n");
    return;
  }
  std::vector<double> decision_ms;
  for (int round = 0; round < decision_rounds; ++round) {
    const double before = cpu_ns(pid);
    reject_many(conn, "d", next_d, decisions_a_round);
    decision_ms.push_back((cpu_ns(pid) - before) / 1e6 / decisions_a_round);
  }
  std::printf("  a rejection of the bot with 4,000 proposals, rule suggestions included: daemon CPU %.3f ms "
              "(median of %d rounds of %d)\n",
              median_of(decision_ms), decision_rounds, decisions_a_round);

  // What the daemon still does after a burst has been answered: work the decisions left to threads
  // of its own, which the first read's CPU counts when it lands inside it.
  int next_f = 0;
  for (const int burst : {1, 100, 1000}) {
    if (reject_many(conn, "f", next_f, burst) != burst) return;
    const double before = cpu_ns(pid);
    std::this_thread::sleep_for(300ms);
    std::printf("  daemon CPU in the 300 ms after a burst of %d rejections was answered: %.3f ms\n", burst,
                (cpu_ns(pid) - before) / 1e6);
  }

  // The first read after a burst.
  struct Trial {
    std::vector<double> first, again, first_faults, again_faults, first_checkpoint;
    // After an idle: the first read less the wake, in the same idle, of a bare process holding as
    // many pages mapped one by one as the daemon, and that wake.
    std::vector<double> first_less_wake, bare_wake;
  };
  SizedEcho bare(resident_pages(pid));
  if (!bare.ok()) std::fprintf(stderr, "no bare process beside the daemon: its wake is not taken\n");
  std::map<std::tuple<int, int, std::size_t>, Trial> trials;
  const fs::path file = daemon.socket().parent_path() / "orbrand.db";
  int trial_number = 0;
  for (int round = 0; round < rounds; ++round)
    for (const int burst : bursts)
      for (std::size_t idle = 0; idle < idles.size(); ++idle)
        for (std::size_t r = 0; r < reads.size(); ++r) {
          if (burst > 0) {
            // A burst's proposals are added just before it, past the daemon, so that what waits
            // is what a user has (the 4,000 and one burst's), not every later round's too: the
            // reads count the waiting proposals of each bot. The store's pages that the write
            // past it made stale are read again by each read asked twice, as before any burst.
            const std::string set = "t" + std::to_string(trial_number++);
            if (!run_sql(file, "PRAGMA busy_timeout = 5000;\n" + waiting_rows(set, burst, -1))) {
              std::fprintf(stderr, "a burst's proposals were not added\n");
              return;
            }
            for (const auto& read : reads) (void)cost_of(pid, conn, read.request, 2);
            int next = 0;
            if (reject_many(conn, set, next, burst) != burst) {
              std::fprintf(stderr, "a burst was not rejected\n");
              return;
            }
          }
          // Without decisions the read itself is asked before the idle, so that the store was used
          // as long before the first read as after a burst.
          if (burst == 0) (void)cost_of(pid, conn, reads[r].request, 1);
          if (idle > 0) bare.grow_to(resident_pages(pid));
          std::this_thread::sleep_for(idles[idle]);
          auto& trial = trials[{burst, static_cast<int>(idle), r}];
          if (idle > 0 && bare.ok()) {
            // A hello is answered on the connection's thread; every other read is handed to the pool.
            const double bare_first = bare.ask(r != 0), bare_again = bare.ask(r != 0);
            trial.bare_wake.push_back(std::max(0.0, bare_first - bare_again));
          }
          const double checkpoint_before = named_threads_cpu_ms(pid, "checkpointer");
          const auto first = cost_of(pid, conn, reads[r].request, 1);
          trial.first_checkpoint.push_back(named_threads_cpu_ms(pid, "checkpointer") - checkpoint_before);
          const auto again = cost_of(pid, conn, reads[r].request, 1);
          trial.first.push_back(first.cpu_ms);
          trial.again.push_back(again.cpu_ms);
          if (!trial.bare_wake.empty()) trial.first_less_wake.push_back(first.cpu_ms - trial.bare_wake.back());
          trial.first_faults.push_back(first.faults);
          trial.again_faults.push_back(again.faults);
        }
  std::printf("  the first read after a burst of rejections, and the same read asked again at once (daemon CPU, "
              "medians of %d rounds); after 3 s also less the wake, in the same idle, of a bare process holding "
              "as many pages mapped one by one as the daemon, huge pages not counted (%zu at the end), and beside the same read first after the "
              "same idle without decisions before it:\n",
              rounds, resident_pages(pid));
  for (std::size_t r = 0; r < reads.size(); ++r)
    for (const int burst : bursts)
      for (std::size_t idle = 0; idle < idles.size(); ++idle) {
        const auto& trial = trials[{burst, static_cast<int>(idle), r}];
        const double first = median_of(trial.first), again = median_of(trial.again);
        // What a hello, asked first in the same place, costs more than asked again: the wake of an
        // idle daemon's threads, which any request pays and no read can save.
        const auto& floor = trials[{burst, static_cast<int>(idle), 0}];
        const double wake = std::max(0.0, median_of(floor.first) - median_of(floor.again));
        std::string untouched;
        if (idle > 0 && !trial.first_less_wake.empty()) {
          char text[96];
          std::snprintf(text, sizeof text, ", less a bare process's wake (%.3f ms) %5.2fx", median_of(trial.bare_wake),
                        std::max(0.0, median_of(trial.first_less_wake)) / std::max(again, 1e-9));
          untouched = text;
        }
        if (idle > 0 && burst > 0) {
          const double idle_first = median_of(trials[{0, static_cast<int>(idle), r}].first);
          char text[64];
          std::snprintf(text, sizeof text, ", beside idle alone %5.2fx", first / std::max(idle_first, 1e-9));
          untouched += text;
        }
        // The write-ahead log's checkpoint after a burst runs on a thread of its own so that no
        // decision waits for the file's sync; whatever of it lands while the first read runs is
        // in that read's figure, and shown beside it.
        std::vector<double> less_checkpoint;
        for (std::size_t i = 0; i < trial.first.size(); ++i)
          less_checkpoint.push_back(trial.first[i] - trial.first_checkpoint[i]);
        std::printf("    %-16s after %4d, %s: first %8.3f ms, again %8.3f ms, %5.2fx, less a hello's wake %5.2fx%s; "
                    "checkpoint in the first %6.3f ms, less it %5.2fx; page faults %4.0f, %4.0f\n",
                    reads[r].name, burst, idle == 0 ? "at once     " : "after 3 s   ", first, again,
                    first / std::max(again, 1e-9), std::max(0.0, first - wake) / std::max(again, 1e-9),
                    untouched.c_str(), median_of(trial.first_checkpoint),
                    median_of(less_checkpoint) / std::max(again, 1e-9), median_of(trial.first_faults),
                    median_of(trial.again_faults));
      }

  machine_wake(rounds);
  machine_read_wake(file, std::max(rounds, 5));

  // status after a write, with the 4,000 proposals of the last set waiting.
  TaggedUpdates updates(bot_ids(conn), 200'000);
  if (updates.ok()) status_after_a_write(daemon, updates);
  std::printf("  %s at the end\n", memory_now(pid).c_str());
}

// A normal start of this build's daemon and of another build's (`--against PROGRAM`) on two
// copies of the same home without its indexes for speed, each started once before (what a first
// start does once: its build's indexes, the expiry of what waited past its time), in turn: the time to the first answered
// hello, the CPU until it idles, and its memory at idle, medians of the rounds. Then each with
// 1,000 more waiting proposals: its memory at idle, 10 s after a burst of 1,000 rejections, and
// 10 s after a year's statistics.
void home_start(RealisticHome shape, const char* label, const std::optional<fs::path>& other) {
  std::printf("\n== %s: a normal start of this build's daemon and of %s on copies of the same home\n", label,
              other ? other->c_str() : "(no --against program)");
  if (!other) return;
  char folder_template[] = "/tmp/orbrandd-starts-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_template);
  struct Build {
    const char* name;
    std::optional<fs::path> program;
    fs::path home;
    std::vector<double> ready_ms, cpu_s, anon_kib;
  };
  std::vector<Build> builds = {{"this build", std::nullopt, folder / "ours", {}, {}, {}},
                               {"the other", other, folder / "theirs", {}, {}, {}}};
  const auto made = [&]() -> bool {
    for (auto& build : builds) {
      auto home = orbrand_store::bench::make_realistic_home(build.home, shape);
      if (!home) {
        std::fprintf(stderr, "no realistic home: %s\n", home.error().to_string().c_str());
        return false;
      }
      write_out(build.home);
    }
    return true;
  }();
  const auto started = [&](const Build& build) {
    DaemonStart start;
    start.words = {"serve"};
    start.program = build.program;
    start.environment = quiet_environment();
    start.ready_within = 600s;
    start.home = build.home;
    return std::make_unique<BenchDaemon>(start);
  };
  const int rounds = quick ? 2 : 7;
  if (made) {
    for (const auto& build : builds) {
      const auto daemon = started(build);
      const double busy = daemon->ready_after_ms() ? busy_for(daemon->pid()) : 0;
      std::printf("  %s's first start: first hello after %.0f ms, then busy for %.1f s\n", build.name,
                  daemon->ready_after_ms().value_or(-1), busy);
    }
    for (int round = 0; round < rounds; ++round)
      for (auto& build : builds) {
        const auto daemon = started(build);
        if (!daemon->ready_after_ms()) return;
        busy_for(daemon->pid());
        build.ready_ms.push_back(*daemon->ready_after_ms());
        build.cpu_s.push_back(cpu_ns(daemon->pid()) / 1e9);
        build.anon_kib.push_back(static_cast<double>(kib(daemon->pid(), "RssAnon")));
      }
    for (const auto& build : builds)
      std::printf("  %-10s normal start: first hello after %7.1f ms, CPU until idle %6.3f s, %7.0f KiB anonymous "
                  "at idle (medians of %d)\n",
                  build.name, median_of(build.ready_ms), median_of(build.cpu_s), median_of(build.anon_kib), rounds);
    std::printf("  this build / the other: first hello %.2fx, CPU %.2fx, anonymous memory at idle %.2fx\n",
                median_of(builds[0].ready_ms) / std::max(median_of(builds[1].ready_ms), 1e-9),
                median_of(builds[0].cpu_s) / std::max(median_of(builds[1].cpu_s), 1e-9),
                median_of(builds[0].anon_kib) / std::max(median_of(builds[1].anon_kib), 1e-9));
    for (auto& build : builds) {
      if (!run_sql(build.home / "orbrand.db", waiting_rows("m", 1000, -1))) {
        std::fprintf(stderr, "no waiting proposals added\n");
        break;
      }
      const auto daemon = started(build);
      if (!daemon->ready_after_ms()) break;
      busy_for(daemon->pid());
      const pid_t pid = daemon->pid();
      std::printf("  %-10s at idle after its start: %s\n", build.name, memory_now(pid).c_str());
      Conn conn(daemon->socket());
      int next = 0;
      const int rejected = reject_many(conn, "m", next, 1000);
      std::printf("  %-10s after %d rejections: %s", build.name, rejected, memory_now(pid).c_str());
      std::this_thread::sleep_for(10s);
      std::printf("; 10 s later %s\n", memory_now(pid).c_str());
      (void)conn.ask(stats_request(365));
      std::printf("  %-10s after the statistics of 365 days: %s", build.name, memory_now(pid).c_str());
      std::this_thread::sleep_for(10s);
      std::printf("; 10 s later %s\n", memory_now(pid).c_str());
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// 12. What a user meets after leaving the daemon alone: the first `list_bots`, actions of a bot,
// statistics over 30 days and away summary of a week after 3, 10 and 60 s of idle, beside the same
// read asked again at once and the wake, in the same idle, of a bare process holding as many pages
// mapped one by one as the daemon; the daemon's CPU per request, medians of the rounds. With
// `--against PROGRAM` (once or more) other builds' daemons on copies of the same home are asked the
// same reads after the same idles, in turn.
void idle_reads(RealisticHome shape, const char* label, const std::vector<fs::path>& others) {
  std::printf("\n== %s: the real daemon's first reads after an idle\n", label);
  struct Served {
    std::string name;
    std::unique_ptr<BenchDaemon> daemon;
    std::unique_ptr<Conn> conn;
  };
  std::vector<Served> served;
  served.push_back({"this build", home_daemon(shape), nullptr});
  for (const auto& other : others) served.push_back({other.filename().string(), home_daemon(shape, other), nullptr});
  for (auto& one : served) {
    if (!one.daemon) return;
    one.conn = std::make_unique<Conn>(one.daemon->socket());
    std::printf("  %s at idle after its start: %s\n", one.name.c_str(), memory_now(one.daemon->pid()).c_str());
  }
  const int rounds = quick ? 1 : 3;
  const std::vector<std::chrono::seconds> idles = {3s, 10s, 60s};
  const auto reads = reads_after_decisions();
  struct Trial {
    std::vector<double> first, again, faults;
  };
  // By daemon, idle and read; the bare process's wake by idle and read.
  std::map<std::tuple<std::size_t, std::size_t, std::size_t>, Trial> trials;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> bare_wakes;
  SizedEcho bare(resident_pages(served.front().daemon->pid()));
  if (!bare.ok()) std::fprintf(stderr, "no bare process beside the daemon: its wake is not taken\n");
  for (int round = 0; round < rounds; ++round)
    for (std::size_t idle = 0; idle < idles.size(); ++idle)
      for (std::size_t r = 0; r < reads.size(); ++r) {
        for (auto& one : served) (void)cost_of(one.daemon->pid(), *one.conn, reads[r].request, 1);
        bare.grow_to(resident_pages(served.front().daemon->pid()));
        std::this_thread::sleep_for(idles[idle]);
        if (bare.ok()) {
          // A hello is answered on the connection's thread; every other read is handed to the pool.
          const double bare_first = bare.ask(r != 0), bare_again = bare.ask(r != 0);
          bare_wakes[{idle, r}].push_back(std::max(0.0, bare_first - bare_again));
        }
        for (std::size_t d = 0; d < served.size(); ++d) {
          const pid_t pid = served[d].daemon->pid();
          auto& trial = trials[{d, idle, r}];
          const auto first = cost_of(pid, *served[d].conn, reads[r].request, 1);
          const auto again = cost_of(pid, *served[d].conn, reads[r].request, 1);
          trial.first.push_back(first.cpu_ms);
          trial.again.push_back(again.cpu_ms);
          trial.faults.push_back(first.faults - again.faults);
        }
      }
  std::printf("  the first read after an idle and the same read asked again at once (daemon CPU, medians of %d "
              "rounds), the goal first <= again + 1 ms, beside the wake of a bare process in the same idle:\n",
              rounds);
  for (std::size_t d = 0; d < served.size(); ++d) {
    std::printf("  %s, %zu pages mapped one by one at the end:\n", served[d].name.c_str(),
                resident_pages(served[d].daemon->pid()));
    for (std::size_t r = 0; r < reads.size(); ++r)
      for (std::size_t idle = 0; idle < idles.size(); ++idle) {
        const auto& trial = trials[{d, idle, r}];
        std::vector<double> more;
        for (std::size_t i = 0; i < trial.first.size(); ++i) more.push_back(trial.first[i] - trial.again[i]);
        const double first = median_of(trial.first), again = median_of(trial.again), over = median_of(more);
        std::printf("    %-16s after %2llds: first %7.3f ms, again %7.3f ms, first - again %6.3f ms (%s); bare "
                    "process's wake %6.3f ms; page faults more than again %4.0f\n",
                    reads[r].name, static_cast<long long>(idles[idle].count()), first, again, over,
                    over <= 1.0 ? "holds" : "misses", median_of(bare_wakes[{idle, r}]), median_of(trial.faults));
      }
    std::printf("    %s at the end\n", memory_now(served[d].daemon->pid()).c_str());
  }
}

// 13. A simulated day of 50 bots through the real daemon: 5,620 runs of the stand-in agent
// (bench/day_tavik.py), each reading mail of the test mailbox and most proposing a mail, with up to
// 50 agents alive; the user approves 1,445 proposals and rejects 974 as they come, and 1,546 that
// waited from three days before expire on the tick. The hours follow a working day, each at least
// `hour` long in real time. Printed each hour: the daemon's anonymous memory, the allocator's
// arenas with what they hold in use and free, its threads and agents, and the write-ahead log's
// size; then the same 60 s after the last agent ended and the user looked at the outcome, beside a
// fresh daemon's on the same home after the same look. With `--against PROGRAM` another build's
// daemon lives the day (the allocator's figures are this program's own, and not shown for it).

// The figures a daemon of this program (run as `serve`) gives of its allocator, from a thread of
// its process that answers each connection to the socket named by ORBRAND_LOAD_HEAP with one line:
// its arenas, the bytes they hold, those in use and those free, and waits asleep for the next.
void start_heap_report() {
  const char* path = std::getenv("ORBRAND_LOAD_HEAP");
  if (path == nullptr) return;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  ::unlink(path);  // an earlier daemon's
  ::unsetenv("ORBRAND_LOAD_HEAP");  // none of the daemon's children inherits it
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0)
    return;
  std::thread([listener] {
    ::pthread_setname_np(::pthread_self(), "heap-report");
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const struct mallinfo2 info = ::mallinfo2();
      char* text = nullptr;
      std::size_t size = 0;
      std::size_t arenas = 0;
      if (FILE* out = ::open_memstream(&text, &size)) {
        ::malloc_info(0, out);
        std::fclose(out);
        for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
        std::free(text);
      }
      const std::string line = std::to_string(arenas) + " " + std::to_string(info.arena + info.hblkhd) + " " +
                               std::to_string(info.uordblks + info.hblkhd) + " " + std::to_string(info.fordblks) +
                               "\n";
      (void)::send(client, line.data(), line.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }).detach();
}

struct HeapFigures {
  std::size_t arenas = 0;
  double held_mib = 0, in_use_mib = 0, free_mib = 0;
};

std::optional<HeapFigures> heap_of(const fs::path& socket) {
  Conn conn(socket);
  if (!conn.ok()) return std::nullopt;
  const auto line = conn.line(10s);
  if (!line) return std::nullopt;
  HeapFigures figures;
  double held = 0, in_use = 0, unused = 0;
  if (std::sscanf(line->c_str(), "%zu %lf %lf %lf", &figures.arenas, &held, &in_use, &unused) != 4)
    return std::nullopt;
  figures.held_mib = held / (1 << 20);
  figures.in_use_mib = in_use / (1 << 20);
  figures.free_mib = unused / (1 << 20);
  return figures;
}

// The daemon's children and theirs, all the way down: the agents and what they run.
std::size_t descendants(pid_t pid) {
  std::size_t count = 0;
  each_task(pid, [&](const fs::path& task) {
    std::ifstream in(task / "children");
    for (pid_t child = 0; in >> child;) count += 1 + descendants(child);
  });
  return count;
}

double mib_of_file(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : static_cast<double>(size) / (1 << 20);
}

// One line of what the daemon holds now.
std::string held_now(pid_t pid, const fs::path& heap_socket, const fs::path& database) {
  char text[320];
  const auto heap = heap_of(heap_socket).value_or(HeapFigures{});
  std::snprintf(text, sizeof text,
                "%6.1f MiB anonymous; allocator: %2zu arenas holding %6.1f MiB, %5.1f in use, %5.1f free; %3zu "
                "threads, %3zu agent processes; log %5.1f MiB, database %6.1f MiB",
                static_cast<double>(kib(pid, "RssAnon")) / 1024, heap.arenas, heap.held_mib, heap.in_use_mib,
                heap.free_mib, tasks(pid), descendants(pid), mib_of_file(database.string() + "-wal"),
                mib_of_file(database));
  return text;
}

// Where the daemon's anonymous resident memory is, by the kind of mapping that holds it: the main
// arena's heap, the other arenas' heaps (each mapped on a 64 MiB boundary), the threads' stacks
// (each right behind its guard page), and the rest (blocks of a mebibyte or more, each its own).
std::string anonymous_by_kind(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  double mib[4] = {};  // main heap, other arenas, stacks, the rest
  std::size_t count[4] = {};
  int kind = -1;
  unsigned long guard_end = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long begin = 0, end = 0, offset = 0, inode = 0;
    char permissions[8] = {}, device[16] = {}, name[64] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %63s", &begin, &end, permissions, &offset, device, &inode,
                    name) >= 6) {
      const std::string_view named(name);
      kind = -1;
      if (inode == 0 && permissions[1] == 'w' && (named.empty() || named == "[heap]" || named == "[stack]"))
        kind = named == "[heap]" ? 0 : named == "[stack]" || guard_end == begin ? 2 : begin % (64UL << 20) == 0 ? 1 : 3;
      if (kind >= 0) ++count[kind];
      guard_end = inode == 0 && permissions[0] == '-' && permissions[1] == '-' && end - begin <= (64UL << 10) ? end : 0;
    } else if (kind >= 0 && line.starts_with("Rss:")) {
      mib[kind] += std::atof(line.c_str() + 4) / 1024;
    }
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "main heap %.1f MiB, %zu other arenas %.1f, %zu stacks %.1f, large blocks and the rest %.1f", mib[0],
                count[1], mib[1], count[2], mib[2], mib[3]);
  return text;
}

// A read of the daemon's database from this process, read-only, as the app's reads do not see it:
// the rows of the first column of `sql`.
std::vector<std::string> column_of(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK)
      while (sqlite3_step(query) == SQLITE_ROW) {
        const auto* value = sqlite3_column_text(query, 0);
        out.emplace_back(value != nullptr ? reinterpret_cast<const char*>(value) : "");
      }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return out;
}

// The app's subscribed connection: counts each bot's ended runs (its turn summary, or an error
// notice) as their events arrive, on a thread of its own.
class RunWatch {
 public:
  explicit RunWatch(const fs::path& socket) : conn_(socket) {
    if (!conn_.reply(subscribe)) return;
    reader_ = std::thread([this] { read(); });
  }
  ~RunWatch() {
    if (conn_.fd() >= 0) ::shutdown(conn_.fd(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  std::uint64_t ended(const std::string& bot) {
    std::lock_guard lock(mutex_);
    return ended_[bot];
  }
  // Until the bot has ended more than `before` runs; whether it did within the limit.
  bool wait(const std::string& bot, std::uint64_t before, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_[bot] > before; });
  }
  std::uint64_t failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void read() {
    const std::string marker = R"("event":"item","bot":")";
    while (!conn_.ended()) {
      const auto line = conn_.line(5s);
      if (!line) continue;
      const auto at = line->find(marker);
      if (at == std::string::npos) continue;
      const auto from = at + marker.size();
      const std::string bot = line->substr(from, line->find('"', from) - from);
      const bool summary = line->find(R"("kind":"turn_summary")") != std::string::npos;
      const bool failed = line->find(R"("kind":"notice")") != std::string::npos &&
                          line->find(R"("is_error":true)") != std::string::npos;
      if (!summary && !failed) continue;
      std::lock_guard lock(mutex_);
      ++ended_[bot];
      if (failed) ++failures_;
      changed_.notify_all();
    }
  }

  Conn conn_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::uint64_t> ended_;
  std::uint64_t failures_ = 0;
};

// A text as a JSON string's inside.
std::string json_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// How many of `total` fall to number `n` of `of` when spread evenly: 0 or 1 each, `total` in all.
bool evenly(std::int64_t n, std::int64_t total, std::int64_t of) { return (n + 1) * total / of > n * total / of; }

void day(const std::optional<fs::path>& other) {
  std::printf("\n== day: a simulated day of 50 bots through the real daemon%s%s\n", other ? " " : "",
              other ? other->c_str() : "");
  constexpr int bots_n = 50, runs_n = 5620, proposals_n = 3965, approved_n = 1445, rejected_n = 974,
                expired_n = 1546, workers_n = 16;
  // A working day: the runs of each hour, as shares of the day's.
  constexpr int shares[24] = {1, 1, 1, 1, 1, 2, 4, 8, 12, 12, 11, 10, 8, 10, 11, 11, 9, 7, 5, 4, 3, 2, 1, 1};
  const auto hour = quick ? 5s : 15s;
  char folder_template[] = "/tmp/orbrandd-day-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_template);
  const fs::path home = folder / "home", user = folder / "user", database = home / "orbrand.db";
  fs::create_directories(home);
  fs::create_directories(user / ".tavik" / "agent");
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const auto start_of = [&](bool reporting) {
    DaemonStart start;
    start.words = {"serve"};
    start.program = other;
    start.home = home;
    start.environment = quiet_environment();
    start.environment.insert(
        start.environment.end(),
        {{"HOME", user.string()},
         {"ORBRAND_FOLDERS", (user / "Orbrand").string()},
         {"ORBRAND_CONFINE", (here / "orbrand-confine").string()},
         {"ORBRAND_AGENT_TAVIK", (fs::path(ORBRAND_SOURCE_DIR) / "src/orbrandd/bench/day_tavik.py").string()}});
    if (reporting) start.environment.emplace_back("ORBRAND_LOAD_HEAP", (folder / "heap.sock").string());
    return start;
  };
  const fs::path heap_socket = folder / "heap.sock";
  std::vector<std::string> bots;
  {
    // The bots, made by a first daemon; then the proposals that waited since three days before,
    // past the store while no daemon runs, each to expire at its moment of the day.
    BenchDaemon maker(start_of(false));
    if (!maker.ready_after_ms()) return;
    Conn conn(maker.socket());
    for (int n = 0; n < bots_n; ++n)
      (void)conn.reply(R"({"id":1,"method":"create_bot","params":{"name":"Bot )" + std::to_string(n) +
                       R"(","role":"Keeps the inbox in order","instructions":"Answer what needs an answer.",)"
                       R"("agent":null,"model":null}})" "\n");
    bots = column_of(database, "SELECT id FROM bots ORDER BY created_at");
  }
  if (bots.size() != bots_n) {
    std::fprintf(stderr, "the bots were not made\n");
    return;
  }
  const auto day_seconds = static_cast<long long>(hour.count()) * 24;
  const long long begins = static_cast<long long>(std::time(nullptr)) + 5;
  const std::string seeded =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(expired_n) +
      "),\nb(id, k) AS (SELECT id, row_number() OVER (ORDER BY created_at) - 1 FROM bots)\n"
      "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at, "
      "reminded_at)\nSELECT printf('earlier-%d', i), b.id, NULL, 'testpost_send', 'send', "
      "'{\"to\":[\"contact' || (i % 300) || '@customer' || (i % 20) || '.example\"],\"subject\":\"Re: order ' || i || "
      "'\",\"body\":\"Thank you, it is on its way.\"}', "
      "'{\"title\":\"Send a reply\",\"recipients\":[\"contact' || (i % 300) || '@customer' || (i % 20) || "
      "'.example\"],\"subject\":\"Re: order ' || i || '\",\"body\":\"Thank you, it is on its way.\"}', "
      "printf('earlier-%d', i), 'pending', "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', " +
      std::to_string(begins) + " - 72 * 3600 + i * " + std::to_string(day_seconds) + " / " +
      std::to_string(expired_n) + ", 'unixepoch'), strftime('%Y-%m-%dT%H:%M:%S+00:00', " + std::to_string(begins) +
      " - 68 * 3600, 'unixepoch')\nFROM n JOIN b ON b.k = i % 50;\n";
  if (!run_sql(database, seeded)) {
    std::fprintf(stderr, "the earlier proposals were not added\n");
    return;
  }

  auto daemon = std::make_unique<BenchDaemon>(start_of(true));
  if (!daemon->ready_after_ms()) return;
  const pid_t pid = daemon->pid();
  busy_for(pid);
  std::printf("  at the start:       %s\n", held_now(pid, heap_socket, database).c_str());
  RunWatch watch(daemon->socket());
  // The hour's runs by number, each with the worker of its bot, so a bot never has two at once.
  std::vector<std::vector<int>> queues(workers_n);
  const auto bot_of = [&](int number) { return static_cast<std::size_t>(number * 7 % bots_n); };
  std::atomic<int> proposed{0}, refused{0}, lost{0};
  const auto run = [&](Conn& conn, int number) {
    const std::string& bot = bots[bot_of(number)];
    std::string asked = R"({"read":)" + std::to_string(number % 3);
    if (evenly(number, proposals_n, runs_n)) {
      const int n = proposed++;
      asked += R"(,"propose":[{"to":"contact)" + std::to_string(n % 300) + "@customer" + std::to_string(n % 20) +
               R"(.example","subject":"Re: order )" + std::to_string(n) +
               R"(","body":"Thank you, your order is on its way."}])";
    }
    asked += "}";
    const std::uint64_t before = watch.ended(bot);
    const std::string text = "Look at the new mail and answer what needs an answer.\nday: " + asked;
    const auto reply = conn.reply(R"({"id":5,"method":"send","params":{"bot":")" + bot + R"(","text":")" +
                                  json_escaped(text) + R"(","files":[]}})" "\n");
    if (!reply || reply->find(R"("error")") != std::string::npos) {
      ++refused;
      return;
    }
    if (!watch.wait(bot, before, 120s)) ++lost;
  };
  const auto work_hour = [&] {
    std::vector<std::thread> workers;
    for (auto& queue : queues)
      workers.emplace_back([&] {
        Conn conn(daemon->socket());
        for (const int number : queue) run(conn, number);
      });
    for (auto& worker : workers) worker.join();
  };
  // The user's decisions on what came in: approved and rejected in turn as the day's share says.
  Conn user_conn(daemon->socket());
  std::set<std::string> seen;
  int approved = 0, rejected = 0, decided_wrong = 0;
  std::int64_t fate = 0, not_approved = 0;
  const auto decide_new = [&] {
    for (const auto& id : column_of(database, "SELECT id FROM actions WHERE status = 'pending' AND id NOT LIKE "
                                              "'earlier-%' ORDER BY created_at, id")) {
      if (!seen.insert(id).second) continue;
      const std::int64_t n = fate++;
      bool approve = evenly(n, approved_n, proposals_n), reject = false;
      if (!approve) reject = evenly(not_approved++, rejected_n, proposals_n - approved_n);
      if (!approve && !reject) continue;
      const auto got = user_conn.reply(R"({"id":10,"method":"decide","params":{"action":")" + id +
                                       R"(","approve":)" + (approve ? "true" : "false") + R"(,"payload":null}})"
                                       "\n");
      if (!got || got->find(R"("error")") != std::string::npos) {
        ++decided_wrong;
        continue;
      }
      (approve ? approved : rejected)++;
    }
  };
  const auto day_began = Clock::now();
  const double cpu_before = cpu_seconds(pid);
  int number = 0;
  for (int h = 0; h < 24; ++h) {
    const auto hour_began = Clock::now();
    {
      for (auto& queue : queues) queue.clear();
      const int runs_this_hour = static_cast<int>(
          (std::int64_t{runs_n} * std::accumulate(shares, shares + h + 1, 0)) / std::accumulate(shares, shares + 24, 0) -
          (std::int64_t{runs_n} * std::accumulate(shares, shares + h, 0)) / std::accumulate(shares, shares + 24, 0));
      for (int i = 0; i < runs_this_hour; ++i, ++number) queues[bot_of(number) % workers_n].push_back(number);
    }
    work_hour();
    decide_new();
    // The test mailbox keeps every mail sent in one file that each send reads and writes whole: a
    // day's 1,445 would make each of the day's last sends parse a thousand, which a mail service
    // never does. Its outbox is emptied each hour, so the sends cost what a send costs.
    std::error_code ignored;
    fs::remove(home / "testpost" / "outbox.json", ignored);
    const auto left = hour - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hour_began);
    if (left > 0ms) std::this_thread::sleep_for(left);
    std::printf("  hour %2d, %4d runs: %s\n", h + 1, number, held_now(pid, heap_socket, database).c_str());
  }
  // The day's last words to each agent end it, as a user closing the bots' sessions would.
  for (const auto& bot : bots) {
    const std::uint64_t before = watch.ended(bot);
    (void)user_conn.reply(R"({"id":6,"method":"send","params":{"bot":")" + bot +
                          R"(","text":"That is all for today.\nday: {\"exit\":true}","files":[]}})" "\n");
    (void)watch.wait(bot, before, 120s);
  }
  const auto agents_ending = Clock::now();
  while (descendants(pid) > 0 && ms_since(agents_ending) < 120'000) std::this_thread::sleep_for(100ms);
  std::printf("  the day took %.0f s and %.1f s of the daemon's CPU; the last agent ended %.1f s after the last words\n",
              ms_since(day_began) / 1000, cpu_seconds(pid) - cpu_before, ms_since(agents_ending) / 1000);
  std::printf("  runs sent %d, refused %d, never ended %d, ended with an error %llu; the user approved %d, rejected "
              "%d, and %d decisions failed\n",
              number, refused.load(), lost.load(), static_cast<unsigned long long>(watch.failures()), approved,
              rejected, decided_wrong);
  std::printf("  at the last agent's end: %s\n", held_now(pid, heap_socket, database).c_str());
  std::printf("    %s\n", anonymous_by_kind(pid).c_str());
  // The user looks at the day's outcome, as on any daemon: the bots, the first bot's proposals, the
  // statistics and the away summary.
  const auto look = [&](const fs::path& socket) {
    Conn conn(socket);
    for (const auto& read : reads_after_decisions()) (void)conn.ask(read.request);
    (void)conn.ask(R"({"id":11,"method":"actions","params":{"bot":")" + bots.front() + R"(","all":true}})" "\n");
  };
  look(daemon->socket());
  std::this_thread::sleep_for(60s);
  const std::string day_held = held_now(pid, heap_socket, database);
  const double day_anonymous = static_cast<double>(kib(pid, "RssAnon"));
  const std::string day_kinds = anonymous_by_kind(pid);
  const auto counted = [&](const std::string& sql) {
    const auto got = column_of(database, sql);
    return got.empty() ? std::string("?") : got.front();
  };
  std::printf("  60 s after the user looked at it: %s\n", day_held.c_str());
  std::printf("    %s\n", day_kinds.c_str());
  std::printf("  in the store: %s runs, %s approved and carried out, %s rejected, %s expired, %s waiting, %s failed\n",
              counted("SELECT count(*) FROM runs").c_str(),
              counted("SELECT count(*) FROM actions WHERE status = 'done'").c_str(),
              counted("SELECT count(*) FROM actions WHERE status = 'rejected'").c_str(),
              counted("SELECT count(*) FROM actions WHERE status = 'expired'").c_str(),
              counted("SELECT count(*) FROM actions WHERE status = 'pending'").c_str(),
              counted("SELECT count(*) FROM actions WHERE status IN ('failed', 'uncertain')").c_str());
  daemon.reset();
  // A fresh daemon on the same home, once its start is done and a minute has passed.
  BenchDaemon fresh(start_of(true));
  if (!fresh.ready_after_ms()) return;
  busy_for(fresh.pid());
  std::printf("  a fresh daemon on the same home at idle after its start: %s\n",
              held_now(fresh.pid(), heap_socket, database).c_str());
  look(fresh.socket());
  std::this_thread::sleep_for(60s);
  const double fresh_anonymous = static_cast<double>(kib(fresh.pid(), "RssAnon"));
  std::printf("  a fresh daemon on the same home, 60 s after the same look: %s\n",
              held_now(fresh.pid(), heap_socket, database).c_str());
  std::printf("    %s\n", anonymous_by_kind(fresh.pid()).c_str());
  std::printf("  the day's daemon 60 s after its last agent ended / the fresh daemon: anonymous memory %.2fx\n",
              day_anonymous / std::max(fresh_anonymous, 1.0));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// 14. An idle daemon's wakes: the real daemon on an empty home of 50 bots, no client and no agent,
// its start done; for two minutes the switches back in of each of its threads (the context
// switches /proc counts, sampled every 100 ms), a thread started counted as one wake and one that
// ended as another, by thread name, as wakes a minute. The tick's (every ORBRAND_TICK_SECONDS,
// default 20 s) are among them.
void idle_wakes() {
  std::printf("\n== idle-wakes: the real daemon's wakes with no client and no agent\n");
  DaemonStart start;
  start.words = {"serve"};
  start.environment = quiet_environment();
  BenchDaemon daemon(start);
  if (!daemon.ready_after_ms()) return;
  {
    Conn conn(daemon.socket());
    for (int n = 0; n < 50; ++n)
      (void)conn.reply(R"({"id":1,"method":"create_bot","params":{"name":"Bot )" + std::to_string(n) +
                       R"(","role":"","instructions":"","agent":null,"model":null}})" "\n");
  }
  busy_for(daemon.pid());
  struct Seen {
    std::string name;
    long switches = 0;
  };
  const auto look = [&] {
    std::map<std::string, Seen> tasks;
    each_task(daemon.pid(), [&](const fs::path& task) {
      std::ifstream in(task / "status");
      Seen seen;
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Name:")) seen.name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.find("ctxt_switches:") != std::string::npos) seen.switches += std::atol(line.c_str() + line.find(':') + 1);
      }
      tasks[task.filename().string()] = seen;
    });
    return tasks;
  };
  const auto window = quick ? 60s : 120s;
  std::map<std::string, long> wakes, started, ended;
  // All threads' wakes by the minute of the window they fell in: what the start left to do (its
  // threads retiring, the first look at the pack feed a minute after it) falls in the first.
  std::map<long, long> by_minute;
  auto last = look();
  const std::size_t threads_before = last.size();
  const auto began = Clock::now();
  while (Clock::now() - began < window) {
    std::this_thread::sleep_for(100ms);
    const auto now = look();
    long& this_minute = by_minute[std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - began).count()];
    for (const auto& [tid, seen] : now) {
      const auto before = last.find(tid);
      const long switched = before == last.end() ? seen.switches : seen.switches - before->second.switches;
      if (before == last.end()) ++started[seen.name];
      wakes[seen.name] += switched;
      this_minute += switched;
    }
    for (const auto& [tid, seen] : last)
      if (!now.contains(tid)) {
        ++ended[seen.name];
        ++this_minute;
      }
    last = now;
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - began).count() / 60;
  long total = 0;
  for (const auto& [name, n] : wakes) total += n;
  for (const auto& [name, n] : ended) total += n;
  std::printf("  %zu threads at the start, %zu at the end; %.1f wakes a minute in all, over %.0f s:\n", threads_before,
              last.size(), static_cast<double>(total) / minutes, minutes * 60);
  std::set<std::string> names;
  for (const auto* counts : {&wakes, &started, &ended})
    for (const auto& [name, n] : *counts) names.insert(name);
  for (const auto& name : names)
    std::printf("    %-16s %5.1f a minute (switches %ld, threads started %ld, ended %ld)\n", name.c_str(),
                static_cast<double>(wakes[name] + ended[name]) / minutes, wakes[name], started[name], ended[name]);
  for (const auto& [minute, n] : by_minute)
    if (minute < window / 1min) std::printf("    minute %ld of the window: %ld wakes in all\n", minute + 1, n);
}

// 15. Each request kind on the realistic homes beside its floor: the same request on a home of the
// same shapes with 500 proposals (a 400th of every table), taken in the same run. A daemon per home
// in turn, the testing build of the real one (its engine, store and server), so that a proposal
// can come through the tool door as an agent's call of a send tool with a first-time recipient.
// For each kind the daemon's CPU per request (all its threads) and the round trip's p50; reads
// first, then the writes, each on fresh rows (waiting proposals added before the start).

// The testing build beside this program: the daemon with a test connector and its gateway's door.
fs::path testing_daemon() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return self.parent_path() / "orbrandd-testing";
}

// The test connector's one tool: a mail to a recipient outside the bots' rules, so every call is a
// proposal with its warnings.
constexpr std::string_view door_connector = R"({"id":"testpost","label":"Test mail","tools":[
  {"name":"testpost_send","class":"send","description":"Sends a mail",
   "schema":{"type":"object","properties":{"to":{"type":"string"},"body":{"type":"string"}}},
   "recipients":["kari@firma.no"],
   "describe":{"title":"Mail to Kari","recipients":["kari@firma.no"],"subject":"The report","body":"Hi"},
   "execute":{"kind":"text","text":"sent"}}]})";

const std::string first_bot = "00000000-0000-7000-8000-000000000000";
// A proposal of every home: carried out, of the second bot and its run.
const std::string a_proposal = "00000001-0003-7000-8000-000000000001";

// One tools/call through the gateway's door, as the bot's agent makes it; whether it was answered.
bool door_call(std::uint16_t port, const std::string& token, int n) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"testpost_send",)"
                           R"("arguments":{"to":"kari@firma.no","body":"Report )" +
                           std::to_string(n) + R"("}}})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[16384];
    for (ssize_t n_read; (n_read = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, n_read);
  }
  ::close(fd);
  return reply.find("Queued for the user") != std::string::npos;
}

// One request kind: its line for the n-th time it is asked, or a call of its own.
struct Kind {
  const char* name;
  std::function<std::string(int n)> line;
  std::function<bool(int n)> call{};  // instead of a line
};

struct KindCost {
  double cpu_ms = 0, p50_ms = 0;
  int asked = 0;
  std::string error;  // the first error reply, if any
};

// `rounds` of the kind after one not counted; the n-th time it is asked is `next`, which moves on.
KindCost kind_cost(pid_t pid, Conn& conn, const Kind& kind, int& next, int rounds) {
  KindCost cost;
  const auto ask = [&]() -> std::optional<double> {
    const int n = next++;
    const auto start = Clock::now();
    if (kind.call) {
      if (kind.call(n)) return ms_since(start);
      if (cost.error.empty()) cost.error = "no answer";
      return std::nullopt;
    }
    const auto got = conn.reply(kind.line(n));
    if (!got) return std::nullopt;
    if (cost.error.empty() && got->find(R"("error":)") != std::string::npos) cost.error = got->substr(0, 160);
    return ms_since(start);
  };
  (void)ask();
  std::vector<double> times;
  const double before = cpu_ns(pid);
  for (int i = 0; i < rounds; ++i)
    if (const auto took = ask()) times.push_back(*took);
  cost.asked = static_cast<int>(times.size());
  if (cost.asked > 0) cost.cpu_ms = (cpu_ns(pid) - before) / 1e6 / cost.asked;
  cost.p50_ms = median_of(times);
  return cost;
}

std::string json_text(const std::string& text) { return "\"" + text + "\""; }

std::vector<Kind> request_kinds(const std::function<std::pair<std::uint16_t, std::string>()>& door) {
  const auto with = [](const char* method, const std::string& params) {
    return [line = "{\"id\":20,\"method\":\"" + std::string(method) + "\",\"params\":" + params + "}\n"](int) {
      return line;
    };
  };
  const auto bare = [](const char* method) {
    return [line = "{\"id\":20,\"method\":\"" + std::string(method) + "\"}\n"](int) { return line; };
  };
  const auto bot = "{\"bot\":" + json_text(first_bot) + "}";
  const auto month_ago = rfc3339_days_ago(31), now = rfc3339_days_ago(0);
  return {
      {"hello", [](int) { return hello; }},
      {"status", bare("status")},
      {"list_bots", bare("list_bots")},
      {"items of a bot (50)", with("items", "{\"bot\":" + json_text(first_bot) + ",\"limit\":50}")},
      {"search", with("search", R"({"query":"roof contract"})")},
      {"stats 30 d", [](int) { return stats_request(30); }},
      {"stats 365 d", [](int) { return stats_request(365); }},
      {"away 7 d", with("away", "{\"since\":" + json_text(rfc3339_days_ago(7)) + "}")},
      {"summary of a month", with("summary", "{\"from\":" + json_text(month_ago) + ",\"to\":" + json_text(now) + "}")},
      {"actions of a bot, all", with("actions", "{\"bot\":" + json_text(first_bot) + ",\"all\":true}")},
      {"actions, waiting", with("actions", R"({"bot":null,"all":false})")},
      {"actions, all", with("actions", R"({"bot":null,"all":true})")},
      {"routines", with("routines", R"({"bot":null})")},
      {"connections", with("connections", bot)},
      {"memories", with("memories", bot)},
      {"skills", with("skills", bot)},
      {"cases, all", with("cases", R"({"all":true})")},
      {"waiting_times", with("waiting_times", "{}")},
      {"rule_suggestions", with("rule_suggestions", bot)},
      {"preview_rules", with("preview_rules", "{\"bot\":" + json_text(first_bot) +
                                                  R"(,"policy":{"rules":[{"class":"send","decision":"allow"}]}})")},
      {"shadow_report", with("shadow_report", bot)},
      {"explain", with("explain", "{\"action\":" + json_text(a_proposal) + "}")},
      {"export_bot", with("export_bot", bot)},
      {"phones", bare("phones")},
      {"packs", bare("packs")},
      // Writes, each on a row of its own.
      {"decide: reject",
       [](int n) { return reject_request("load-r-" + std::to_string(n)); }},
      {"reject_reason",
       [](int n) {
         return R"({"id":21,"method":"reject_reason","params":{"action":"load-r-)" + std::to_string(n) +
                R"(","reason":"handled_by_me"}})" "\n";
       }},
      {"decide: approve",
       [](int n) {
         return R"({"id":22,"method":"decide","params":{"action":"load-a-)" + std::to_string(n) +
                R"(","approve":true,"payload":null}})" "\n";
       }},
      {"undo", [](int n) {
         return R"({"id":23,"method":"undo","params":{"action":"load-a-)" + std::to_string(n) + R"("}})" "\n";
       }},
      {"update_bot",
       [](int n) {
         return "{\"id\":24,\"method\":\"update_bot\",\"params\":{\"id\":" + json_text(first_bot) +
                ",\"patch\":{\"role\":\"Role " + std::to_string(n) + "\"}}}\n";
       }},
      {"save_memory",
       [](int n) {
         return "{\"id\":25,\"method\":\"save_memory\",\"params\":{\"bot\":" + json_text(first_bot) +
                ",\"id\":null,\"text\":\"Remember " + std::to_string(n) + "\"}}\n";
       }},
      {"a proposal through the tool door", nullptr,
       [door](int n) {
         const auto [port, token] = door();
         return door_call(port, token, n);
       }},
  };
}

// The kinds named in ORBRAND_LOAD_KINDS, separated by commas; every kind when it is not set.
std::vector<Kind> chosen_kinds(std::vector<Kind> kinds) {
  const char* chosen = std::getenv("ORBRAND_LOAD_KINDS");
  if (chosen == nullptr) return kinds;
  const std::string list = "," + std::string(chosen) + ",";
  std::erase_if(kinds, [&](const Kind& kind) { return list.find("," + std::string(kind.name) + ",") == std::string::npos; });
  return kinds;
}

// What a burst of the app's reads leaves at rest, on the year home: eight clients at once read
// every bot's proposals and thread, the statistics, the away summary and the bot list, three
// times over. Printed for each daemon (this build's, then every --against PROGRAM): its CPU and
// page faults for the burst, and its anonymous memory after the start, after the burst and a
// minute later, when rests have come.
void read_burst(const std::vector<fs::path>& others) {
  std::printf("\n== home-year-burst: eight clients reading at once on the year home, and what stays at rest\n");
  constexpr int clients = 8, bots = 50, rounds = 3;
  std::vector<std::string> shared;
  shared.push_back(stats_request(365));
  shared.push_back(away_request(7));
  shared.push_back(list_bots);
  std::vector<std::optional<fs::path>> programs = {std::nullopt};
  for (const auto& other : others) programs.emplace_back(other);
  for (const auto& program : programs) {
    std::printf("  %s:\n", program ? program->filename().c_str() : "this build");
    const auto daemon = home_daemon(RealisticHome::year_to_now, program);
    if (!daemon) return;
    const pid_t pid = daemon->pid();
    std::this_thread::sleep_for(30s);
    std::printf("    at rest after its start: %s\n", memory_now(pid).c_str());
    const double cpu = cpu_seconds(pid);
    const unsigned long faults = page_faults(pid);
    std::atomic<int> failed = 0;
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; ++c)
      readers.emplace_back([&, c] {
        Conn conn(daemon->socket());
        if (!conn.ask(hello)) ++failed;
        for (int round = 0; round < rounds; ++round) {
          for (int bot = c; bot < bots; bot += clients) {
            char id[40];
            std::snprintf(id, sizeof id, "%08x-0000-7000-8000-%012x", bot, bot);
            const std::string which = json_text(id);
            if (!conn.ask("{\"id\":3,\"method\":\"actions\",\"params\":{\"bot\":" + which + ",\"all\":true}}\n")) ++failed;
            if (!conn.ask("{\"id\":4,\"method\":\"items\",\"params\":{\"bot\":" + which + ",\"limit\":200}}\n")) ++failed;
          }
          for (const auto& request : shared)
            if (!conn.ask(request)) ++failed;
        }
      });
    for (auto& reader : readers) reader.join();
    busy_for(pid);
    std::printf("    the burst: %.2f s of CPU, %lu page faults%s; then %s\n", cpu_seconds(pid) - cpu,
                page_faults(pid) - faults, failed > 0 ? ", SOME REQUESTS UNANSWERED" : "", memory_now(pid).c_str());
    std::this_thread::sleep_for(60s);
    std::printf("    a minute later: %s\n", memory_now(pid).c_str());
  }
}

void home_requests() {
  std::printf("\n== home-requests: each request kind on the realistic homes beside the same on a home of 500 "
              "proposals\n");
  struct Home {
    const char* name;
    RealisticHome shape;
    int floor;  // the home (by its place in the list) whose figures are this one's floor; -1: it is a floor
    std::vector<KindCost> costs;
  };
  std::vector<Home> homes = {{"500 proposals", RealisticHome::small, -1, {}},
                             {"dense", RealisticHome::writing, 0, {}},
                             {"500 proposals to now", RealisticHome::small_to_now, -1, {}},
                             {"year", RealisticHome::year_to_now, 2, {}}};
  // The kinds are taken in turn, a block of each per pass; a kind's figure is the median of its
  // passes, so a change in the machine's load falls on all of them alike.
  const int passes = quick ? 3 : 7, block = quick ? 4 : 8;
  // Fresh rows for every write: the same numbers on every home.
  const int rows = passes * (block + 1) + 2;
  std::vector<std::string> names;
  for (auto& home : homes) {
    char folder_template[] = "/tmp/orbrandd-requests-XXXXXX";
    const fs::path folder = ::mkdtemp(folder_template);
    DaemonStart start = realistic_start(home.shape, testing_daemon());
    start.fill_home = [fill = start.fill_home, rows](const fs::path& into) {
      if (!fill(into) || !(std::ofstream(into / "connector.json") << door_connector).good()) return false;
      const bool added = run_sql(into / "orbrand.db", waiting_rows("r", rows, -1) + waiting_rows("a", rows, -1));
      write_out(into);
      return added;
    };
    start.home = folder;
    start.environment.push_back({"ORBRAND_TEST_CONNECTOR", (folder / "connector.json").string()});
    start.environment.push_back({"ORBRAND_TEST_GATEWAY", (folder / "gateway.txt").string()});
    start.environment.push_back({"ORBRAND_TEST_BOT", first_bot});
    // An approval waits in its undo window for the rest of the run, so no carrying out lands in
    // a later kind's figures.
    start.environment.push_back({"ORBRAND_UNDO_SECONDS", "86400"});
    std::printf("  %s:\n", home.name);
    auto daemon = std::make_unique<BenchDaemon>(start);
    if (daemon->ready_after_ms()) {
      const double busy = busy_for(daemon->pid());
      std::printf("    first hello after %.0f ms, then busy for %.1f s\n", *daemon->ready_after_ms(), busy);
      std::ifstream gateway(folder / "gateway.txt");
      std::string url, token;
      std::getline(gateway, url);
      std::getline(gateway, token);
      const auto colon = url.rfind(':');
      const auto port = static_cast<std::uint16_t>(colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1));
      const auto kinds = chosen_kinds(request_kinds([port, token] { return std::make_pair(port, token); }));
      Conn conn(daemon->socket());
      std::vector<std::vector<KindCost>> taken(kinds.size());
      std::vector<int> next(kinds.size(), 0);
      for (int pass = 0; pass < passes; ++pass)
        for (std::size_t k = 0; k < kinds.size(); ++k)
          taken[k].push_back(kind_cost(daemon->pid(), conn, kinds[k], next[k], block));
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        KindCost cost;
        std::vector<double> cpu, p50;
        for (const auto& one : taken[k]) {
          cpu.push_back(one.cpu_ms);
          p50.push_back(one.p50_ms);
          cost.asked += one.asked;
          if (cost.error.empty()) cost.error = one.error;
        }
        cost.cpu_ms = median_of(cpu);
        cost.p50_ms = median_of(p50);
        home.costs.push_back(cost);
        std::printf("    %-34s daemon CPU %9.3f ms/request  round trip p50 %9.3f ms  (%d in %d passes)%s%s\n",
                    kinds[k].name, cost.cpu_ms, cost.p50_ms, cost.asked, passes,
                    cost.error.empty() ? "" : "  error: ", cost.error.c_str());
        if (names.size() < kinds.size()) names.push_back(kinds[k].name);
      }
    } else {
      std::fprintf(stderr, "the daemon on the %s home did not start\n", home.name);
    }
    daemon.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::printf("  daemon CPU per request (medians of the passes), each realistic home beside its floor, the same "
              "request on a home of 500 proposals of the same times (x the floor; above 2x marked !):\n");
  std::printf("    %-34s %14s %22s %14s %22s\n", "request", homes[0].name, homes[1].name, "floor to now", homes[3].name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto figure = [&](const Home& home) -> std::string {
      if (i >= home.costs.size() || home.costs[i].asked == 0) return "-";
      char text[64];
      if (home.floor < 0) {
        std::snprintf(text, sizeof text, "%.3f ms", home.costs[i].cpu_ms);
      } else {
        const auto& floors = homes[static_cast<std::size_t>(home.floor)].costs;
        const double floor = i < floors.size() ? floors[i].cpu_ms : 0;
        const double times = floor > 0 ? home.costs[i].cpu_ms / floor : 0;
        std::snprintf(text, sizeof text, "%.3f ms %6.2fx%s", home.costs[i].cpu_ms, times, times > 2 ? " !" : "  ");
      }
      return text;
    };
    std::printf("    %-34s %14s %22s %14s %22s\n", names[i].c_str(), figure(homes[0]).c_str(),
                figure(homes[1]).c_str(), figure(homes[2]).c_str(), figure(homes[3]).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "daemon") return orbrandd_load::run_daemon({args.begin() + 1, args.end()});
  if (!args.empty() && args.front() == "serve") {
    orbrandd::start_without_thread_caches(argc, argv);
    start_heap_report();
    return orbrandd::entry(argc, argv);
  }
  if (args.size() == 2 && args.front() == "sized-echo") return sized_echo(std::strtoull(args[1].c_str(), nullptr, 10));
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<fs::path> socket;
  std::optional<fs::path> against;
  std::vector<fs::path> againsts;  // every --against, for the scenarios that take several
  std::vector<std::string> scenarios;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (args[i] == "--against" && i + 1 < args.size()) {
      against = fs::absolute(args[++i]);
      againsts.push_back(*against);
    } else if (args[i] == "--help" || args[i].starts_with("-")) {
      std::printf(
          "usage: orbrandd-load [--quick] [rtt|isolation|fanout|stuck|frames|churn|ceiling|lines|hostile]...\n"
          "       orbrandd-load [--quick] [home|home-big-bot|home-no-indexes|home-first-start|home-year]...\n"
          "       orbrandd-load [--quick] [home-decisions|home-year-decisions|home-requests|machine]...\n"
          "       orbrandd-load [--quick] --against PROGRAM [home-against|home-start|home-year-start]...\n"
          "       orbrandd-load [--quick] [--against PROGRAM]... [home-idle|home-year-idle|home-year-burst|day|idle-wakes]...\n"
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
      {"machine", [] { machine(quick ? 3 : 5); }},
      {"home", [] { home(RealisticHome::writing, "home"); }},
      {"home-big-bot", [] { home(RealisticHome::one_big_bot, "home-big-bot (one bot holds all 200k proposals)"); }},
      {"home-no-indexes",
       [] { home(RealisticHome::no_indexes, "home-no-indexes (the indexes for speed dropped by hand)"); }},
      {"home-first-start", first_start},
      {"home-year", home_year},
      {"home-against", [&] { home_against(against); }},
      {"home-decisions", [] { after_decisions(RealisticHome::writing, "home-decisions (the dense home)"); }},
      {"home-year-decisions",
       [] { after_decisions(RealisticHome::year_to_now, "home-year-decisions (the year home, moved to now)"); }},
      {"home-start", [&] { home_start(RealisticHome::no_indexes, "home-start (the dense home)", against); }},
      {"home-year-start",
       [&] { home_start(RealisticHome::year_to_now, "home-year-start (the year home, moved to now)", against); }},
      {"home-idle", [&] { idle_reads(RealisticHome::writing, "home-idle (the dense home)", againsts); }},
      {"home-year-idle",
       [&] { idle_reads(RealisticHome::year_to_now, "home-year-idle (the year home, moved to now)", againsts); }},
      {"day", [&] { day(against); }},
      {"idle-wakes", idle_wakes},
      {"home-requests", home_requests},
      {"home-year-burst", [&] { read_burst(againsts); }},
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
