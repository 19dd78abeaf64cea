#pragma once
// What the egress proxy's tests share: a runtime of a few threads, a policy of allow-lists and
// secrets, the events a proxy sends, and raw client sockets.

#include <openssl/evp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "orbrand_sandbox/egress.hpp"
#include "sandbox_helpers.hpp"

namespace egress_test {

using namespace std::chrono_literals;
namespace egress = orbrand_sandbox::egress;

// An I/O context run by a few threads, as the daemon's runtime is; joined with the object. Kept
// in its own source so the tests need no Asio header.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const boost::asio::any_io_executor& executor() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Each bot's allow-list and the secret of its run, as the engine keeps them.
class TestPolicy final : public egress::EgressPolicy {
 public:
  void set(std::string bot, std::string secret, egress::Allowlist list) {
    std::lock_guard lock(mutex_);
    bots_[std::move(bot)] = {std::move(secret), std::move(list)};
  }
  bool allows(const std::optional<std::string>& bot, const std::optional<std::string>& secret, std::string_view host,
              std::uint16_t port) const override {
    if (!bot) return false;
    std::lock_guard lock(mutex_);
    const auto found = bots_.find(*bot);
    if (found == bots_.end()) return false;
    return egress::secret_matches(found->second.first, secret.value_or("")) && found->second.second.matches(host, port);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, egress::Allowlist>> bots_;
};

// The events a proxy sends.
class Events {
 public:
  egress::EventSender sender() {
    return [this](egress::EgressEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      arrived_.notify_all();
    };
  }
  // Waits until at least `count` events have arrived (bounded) and returns all of them.
  std::vector<egress::EgressEvent> wait_for(std::size_t count, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }
  // The next event after the `taken` already looked at, or nothing within the limit.
  std::optional<egress::EgressEvent> next(std::size_t& taken, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return events_.size() > taken; })) return std::nullopt;
    return events_[taken++];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<egress::EgressEvent> events_;
};

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The header line naming a bot, as HTTP clients write it from a proxy URL's user information.
inline std::string credentials(std::string_view user_and_password) {
  return "Proxy-Authorization: Basic " + base64(user_and_password) + "\r\n";
}

// A blocking TCP connection to the address, or -1.
inline int connect_to(std::uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_storage address{};
  socklen_t size = 0;
  int family = AF_INET;
  if (std::string_view(ip).find(':') != std::string_view::npos) {
    family = AF_INET6;
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &v6.sin6_addr);
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &v4.sin_addr);
    size = sizeof v4;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Exactly `count` bytes (fewer when the peer ends first), bounded by `limit`.
inline std::string read_exactly(int fd, std::size_t count, std::chrono::milliseconds limit = 60s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Closes with a reset rather than a clean end.
inline void reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

inline constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

inline std::string refusal(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace egress_test
