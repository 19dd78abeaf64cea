// The egress proxy on 127.0.0.1:0, driven with raw client sockets: every outcome of a
// connection with its exact reply and its one event, reading the head, the secrets of runs,
// where a name may lead, dropping the proxy, loopback-only binding and hostile input.

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "egress_helpers.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"

namespace {

using namespace egress_test;
using sandbox_test::HostListener;
using sandbox_test::read_to_end;
using sandbox_test::write_all;

// One capture serves all tests of the process and starts at the first call. The pattern puts the
// level before the message, which is why the expected lines begin with "warning ".
const testing_support::LogCapture& log_sink() {
  static const testing_support::LogCapture capture("orbrand_sandbox::egress", 20000, "%l %v");
  return capture;
}

// Puts every field into one line for failure messages. DroppingStopsAcceptingButNotTunnels also
// compares two events through it, so a field left out here would go unchecked there.
std::string event_text(const egress::EgressEvent& e) {
  return "bot " + egress::optional_debug_form(e.bot) + ", host " + egress::debug_form(e.host) + ", port " +
         std::to_string(e.port) + ", allowed " + (e.allowed ? "yes" : "no") + ", up " + std::to_string(e.up) +
         ", down " + std::to_string(e.down) + ", reason " + egress::optional_debug_form(e.reason);
}

// A proxy on 127.0.0.1:0 with short limits, the tests' policy and the events it sends.
struct Proxy {
  // The third limit is the pause after a failed accept. The short limits keep the rows that wait
  // for a time-out quick.
  explicit Proxy(egress::EgressProxy::Limits limits = {2000ms, 2000ms, 50ms}, egress::Upstreams upstreams = {}) {
    // Starts the capture before the proxy exists, so that none of its log lines are missed.
    log_sink();
    proxy = MUST(egress::EgressProxy::bind(runtime.executor(), "127.0.0.1:0", policy, events.sender(), limits,
                                           std::move(upstreams)));
  }
  std::uint16_t port() const { return proxy->port(); }

  // The events and the policy outlive the runtime's threads, the runtime the proxy.
  Events events;
  std::shared_ptr<TestPolicy> policy = std::make_shared<TestPolicy>();
  Runtime runtime;
  // Optional so that a test can drop the proxy alone, while the runtime goes on serving the
  // tunnels that are open.
  std::optional<egress::EgressProxy> proxy;
};

// Answers "pong:" and what it read until the proxy's half-close.
HostListener::Serve echo() { return sandbox_test::echo_with_pong(); }

// A listener whose accept queue is full: further connects hang in the SYN stage.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever accepts from this socket, so connections that complete stay in the queue, and a
    // backlog of 0 makes it as short as the system allows.
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Connect until one does not complete: from then on the queue is full.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, because the connect that finds the queue full would otherwise hang here.
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // Kept before the outcome is known, so the destructor also closes the one that never
      // completes. Closing a filler earlier could make room in the queue.
      fillers_.push_back(client);
      pollfd p{client, POLLOUT, 0};
      // On loopback a connect completes at once, so 300 ms without POLLOUT means that the queue is
      // full.
      if (::poll(&p, 1, 300) == 0) return;
    }
    ADD_FAILURE() << "the listener's backlog never filled";
  }
  ~FullBacklog() {
    for (const int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

enum class Client {
  Silent,             // connects and sends nothing
  Send,               // sends the bytes, reads the reply to its end
  SendThenHalfClose,  // the same, ending its sending half after the bytes
  SendThenReset,      // sends the bytes and resets the connection at once
  TunnelThenReset,    // sends the bytes, reads the 200, sends more, then resets
};

// Plays one client from connect to close and returns what it read. SendThenReset returns nothing
// because it never reads; its outcome shows in the event alone.
std::string drive(Client client, std::uint16_t port, const std::string& bytes) {
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  std::string reply;
  switch (client) {
    case Client::Silent: reply = read_to_end(fd, 30s); break;
    case Client::Send:
      write_all(fd, bytes);
      reply = read_to_end(fd, 30s);
      break;
    case Client::SendThenHalfClose:
      write_all(fd, bytes);
      ::shutdown(fd, SHUT_WR);
      reply = read_to_end(fd, 30s);
      break;
    case Client::SendThenReset:
      write_all(fd, bytes);
      // Closes with a reset straight after the write, so the proxy may meet it while still reading
      // the head or only when it writes the 200.
      reset(fd);
      return {};
    case Client::TunnelThenReset:
      write_all(fd, bytes);
      // Waiting for the whole 200 makes sure that the tunnel stands before the reset, so the
      // failure falls into the relay and not into the connect.
      reply = read_exactly(fd, established.size());
      write_all(fd, "ping");
      // Gives the proxy time to take up the "ping" before the reset, which could otherwise discard
      // it.
      std::this_thread::sleep_for(50ms);
      reset(fd);
      return reply;
  }
  ::close(fd);
  return reply;
}

TEST(EgressProxy, OutcomeTable) {
  HostListener upstream(echo());
  // Resets every connection as soon as it is accepted.
  HostListener resetter([](int connection) {
    // A linger time of 0 makes the close that follows send a reset instead of a normal end.
    const linger abort{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  FullBacklog full;
  // Nobody listens on this port, so the connect is refused at once and gives the 502 row.
  const std::uint16_t closed = sandbox_test::unused_port();
  Proxy proxy;
  // All four upstream ports are listed, so the rows for refused, silent and resetting upstreams
  // get past the policy and fail at the connect or later.
  proxy.policy->set("b1", "s3cret",
                    {{"127.0.0.1", "localhost"}, {upstream.port(), resetter.port(), full.port(), closed}});
  // Patterns only: neither a zone behind an address nor an address below a pattern passes them.
  proxy.policy->set("b2", "s3cret", {{"*.example.com", "*.0.0.1", "*.1"}, {upstream.port()}});

  const std::string auth = credentials("b1:s3cret");
  // Gives the request line without the blank line that ends a head, so `echo_target` alone is an
  // unfinished request; two rows send it that way.
  const auto connect = [](std::uint16_t port, std::string_view host = "127.0.0.1") {
    return "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.1\r\n";
  };
  const std::string echo_target = connect(upstream.port());
  const std::string up = echo_target + auth + "\r\n";
  const std::string ip = "127.0.0.1";
  const std::optional<std::string> b1 = "b1", none;
  // A connection turned down before any connect: allowed is false and both counts are 0.
  const auto refused = [](std::optional<std::string> bot, std::string host, std::uint16_t port, std::string reason) {
    return egress::EgressEvent{std::move(bot), std::move(host), port, false, 0, 0, std::move(reason)};
  };
  // Here `allowed` tells what the policy said and not that the tunnel worked: an event can be
  // allowed and still carry a reason, such as "Connection refused".
  const auto allowed = [&](std::uint16_t port, std::uint64_t up_bytes, std::uint64_t down,
                           std::optional<std::string> reason) {
    return egress::EgressEvent{b1, ip, port, true, up_bytes, down, std::move(reason)};
  };

  // What the client read and the event; a row may allow more than one.
  struct Outcome {
    std::string reply;
    egress::EgressEvent event;
  };
  struct Row {
    std::string name;
    Client client;
    std::string bytes;
    // More than one entry stands where timing decides the result; the proxy may give any one of
    // them.
    std::vector<Outcome> want;
  };
  const std::string bad_request = refusal("400 Bad Request");
  const std::string bad_method = refusal("405 Method Not Allowed");
  const std::string forbidden = refusal("403 Forbidden");
  const std::string yes(established);
  const std::uint16_t E = upstream.port(), R = resetter.port();
  // Rows that fail while the head is read expect no bot, an empty host and port 0, as nothing was
  // parsed by then; the 405 rows already name the target. The sizes sit just past the limits:
  // 16385 bytes against 16384, port 65536 against 65535. In the normal relay "ping" counts 4 up
  // and "pong:ping" 9 down. A reset in the relay leaves the count at 0 although "ping" was sent.
  const std::vector<Row> rows = {
      {"head not complete in time", Client::Silent, "", {{"", refused(none, "", 0, "timed out reading the request")}}},
      {"closed before the head ended", Client::SendThenHalfClose, echo_target,
       {{bad_request, refused(none, "", 0, "closed before the request ended")}}},
      {"more than 16384 bytes without the end", Client::Send, std::string(16385, 'x'),
       {{bad_request, refused(none, "", 0, "request head too long")}}},
      {"head not UTF-8", Client::Send, echo_target + "X-Name: \xff\r\n\r\n",
       {{bad_request, refused(none, "", 0, "request head is not UTF-8")}}},
      {"reading failed", Client::SendThenReset, echo_target, {{"", refused(none, "", 0, "Connection reset by peer")}}},
      {"malformed request line", Client::Send, "CONNECT 127.0.0.1:1 HTTP/2\r\n\r\n",
       {{bad_request, refused(none, "", 0, R"(malformed request line: "CONNECT 127.0.0.1:1 HTTP/2")")}}},
      {"bad target", Client::Send, "CONNECT 127.0.0.1:65536 HTTP/1.1\r\n" + auth + "\r\n",
       {{bad_request, refused(none, "", 0, R"(bad target: "127.0.0.1:65536")")}}},
      {"an IPv6 zone that reads as a listed name", Client::Send,
       "CONNECT [::1%x.example.com]:" + std::to_string(E) + " HTTP/1.1\r\n" + credentials("b2:s3cret") + "\r\n",
       {{bad_request, refused(none, "", 0, "bad target: \"[::1%x.example.com]:" + std::to_string(E) + "\"")}}},
      {"a zone on a bare address", Client::Send,
       "CONNECT 127.0.0.1%lo:" + std::to_string(E) + " HTTP/1.1\r\n" + auth + "\r\n",
       {{bad_request, refused(none, "", 0, "bad target: \"127.0.0.1%lo:" + std::to_string(E) + "\"")}}},
      {"an address under a pattern that it ends with", Client::Send,
       connect(E) + credentials("b2:s3cret") + "\r\n",
       {{forbidden, refused("b2", ip, E, "not on the allowlist")}}},
      {"lower-case connect", Client::Send, "connect 127.0.0.1:" + std::to_string(E) + " HTTP/1.1\r\n" + auth + "\r\n",
       {{bad_method, refused(b1, ip, E, "connect is not CONNECT")}}},
      {"absolute-form GET", Client::Send, "GET http://Example.COM:8080/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {{bad_method, refused(none, "example.com", 8080, "GET is not CONNECT")}}},
      {"no bot named", Client::Send, echo_target + "\r\n", {{forbidden, refused(none, ip, E, "not on the allowlist")}}},
      {"host not on the list", Client::Send, connect(E, "127.0.0.2") + auth + "\r\n",
       {{forbidden, refused(b1, "127.0.0.2", E, "not on the allowlist")}}},
      {"port not on the list", Client::Send, connect(443) + auth + "\r\n",
       {{forbidden, refused(b1, ip, 443, "not on the allowlist")}}},
      {"upstream refuses", Client::Send, connect(closed) + auth + "\r\n",
       {{refusal("502 Bad Gateway"), allowed(closed, 0, 0, "Connection refused")}}},
      {"upstream does not answer in time", Client::Send, connect(full.port()) + auth + "\r\n",
       {{refusal("504 Gateway Timeout"), allowed(full.port(), 0, 0, "upstream connect timed out")}}},
      // The client is gone before the 200: writing it fails, or the relay then meets the reset.
      {"writing the 200 fails", Client::SendThenReset, up,
       {{"", allowed(E, 0, 0, "Connection reset by peer")}, {"", allowed(E, 0, 0, "Broken pipe")}}},
      // An upstream that resets at once: whether its reset meets the connect, the leftover's write
      // or the relay is the scheduler's choice; the leftover counts once it was written.
      {"forwarding the leftover bytes fails", Client::Send, connect(R) + auth + "\r\nleftover!",
       {{yes, allowed(R, 0, 0, "Connection reset by peer")},
        {yes, allowed(R, 0, 0, "Broken pipe")},
        {yes, allowed(R, 9, 0, "Connection reset by peer")},
        {yes, allowed(R, 9, 0, "Broken pipe")},
        {refusal("502 Bad Gateway"), allowed(R, 0, 0, "Connection reset by peer")}}},
      {"the relay fails", Client::TunnelThenReset, up, {{yes, allowed(E, 0, 0, "Connection reset by peer")}}},
      {"the relay ends normally", Client::SendThenHalfClose, up + "ping",
       {{yes + "pong:ping", allowed(E, 4, 9, std::nullopt)}}},
      // The system resolver gives loopback addresses for it, which no tunnel to a name reaches.
      {"a name that resolves to loopback", Client::SendThenHalfClose, connect(E, "LocalHost.") + auth + "\r\nping",
       {{refusal("502 Bad Gateway"),
         egress::EgressEvent{b1, "localhost", E, true, 0, 0, "resolves to no public address"}}}},
  };

  std::size_t taken = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows run one at a time, each with a single connection, so the next event after `taken`
    // belongs to this row.
    const std::string reply = drive(row.client, proxy.port(), row.bytes);
    const auto event = proxy.events.next(taken);
    ASSERT_TRUE(event.has_value()) << "no event";
    std::string wanted;
    bool found = false;
    for (const auto& w : row.want) {
      wanted += "\n  " + egress::debug_form(w.reply) + " with " + event_text(w.event);
      // Reply and event have to match within one entry; the reply of one outcome with the event of
      // another does not pass.
      found = found || (w.reply == reply && w.event == *event);
    }
    EXPECT_TRUE(found) << "got " << egress::debug_form(reply) << " with " << event_text(*event) << "\nwanted one of"
                       << wanted;
    // Each refusal also has to be logged with its target and bot. Events that were allowed but
    // failed later are not checked here.
    if (!event->allowed) {
      const std::string warning = "warning egress refused: " + event->host + ":" + std::to_string(event->port) + " (" +
                                  egress::optional_debug_form(event->bot) + ")";
      EXPECT_TRUE(log_sink().logged(warning)) << warning;
    }
  }
  // The form for requests refused before a target was known: empty host, port 0 and no bot.
  EXPECT_TRUE(log_sink().logged("warning egress refused: :0 (None)"));
  // A second event for the last connection would come after the loop, so it gets a moment to show
  // up before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(proxy.events.size(), rows.size()) << "one event per connection";
}

// How the head is read: in pieces, with bytes behind it, and at the size limit.
TEST(EgressProxy, PublicAddresses) {
  struct Case {
    std::string_view address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},           {"1.1.1.1", true},           {"2606:4700:4700::1111", true},
      {"::ffff:8.8.8.8", true},    {"64:ff9b::808:808", true},  {"2a00:1450::1", true},
      {"127.0.0.1", false},        {"127.255.255.254", false},  {"0.0.0.0", false},
      {"10.1.2.3", false},         {"100.64.0.1", false},       {"169.254.169.254", false},
      {"172.16.0.1", false},       {"172.31.255.255", false},   {"192.168.1.1", false},
      {"192.0.0.170", false},      {"192.0.2.1", false},        {"198.18.0.1", false},
      {"198.51.100.1", false},     {"203.0.113.1", false},      {"224.0.0.1", false},
      {"240.0.0.1", false},        {"255.255.255.255", false},  {"::1", false},
      {"::", false},               {"::ffff:127.0.0.1", false}, {"::ffff:169.254.169.254", false},
      {"64:ff9b::a00:1", false},   {"fe80::1", false},          {"fd00:ec2::254", false},
      {"fc00::1", false},          {"ff02::1", false},          {"2001:db8::1", false},
      {"2001::1", false},          {"2002:7f00:1::1", false},   {"3fff::1", false},
      {"100::1", false},           {"::127.0.0.1", false},      {"example.com", false},
      {"127.1", false},            {"0x7f.0.0.1", false},       {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(egress::public_address(c.address), c.is_public);
  }
}

// A name on the allow-list whose owner points it at the host or the local network: refused
// without a connection, from the one resolution the proxy made.
TEST(EgressProxy, ANameGoesOnlyToTheCheckedAddressesOfItsOneResolution) {
  HostListener loopback(echo());
  const std::uint16_t port = loopback.port();
  // The same port on a second loopback address, so a tunnel to either address of mixed.test would
  // be answered, and the connection counts tell which one was used.
  HostListener second(echo(), port, "127.0.0.2");
  const std::map<std::string, std::vector<std::string>> answers = {
      {"loopback.test", {"127.0.0.1"}},
      {"v6-loopback.test", {"::1"}},
      {"mapped.test", {"::ffff:127.0.0.1"}},
      {"any.test", {"0.0.0.0"}},
      {"private.test", {"10.1.2.3"}},
      {"shared.test", {"100.64.0.1"}},
      {"metadata.test", {"169.254.169.254"}},
      {"link-local.test", {"fe80::1"}},
      {"unique-local.test", {"fd00::1"}},
      {"mixed.test", {"127.0.0.2", "127.0.0.1"}},
  };
  // Held through shared pointers so that each copy of the resolver counts in the same map; the
  // lock is there because the runtime's threads call it while the test reads.
  auto asked = std::make_shared<std::map<std::string, int>>();
  auto mutex = std::make_shared<std::mutex>();
  egress::Upstreams upstreams;
  upstreams.resolve = [answers, asked, mutex](const std::string& host) -> base::Result<std::vector<std::string>> {
    std::lock_guard lock(*mutex);
    // Counted before the lookup, so a name without an answer counts as asked too.
    ++(*asked)[host];
    const auto found = answers.find(host);
    if (found == answers.end()) return base::fail("Host not found (authoritative)");
    return found->second;
  };
  const auto ask_count = [&](const std::string& host) {
    std::lock_guard lock(*mutex);
    return (*asked)[host];
  };

  {
    // No `reachable` is set yet, so this proxy applies its own check of addresses. The block ends
    // it before the second proxy is made.
    Proxy proxy({2000ms, 2000ms, 50ms}, upstreams);
    std::vector<std::string> hosts;
    for (const auto& [host, addresses] : answers) hosts.push_back(host);
    hosts.push_back("unknown.test");
    // Every name is on the allow-list, so a failure below comes from the resolution or the address
    // check and not from the policy.
    proxy.policy->set("b1", "s", {hosts, {port}});
    std::size_t taken = 0;
    for (const auto& host : hosts) {
      SCOPED_TRACE(host);
      // The "ping" behind the head would count as 4 bytes up if it were forwarded anywhere; the
      // event expects 0.
      const std::string reply = drive(Client::SendThenHalfClose, proxy.port(),
                                      "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n" +
                                          credentials("b1:s") + "\r\nping");
      EXPECT_EQ(reply, refusal("502 Bad Gateway"));
      const auto event = proxy.events.next(taken);
      ASSERT_TRUE(event.has_value());
      // A failure of the resolver itself reaches the event in the resolver's own words.
      const std::string reason = host == "unknown.test" ? "Host not found (authoritative)" : "resolves to no public address";
      EXPECT_EQ(*event, (egress::EgressEvent{"b1", host, port, true, 0, 0, reason})) << event_text(*event);
      // A second lookup could give a different answer from the one that was checked, so check and
      // connect have to share a single one.
      EXPECT_EQ(ask_count(host), 1);
      if (host != "unknown.test") {
        // These events are allowed by the policy, yet they are logged as refusals too, with the
        // reason behind the bot.
        EXPECT_TRUE(log_sink().logged("warning egress refused: " + host + ":" + std::to_string(port) +
                                      " (Some(\"b1\")) resolves to no public address"));
      }
    }
  }
  // The 502 alone would not prove that no connection was tried; the listeners' counts do.
  EXPECT_EQ(loopback.connections(), 0);
  EXPECT_EQ(second.connections(), 0);

  // Where only 127.0.0.1 is taken, the name's other address is dropped and the tunnel goes there.
  upstreams.reachable = [](std::string_view address) { return address == "127.0.0.1"; };
  Proxy proxy({2000ms, 2000ms, 50ms}, upstreams);
  proxy.policy->set("b1", "s", {{"mixed.test"}, {port}});
  const std::string reply =
      drive(Client::SendThenHalfClose, proxy.port(),
            "CONNECT mixed.test:" + std::to_string(port) + " HTTP/1.1\r\n" + credentials("b1:s") + "\r\nping");
  EXPECT_EQ(reply, std::string(established) + "pong:ping");
  std::size_t taken = 0;
  const auto event = proxy.events.next(taken);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (egress::EgressEvent{"b1", "mixed.test", port, true, 4, 9, std::nullopt})) << event_text(*event);
  // One from the first proxy and one from this one, as both use the same counters.
  EXPECT_EQ(ask_count("mixed.test"), 2) << "one resolution per tunnel";
  EXPECT_EQ(loopback.connections(), 1);
  EXPECT_EQ(second.connections(), 0);
}

TEST(EgressProxy, ReadingTheHead) {
  HostListener upstream(echo());
  Proxy proxy;
  proxy.policy->set("b1", "s3cret", {{"127.0.0.1"}, {upstream.port()}});
  // Ends after the credentials line; the rows add the empty line themselves, some of them only
  // after a pause.
  const std::string head =
      "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" + credentials("b1:s3cret");
  const auto padded = [&](std::size_t size) {  // the head's lines, padded to `size` bytes without the end
    std::string padding = "X-Padding: ";
    // The size has to be at least the head plus the 11 bytes of "X-Padding: ", or the unsigned
    // subtraction wraps round. The result carries no CRLF of its own, so a row ends it with two.
    padding.append(size - head.size() - padding.size(), 'p');
    return head + padding;
  };

  struct Row {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, each with a short pause
    std::string reply;
    std::uint64_t up;
  };
  std::vector<std::string> bytewise;
  for (const char c : head + "\r\n") bytewise.emplace_back(1, c);
  bytewise.emplace_back("hi");
  // The size limit applies while the end has not been seen: 16384 bytes may still wait for it,
  // 16385 may not, and a longer head passes when its end comes in the same read. `up` counts only
  // what follows the head, 15 for "first TLS bytes".
  const std::vector<Row> rows = {
      {"one byte at a time", bytewise, std::string(established) + "pong:hi", 2},
      {"bytes behind the head before the 200", {head + "\r\nfirst TLS bytes"},
       std::string(established) + "pong:first TLS bytes", 15},
      {"exactly 16384 bytes, then the end", {padded(16384), "\r\n\r\n"}, std::string(established) + "pong:", 0},
      {"the end in the read that passes 16384", {padded(16384 + 1000) + "\r\n\r\n"}, std::string(established) + "pong:",
       0},
      {"16385 bytes without the end", {padded(16385)}, refusal("400 Bad Request"), 0},
  };
  std::size_t taken = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connect_to(proxy.port());
    ASSERT_GE(fd, 0);
    // Without this the kernel may join small writes into one segment, and the proxy would not see
    // the pieces separately.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (const auto& piece : row.pieces) {
      write_all(fd, piece);
      // The bytewise row has one piece per character, so it pauses for 1 ms only. The longer pause
      // lets the proxy read the 16384 bytes before their end arrives.
      std::this_thread::sleep_for(row.pieces.size() > 2 ? 1ms : 300ms);
    }
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd, 30s), row.reply);
    ::close(fd);
    const auto event = proxy.events.next(taken);
    ASSERT_TRUE(event.has_value());
    // For the refused row this is 0 as well, since no tunnel was opened.
    EXPECT_EQ(event->up, row.up) << event_text(*event);
  }
}

// The password of the credentials is the run's secret: only the right one opens a tunnel, and it
// shows up nowhere the proxy writes.
TEST(EgressProxy, SecretsOfRuns) {
  HostListener upstream(echo());
  Proxy proxy;
  const std::string secret = "9f8f60264a92a01d2fe69c38d4d41e0760795e47a187fcc9762d21e1f6ef75f2";
  const std::string other = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
  proxy.policy->set("b1", secret, {{"127.0.0.1"}, {upstream.port()}});
  // b2 has a list of its own, so the row that joins its name to b1's secret is about a known bot
  // and not an unknown one.
  proxy.policy->set("b2", other, {{"example.org"}, {443}});
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n";

  struct Row {
    std::string name;
    std::string credentials;  // the header line, or none
    std::string reply;
    // The bot as the client named it, which the event carries even when the secret was wrong.
    std::optional<std::string> bot;
  };
  // All rows ask for a target that b1's list allows, so for b1 the secret alone decides. In the
  // last row the credentials follow a bare line feed, are not taken as a header, and leave the
  // request without a bot.
  const std::vector<Row> rows = {
      {"the right secret", credentials("b1:" + secret), std::string(established) + "pong:", "b1"},
      {"a wrong secret", credentials("b1:" + other), refusal("403 Forbidden"), "b1"},
      {"the secret in upper case", credentials("b1:" + [&] {
         std::string upper = secret;
         // Only the letters a to f change, so the row shows that the comparison minds the case.
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()),
       refusal("403 Forbidden"), "b1"},
      {"an empty secret", credentials("b1:"), refusal("403 Forbidden"), "b1"},
      {"no secret", credentials("b1"), refusal("403 Forbidden"), "b1"},
      {"another bot's secret", credentials("b2:" + secret), refusal("403 Forbidden"), "b2"},
      {"no credentials", "", refusal("403 Forbidden"), std::nullopt},
      {"credentials behind a bare line feed", "X: y\n" + credentials("b1:" + secret), refusal("403 Forbidden"),
       std::nullopt},
  };
  std::size_t taken = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(drive(Client::SendThenHalfClose, proxy.port(), target + row.credentials + "\r\n"), row.reply);
    const auto event = proxy.events.next(taken);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->bot, row.bot);
    EXPECT_EQ(event->allowed, row.reply != refusal("403 Forbidden"));
    if (!event->allowed) {
      // A wrong secret gives the same reason as a host off the list, so the event does not tell
      // the two apart.
      EXPECT_EQ(event->reason, "not on the allowlist");
    }
  }
  // A request line that runs into the credentials is quoted only up to its line feed.
  EXPECT_EQ(drive(Client::Send, proxy.port(),
                  "CONNECT 127.0.0.1:1 HTTP/1.1\n" + credentials("b1:" + secret) + "\r\n"),
            refusal("400 Bad Request"));
  // One more than the rows, for the malformed request just sent. Waiting for it makes sure that
  // its event is among those searched.
  const auto events = proxy.events.wait_for(rows.size() + 1);
  ASSERT_EQ(events.size(), rows.size() + 1);
  // A header quoted as it came would show the secret in base64 and not in plain text, so both
  // forms are looked for.
  const std::string encoded = base64("b1:" + secret);
  for (const auto& event : events) {
    // The free-text fields are searched in all events, refused and allowed alike.
    for (const std::string& text : {event.host, event.bot.value_or(""), event.reason.value_or("")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find(encoded), std::string::npos) << text;
    }
  }
  // The capture is shared by the process, so this also covers lines that earlier tests have left
  // in it.
  for (const auto& line : log_sink().lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(encoded), std::string::npos) << line;
  }
}

TEST(EgressProxy, BindsOnlyOnLoopback) {
  const auto policy = std::make_shared<TestPolicy>();
  Runtime runtime;
  // Well-formed addresses off loopback. The wildcards are refused because they would listen on
  // every interface, and so is the IPv4-mapped form, although it stands for 127.0.0.1.
  for (const char* address : {"192.0.2.1:0", "0.0.0.0:0", "[::]:0", "[2001:db8::1]:0", "[::ffff:127.0.0.1]:0"}) {
    SCOPED_TRACE(address);
    const auto proxy = egress::EgressProxy::bind(runtime.executor(), address, policy);
    ASSERT_FALSE(proxy.ok());
    EXPECT_EQ(proxy.error().to_string(), "the egress proxy only listens on loopback");
  }
  // None of these parses as address and port: the port is missing or too large, a name stands in
  // for the address, or there is nothing at all. The message differs from the one above, so the
  // two kinds of failure stay apart.
  for (const char* address : {"127.0.0.1", "localhost:0", "127.0.0.1:65536", "[::1]", ""}) {
    SCOPED_TRACE(address);
    const auto proxy = egress::EgressProxy::bind(runtime.executor(), address, policy);
    ASSERT_FALSE(proxy.ok());
    EXPECT_TRUE(proxy.error().to_string().starts_with("not a socket address: ")) << proxy.error().to_string();
  }
  struct Case {
    const char* address;
    const char* ip;
  };
  for (const Case c : {Case{"127.0.0.2:0", "127.0.0.2"}, Case{"[::1]:0", "::1"}}) {
    SCOPED_TRACE(c.address);
    Events events;
    auto proxy = MUST(egress::EgressProxy::bind(runtime.executor(), c.address, policy, events.sender()));
    EXPECT_EQ(proxy.ip(), c.ip);
    EXPECT_NE(proxy.port(), 0);
    // An IPv6 address is put in brackets so that its colons cannot be taken for the one before the
    // port.
    EXPECT_EQ(proxy.address(), std::string(c.ip).find(':') == std::string::npos
                                   ? std::string(c.ip) + ":" + std::to_string(proxy.port())
                                   : "[" + std::string(c.ip) + "]:" + std::to_string(proxy.port()));
    const int fd = connect_to(proxy.port(), c.ip);
    ASSERT_GE(fd, 0);
    // The policy is empty and no bot is named, so a 403 is the quickest proof that the proxy
    // really serves on this address.
    write_all(fd, "CONNECT example.org:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_to_end(fd), refusal("403 Forbidden"));
    ::close(fd);
    // The wait matters for lifetime too: the sender points at `events`, which ends with this pass
    // while the runtime runs on.
    EXPECT_EQ(events.wait_for(1).size(), 1u);
  }
  const auto started = MUST(egress::EgressProxy::start(runtime.executor(), policy));
  EXPECT_EQ(started.ip(), "127.0.0.1");
  EXPECT_NE(started.port(), 0);
}

TEST(EgressProxy, DroppingStopsAcceptingButNotTunnels) {
  // Unlike echo(), which answers only after the half-close, this upstream replies line by line, so
  // the test can use the tunnel both before and after the drop.
  HostListener upstream([](int connection) {
    // Answers each line with its length, until the end.
    std::string line;
    for (;;) {
      // Nothing read means that the peer has ended or was silent for 20 seconds; both end the
      // handler.
      const std::string got = read_exactly(connection, 1, 20s);
      if (got.empty()) return;
      if (got == "\n") {
        write_all(connection, std::to_string(line.size()) + "\n");
        line.clear();
      } else {
        line += got;
      }
    }
  });
  Proxy proxy;
  proxy.policy->set("b1", "s3cret", {{"127.0.0.1"}, {upstream.port()}});
  const std::uint16_t port = proxy.port();
  const int tunnel = connect_to(port);
  ASSERT_GE(tunnel, 0);
  write_all(tunnel, "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" +
                        credentials("b1:s3cret") + "\r\nabc\n");
  // The "3" answers "abc", sent along with the head. Reading it here proves that the tunnel is up
  // before the proxy goes.
  EXPECT_EQ(read_exactly(tunnel, established.size() + 2), std::string(established) + "3\n");

  // Drops only the proxy object; the runtime in the same struct keeps running and carries the open
  // tunnel.
  proxy.proxy.reset();
  EXPECT_EQ(connect_to(port), -1) << "a connection after the drop";
  write_all(tunnel, "abcdef\n");
  EXPECT_EQ(read_exactly(tunnel, 2), "6\n");
  ::shutdown(tunnel, SHUT_WR);
  // The half-close travels through the tunnel, the upstream's handler returns, and the end comes
  // back with nothing before it.
  EXPECT_EQ(read_to_end(tunnel), "");
  ::close(tunnel);
  const auto events = proxy.events.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  // Up is "abc\n" and "abcdef\n", 4 + 7 = 11 bytes; down is "3\n" and "6\n", 4 bytes. The event
  // still arrives although the proxy was dropped long before the tunnel ended.
  EXPECT_EQ(event_text(events[0]), event_text({"b1", "127.0.0.1", upstream.port(), true, 11, 4, std::nullopt}));
}

// Any bytes at all, from many clients at once: each gets an answer or is dropped, each ends in
// one event, and the proxy keeps serving.
TEST(EgressProxy, HostileInputNeverStopsTheProxy) {
  HostListener upstream(echo());
  Proxy proxy({3000ms, 3000ms, 50ms});
  proxy.policy->set("b1", "s3cret", {{"127.0.0.1"}, {upstream.port()}});
  // A request that must work after all the bad ones.
  const std::string good = "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" +
                           credentials("b1:s3cret") + "\r\n";
  // The row of zero bytes gives its length, since a string made from the literal alone would stop
  // at the first zero. The 20000 carriage returns pass the size limit without ever ending a head.
  const std::string heads[] = {
      "CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: Basic ====\r\n\r\n",
      "CONNECT \xc3\x28:443 HTTP/1.1\r\n\r\n",
      std::string(20000, '\r'),
      "\r\n\r\n",
      std::string("\0\0\0\0\r\n\r\n", 8),
      "CONNECT [:443 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
  };
  constexpr int clients = 64;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // Seeded with the client's number, so each run sends the same bytes and a failure can be
      // repeated.
      std::mt19937 random(static_cast<unsigned>(i));
      std::string bytes;
      if (i % 2 == 0) {
        // Even clients 0 to 62 give i / 2 from 0 to 31, so each of the eight heads is sent four
        // times.
        bytes = heads[static_cast<std::size_t>(i / 2) % std::size(heads)];
      } else {
        // 1 to 3000 bytes, well under the head's limit, so these are refused for their content or
        // their early end and not for their size.
        bytes.resize(1 + random() % 3000);
        for (char& c : bytes) c = static_cast<char>(random());
        // Clients 1, 5, 9 and so on end their head; 3, 7, 11 and so on leave it open, and their
        // half-close ends it.
        if (i % 4 == 1) bytes += "\r\n\r\n";
      }
      const int fd = connect_to(proxy.port());
      // A client that cannot connect is not counted, so the check of `answered` fails for it.
      if (fd < 0) return;
      write_all(fd, bytes);
      ::shutdown(fd, SHUT_WR);
      // Covers 400, 403 and 405 alike; which of them a random head earns does not matter here.
      if (read_to_end(fd, 30s).starts_with("HTTP/1.1 4")) ++answered;
      ::close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, clients) << "every client got its refusal";
  EXPECT_EQ(drive(Client::SendThenHalfClose, proxy.port(), good + "still here"),
            std::string(established) + "pong:still here");
  const auto events = proxy.events.wait_for(clients + 1);
  EXPECT_EQ(events.size(), static_cast<std::size_t>(clients + 1));
  // Time for surplus events, so the second count catches a connection that reported twice.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(proxy.events.size(), static_cast<std::size_t>(clients + 1));
}

// Run only as the child of the test below: with the descriptor limit reached, connections wait
// in the backlog while accepting fails, and the loop pauses instead of spinning.
TEST(EgressProxy, DISABLED_AcceptOutOfDescriptors) {
  Events events;
  const auto policy = std::make_shared<TestPolicy>();
  Runtime runtime(2);
  auto proxy = MUST(egress::EgressProxy::bind(runtime.executor(), "127.0.0.1:0", policy, events.sender(),
                                              {10'000ms, 10'000ms, 50ms}));
  constexpr int clients = 50;
  std::vector<int> sockets;
  // Opened before the limit is lowered, because connecting later needs no new descriptor on the
  // client's side.
  for (int i = 0; i < clients; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

  // Lower the limit to what is open now plus a few, and take those few.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit original = limit;
  // The lowered limit leaves a few descriptors, which the loop below takes up, so the proxy's
  // accept finds none.
  limit.rlim_cur = sandbox_test::open_descriptors() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  // Only "too many open files in this process" will do; any other error would mean that the limit
  // was never reached.
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(proxy.port());
  const std::string head = "CONNECT example.org:443 HTTP/1.1\r\n\r\n";
  for (const int fd : sockets) {
    // The kernel completes the handshake and queues the connection by itself, so connect and write
    // succeed although the proxy cannot accept.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    write_all(fd, head);
  }
  // Waits up to a minute, 6000 times 10 ms, for the first failed accept, so that the measurement
  // starts with the loop already pausing.
  for (int i = 0; i < 6000 && proxy.failed_accepts() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(proxy.failed_accepts(), 0u);
  const std::uint64_t before = proxy.failed_accepts();
  std::this_thread::sleep_for(1000ms);
  // With a pause of 50 ms about 20 tries fit into a second. 25 leaves some room for timing, while
  // a loop without a pause would count far more.
  const std::uint64_t in_a_second = proxy.failed_accepts() - before;
  std::cout << "failed accepts in one second: " << in_a_second << std::endl;
  EXPECT_GE(in_a_second, 2u) << "the loop still tries";
  EXPECT_LE(in_a_second, 25u) << "one retry per pause of 50 ms, not a spin";
  EXPECT_LT(events.size(), static_cast<std::size_t>(clients)) << "the clients wait for descriptors";
  // Frees descriptors so that the proxy can accept the waiting clients; each must then get its
  // answer, which shows that none was lost.
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  for (const int fd : sockets) {
    EXPECT_EQ(read_to_end(fd, 30s), refusal("403 Forbidden"));
    ::close(fd);
  }
  EXPECT_EQ(events.wait_for(clients).size(), static_cast<std::size_t>(clients));
}

TEST(EgressProxy, AcceptLoopPausesWhenOutOfDescriptors) {
  // UndefinedBehaviorSanitizer checks an object's dynamic type only after copying the memory it
  // reads into a pipe of its own; with every descriptor taken it gets no pipe, calls a sound object
  // broken and ends the program.
  SKIP_UNDER_SANITIZER(testing_support::under_undefined_sanitizer(),
                       "UndefinedBehaviorSanitizer needs free descriptors for its type checks, and this row takes them all");
  // Runs this same program again, as the descriptor limit holds for a whole process and would
  // disturb the other tests here.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto run = testing_support::run(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=EgressProxy.DISABLED_AcceptOutOfDescriptors"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // An exit code of 0 also comes from a filter that matches no test, so the summary has to name
  // the one that passed.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  // Printed only after the measurement, so it shows that the child got that far and was not
  // skipped.
  EXPECT_NE(run.out.find("failed accepts in one second: "), std::string::npos) << run.out;
}

}  // namespace
