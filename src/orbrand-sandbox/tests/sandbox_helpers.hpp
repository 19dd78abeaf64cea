#pragma once
// What the sandbox tests share: the programs of the build tree, host listeners on 127.0.0.1,
// the daemon's open descriptors and host processes by command line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orbrand_sandbox/isolation.hpp"
#include "testing/support.hpp"

namespace sandbox_test {

using namespace std::chrono_literals;

// bubblewrap, and the orbrand-confine this build made.
inline orbrand_sandbox::Tools built_tools() {
  return {"/usr/bin/bwrap", testing_support::binary_dir() / "src/orbrandd/orbrand-confine"};
}

// The cgroup.procs file of the launch's process group that orbrand-confine joins before the
// sandbox, when the launch has one.
inline std::optional<std::string> group_of(const orbrand_sandbox::Launcher& launcher) {
  const auto& args = launcher.command.args;
  // The shared namespace's step, where there is one, comes before orbrand-confine's --outside.
  const auto outside = std::find(args.begin(), args.end(), "--outside");
  if (args.end() - outside > 2 && outside[1] == "--cgroup") return outside[2];
  return std::nullopt;
}

// The sandbox must work where the tests run; under CI=true it not working is a failure.
#define REQUIRE_SANDBOX()                                                                            \
  do {                                                                                               \
    REQUIRE_PROGRAM("/usr/bin/bwrap");                                                               \
    REQUIRE_PROGRAM("/usr/bin/python3");                                                             \
    if (auto _available = ::orbrand_sandbox::available(::sandbox_test::built_tools()); !_available) { \
      if (::testing_support::in_ci()) FAIL() << _available.error().to_string();                     \
      GTEST_SKIP() << "skipped: " << _available.error().to_string();                                 \
    }                                                                                                \
  } while (0)

// Reads what is left on a socket until its end (bounded by `limit`), the way a peer sees it.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = 60s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A TCP listener on the host's 127.0.0.1 (or another IPv4 loopback address; a free port, or the
// one given) whose connections are handed one after another to `serve` on its own thread, joined
// with the object.
class HostListener {
 public:
  using Serve = std::function<void(int connection)>;

  explicit HostListener(Serve serve, std::uint16_t port = 0, const char* ip = "127.0.0.1") : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on " << ip << ":" << port << ": " << std::strerror(errno);
      return;
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HostListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  HostListener(const HostListener&) = delete;
  HostListener& operator=(const HostListener&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      serve_(connection);
      ::close(connection);
    }
  }

  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Answers each line-less request with "pong:" and what it read until the peer's half-close.
inline HostListener::Serve echo_with_pong() {
  return [](int connection) {
    const std::string got = read_to_end(connection, 10s);
    write_all(connection, "pong:" + got);
  };
}

using testing_support::unused_port;

// How many descriptors this process has open.
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What this user runs now, threads counted as the process limit counts them.
inline std::size_t user_processes() {
  std::size_t count = 0;
  const std::string uid = std::to_string(::getuid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, real;
    std::size_t threads = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) real = line.substr(4, line.find_first_of("\t ", 5) - 4);
      if (line.starts_with("Threads:")) threads = std::strtoul(line.c_str() + 8, nullptr, 10);
    }
    real.erase(0, real.find_first_not_of("\t "));
    if (real == uid) count += threads;
  }
  return count;
}

// The host processes whose command line holds the text.
inline std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its command line is read makes the read fail ("No such
    // process"), which the stream reports by throwing: it is gone, so not found.
    std::string cmdline;
    try {
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace sandbox_test
