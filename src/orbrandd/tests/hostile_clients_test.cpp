// A daemon's memory after hostile clients: an agent's oversized MCP batches and messages of
// millions of values sent with a valid bot token, request lines at the length limit, a subscriber
// that never reads, a client that asks without ever reading and one that writes all its requests
// before it reads. Each row starts a daemon of its own, reads its RSS from /proc, and waits (a
// minute at most) for it to come back near where it began. The bounds are loose on purpose; the figures are printed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <thread>

#include "child.hpp"
#include "socket_client.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrandd/sizes.hpp"
#include "orbrandd/version.hpp"
#include "serve_support.hpp"
#include "test_tool_daemon.hpp"
#include "testing/sanitizer_memory.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrandd_test;
using namespace std::chrono_literals;

// What the daemon may keep after the attack ends, a sanitizer's quarantine among it.
constexpr std::size_t slack_kib =
    20 * 1024 * testing_support::sanitizer_memory_factor + testing_support::sanitizer_quarantine_kib;

// Every daemon here has its memory measured.
TestToolDaemon::Environment measured(TestToolDaemon::Environment environment) {
  if (auto options = testing_support::measured_memory_tsan_options()) environment.emplace_back("TSAN_OPTIONS", *options);
  return environment;
}

// A line of /proc/PID/status in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stoul(line.substr(name.size() + 1));
  return 0;
}

// The daemon's RSS once it is within the slack of `start`, or its last reading after a minute.
std::size_t settled_rss(pid_t pid, std::size_t start) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t now = status_kib(pid, "VmRSS");
  while (now > start + slack_kib && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    now = status_kib(pid, "VmRSS");
  }
  return now;
}

std::string batch_of(std::size_t count, std::string_view member) {
  std::string batch = "[";
  for (std::size_t i = 0; i < count; ++i) (batch += i ? "," : "") += member;
  return batch + "]";
}

std::size_t occurrences(std::string_view text, std::string_view of) {
  std::size_t count = 0;
  for (auto at = text.find(of); at != std::string_view::npos; at = text.find(of, at + of.size())) ++count;
  return count;
}

// The real daemon, serving and answering a hello, with its memory at that point.
struct MeasuredDaemon {
  TestToolDaemon d;
  pid_t pid = 0;
  std::filesystem::path socket;
  std::size_t start = 0;      // VmRSS, KiB
  std::size_t hwm_start = 0;  // VmHWM, KiB

  testing::AssertionResult serve(const TestToolDaemon::Environment& more = {}) {
    if (!d.start(measured(more))) return testing::AssertionFailure() << (d.daemon ? d.daemon->err() : "");
    pid = d.daemon->pid();
    socket = orbrand_ipc::socket_path();
    if (ask_hello(socket) != hello_reply(orbrandd::VERSION)) return testing::AssertionFailure() << "no hello";
    start = status_kib(pid, "VmRSS");
    hwm_start = status_kib(pid, "VmHWM");
    return testing::AssertionSuccess();
  }
  // How far a peak of VmHWM is above where the daemon began, in KiB.
  std::size_t above_start(std::size_t peak) const { return peak - std::min(peak, std::max(start, hwm_start)); }
};

TEST(HostileClients, AnAgentsLargeBatchesLeaveTheDaemonItsMemory) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  TestToolDaemon d;
  ASSERT_TRUE(d.start(measured({}))) << (d.daemon ? d.daemon->err() : "");
  const pid_t pid = d.daemon->pid();
  auto post = [&](const std::string& body) {
    return testing_support::run({"/usr/bin/curl", "-sS", "-i", "-H", "Authorization: Bearer " + d.gateway_token, "-H",
                                 "Content-Type: application/json", "-H", "Expect:", "--data-binary", "@-", d.gateway_url},
                                body)
        .out;
  };
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  for (int i = 0; i < 5; ++i) ASSERT_NE(post(list).find("HTTP/1.1 200 OK"), std::string::npos);
  const std::size_t start = status_kib(pid, "VmRSS");

  std::size_t peak = start;
  for (int round = 0; round < 3; ++round) {
    const std::string huge = post(batch_of(20'000, list));
    EXPECT_NE(huge.find("HTTP/1.1 400 Bad Request"), std::string::npos) << huge.substr(0, 200);
    EXPECT_NE(huge.find(R"("code":-32600,"message":"a batch holds at most 64 messages; this one holds 20000")"),
              std::string::npos);
    peak = std::max(peak, status_kib(pid, "VmRSS"));
    const std::string at_limit = post(batch_of(64, list));
    EXPECT_NE(at_limit.find("HTTP/1.1 200 OK"), std::string::npos) << at_limit.substr(0, 200);
    EXPECT_EQ(occurrences(at_limit, R"("result":{"tools":[)"), 64u);
    peak = std::max(peak, status_kib(pid, "VmRSS"));
  }
  const std::size_t after = settled_rss(pid, start);
  std::cout << "[ figures  ] daemon RSS " << start / 1024 << " MiB before, " << peak / 1024
            << " MiB at most between batches, " << after / 1024 << " MiB after\n";
  EXPECT_LE(after, start + slack_kib);
}

// One authorised 8 MiB tools/call whose arguments are millions of empty objects, alone and eight
// at once: each is refused from a count of its text before any tree is made of it, while an
// honest call is answered. Each hostile client sends all but the last byte first, so all of them
// are in flight together and the honest call comes while they are.
TEST(HostileClients, AnAgentsMessagesOfManyValuesLeaveTheDaemonItsMemory) {
  TestToolDaemon d;
  ASSERT_TRUE(d.start(measured({}))) << (d.daemon ? d.daemon->err() : "");
  const pid_t pid = d.daemon->pid();
  const auto port_at = d.gateway_url.rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoul(d.gateway_url.substr(port_at + 1)));
  const std::string authorization = "Bearer " + d.gateway_token;

  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"testpost_send","arguments":{"v":[{})";
  const std::string tail = "]}}}";
  while (body.size() + 3 + tail.size() <= 8'388'608) body += ",{}";
  body += tail;
  // The call's own eight (the message, "jsonrpc", "id", "method", "params", "name", "arguments",
  // "v") and the empty objects.
  const std::size_t values = 8 + occurrences(body, "{}");
  const std::string hostile = tavik_mcp_test::post(body, authorization);
  const std::string refusal = R"("code":-32600,"message":"a request holds at most 100000 JSON values; this one holds )";
  const std::string honest = tavik_mcp_test::post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", authorization);
  auto honest_answered = [&] {
    return tavik_mcp_test::exchange(port, honest).value_or("").rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(honest_answered());
  const std::size_t start = status_kib(pid, "VmRSS");
  const std::size_t hwm_start = status_kib(pid, "VmHWM");

  std::size_t peak_one = 0;
  for (const int at_once : {1, 8}) {
    SCOPED_TRACE(std::to_string(at_once) + " at once");
    std::vector<std::unique_ptr<tavik_mcp_test::RawClient>> clients;
    for (int i = 0; i < at_once; ++i) {
      clients.push_back(std::make_unique<tavik_mcp_test::RawClient>(port));
      ASSERT_TRUE(clients.back()->connected());
      clients.back()->send(std::string_view(hostile).substr(0, hostile.size() - 1));
    }
    EXPECT_TRUE(honest_answered());
    for (auto& client : clients) client->send(std::string_view(hostile).substr(hostile.size() - 1));
    for (auto& client : clients) {
      const std::string answer = client->read_all(120s).value_or("");
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer.substr(0, 200);
      EXPECT_NE(answer.find(refusal + std::to_string(values) + "\""), std::string::npos) << answer.substr(0, 400);
    }
    EXPECT_TRUE(honest_answered());
    if (at_once == 1) peak_one = status_kib(pid, "VmHWM");
  }
  const std::size_t peak = status_kib(pid, "VmHWM");
  const std::size_t after = settled_rss(pid, start);
  const std::size_t base = std::max(hwm_start, start);
  std::cout << "[ figures  ] daemon RSS " << start / 1024 << " MiB before; peak " << (peak_one - std::min(peak_one, base)) / 1024
            << " MiB above that for one 8 MiB message of " << values << " values, " << (peak - std::min(peak, base)) / 1024
            << " MiB for eight at once; " << after / 1024 << " MiB after\n";
  // Eight bodies as read are 64 MiB; a tree of any one of them would be hundreds.
  EXPECT_LE(peak, base + 200 * 1024 * testing_support::sanitizer_memory_factor + testing_support::sanitizer_quarantine_kib);
  EXPECT_LE(after, start + slack_kib);
}

// A line at the limit is read and parsed many times slower under ThreadSanitizer, slower still
// on a busy machine: there the row waits longer for its reply, never for ever.
constexpr auto line_reply_wait = testing_support::under_thread_sanitizer ? 600s : 120s;

TEST(HostileClients, LinesAtTheLengthLimitLeaveTheDaemonItsMemory) {
  MeasuredDaemon m;
  ASSERT_TRUE(m.serve());

  // A hello padded to exactly the limit, one whose string never ends, and one byte more.
  constexpr std::size_t limit = orbrandd::ConnectionLimits{}.line;
  const std::string head = R"({"id":1,"method":"hello","params":{"version":1},"pad":")";
  const std::string padded = head + std::string(limit - head.size() - 2, 'p') + "\"}";
  const std::string unending = head + std::string(limit - head.size(), 'p');
  ASSERT_EQ(padded.size(), limit);
  Client client(m.socket);
  ASSERT_TRUE(client.send(padded + "\n"));
  EXPECT_EQ(client.read_line(line_reply_wait), hello_reply(orbrandd::VERSION));
  // Read and served, a line is held about twice at most: its bytes as read, and its parts.
  const std::size_t hwm_valid = status_kib(m.pid, "VmHWM");
  EXPECT_LE(hwm_valid, std::max(m.hwm_start, m.start) + 3 * limit * testing_support::sanitizer_memory_factor / 1024);
  ASSERT_TRUE(client.send(unending + "\n" + std::string(hello_request)));
  EXPECT_EQ(client.read_line(line_reply_wait), hello_reply(orbrandd::VERSION));
  Client over(m.socket);
  over.send(std::string(limit + 1, 'x'));
  EXPECT_TRUE(over.sees_end(line_reply_wait));
  const std::size_t hwm = status_kib(m.pid, "VmHWM");

  const std::size_t after = settled_rss(m.pid, m.start);
  auto times_the_line = [&](std::size_t peak) {
    return static_cast<double>(m.above_start(peak)) * 1024 / static_cast<double>(limit);
  };
  std::cout << "[ figures  ] daemon RSS " << m.start / 1024 << " MiB before; peak " << times_the_line(hwm_valid)
            << "x the line above that after the valid line, " << times_the_line(hwm)
            << "x after the one that is not JSON; " << after / 1024 << " MiB after\n";
  EXPECT_LE(after, m.start + slack_kib);
  EXPECT_EQ(ask_hello(m.socket), hello_reply(orbrandd::VERSION));
}

// The bench daemon of orbrandd-load: the daemon's own server and connections over an engine that
// emits a 10 KB event a millisecond.
TEST(HostileClients, ASubscriberCutOffLeavesTheDaemonItsMemory) {
  testing_support::TempHome home;
  const auto socket = home.path() / "orbrandd.sock";
  Child daemon(ChildOptions{{(testing_support::binary_dir() / "src/orbrandd/orbrandd-load").string(), "daemon",
                             "--events", "item:1000", "--waiting-mib", "64"},
                            measured({{"ORBRAND_SOCKET", socket.string()}, {"ORBRAND_VAULT", "memory"}})});
  ASSERT_TRUE(daemon.started()) << daemon.start_error();
  ASSERT_TRUE(daemon.wait_for_err("listening on", 120s)) << daemon.err();
  ASSERT_EQ(ask_hello(socket), hello_reply(orbrandd::VERSION));
  const std::size_t start = status_kib(daemon.pid(), "VmRSS");

  Client stuck(socket);
  ASSERT_TRUE(stuck.send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(daemon.wait_for_err("closing a client connection: more than 64 MiB of lines wait to be written to it", 120s))
      << daemon.err();
  const std::size_t hwm = status_kib(daemon.pid(), "VmHWM");
  const std::size_t after = settled_rss(daemon.pid(), start);
  std::cout << "[ figures  ] daemon RSS " << start / 1024 << " MiB before, peak " << hwm / 1024 << " MiB, "
            << after / 1024 << " MiB after the cut\n";
  EXPECT_LE(after, start + slack_kib);
  EXPECT_EQ(ask_hello(socket), hello_reply(orbrandd::VERSION));
}

// Hello lines with the ids first to first + count - 1.
std::string hellos(std::size_t first, std::size_t count) {
  std::string lines;
  for (std::size_t id = first; id < first + count; ++id)
    lines += R"({"id":)" + std::to_string(id) + R"(,"method":"hello","params":{"version":1}})" "\n";
  return lines;
}

// A client that asks and asks and never reads: its requests are read until its replies waiting
// to be written reach the connection's bound, then no further; what it made the daemon hold is
// given back once it goes.
TEST(HostileClients, AClientThatNeverReadsHoldsNoMoreThanItsRepliesBound) {
  MeasuredDaemon m;
  ASSERT_TRUE(m.serve({{"SPDLOG_LEVEL", "debug"}}));
  Client deaf(m.socket);
  // Its writes stop once the daemon stops reading them; the shut-down below ends the last one.
  auto asking = std::async(std::launch::async, [&] {
    const std::string chunk = hellos(1, 10'000);
    while (deaf.send(chunk)) {
    }
  });
  const auto& daemon = *m.d.daemon;
  ASSERT_TRUE(daemon.wait_for_err("its requests are read once it reads them", 120s)) << daemon.err();
  const std::size_t held = status_kib(m.pid, "VmRSS");
  deaf.shut(SHUT_RDWR);
  asking.get();
  const std::size_t hwm = status_kib(m.pid, "VmHWM");
  const std::size_t after = settled_rss(m.pid, m.start);
  constexpr std::size_t bound_kib = orbrandd::ConnectionLimits{}.replies / 1024;
  std::cout << "[ figures  ] daemon RSS " << m.start / 1024 << " MiB before, " << held / 1024
            << " MiB while reading paused, peak " << hwm / 1024 << " MiB (" << m.above_start(hwm) / 1024
            << " MiB above the start for a bound of " << bound_kib / 1024 << " MiB of replies), " << after / 1024
            << " MiB after it went\n";
  // The bound counts what a waiting reply holds besides its line only roughly: twice it, loosely.
  EXPECT_LE(m.above_start(hwm), 2 * bound_kib * testing_support::sanitizer_memory_factor + slack_kib);
  EXPECT_LE(after, m.start + slack_kib);
  EXPECT_EQ(ask_hello(m.socket), hello_reply(orbrandd::VERSION));
}

// A client that writes 100,000 requests before it reads anything, on one thread: every request is
// read and every reply arrives, in order.
TEST(HostileClients, AHundredThousandRequestsWrittenBeforeTheFirstReadAreAllAnswered) {
  MeasuredDaemon m;
  ASSERT_TRUE(m.serve());
  constexpr std::size_t count = 100'000;
  auto client = std::make_unique<Client>(m.socket);
  const auto began = std::chrono::steady_clock::now();
  // Written on a thread of its own only so that a daemon that stops reading fails the row instead
  // of hanging it: this thread reads nothing until the write is done.
  auto writing = std::async(std::launch::async, [&] { return client->send(hellos(1, count)); });
  if (writing.wait_for(120s) != std::future_status::ready) {
    client->shut(SHUT_RDWR);
    writing.get();
    FAIL() << "the daemon stopped reading before the client read anything";
  }
  ASSERT_TRUE(writing.get());
  const auto written = std::chrono::steady_clock::now();
  const std::string reply = hello_reply(orbrandd::VERSION);
  const std::string before_id = reply.substr(0, reply.find("\"id\":1,") + 5);
  const std::string after_id = reply.substr(before_id.size() + 1);
  for (std::size_t id = 1; id <= count; ++id) {
    const auto line = client->read_line(60s);
    ASSERT_TRUE(line) << "reply " << id << " never came";
    ASSERT_EQ(*line, before_id + std::to_string(id) + after_id);
  }
  const auto read = std::chrono::steady_clock::now();
  const std::size_t hwm = status_kib(m.pid, "VmHWM");
  auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); };
  std::cout << "[ figures  ] " << count << " hellos written in " << ms(written - began) << " ms, their replies read in "
            << ms(read - written) << " ms; daemon RSS " << m.start / 1024 << " MiB before, peak "
            << m.above_start(hwm) / 1024 << " MiB above it\n";
  client.reset();
  EXPECT_LE(settled_rss(m.pid, m.start), m.start + slack_kib);
}

}  // namespace
