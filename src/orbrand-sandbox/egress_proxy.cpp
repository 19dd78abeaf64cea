// The egress proxy's accept loop and connections. Each connection is one task on a strand of
// the runtime's executor: it reads the head, asks the policy, connects upstream, relays with
// splice and ends with exactly one event. Its timers share the strand, so a deadline cancels the
// socket operation it bounds without racing it.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <functional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "base/utf8.hpp"
#include "orbrand_sandbox/egress.hpp"
#include "splice.hpp"

namespace orbrand_sandbox::egress {

namespace {

// Asio opens and accepts without close-on-exec; the daemon's agents and browsers must not
// inherit the proxy's sockets.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t head_room = 1024;    // the head buffer's first allocation
constexpr std::size_t read_size = 2048;    // at most this much per read of the head
constexpr std::size_t head_limit = 16384;  // more than this without the end is refused
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Looked up on each use, so a logger registered later (a test's) is found.
std::shared_ptr<spdlog::logger> log() {
  if (auto registered = spdlog::get("orbrand_sandbox::egress")) return registered;
  return spdlog::default_logger();
}

void log_exception(std::string_view what, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log()->error("egress proxy: {}: {}", what, e.what());
  } catch (...) {
    log()->error("egress proxy: {}: an unknown exception", what);
  }
}

// Outside text in a log line or reason: as it is when it holds nothing a reader could mistake
// for the line's own structure, else in debug form.
std::string plain_or_debug(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') return debug_form(text);
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const auto code = base::utf8::decode(text, at);
    if (!code || (*code >= 0x80 && *code <= 0x9F)) return debug_form(text);
  }
  return text;
}

struct Connection {
  explicit Connection(tcp::socket accepted)
      : client(std::move(accepted)),
        upstream(client.get_executor()),
        resolver(client.get_executor()),
        head_deadline(client.get_executor()),
        connect_deadline(client.get_executor()) {}

  tcp::socket client;
  tcp::socket upstream;
  tcp::resolver resolver;
  // One timer per bounded step. A step that ends leaves its timer to run out unheard rather than
  // cancel it: a cancel queues a handler, a trip through the runtime on the way to the 200.
  asio::steady_timer head_deadline, connect_deadline;
  std::uint64_t generation = 0;  // of the step whose deadline counts
  bool timed_out = false;
};

// Starts the deadline of one step: when it passes, `expire` cancels what the step waits for. The
// generation keeps a deadline from touching anything once its step has ended.
template <class Expire>
void arm(const std::shared_ptr<Connection>& connection, asio::steady_timer& deadline, std::chrono::milliseconds limit,
         Expire expire) {
  connection->timed_out = false;
  const std::uint64_t generation = ++connection->generation;
  deadline.expires_after(limit);
  deadline.async_wait([held = std::weak_ptr<Connection>(connection), generation, expire](error_code error) {
    if (error) return;
    auto connection = held.lock();
    if (!connection || connection->generation != generation) return;
    connection->timed_out = true;
    expire(*connection);
  });
}

void disarm(Connection& connection) { ++connection.generation; }

struct Head {
  std::string head;      // up to and including the empty line
  std::string leftover;  // what came behind it
  std::optional<std::string> failure;
  bool timed_out = false;
};

asio::awaitable<Head> read_head(std::shared_ptr<Connection> connection, std::chrono::milliseconds limit) {
  Head read;
  arm(connection, connection->head_deadline, limit, [](Connection& c) {
    error_code ignored;
    c.client.cancel(ignored);
  });
  std::string buffer;
  buffer.reserve(head_room);
  for (;;) {
    if (connection->timed_out) {
      read.timed_out = true;
      break;
    }
    const std::size_t had = buffer.size();
    buffer.resize(had + read_size);
    auto [error, got] = co_await connection->client.async_read_some(asio::buffer(buffer.data() + had, read_size), tuple);
    buffer.resize(had + got);
    if (error == asio::error::operation_aborted && connection->timed_out) {
      read.timed_out = true;
      break;
    }
    if (error && error != asio::error::eof) {
      read.failure = error.message();
      break;
    }
    // Only the new bytes and the three before them can complete the end.
    const std::size_t end = buffer.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
    if (end != std::string::npos) {
      read.head = buffer.substr(0, end + 4);
      read.leftover = buffer.substr(end + 4);
      if (!base::utf8::is_valid(read.head)) read.failure = "request head is not UTF-8";
      break;
    }
    if (buffer.size() > head_limit) {
      read.failure = "request head too long";
      break;
    }
    if (got == 0) {
      read.failure = "closed before the request ended";
      break;
    }
  }
  disarm(*connection);
  co_return read;
}

// An error reply; a failure to write it changes nothing.
asio::awaitable<void> respond(tcp::socket& client, std::string_view status) {
  const std::string reply = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(reply), tuple);
}

// A connect to a loopback or nearby address has often completed by the time connect() returns;
// looking once before waiting saves a trip through the reactor.
asio::awaitable<error_code> connect_to(tcp::socket& socket, const tcp::endpoint& endpoint) {
  error_code error;
  socket.open(endpoint.protocol(), error);
  if (!error) close_on_exec(socket.native_handle());
  if (!error) socket.non_blocking(true, error);
  if (error) co_return error;
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
    co_return error_code();
  if (errno != EINPROGRESS) co_return error_code(errno, boost::system::system_category());
  pollfd ready{socket.native_handle(), POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) {
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, tuple);
    if (waited) co_return waited;
  }
  int code = 0;
  socklen_t size = sizeof code;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
  co_return error_code(code, boost::system::system_category());
}

struct Upstream {
  std::optional<std::string> failure;
  bool timed_out = false;
  bool not_public = false;  // the name led only to addresses a tunnel may not go to
};

// A name's addresses, from the system resolver or the one given, or the failure to be reported.
asio::awaitable<std::vector<tcp::endpoint>> resolve(Connection& connection, const Upstreams& upstreams,
                                                    const std::string& host, std::uint16_t port,
                                                    std::optional<std::string>& failure) {
  std::vector<tcp::endpoint> addresses;
  if (upstreams.resolve) {
    auto found = upstreams.resolve(host);
    if (!found) {
      failure = found.error().message();
      co_return addresses;
    }
    for (const auto& text : *found) {
      error_code not_address;
      const auto address = asio::ip::make_address(text, not_address);
      if (!not_address) addresses.emplace_back(address, port);
    }
  } else {
    auto [error, found] =
        co_await connection.resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, tuple);
    if (error) failure = error.message();
    for (const auto& entry : found) addresses.push_back(entry.endpoint());
  }
  if (!failure && addresses.empty()) failure = "could not resolve to any address";
  co_return addresses;
}

// An IP literal is used as it is; a name is resolved once, and of its addresses those the
// upstreams may reach are tried in order, the last failure being the error. Connecting goes to
// exactly the addresses checked: nothing resolves the name again.
asio::awaitable<Upstream> connect_upstream(std::shared_ptr<Connection> connection, const Upstreams& upstreams,
                                           const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds limit) {
  Upstream result;
  arm(connection, connection->connect_deadline, limit, [](Connection& c) {
    error_code ignored;
    c.resolver.cancel();
    c.upstream.close(ignored);
  });
  std::vector<tcp::endpoint> addresses;
  error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    addresses.emplace_back(literal, port);
  } else {
    addresses = co_await resolve(*connection, upstreams, host, port, result.failure);
    const auto reachable = [&](const tcp::endpoint& address) {
      const std::string text = address.address().to_string();
      return upstreams.reachable ? upstreams.reachable(text) : public_address(text);
    };
    if (!addresses.empty() && std::erase_if(addresses, std::not_fn(reachable)) > 0 && addresses.empty()) {
      result.failure = "resolves to no public address";
      result.not_public = true;
    }
  }
  for (const tcp::endpoint& address : addresses) {
    if (connection->timed_out) break;
    error_code ignored;
    connection->upstream.close(ignored);
    const error_code error = co_await connect_to(connection->upstream, address);
    result.failure = error ? std::optional<std::string>(error.message()) : std::nullopt;
    if (!error) break;
  }
  result.timed_out = connection->timed_out;
  disarm(*connection);
  co_return result;
}

// Both directions of one tunnel; the first failure ends both. A direction makes its pipe once it
// carries bytes, so an idle tunnel holds its two sockets and nothing more.
struct Tunnel {
  explicit Tunnel(Connection& c) : connection(c) {}
  Connection& connection;
  std::optional<detail::Pipe> to_upstream, to_client;
  std::uint64_t up = 0, down = 0;
  std::optional<error_code> failure;
};

asio::awaitable<void> carry(Tunnel& tunnel, tcp::socket& from, tcp::socket& to, std::optional<detail::Pipe>& pipe,
                            std::uint64_t& moved) {
  const error_code error = co_await detail::splice_stream(from, to, pipe, moved);
  if (!error || tunnel.failure) co_return;
  tunnel.failure = error;
  // The other direction then sees its end (or fails to write) and stops too.
  error_code ignored;
  tunnel.connection.client.shutdown(tcp::socket::shutdown_both, ignored);
  tunnel.connection.upstream.shutdown(tcp::socket::shutdown_both, ignored);
}

// Relays until both directions have ended: the reason when it failed, else the byte counts added.
asio::awaitable<void> relay(Connection& connection, EgressEvent& event) {
  Tunnel tunnel(connection);
  error_code ignored;
  for (tcp::socket* side : {&connection.client, &connection.upstream}) {
    side->set_option(tcp::no_delay(true), ignored);
    side->non_blocking(true, ignored);
  }
  co_await (carry(tunnel, connection.client, connection.upstream, tunnel.to_upstream, tunnel.up) &&
            carry(tunnel, connection.upstream, connection.client, tunnel.to_client, tunnel.down));
  if (tunnel.failure) {
    event.reason = tunnel.failure->message();
    co_return;
  }
  event.up += tunnel.up;
  event.down += tunnel.down;
}

// Everything of one connection up to its closing; fills the event.
asio::awaitable<void> run(std::shared_ptr<Connection> connection, const EgressPolicy& policy,
                          const EgressProxy::Limits& limits, const Upstreams& upstreams, EgressEvent& event) {
  Head read = co_await read_head(connection, limits.head);
  if (read.timed_out) {
    event.reason = "timed out reading the request";
    co_return;
  }
  if (read.failure) {
    event.reason = *read.failure;
    co_await respond(connection->client, "400 Bad Request");
    co_return;
  }
  auto request = parse(read.head);
  std::string().swap(read.head);  // a tunnel may live for hours; it keeps nothing it no longer needs
  if (!request) {
    event.reason = request.error().message();
    co_await respond(connection->client, "400 Bad Request");
    co_return;
  }
  event.host = request->host;
  event.port = request->port;
  event.bot = request->bot;
  if (request->method != "CONNECT") {
    event.reason = plain_or_debug(request->method) + " is not CONNECT";
    co_await respond(connection->client, "405 Method Not Allowed");
    co_return;
  }
  if (!policy.allows(request->bot, request->secret, request->host, request->port)) {
    event.reason = "not on the allowlist";
    co_await respond(connection->client, "403 Forbidden");
    co_return;
  }
  event.allowed = true;
  const Upstream upstream = co_await connect_upstream(connection, upstreams, request->host, request->port, limits.connect);
  if (upstream.timed_out) {
    event.reason = "upstream connect timed out";
    co_await respond(connection->client, "504 Gateway Timeout");
    co_return;
  }
  if (upstream.not_public)
    log()->warn("egress refused: {}:{} ({}) resolves to no public address", plain_or_debug(request->host),
                request->port, optional_debug_form(request->bot));
  if (upstream.failure) {
    event.reason = *upstream.failure;
    co_await respond(connection->client, "502 Bad Gateway");
    co_return;
  }
  if (auto [error, ignored] = co_await asio::async_write(connection->client, asio::buffer(established), tuple); error) {
    event.reason = error.message();
    co_return;
  }
  if (!read.leftover.empty()) {
    if (auto [error, ignored] = co_await asio::async_write(connection->upstream, asio::buffer(read.leftover), tuple);
        error) {
      event.reason = error.message();
      co_return;
    }
    event.up += read.leftover.size();
    std::string().swap(read.leftover);
  }
  co_await relay(*connection, event);
}

// One connection from its accept to its event.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<const EgressPolicy> policy,
                            EventSender events, EgressProxy::Limits limits, std::shared_ptr<const Upstreams> upstreams) {
  EgressEvent event;
  try {
    co_await run(connection, *policy, limits, *upstreams, event);
  } catch (const std::exception& e) {
    event.reason = std::string("the egress proxy failed: ") + e.what();
  }
  error_code ignored;
  disarm(*connection);
  connection->head_deadline.cancel();
  connection->connect_deadline.cancel();
  connection->upstream.close(ignored);
  connection->client.close(ignored);
  if (!event.allowed)
    log()->warn("egress refused: {}:{} ({})", plain_or_debug(event.host), event.port, optional_debug_form(event.bot));
  if (!events) co_return;
  try {
    events(std::move(event));
  } catch (const std::exception& e) {
    log()->error("egress proxy: sending an event: {}", e.what());
  }
}

// "127.0.0.1:0", "[::1]:0".
std::optional<tcp::endpoint> read_socket_address(std::string_view text) {
  std::string_view ip, port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    ip = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const int number = std::stoi(std::string(port));
  if (number > 65535) return std::nullopt;
  error_code error;
  const auto address = asio::ip::make_address(std::string(ip), error);
  if (error) return std::nullopt;
  return tcp::endpoint(address, static_cast<std::uint16_t>(number));
}

}  // namespace

struct EgressProxy::Listener {
  Listener(const asio::any_io_executor& runtime, std::shared_ptr<const EgressPolicy> policy, EventSender events,
           Limits limits, Upstreams upstreams)
      : executor(runtime),
        acceptor(asio::make_strand(runtime)),
        policy(std::move(policy)),
        events(std::move(events)),
        limits(limits),
        upstreams(std::make_shared<const Upstreams>(std::move(upstreams))) {}

  asio::any_io_executor executor;  // the runtime's; each connection gets a strand of it
  tcp::acceptor acceptor;
  std::shared_ptr<const EgressPolicy> policy;
  EventSender events;
  Limits limits;
  std::shared_ptr<const Upstreams> upstreams;  // shared with the connections, which may outlive the listener
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> failed{0};
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<EgressProxy::Listener> listener) {
  asio::steady_timer pause(listener->acceptor.get_executor());
  bool failing = false;
  for (;;) {
    auto [error, accepted] = co_await listener->acceptor.async_accept(asio::make_strand(listener->executor), tuple);
    if (!error) {
      failing = false;
      close_on_exec(accepted.native_handle());
      auto connection = std::make_shared<Connection>(std::move(accepted));
      const auto strand = connection->client.get_executor();
      asio::co_spawn(strand, serve(std::move(connection), listener->policy, listener->events, listener->limits,
                           listener->upstreams),
                     [](std::exception_ptr failure) { log_exception("a connection", failure); });
    }
    if (listener->stopped || error == asio::error::operation_aborted) co_return;
    if (!error || error == asio::error::connection_aborted) continue;
    // Out of descriptors, say: the connection waits in the backlog, so accepting again at once
    // would spin. Pause, and warn once per run of failures.
    listener->failed.fetch_add(1, std::memory_order_relaxed);
    if (!failing)
      log()->warn("egress proxy: accepting a connection failed: {}; trying again every {} ms", error.message(),
                  listener->limits.accept_pause.count());
    failing = true;
    pause.expires_after(listener->limits.accept_pause);
    co_await pause.async_wait(tuple);
  }
}

}  // namespace

base::Result<EgressProxy> EgressProxy::bind(const asio::any_io_executor& executor, std::string_view address,
                                            std::shared_ptr<const EgressPolicy> policy, EventSender events,
                                            Limits limits, Upstreams upstreams) {
  const auto endpoint = read_socket_address(address);
  if (!endpoint) return base::fail("not a socket address: " + debug_form(address));
  if (!endpoint->address().is_loopback()) return base::fail("the egress proxy only listens on loopback");
  if (!policy) return base::fail("the egress proxy needs a policy");

  auto listener = std::make_shared<Listener>(executor, std::move(policy), std::move(events), limits, std::move(upstreams));
  tcp::acceptor& acceptor = listener->acceptor;
  const std::string where = "binding the egress proxy on " + std::string(address);
  error_code error;
  acceptor.open(endpoint->protocol(), error);
  if (!error) close_on_exec(acceptor.native_handle());
  if (!error && endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return base::fail(error.message()).context(where);
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) return base::fail(error.message()).context("reading the egress proxy's address");

  asio::co_spawn(acceptor.get_executor(), accept_loop(listener),
                 [](std::exception_ptr failure) { log_exception("the accept loop", failure); });
  return EgressProxy(std::move(listener), bound.address().to_string(), bound.port());
}

base::Result<EgressProxy> EgressProxy::start(const asio::any_io_executor& executor,
                                             std::shared_ptr<const EgressPolicy> policy, EventSender events) {
  return bind(executor, "127.0.0.1:0", std::move(policy), std::move(events));
}

EgressProxy::EgressProxy(std::shared_ptr<Listener> listener, std::string ip, std::uint16_t port)
    : listener_(std::move(listener)), ip_(std::move(ip)), port_(port) {}

EgressProxy::~EgressProxy() { stop(); }

EgressProxy::EgressProxy(EgressProxy&& other) noexcept
    : listener_(std::move(other.listener_)), ip_(std::move(other.ip_)), port_(other.port_) {}

EgressProxy& EgressProxy::operator=(EgressProxy&& other) noexcept {
  if (this != &other) {
    stop();
    listener_ = std::move(other.listener_);
    ip_ = std::move(other.ip_);
    port_ = other.port_;
  }
  return *this;
}

void EgressProxy::stop() {
  if (!listener_) return;
  auto listener = std::move(listener_);
  listener->stopped = true;
  // Refuses new connections now, from this thread; closing the acceptor is its strand's work.
  ::shutdown(listener->acceptor.native_handle(), SHUT_RDWR);
  asio::post(listener->acceptor.get_executor(), [listener] {
    error_code ignored;
    listener->acceptor.close(ignored);
  });
}

std::string EgressProxy::address() const {
  return ip_.find(':') == std::string::npos ? ip_ + ":" + std::to_string(port_)
                                            : "[" + ip_ + "]:" + std::to_string(port_);
}

std::uint64_t EgressProxy::failed_accepts() const {
  return listener_ ? listener_->failed.load(std::memory_order_relaxed) : 0;
}

}  // namespace orbrand_sandbox::egress
