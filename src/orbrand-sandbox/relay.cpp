// The relay between the sandboxes' loopback ports and the host's: one I/O thread for the whole
// process takes the listening sockets each sandbox hands over, accepts on them and copies every
// connection to the same port on the host's 127.0.0.1, half-closes included. The bytes move from
// socket to socket through a pipe (splice), never through this process's memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail.hpp"
#include "orbrand_sandbox/bounds.hpp"
#include "hand_off.hpp"
#include "splice.hpp"

namespace orbrand_sandbox::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Launch;

// A launch's place, already taken, for one relayed connection in the bound all launches share;
// given back when the connection goes. Touched on the relay's thread only.
class Place {
 public:
  explicit Place(std::shared_ptr<Launch> launch) : launch_(std::move(launch)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();

 private:
  std::shared_ptr<Launch> launch_;
};

// One relayed connection: the agent's side, accepted in the sandbox, the host's side, and a
// pipe for each direction.
struct Connection {
  Connection(tcp::socket accepted, std::shared_ptr<Launch> launch)
      : agent(std::move(accepted)), host(agent.get_executor()), place(std::move(launch)) {}
  tcp::socket agent;
  tcp::socket host;
  std::optional<Pipe> to_host, to_agent;
  Place place;

  // Ends both sides at once, as a reset, so neither peer mistakes it for a clean end; every
  // descriptor of the connection is closed when this returns.
  void reset() {
    error_code ignored;
    agent.set_option(tcp::socket::linger(true, 0), ignored);
    host.set_option(tcp::socket::linger(true, 0), ignored);
    agent.close(ignored);
    host.close(ignored);
    if (to_host) to_host->close();
    if (to_agent) to_agent->close();
  }
};

// What one launch has in the relay. Touched on the relay's thread only.
struct Launch {
  Launch(asio::io_context& io, base::Shares& relayed_shares, int daemon_end, std::vector<std::uint16_t> allowed)
      : shares(relayed_shares), hand_off(io, daemon_end), ports(std::move(allowed)) {}

  base::Shares& shares;  // the relay's, which outlives every launch
  asio::posix::stream_descriptor hand_off;
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  std::vector<std::weak_ptr<Connection>> connections;
  std::size_t relayed = 0;  // its connections' places in the relay's shares
  bool closed = false;
  // Refusals beyond the bound, and failures to accept (the daemon out of descriptors, say), are
  // logged once per launch.
  bool said_full = false;
  bool said_failing = false;

  void close() {
    closed = true;
    error_code ignored;
    hand_off.close(ignored);
    for (auto& listener : listeners) listener->close(ignored);
    for (auto& held : connections)
      if (auto connection = held.lock()) connection->reset();
    connections.clear();
  }
};

Place::~Place() { launch_->shares.give_back(launch_->relayed, 1); }

class Relay {
 public:
  Relay() : shares(relay_bounds(descriptor_limit())), guard_(asio::make_work_guard(io)), thread_([this] { run(); }) {}
  ~Relay() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Started on first use; its thread is joined when the process's last holder lets go.
  static std::shared_ptr<Relay> process() {
    static const std::shared_ptr<Relay> relay = std::make_shared<Relay>();
    return relay;
  }

  // Before the context, whose end destroys the connections it still holds.
  base::Shares shares;
  asio::io_context io;

 private:
  static std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "sandbox-relay");
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // One launch's fault never stops the others' relays.
        log()->error("sandbox relay: {}", e.what());
      }
    }
  }

  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The launch's keep-alive: letting go closes everything of the launch before it returns.
class Hold {
 public:
  Hold(std::shared_ptr<Relay> relay, std::shared_ptr<Launch> launch)
      : relay_(std::move(relay)), launch_(std::move(launch)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (relay_->io.get_executor().running_in_this_thread()) {
      launch_->close();
      return;
    }
    std::promise<void> done;
    asio::post(relay_->io, [&] {
      launch_->close();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<Launch> launch_;
};

// Moves one direction until its end; a failure ends the whole connection. Sockets closed by a
// reset fail the next splice or wait.
asio::awaitable<void> pump(std::shared_ptr<Connection> connection, tcp::socket& from, tcp::socket& to,
                           std::optional<Pipe>& pipe) {
  std::uint64_t moved = 0;
  if (co_await splice_stream(from, to, pipe, moved)) connection->reset();
}

asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::uint16_t port) {
  auto [refused] = co_await connection->host.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple);
  if (refused) {
    // Nothing listens on the host: the agent's connection ends at once.
    connection->reset();
    co_return;
  }
  connection->to_host.emplace();
  connection->to_agent.emplace();
  if (!connection->to_host->ok() || !connection->to_agent->ok()) {
    log()->warn("sandbox relay: no pipe for a connection: {}", std::strerror(errno));
    connection->reset();
    co_return;
  }
  error_code ignored;
  for (tcp::socket* side : {&connection->agent, &connection->host}) {
    side->set_option(tcp::no_delay(true), ignored);
    side->non_blocking(true, ignored);
  }
  const auto executor = co_await asio::this_coro::executor;
  Connection& c = *connection;
  asio::co_spawn(executor, pump(connection, c.agent, c.host, c.to_host), asio::detached);
  asio::co_spawn(executor, pump(connection, c.host, c.agent, c.to_agent), asio::detached);
}

asio::awaitable<void> accept_on(std::shared_ptr<Launch> launch, tcp::acceptor& listener, std::uint16_t port) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [error, accepted] = co_await listener.async_accept(tuple);
    if (launch->closed || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, say: try again shortly rather than spin.
      if (!launch->said_failing) {
        launch->said_failing = true;
        log()->warn("sandbox relay: accepting on port {}: {}; trying again every 100 ms", port, error.message());
      }
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple);
      continue;
    }
    std::erase_if(launch->connections, [](const std::weak_ptr<Connection>& held) { return held.expired(); });
    const std::size_t held = launch->relayed;
    if (const auto refused = launch->shares.take(launch->relayed, 1)) {
      // Each relayed connection holds six of the daemon's descriptors, and as many at the service
      // it reaches: agents opening thousands would take the daemon's last ones. Refused as a
      // reset, never queued.
      if (!launch->said_full) {
        launch->said_full = true;
        const bool own = *refused == base::Shares::Refusal::most;
        log()->warn("sandbox relay: the agent holds {} connections to the host's ports, as many as {}; further ones "
                    "are refused",
                    held, own ? "a launch may" : "the launches' shared bound leaves it now");
      }
      error_code ignored;
      accepted.set_option(tcp::socket::linger(true, 0), ignored);
      accepted.close(ignored);
      continue;
    }
    // The place taken is the connection's; it goes back when the connection goes.
    auto connection = std::make_shared<Connection>(std::move(accepted), launch);
    launch->connections.push_back(connection);
    asio::co_spawn(listener.get_executor(), serve(std::move(connection), port), asio::detached);
  }
}

// The port of a listening TCP socket on a loopback address, or 0 for anything else.
std::uint16_t listening_port(int fd) {
  int listening = 0, type = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) return 0;
  size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return 0;
  sockaddr_storage address{};
  size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (v4.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return 0;
    return ntohs(v4.sin_port);
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return 0;
    return ntohs(v6.sin6_port);
  }
  return 0;
}

void adopt(const std::shared_ptr<Launch>& launch, int fd) {
  const std::uint16_t port = listening_port(fd);
  if (port == 0 || std::find(launch->ports.begin(), launch->ports.end(), port) == launch->ports.end()) {
    log()->warn("sandbox relay: refused a handed-over socket that is not a loopback listener on a listed port");
    ::close(fd);
    return;
  }
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const tcp protocol = address.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  try {
    auto listener = std::make_unique<tcp::acceptor>(launch->hand_off.get_executor(), protocol, fd);
    asio::co_spawn(launch->hand_off.get_executor(), accept_on(launch, *listener, port), asio::detached);
    launch->listeners.push_back(std::move(listener));
  } catch (const boost::system::system_error& e) {
    log()->warn("sandbox relay: port {}: {}", port, e.what());
    ::close(fd);
  }
}

void receive(std::shared_ptr<Launch> launch);

// Takes every message waiting on the hand-off; the sandbox's end closing ends the hand-off.
void take_sockets(const std::shared_ptr<Launch>& launch) {
  for (;;) {
    const hand_off::Received received = hand_off::receive(launch->hand_off.native_handle());
    if (received.got < 0 && errno == EINTR) continue;
    if (received.got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      receive(launch);
      return;
    }
    if (received.got < 0) {
      log()->warn("sandbox relay: reading the port hand-off: {}", std::strerror(errno));
      error_code ignored;
      launch->hand_off.close(ignored);
      return;
    }
    for (const int fd : received.fds) adopt(launch, fd);
    if (received.cut_short) log()->warn("sandbox relay: a port hand-off message was cut short");
    if (received.got == 0) {
      error_code ignored;
      launch->hand_off.close(ignored);
      return;
    }
  }
}

void receive(std::shared_ptr<Launch> launch) {
  auto& hand_off = launch->hand_off;
  hand_off.async_wait(asio::posix::descriptor_base::wait_read, [launch = std::move(launch)](error_code error) {
    if (!error && !launch->closed) take_sockets(launch);
  });
}

}  // namespace

base::Shares::Bounds relay_bounds(std::size_t descriptors) {
  const std::size_t total = std::max<std::size_t>(descriptors / 2 / bounds::descriptors_per_relayed, 2);
  const std::size_t floor = std::max<std::size_t>(total / 32, 1);
  const std::size_t pool = total / 2;
  return {floor, pool, std::min(bounds::relayed, floor + pool), total};
}

base::Result<std::shared_ptr<const void>> relay_ports(int daemon_end, std::vector<std::uint16_t> ports) {
  std::shared_ptr<Relay> relay;
  try {
    relay = Relay::process();
  } catch (const std::system_error& e) {
    // Out of processes: this launch fails, and the next one tries to start the relay again.
    ::close(daemon_end);
    return base::fail("no thread could be started for the sandbox's port relay: " + e.code().message());
  }
  auto launch = std::make_shared<Launch>(relay->io, relay->shares, daemon_end, std::move(ports));
  asio::post(relay->io, [launch] { receive(launch); });
  return std::make_shared<Hold>(std::move(relay), std::move(launch));
}

}  // namespace orbrand_sandbox::detail
