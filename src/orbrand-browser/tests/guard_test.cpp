// The guard proxy: head parsing and rewriting, CONNECT targets, the places of addresses, the
// reachability decision with a resolver seam, and whole exchanges over real sockets against
// fixture servers, with curl as a second real proxy client.

#include "orbrand_browser/guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/fd.hpp"
#include "orbrand_browser/cdp.hpp"
#include "testing/as_user.hpp"
#include "testing/fake_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_browser;
using namespace std::chrono_literals;
using guard::Ip;
using guard::Place;

// No Content-Length is given, so the text after the blank line runs until the connection closes.
constexpr std::string_view forbidden_head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
// Unlike the others it has no Connection: close, because what follows the blank line already
// belongs to the tunnel.
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A loopback client socket.
base::Fd dial(std::uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives an empty Fd, which callers test before use.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return base::Fd();
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. The error
// just ends the sending: the guard may well close before it has taken everything, and the test
// judges by what it receives.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything until the peer closes, or until `want` bytes came, or the limit passed.
std::string receive(int fd, std::size_t want = SIZE_MAX, std::chrono::milliseconds limit = 30s) {
  // The limit counts for the whole call, not for each read. A close, a reset and a timeout all
  // return what came so far, so callers see a failure as a short string.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    // Reading no more than is still wanted leaves later bytes in the socket for the next call, so
    // a test can take the tunnel's reply first and the echoed text after it.
    const auto got = ::recv(fd, buffer, std::min(sizeof buffer, want - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// One request through the guard: the whole reply.
std::string exchange(std::uint16_t port, std::string_view request) {
  // The sending side stays open, so this suits requests after which the guard itself closes; on a
  // tunnel that stays open it would sit out the 30 s.
  auto fd = dial(port);
  if (!fd) return "(no connection)";
  send_all(fd.get(), request);
  return receive(fd.get());
}

std::shared_ptr<Sites> sites(std::vector<std::string> list) {
  // The cell is shared with the guard, so a test that keeps it can change the list while the guard
  // runs.
  auto cell = std::make_shared<Sites>();
  cell->list = std::move(list);
  return cell;
}

std::string forbidden(std::string_view body) { return std::string(forbidden_head) + std::string(body); }

// A port nobody listens on: bound, then closed.
std::uint16_t free_port() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  // The port stays 0 from the initialisation, which makes bind pick a free one; getsockname then
  // tells which.
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

TEST(GuardParse, ConnectTargets) {
  struct Row {
    std::string_view target;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  // Names come back in lower case and addresses without their brackets. A missing port means 443,
  // but a colon with no digits after it is refused and does not fall back to 443. One leading plus
  // is taken, and 65535 is the highest port.
  const Row rows[] = {
      {"EXAMPLE.COM", std::pair{std::string("example.com"), std::uint16_t{443}}},
      {"example.com:8080", std::pair{std::string("example.com"), std::uint16_t{8080}}},
      {"[::1]:8443", std::pair{std::string("::1"), std::uint16_t{8443}}},
      {"[::1]", std::pair{std::string("::1"), std::uint16_t{443}}},
      {"host:+80", std::pair{std::string("host"), std::uint16_t{80}}},
      {"host:65535", std::pair{std::string("host"), std::uint16_t{65535}}},
      {"[]", std::nullopt},
      {"[]:443", std::nullopt},
      {"host:", std::nullopt},
      {"host:70000", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:+", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:8a", std::nullopt},
      {":443", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(guard::host_port(row.target), row.expected) << row.target;
}

TEST(GuardParse, PlainRequestsAreRewritten) {
  const auto ask = guard::parse(
      "GET http://127.0.0.1:8080/a?b#c HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nProxy-Connection: keep-alive\r\n"
      "Keep-Alive: 300\r\nAccept: */*\r\nProxy-Authorization: Basic eA==\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(ask);
  const auto& plain = std::get<guard::Plain>(*ask);
  EXPECT_EQ(plain.host, "127.0.0.1");
  EXPECT_EQ(plain.port, 8080);
  EXPECT_EQ(plain.length, 0u);
  // The fragment, the old Connection line, Keep-Alive and both Proxy- lines are gone, and a single
  // Connection: close stands at the end, so the server closes after one reply. The other headers
  // keep their order.
  EXPECT_EQ(plain.head, "GET /a?b HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");

  const auto post = guard::parse("POST http://EXAMPLE.com/ HTTP/1.0\r\nContent-Length: 9\r\ncontent-length: 5\r\n\r\n");
  ASSERT_TRUE(post);
  const auto& second = std::get<guard::Plain>(*post);
  EXPECT_EQ(second.host, "example.com");
  // No port in the URL means 80 here, where a CONNECT target gets 443. The HTTP version goes up as
  // it came.
  EXPECT_EQ(second.port, 80);
  EXPECT_EQ(second.length, 5u);
  EXPECT_EQ(second.head, "POST / HTTP/1.0\r\nContent-Length: 9\r\ncontent-length: 5\r\nConnection: close\r\n\r\n");

  const auto v6 = guard::parse("GET http://[::1]:81/x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(v6);
  // The brackets belong to the URL and not to the address, so they are dropped here as for
  // CONNECT.
  EXPECT_EQ(std::get<guard::Plain>(*v6).host, "::1");

  EXPECT_EQ(guard::parse("CONNECT Example.COM:443 HTTP/1.1\r\nHost: x\r\n\r\n"), guard::Ask(guard::Connect{"example.com", 443}));
}

TEST(GuardParse, UnacceptableHeadsAreRefused) {
  // Refused are targets that are not http URLs, versions other than 1.0 and 1.1, wrong spacing in
  // the request line, and bodies whose length is not a plain number. A chunked body is refused
  // since the guard forwards bodies by length. A lower-case "connect" is not taken for CONNECT.
  const std::string_view heads[] = {
      "GET /relative HTTP/1.1\r\n\r\n",
      "GET https://example.com/ HTTP/1.1\r\n\r\n",
      "GET ftp://example.com/ HTTP/1.1\r\n\r\n",
      "GET http://example.com/ HTTP/2\r\n\r\n",
      "GET http://example.com/ HTTP/1.1 extra\r\n\r\n",
      "GET http://example.com/\r\n\r\n",
      "GET  http://example.com/ HTTP/1.1\r\n\r\n",
      "GET http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET http://example.com/ HTTP/1.1\r\nContent-Length: five\r\n\r\n",
      "GET http://example.com/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "connect example.com:443 HTTP/1.1\r\n\r\n",
      "CONNECT [] HTTP/1.1\r\n\r\n",
      "CONNECT host: HTTP/1.1\r\n\r\n",
      "CONNECT host:70000 HTTP/1.1\r\n\r\n",
      "GET http://example.com/\xff HTTP/1.1\r\n\r\n",
      "GET mailto:x HTTP/1.1\r\n\r\n",
  };
  for (const auto head : heads) EXPECT_FALSE(guard::parse(head)) << head;
}

TEST(GuardPlaces, EveryRow) {
  struct Row {
    std::string_view address;
    Place place;
  };
  const Row rows[] = {
      {"127.0.0.1", Place::this_mac},        {"127.255.0.9", Place::this_mac},
      {"169.254.1.1", Place::this_mac},      {"224.0.0.1", Place::this_mac},
      {"239.255.255.255", Place::this_mac},  {"0.0.0.0", Place::this_mac},
      {"0.1.2.3", Place::this_mac},          {"255.255.255.255", Place::this_mac},
      {"10.1.2.3", Place::local_network},    {"100.64.0.1", Place::local_network},
      {"100.127.255.255", Place::local_network}, {"100.128.0.1", Place::elsewhere},
      {"172.16.0.1", Place::local_network},  {"172.31.255.255", Place::local_network},
      {"172.32.0.1", Place::elsewhere},      {"192.168.1.10", Place::local_network},
      {"192.169.0.1", Place::elsewhere},     {"8.8.8.8", Place::elsewhere},
      {"240.0.0.1", Place::elsewhere},       {"255.255.255.254", Place::elsewhere},
      {"::", Place::this_mac},               {"::1", Place::this_mac},
      {"fe80::1", Place::this_mac},          {"febf::1", Place::this_mac},
      {"fec0::1", Place::elsewhere},         {"ff02::1", Place::this_mac},
      {"fc00::1", Place::local_network},     {"fd12::1", Place::local_network},
      {"2001:db8::1", Place::elsewhere},     {"::ffff:127.0.0.1", Place::this_mac},
      {"::ffff:192.168.1.1", Place::local_network}, {"::ffff:8.8.8.8", Place::elsewhere},
      // Forms that carry an IPv4 address inside reach that address.
      {"64:ff9b::c0a8:10a", Place::local_network}, {"64:ff9b::7f00:1", Place::this_mac},
      {"64:ff9b::808:808", Place::elsewhere},  {"64:ff9b:1::c0a8:10a", Place::elsewhere},
      {"2002:7f00:1::", Place::this_mac},     {"2002:c0a8:10a::1", Place::local_network},
      {"2002:808:808::", Place::elsewhere},   {"::127.0.0.1", Place::this_mac},
      {"::10.0.0.1", Place::local_network},   {"::8.8.8.8", Place::elsewhere},
  };
  for (const auto& row : rows) {
    const auto ip = Ip::parse(row.address);
    ASSERT_TRUE(ip) << row.address;
    EXPECT_EQ(guard::inside(*ip), row.place) << row.address;
  }
}

TEST(GuardReachable, DecidesByPlaceListingAndProtectedPorts) {
  // Takes the place of the real lookup, so the table needs no network. It has two ways of finding
  // nothing: an unknown name is an error, while empty.test succeeds with no addresses. Both must
  // end in the same refusal.
  const auto fake = [](const std::string& host) -> base::Result<std::vector<Ip>> {
    const std::map<std::string, std::vector<std::string>> answers = {
        {"public.test", {"93.184.216.34", "2606:2800:220:1::1"}},
        {"home.test", {"192.168.1.10"}},
        {"sub.home.test", {"192.168.1.10"}},
        {"loop.test", {"127.0.0.1"}},
        {"mixed.test", {"93.184.216.34", "10.0.0.1", "127.0.0.1"}},
        {"mixed2.test", {"93.184.216.34", "127.0.0.1", "10.0.0.1"}},
        {"nat64.test", {"64:ff9b::c0a8:10a"}},
        {"sixtofour.test", {"2002:7f00:1::"}},
        {"empty.test", {}},
    };
    const auto found = answers.find(host);
    if (found == answers.end()) return base::Error("Name or service not known");
    std::vector<Ip> out;
    for (const auto& text : found->second) out.push_back(*Ip::parse(text));
    return out;
  };
  const std::uint16_t guarded = 47001;
  // Marked as one of Orbrand's own ports before the table runs; nothing in this test listens on
  // it, as only the decision is tested.
  protect_port(guarded);
  OwnPort own(guarded);
  // The refusal holds just the reason. The proxy puts the host in front and a full stop after it,
  // as the replies in RepliesByTable show.
  struct Row {
    std::string_view host;
    std::uint16_t port;
    bool listed;
    std::string_view refusal;  // empty: passes
    std::size_t addresses = 0;
  };
  const Row rows[] = {
      {"public.test", 443, false, "", 2},
      {"home.test", 443, true, "", 1},
      {"sub.home.test", 443, false, "points into the local network"},
      {"loop.test", 443, true, "points into this computer"},
      {"mixed.test", 443, false, "points into the local network"},
      {"mixed.test", 443, true, "points into this computer"},
      {"mixed2.test", 443, false, "points into this computer"},
      {"nat64.test", 443, false, "points into the local network"},
      {"sixtofour.test", 443, true, "points into this computer"},
      {"empty.test", 443, true, "could not be found"},
      {"nosuch.invalid", 443, true, "could not be found"},
      {"127.0.0.1", guarded, true, "is Orbrand's own"},
      {"[::1]", guarded, true, "is Orbrand's own"},
      {"::ffff:127.0.0.1", guarded, true, "is Orbrand's own"},
      {"127.0.0.1", 47002, false, "", 1},
      {"192.168.1.10", guarded, false, "", 1},
      {"8.8.8.8", guarded, false, "", 1},
  };
  for (const auto& row : rows) {
    const auto decided = guard::reachable(row.host, row.port, row.listed, fake);
    if (row.refusal.empty()) {
      // The message is built only when the assertion fails, so reading the string member does not
      // throw on a row that passes.
      ASSERT_TRUE(std::holds_alternative<std::vector<guard::Endpoint>>(decided)) << row.host << ": " << std::get<std::string>(decided);
      const auto& endpoints = std::get<std::vector<guard::Endpoint>>(decided);
      EXPECT_EQ(endpoints.size(), row.addresses) << row.host;
      for (const auto& endpoint : endpoints) EXPECT_EQ(endpoint.port, row.port);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(decided)) << row.host;
      EXPECT_EQ(std::get<std::string>(decided), row.refusal) << row.host;
    }
  }
}

// With no thread to be had (the user's processes all taken, by a fork bomb say), a guard's start
// and a DevTools connection's start fail with the reason, and a running guard refuses a site it
// has no thread to look up, saying why; nothing throws, nothing waits.
TEST(NoThreads, BrowserPartsFailWithTheReason) {
  // The body uses up the room for new processes, so it goes on only where the helper says so. The
  // string repeats the suite and test name, so renaming the test means changing it too.
  if (!testing_support::in_own_program_as_bounded_user("NoThreads.BrowserPartsFailWithTheReason")) return;
  const auto domains = sites({"localhost"});
  // Started while threads can still be had, because the last check needs a guard that is already
  // serving.
  const auto running = MUST(Guard::start(domains, [](const std::string&) {}, {}));
  base::Fd from_browser[2], to_browser[2];
  // Index 0 is the read end and 1 the write end. The client gets the read end of one pipe and the
  // write end of the other; the opposite ends stay open in this test, so a closed pipe cannot be
  // the cause of the failure.
  for (auto* pipe : {&from_browser, &to_browser}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    (*pipe)[0] = base::Fd(ends[0]);
    (*pipe)[1] = base::Fd(ends[1]);
  }
  // From here to the end of the test new threads fail to start, so whatever needs one of its own
  // must come above this line.
  testing_support::NoMoreProcesses none;
  const std::string reason = "no thread could be started: Resource temporarily unavailable";

  const auto guard = Guard::start(domains, [](const std::string&) {}, {});
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().to_string(), reason);
  const auto cdp = Cdp::attach(from_browser[0].release(), to_browser[1].release());
  ASSERT_FALSE(cdp.ok());
  EXPECT_EQ(cdp.error().to_string(), "starting the browser's connection: " + reason);
  // A name is asked for because only a name needs a lookup, and the lookup is what needs the
  // thread. The refusal goes out as an ordinary 403.
  EXPECT_EQ(exchange(running->port(), "CONNECT localhost:80 HTTP/1.1\r\n\r\n"),
            forbidden("localhost " + reason + ".\n"));
}

// Gives each test two real servers to reach through a guard, one that echoes bytes and one that
// serves pages, and keeps the site list and the refused hosts where the test can see them. A fatal
// failure in SetUp skips the test body, so tests need not check the servers again.
class GuardProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    ASSERT_TRUE(echo.ok()) << echo.error();
    ASSERT_TRUE(pages.ok()) << pages.error();
  }

  std::unique_ptr<Guard> start(std::vector<std::string> list, guard::Options options = {}) {
    // Kept in the fixture as well as given to the guard, so replacing the list through `domains`
    // reaches the running guard.
    domains = sites(std::move(list));
    auto started = MUST(Guard::start(domains, [this](const std::string& host) {
      // The guard may call this from a thread other than the test's, hence the lock. The callback
      // holds `this`, so a guard must not outlive the fixture; tests keep theirs in a local
      // variable.
      std::lock_guard lock(refused_mutex);
      refused.push_back(host);
    }, std::move(options)));
    return started;
  }

  testing_support::FakeService echo{"echo"};
  testing_support::FakeService pages{"pages"};
  std::shared_ptr<Sites> domains;
  std::mutex refused_mutex;
  std::vector<std::string> refused;
};

TEST_F(GuardProxy, ConnectTunnelCarriesEarlyBytesFirst) {
  auto guard = start({"127.0.0.1"});
  // The guard protects the port it listens on, so a client cannot use it to reach the guard
  // itself.
  EXPECT_TRUE(port_protected(guard->port()));
  auto fd = dial(guard->port());
  ASSERT_TRUE(fd);
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // The extra text shares one send with the head, so the guard may read both together. What
  // follows the blank line must then go up as the tunnel's first bytes and not be lost with the
  // head.
  send_all(fd.get(), head + "early bytes|");
  EXPECT_EQ(receive(fd.get(), established.size() + 12), std::string(established) + "early bytes|");
  send_all(fd.get(), "later");
  EXPECT_EQ(receive(fd.get(), 5), "later");
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(receive(fd.get()), "");  // the tunnel ends when both sides have
}

TEST_F(GuardProxy, PlainRequestGoesUpRewrittenWithItsBodyCut) {
  auto guard = start({"127.0.0.1"});
  const auto port = std::to_string(pages.port());
  // The body has seven bytes but declares five, so "67" must not go up. The /echo page answers
  // with the request as it received it, which lets the test compare exactly what the guard sent.
  const auto reply = exchange(guard->port(),
                              "POST http://127.0.0.1:" + port + "/echo?b#c HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                  "\r\nProxy-Connection: keep-alive\r\nKeep-Alive: 5\r\nContent-Length: 5\r\n\r\n1234567");
  const std::string sent_up = "POST /echo?b HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n12345";
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + sent_up)) << reply;

  // The body may also come after the head, in pieces.
  auto fd = dial(guard->port());
  send_all(fd.get(), "POST http://127.0.0.1:" + port + "/echo HTTP/1.1\r\nContent-Length: 5\r\n\r\n12");
  // The pause makes it likely that the guard sees "12" alone and has to wait for the other three
  // bytes. Of the second piece it may pass on only "345".
  std::this_thread::sleep_for(50ms);
  send_all(fd.get(), "345XY");
  EXPECT_TRUE(receive(fd.get()).ends_with("Connection: close\r\n\r\n12345"));
}

TEST_F(GuardProxy, RepliesByTable) {
  // nosuch.invalid is listed so that it gets past the site list and fails at the lookup; names
  // under .invalid are reserved and do not resolve.
  auto guard = start({"127.0.0.1", "localhost", "nosuch.invalid"});
  const std::uint16_t own_port = 47003;
  protect_port(own_port);
  OwnPort own(own_port);
  const auto closed = std::to_string(free_port());
  struct Row {
    std::string request;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"CONNECT []:443 HTTP/1.1\r\n\r\n", std::string(bad_request)},
      {"CONNECT host: HTTP/1.1\r\n\r\n", std::string(bad_request)},
      {"CONNECT host:70000 HTTP/1.1\r\n\r\n", std::string(bad_request)},
      {"GET /a HTTP/1.1\r\n\r\n", std::string(bad_request)},
      {"GET https://127.0.0.1/ HTTP/1.1\r\n\r\n", std::string(bad_request)},
      {"GET http://127.0.0.1/ HTTP/2\r\n\r\n", std::string(bad_request)},
      {"GET http://127.0.0.1/ HTTP/1.1 x\r\n\r\n", std::string(bad_request)},
      {"GET http://127.0.0.1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", std::string(bad_request)},
      {"CONNECT unlisted.test:443 HTTP/1.1\r\n\r\n", forbidden("Not one of the bot's sites.\n")},
      {"GET http://unlisted.test/ HTTP/1.1\r\n\r\n", forbidden("Not one of the bot's sites.\n")},
      {"CONNECT localhost:443 HTTP/1.1\r\n\r\n", forbidden("localhost points into this computer.\n")},
      {"CONNECT 127.0.0.1:47003 HTTP/1.1\r\n\r\n", forbidden("127.0.0.1 is Orbrand's own.\n")},
      {"CONNECT 127.0.0.1:" + std::to_string(guard->port()) + " HTTP/1.1\r\n\r\n", forbidden("127.0.0.1 is Orbrand's own.\n")},
      {"CONNECT nosuch.invalid:443 HTTP/1.1\r\n\r\n", forbidden("nosuch.invalid could not be found.\n")},
      {"CONNECT 127.0.0.1:" + closed + " HTTP/1.1\r\n\r\n", std::string(bad_gateway)},
      {"GET http://127.0.0.1:" + closed + "/ HTTP/1.1\r\n\r\n", std::string(bad_gateway)},
  };
  for (const auto& row : rows) EXPECT_EQ(exchange(guard->port(), row.request), row.reply) << row.request;
  std::lock_guard lock(refused_mutex);
  // The callback hears only of hosts missing from the list, once for each request and repeats
  // included. The refusals for localhost, the protected ports and the name not found leave no
  // entry.
  EXPECT_EQ(refused, (std::vector<std::string>{"unlisted.test", "unlisted.test"}));
}

TEST_F(GuardProxy, UnreadableHeadsCloseWithoutReply) {
  guard::Options options;
  // Shortened so that the head that never ends is given up soon; the second block measures it.
  options.head_limit = 1500ms;
  auto guard = start({"127.0.0.1"}, options);
  {
    auto fd = dial(guard->port());
    send_all(fd.get(), "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(70000, 'a'));
    // Closing a socket with unread input can reset the connection. receive takes a reset as the
    // end, so the result is an empty string either way.
    EXPECT_EQ(receive(fd.get()), "");
  }
  {
    auto fd = dial(guard->port());
    send_all(fd.get(), "GET http://127.0.0.1/ HTTP/1.1\r\n");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(fd.get()), "");
    // The clock here starts after the send, a little later than the guard's own, so 1 s is asked
    // of a limit of 1.5 s.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  }
  {
    auto fd = dial(guard->port());
    send_all(fd.get(), "GET http://127.0.0.1/ HTTP/1.1\r\n");
    ::shutdown(fd.get(), SHUT_WR);
    // The client has ended its side before the blank line, so the head can no longer be completed.
    EXPECT_EQ(receive(fd.get()), "");
  }
}

TEST_F(GuardProxy, SiteListChangesHoldForTheNextConnection) {
  auto guard = start({"example.org"});
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(exchange(guard->port(), request), forbidden("Not one of the bot's sites.\n"));
  // Changes the cell the guard already holds; it is not started again, and the same request now
  // passes.
  domains->replace({"127.0.0.1"});
  auto fd = dial(guard->port());
  // The extra byte has to come back from the echo server, so the tunnel is shown to work and not
  // just to be announced.
  send_all(fd.get(), request + "x");
  EXPECT_EQ(receive(fd.get(), established.size() + 1), std::string(established) + "x");
}

TEST_F(GuardProxy, CurlAsAProxyClient) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  auto guard = start({"127.0.0.1"});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(guard->port());
  const auto page = pages.url() + "/";
  // The empty --noproxy overrides any no_proxy setting in the environment, which could otherwise
  // make curl go to the loopback address directly and pass the test without the guard.
  const auto plain = testing_support::run({"/usr/bin/curl", "-sS", "--noproxy", "", "-x", proxy, page});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("fixture page"), std::string::npos) << plain.out;
  // -p makes curl open a CONNECT tunnel even for a plain http page, so the same page is fetched by
  // the guard's other path.
  const auto tunnel = testing_support::run({"/usr/bin/curl", "-sS", "--noproxy", "", "-p", "-x", proxy, page});
  EXPECT_EQ(tunnel.exit_code, 0) << tunnel.err;
  EXPECT_NE(tunnel.out.find("fixture page"), std::string::npos) << tunnel.out;
  const auto refused = testing_support::run(
      {"/usr/bin/curl", "-s", "--noproxy", "", "-x", proxy, "-w", "%{http_code}", "http://unlisted.invalid/"});
  // curl prints the reply's body and then, because of -w, the status code, so the two are compared
  // as one string.
  EXPECT_EQ(refused.out, "Not one of the bot's sites.\n403");
  // Three million bytes do not fit in one read, so the tunnel has to keep relaying. curl counts
  // them and throws them away.
  const auto big = testing_support::run({"/usr/bin/curl", "-sS", "--noproxy", "", "-p", "-x", proxy, "-o", "/dev/null",
                                         "-w", "%{size_download}", pages.url() + "/big?n=3000000"});
  EXPECT_EQ(big.out, "3000000") << big.err;
}

// Random and cut heads never bring the guard down or disturb a good connection beside them.
TEST_F(GuardProxy, FuzzedHeadsLeaveOthersAlone) {
  guard::Options options;
  options.head_limit = 2s;
  auto guard = start({"127.0.0.1"}, options);
  // A fixed seed gives the same heads on each run, so a failing round can be repeated.
  std::mt19937 random(45);
  const std::string good = "GET http://127.0.0.1:" + std::to_string(pages.port()) +
                           "/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  // The last seed's length is larger than 64 bits can hold, and the one before it has a bracket
  // that is never closed, so even unchanged they try the parser's edges.
  const std::vector<std::string> seeds = {good, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", "GET http://[::1/ HTTP/1.1\r\n\r\n",
                                          "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"};
  // A long-lived good tunnel beside the fuzzing.
  auto tunnel = dial(guard->port());
  send_all(tunnel.get(), "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
  // The reply to CONNECT is taken off the socket now, so later reads on this tunnel return only
  // echoed text.
  ASSERT_EQ(receive(tunnel.get(), established.size()), established);
  for (int round = 0; round < 2000; ++round) {
    std::string head = seeds[random() % seeds.size()];
    switch (random() % 4) {
      case 0:
        // The new size runs from 0 to the full length, so an empty head and an uncut one both
        // occur.
        head.resize(random() % (head.size() + 1));
        break;
      case 1:
        for (int i = 0; i < 4; ++i) head[random() % head.size()] = static_cast<char>(random() % 256);
        break;
      case 2:
        head = std::string(random() % 300, ' ');
        for (char& c : head) c = static_cast<char>(random() % 256);
        // The blank line makes the random bytes a finished head, so they are parsed instead of
        // waiting for more input.
        head += "\r\n\r\n";
        break;
      default:
        // Puts up to 19 copies of one random byte somewhere inside; zero copies leave the seed as
        // it was.
        head.insert(random() % head.size(), std::string(random() % 20, static_cast<char>(random() % 256)));
    }
    auto fd = dial(guard->port());
    // Connecting at all shows that the guard still listens after the rounds before.
    ASSERT_TRUE(fd) << round;
    // The reply is not read in this loop, and the socket closes at the end of the round, so the
    // guard also meets clients that leave before it has answered.
    send_all(fd.get(), head);
    ::shutdown(fd.get(), SHUT_WR);
    // Ten times in the 2000 rounds, the old tunnel must still carry text both ways and a new good
    // request must get its full answer.
    if (round % 200 == 0) {
      const std::string text = "round " + std::to_string(round);
      send_all(tunnel.get(), text);
      EXPECT_EQ(receive(tunnel.get(), text.size()), text);
      EXPECT_TRUE(exchange(guard->port(), good).ends_with("\r\n\r\nabc"));
    }
  }
}

}  // namespace
