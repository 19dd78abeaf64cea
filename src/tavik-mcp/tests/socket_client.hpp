#pragma once
// A raw TCP client for the server tests: sends bytes exactly as given and reads until the server
// closes, with every wait bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace tavik_mcp_test {

class RawClient {
 public:
  // A `receive_buffer` other than 0 makes the client's window small, for a client that reads slowly.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int on = 1;  // small sends leave at once, so pieces arrive as pieces
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends what it can; the server may close early (a refused request), which is not an error.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_writing() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server writes until it closes; nothing when the wait runs out first.
  std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;  // closed, or reset by a server that read nothing more
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // What arrives within the time, read once; empty when nothing did (or the server closed).
  std::string read_some(std::chrono::milliseconds limit) {
    if (!readable_within(limit)) return {};
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // Whether anything (or the close) arrives within the time.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string post(std::string_view body, std::string_view authorization = "Bearer secret",
                        std::string_view target = "/mcp", std::string_view method = "POST") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) out += "Authorization: " + std::string(authorization) + "\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

inline std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  if (!client.connected()) return std::nullopt;
  client.send(request);
  return client.read_all();
}

// The bytes sent to or from the port on 127.0.0.1 that a reader has yet to take: what the
// kernel's TCP table shows queued on every connection of it, in either direction. Zero once the
// server has read everything its clients sent and they everything it wrote.
inline std::size_t bytes_in_flight(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t queued = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state == "0A") continue;  // a listener's queues are its backlog
    auto port_of = [](const std::string& address) { return std::stoul(address.substr(address.find(':') + 1), nullptr, 16); };
    if (port_of(local) != port && port_of(remote) != port) continue;
    const auto colon = queues.find(':');
    queued += std::stoul(queues.substr(0, colon), nullptr, 16) + std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return queued;
}

// Waits until nothing is in flight on the port (see bytes_in_flight); false when `limit` passes first.
inline bool wait_until_all_read(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (bytes_in_flight(port) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavik_mcp_test
