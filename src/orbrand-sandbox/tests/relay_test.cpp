// The port relay, fed by hand: a listener on [::1] stands in for the sandbox's (its own network
// has its own 127.0.0.1; the host's ::1 is as separate from the host's 127.0.0.1), handed over
// on a socket pair as orbrand-confine does, and relayed to the same port on the host's 127.0.0.1.

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "detail.hpp"
#include "hand_off.hpp"
#include "process_helpers.hpp"
#include "sandbox_helpers.hpp"
#include "testing/must.hpp"

namespace {

using namespace sandbox_test;
using tavik_provider_test::eventually;

// A listener on [::1]:port, or -1 where the host has no ::1.
int listen_on_v6_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_v6(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    return -code;
  }
  return fd;
}

// One launch fed by hand: the relay holds the daemon's end and, once handed over, the listener.
struct Launch {
  std::shared_ptr<const void> keep_alive;
  int sandbox_end = -1;

  explicit Launch(std::vector<std::uint16_t> ports) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    keep_alive = MUST(orbrand_sandbox::detail::relay_ports(pair[0], std::move(ports)));
    sandbox_end = pair[1];
  }
  ~Launch() { end_hand_off(); }

  // Hands the sockets over and lets go of this side's copies, as orbrand-confine does.
  void hand_over(const std::vector<int>& fds) {
    ASSERT_EQ(orbrand_sandbox::hand_off::send(sandbox_end, fds), 0);
    for (const int fd : fds) ::close(fd);
  }
  void end_hand_off() {
    if (sandbox_end >= 0) ::close(sandbox_end);
    sandbox_end = -1;
  }
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    const int probe = listen_on_v6_loopback(0);
    if (probe < 0) GTEST_SKIP() << "skipped: this host has no ::1 to stand in for a sandbox";
    ::close(probe);
  }
};

// A port free on both the host's 127.0.0.1 (where `host` then listens, when given) and ::1.
struct Ports {
  std::unique_ptr<HostListener> host;
  std::uint16_t port = 0;
  int sandbox_listener = -1;

  explicit Ports(std::optional<HostListener::Serve> serve) {
    for (int attempt = 0; attempt < 50 && sandbox_listener < 0; ++attempt) {
      if (serve) {
        host = std::make_unique<HostListener>(*serve);
        port = host->port();
      } else {
        port = unused_port();
      }
      sandbox_listener = listen_on_v6_loopback(port);
    }
    EXPECT_GE(sandbox_listener, 0);
  }
};

TEST_F(Relay, RoundTripWithHalfClosePassedOn) {
  Ports ports(echo_with_pong());
  Launch launch({ports.port});
  launch.hand_over({ports.sandbox_listener});
  launch.end_hand_off();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int agent = connect_v6(ports.port);
    ASSERT_GE(agent, 0);
    // The host reads until the half-close, then answers on the still open other direction.
    write_all(agent, "ping " + std::to_string(round));
    ::shutdown(agent, SHUT_WR);
    EXPECT_EQ(read_to_end(agent), "pong:ping " + std::to_string(round));
    ::close(agent);
  }
  EXPECT_EQ(ports.host->connections(), 3);
}

TEST_F(Relay, RefusedHostPortClosesTheAgentsConnectionAndSparesOthers) {
  Ports refusing(std::nullopt);
  Ports working(echo_with_pong());
  Launch broken({refusing.port});
  Launch fine({working.port});
  broken.hand_over({refusing.sandbox_listener});
  fine.hand_over({working.sandbox_listener});

  const int agent = connect_v6(refusing.port);
  ASSERT_GE(agent, 0) << "the sandbox's listener queues the connection";
  EXPECT_EQ(read_to_end(agent), "") << "closed at once, nothing relayed";
  ::close(agent);

  const int other = connect_v6(working.port);
  ASSERT_GE(other, 0);
  write_all(other, "still here");
  ::shutdown(other, SHUT_WR);
  EXPECT_EQ(read_to_end(other), "pong:still here");
  ::close(other);

  // Letting the broken launch go leaves the other one working.
  broken.keep_alive.reset();
  const int again = connect_v6(working.port);
  ASSERT_GE(again, 0);
  write_all(again, "again");
  ::shutdown(again, SHUT_WR);
  EXPECT_EQ(read_to_end(again), "pong:again");
  ::close(again);
}

TEST_F(Relay, ReleasingTheKeepAliveClosesListenersAndConnections) {
  // The host holds each connection open until its peer goes.
  Ports ports([](int connection) {
    write_all(connection, "hello");
    read_to_end(connection, std::chrono::seconds(20));
  });
  Launch({}).keep_alive.reset();  // the relay's own thread and descriptors exist from here on
  const std::size_t before = open_descriptors();
  auto launch = std::make_unique<Launch>(std::vector<std::uint16_t>{ports.port});
  launch->hand_over({ports.sandbox_listener});
  launch->end_hand_off();

  const int agent = connect_v6(ports.port);
  ASSERT_GE(agent, 0);
  char got[5];
  ASSERT_EQ(::recv(agent, got, sizeof got, MSG_WAITALL), 5) << "relayed before the release";

  launch.reset();
  // The release has closed everything by the time it returns.
  EXPECT_EQ(connect_v6(ports.port), -ECONNREFUSED);
  EXPECT_EQ(read_to_end(agent), "");
  ::close(agent);
  // One fewer: the listener this side handed over. The host service closes its side of the
  // connection on its own thread, once it has seen the reset.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before - 1; }))
      << "the relay kept a descriptor of the launch: " << open_descriptors() << " open, " << before - 1 << " before";
}

TEST_F(Relay, HandedOverSocketsThatAreNotListedListenersAreRefused) {
  Ports unlisted(echo_with_pong());
  Ports listed(echo_with_pong());
  const int not_listening = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Launch launch({listed.port});
  launch.hand_over({unlisted.sandbox_listener, not_listening, datagram, listed.sandbox_listener});
  launch.end_hand_off();

  // The refused listener is closed: its queue goes with it.
  EXPECT_TRUE(eventually([&] {
    const int fd = connect_v6(unlisted.port);
    if (fd >= 0) ::close(fd);
    return fd == -ECONNREFUSED;
  }));
  const int agent = connect_v6(listed.port);
  ASSERT_GE(agent, 0);
  write_all(agent, "listed");
  ::shutdown(agent, SHUT_WR);
  EXPECT_EQ(read_to_end(agent), "pong:listed");
  ::close(agent);
  EXPECT_EQ(unlisted.host->connections(), 0);
}

}  // namespace
