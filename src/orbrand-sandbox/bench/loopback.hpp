/*
 * Gives a benchmark both ends of a TCP connection in one process. HostService takes a port the
 * kernel picks and serves one connection at a time on its own thread; a client passes that port to
 * connect_loopback and can drive the descriptor with push_bytes. The listen and connect helpers
 * return a descriptor the caller must close, or -1 when binding, listening or connecting fails.
 */
#pragma once
// What the sandbox's benchmarks share: loopback listeners and connections, and a host service
// that reads each connection and answers with one byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace sandbox_bench {

inline int listen_loopback(int family, std::uint16_t port) {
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

// Reads back the port the kernel chose after a bind to port 0. The address starts zeroed, so a
// failed getsockname gives 0.
inline std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

inline int connect_loopback(int family, std::uint16_t port) {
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
    // Started last, because run() reads fd_ at once.
    thread_ = std::thread([this] { run(); });
  }
  ~HostService() {
    // Set before the shutdown, which wakes the poll, so run() finds it true. The join comes before
    // the close so that the thread never polls a descriptor number already reused. run() checks
    // the flag only between connections, so a client must have finished first.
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
      // A timeout (0) and an error (-1) both lead back to the check of stop_, at most 200 ms apart
      // while idle.
      if (::poll(&p, 1, 200) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      for (;;) {
        // Asking for one byte lets the answer go out while the client still holds its sending half
        // open; otherwise the loop runs until end of stream or an error.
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

// Sends `total` bytes, ends the sending half and waits for the one-byte answer: whether it came.
inline bool push_bytes(int fd, std::size_t total) {
  static const std::vector<char> chunk(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    // A send may take less than offered, so only what it took is counted. For a total of 1.5 MiB
    // the first call offers 1 MiB and, if all of it is taken, the second 512 KiB.
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char answer;
  // Blocks until the service has read everything: without the shutdown before it, a service
  // reading to the end would wait for more while this side waits for its answer.
  return ::read(fd, &answer, 1) == 1;
}

// 268,435,456 bytes, or 256 full chunks of push_bytes.
inline constexpr std::size_t total_bytes = std::size_t{256} << 20;

}  // namespace sandbox_bench
