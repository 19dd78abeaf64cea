#pragma once
// The egress proxy: the only way a confined agent reaches the internet. A loopback HTTP/1.1
// proxy that takes nothing but CONNECT, learns the bot (and the secret of its run) from the Basic
// proxy credentials, asks a policy whether that bot may reach the host and port, relays the
// bytes untouched and reports one event per accepted connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// The executor the proxy runs on; declared here so that this header stays free of Asio.
namespace boost::asio {
class any_io_executor;
}

namespace orbrand_sandbox::egress {

// Host patterns and ports one bot may reach.
struct Allowlist {
  // Exact names (api.example.com) or "*." and a domain for every host below it (*.example.com),
  // stored already normalized by whoever builds the list.
  std::vector<std::string> hosts;
  std::vector<std::uint16_t> ports;

  // Whether the port is listed and the host, normalized, equals an entry or lies below a "*."
  // entry's domain (not the domain itself).
  bool matches(std::string_view host, std::uint16_t port) const;
};

// What a request head asks for.
struct ProxyRequest {
  std::string method;  // the request line's first word, exactly as sent
  std::string host;    // normalized
  std::uint16_t port = 0;
  std::optional<std::string> bot;     // the user name of the Basic proxy credentials
  std::optional<std::string> secret;  // their password: the text after the first ":"
};

// Reads a request head (request line, header lines, the empty line). The error is the reason an
// event carries: "malformed request line: …" or "bad target: …", the outside text in debug form.
base::Result<ProxyRequest> parse(std::string_view head);

// Trims Unicode white space from both ends, removes every trailing ".", and lowers ASCII letters.
std::string normalize(std::string_view host);

// A text as a log line or reason quotes outside input: in double quotes, with \" \\ \r \n \t and
// other control characters as \u{hex}.
std::string debug_form(std::string_view text);
// Some("…") or None.
std::string optional_debug_form(const std::optional<std::string>& text);

// Whether a secret given by a client equals the expected one, compared in constant time. An empty
// expected secret matches nothing.
bool secret_matches(std::string_view expected, std::string_view given);

// Asked for every CONNECT, from any thread of the runtime, so it must be thread-safe and quick.
class EgressPolicy {
 public:
  virtual ~EgressPolicy() = default;
  // `bot` and `secret` as the request's credentials gave them; `host` already normalized.
  virtual bool allows(const std::optional<std::string>& bot, const std::optional<std::string>& secret,
                      std::string_view host, std::uint16_t port) const = 0;

 protected:
  EgressPolicy() = default;
  EgressPolicy(const EgressPolicy&) = default;
  EgressPolicy& operator=(const EgressPolicy&) = default;
};

// One accepted connection, whatever became of it.
struct EgressEvent {
  std::optional<std::string> bot;  // none when no request was read or it named none
  std::string host;                // empty when no request was read
  std::uint16_t port = 0;          // 0 when no request was read
  bool allowed = false;            // the policy allowed the tunnel, whatever happened after
  std::uint64_t up = 0;            // agent to upstream, bytes sent behind the head included
  std::uint64_t down = 0;          // upstream to agent
  std::optional<std::string> reason;  // why it was refused or failed; none for a tunnel that ended well

  friend bool operator==(const EgressEvent&, const EgressEvent&) = default;
};

// Where events go: called once per accepted connection from a thread of the runtime. It must
// never wait (an unbounded queue, or a post to the receiver's executor); an empty one drops them.
using EventSender = std::function<void(EgressEvent)>;

// Whether the text is an IPv4 or IPv6 address of the public internet: not loopback, private,
// shared, link-local, multicast, documentation or otherwise reserved (an IPv4-mapped or NAT64
// address is judged by its IPv4 address). No for text that is no address.
bool public_address(std::string_view address);

// Where a tunnel to a name goes. A name on an allow-list may still resolve to the host's own
// services or the local network (its owner controls the answer), so a tunnel goes only to those
// of its addresses that `reachable` takes, as the one resolution gave them. An address literal
// in the request is taken as it stands: the allow-list named exactly that address.
struct Upstreams {
  // A name's addresses as text, or the resolver's error; empty: the system's resolver.
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> resolve;
  // Which resolved addresses a tunnel may go to; empty: the public ones (`public_address`).
  std::function<bool(std::string_view address)> reachable;
};

// How long a connection may take over its steps, and the accept loop's pause.
struct ProxyLimits {
  std::chrono::milliseconds head{10'000};      // from accepting to the end of the request head
  std::chrono::milliseconds connect{15'000};   // resolving and connecting upstream
  std::chrono::milliseconds accept_pause{50};  // after a failed accept, before the next
};

class EgressProxy {
 public:
  using Limits = ProxyLimits;

  // Listens on `address` ("127.0.0.1:0", "[::1]:0"; port 0 lets the system choose) and starts the
  // accept loop on `executor` at once; each connection runs as a task of its own there. Only
  // loopback addresses are taken: anything else fails "the egress proxy only listens on
  // loopback" (invalid input).
  static base::Result<EgressProxy> bind(const boost::asio::any_io_executor& executor, std::string_view address,
                                        std::shared_ptr<const EgressPolicy> policy, EventSender events = {},
                                        Limits limits = {}, Upstreams upstreams = {});
  // bind on 127.0.0.1 with a port the system chooses.
  static base::Result<EgressProxy> start(const boost::asio::any_io_executor& executor,
                                         std::shared_ptr<const EgressPolicy> policy, EventSender events = {});

  // Stops accepting at once; tunnels already open run on to their end.
  ~EgressProxy();
  EgressProxy(EgressProxy&&) noexcept;
  EgressProxy& operator=(EgressProxy&&) noexcept;
  EgressProxy(const EgressProxy&) = delete;
  EgressProxy& operator=(const EgressProxy&) = delete;

  // The address bound: the IP as text ("127.0.0.1", "::1") and the port.
  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  // As it goes into a URL: "127.0.0.1:41234", "[::1]:41234".
  std::string address() const;

  // Accepts that failed since the start (out of descriptors, say); each is followed by a pause.
  std::uint64_t failed_accepts() const;

  struct Listener;

 private:
  EgressProxy(std::shared_ptr<Listener> listener, std::string ip, std::uint16_t port);
  void stop();

  std::shared_ptr<Listener> listener_;
  std::string ip_;
  std::uint16_t port_ = 0;
};

}  // namespace orbrand_sandbox::egress
