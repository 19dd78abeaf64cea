// tools/call round trips on loopback with a trivial tool, against a bare connect-send-receive-close
// to an in-process echo server; 100 clients at once; and 1,000 clients each making one call at once.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "round_trips.hpp"
#include "tavik_mcp/server.hpp"

namespace {

using mcp_bench::timed_loop;
using mcp_bench::Trivial;

const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"noop","arguments":{}}})";

// The call as the agent with the given token sends it.
std::string request_of(std::string_view token) {
  return "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + std::string(token) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string request = request_of("t");

// Connects, sends, reads until the server closes; the bytes read.
std::size_t exchange(std::uint16_t port, bool close_writing, const std::string& request = request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (close_writing) ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

// An echo server: reads until the client stops writing, sends it all back, closes.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, SOMAXCONN);
    socklen_t size = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::thread([fd] {
          std::string data;
          char buffer[4096];
          for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
          ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    exchange(port_, true);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_ToolsCallRoundTrip(benchmark::State& state) {
  auto server = tavik_mcp::Server::start(0, std::make_shared<Trivial>());
  if (!server.ok()) return state.SkipWithError("no server");
  const auto port = server->port();
  timed_loop(state, [&] { return exchange(port, false); });
}
BENCHMARK(BM_ToolsCallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareEchoRoundTrip(benchmark::State& state) {
  EchoServer echo;
  timed_loop(state, [&] { return exchange(echo.port(), true); });
}
BENCHMARK(BM_BareEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100 clients (agents of their own: one agent has at most 32 requests in flight), each doing its
// share of round trips at once.
void BM_HundredConcurrentClients(benchmark::State& state) {
  auto server = tavik_mcp::Server::start(0, std::make_shared<Trivial>());
  if (!server.ok()) return state.SkipWithError("no server");
  const auto port = server->port();
  constexpr int clients = 100, each = 20;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        const std::string own = request_of("t" + std::to_string(c));
        for (int i = 0; i < each; ++i)
          if (exchange(port, false, own) == 0) ++failed;
      });
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("requests failed");
  }
  state.SetItemsProcessed(state.iterations() * clients * each);
}
BENCHMARK(BM_HundredConcurrentClients)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 clients (agents of their own) connect at once and make one call each; the time is until
// the last is answered.
void BM_ThousandClientsAtOnce(benchmark::State& state) {
  auto server = tavik_mcp::Server::start(0, std::make_shared<Trivial>());
  if (!server.ok()) return state.SkipWithError("no server");
  const auto port = server->port();
  constexpr int clients = 1000;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        if (exchange(port, false, request_of("t" + std::to_string(c))) == 0) ++failed;
      });
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("requests failed");
  }
  state.SetItemsProcessed(state.iterations() * clients);
}
BENCHMARK(BM_ThousandClientsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
