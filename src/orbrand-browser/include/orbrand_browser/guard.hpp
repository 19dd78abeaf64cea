#pragma once
// The guard proxy: one HTTP/1.1 proxy on 127.0.0.1 per bot browser, its only way out. It lets a
// connection through only to the bot's own sites, never back into this machine, into the local
// network (unless the site is listed by name) or to one of the daemon's own ports.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "orbrand_browser/lib.hpp"

namespace orbrand_browser {

// A bot's site list, shared by its browser record, its guard and its navigation guard; the mutex
// is held only to copy, replace or check the list.
struct Sites {
  std::mutex mutex;
  std::vector<std::string> list;

  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return list;
  }
  void replace(std::vector<std::string> sites) {
    std::lock_guard lock(mutex);
    list = std::move(sites);
  }
};

namespace guard {

// A CONNECT request: the tunnel a browser uses for https: and wss: addresses.
struct Connect {
  std::string host;
  std::uint16_t port = 443;
  friend bool operator==(const Connect&, const Connect&) = default;
};

// An ordinary request for an absolute http: address, with its head rewritten for the server.
struct Plain {
  std::string host;
  std::string head;
  std::size_t length = 0;  // the body's Content-Length, 0 without one
  std::uint16_t port = 80;
  friend bool operator==(const Plain&, const Plain&) = default;
};

using Ask = std::variant<Connect, Plain>;

// The host (lower-case, no brackets) and port of a CONNECT target; nothing when it is unusable.
std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view target);

// What a request head (up to and including its empty line) asks for; nothing when the guard
// answers it with 400.
std::optional<Ask> parse(std::string_view head);

// An IPv4 address (the first four bytes) or an IPv6 address.
struct Ip {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<Ip> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const Ip&, const Ip&) = default;
};

enum class Place { this_mac, local_network, elsewhere };

Place inside(const Ip& address);

struct Endpoint {
  Ip address;
  std::uint16_t port = 0;
};

// Name resolution behind a seam: the addresses of the name in the resolver's order, or a failure.
using Resolver = std::function<base::Result<std::vector<Ip>>(const std::string& host)>;
// The system resolver.
base::Result<std::vector<Ip>> system_resolve(const std::string& host);

// The addresses to try for the host and port, or the reason for refusing it ("could not be found",
// "points into this computer", "points into the local network", "is Orbrand's own"). `listed`: the host
// is named in the site list itself. Blocks while the name resolves.
std::variant<std::vector<Endpoint>, std::string> reachable(std::string_view host, std::uint16_t port, bool listed,
                                                           const Resolver& resolve = system_resolve);

struct Options {
  std::chrono::milliseconds head_limit = std::chrono::seconds(15);
  std::chrono::milliseconds connect_limit = std::chrono::seconds(15);
  Resolver resolve = system_resolve;
};

}  // namespace guard

// One running guard proxy. It owns its I/O thread and a small pool for name resolution, both
// joined when it goes; while it lives its listening port is protected.
class Guard {
 public:
  // Called with each host refused for not being on the site list (from the guard's thread).
  using Refused = std::function<void(const std::string& host)>;

  // Listens on 127.0.0.1 on a port the system chooses and protects that port.
  static base::Result<std::unique_ptr<Guard>> start(std::shared_ptr<Sites> domains, Refused refused = {},
                                                    guard::Options options = {});
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  std::uint16_t port() const;

  struct Core;

 private:
  explicit Guard(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace orbrand_browser
