// Hostile local clients (tests/attack.py: python3 raw sockets and curl) against the server while
// an honest client keeps calling a tool on fresh connections. The bounds are loose on purpose:
// only a lock-out or memory held per hostile client breaks them. The figures are printed.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "fake_host.hpp"
#include "socket_client.hpp"
#include "tavik_mcp/server.hpp"
#include "testing/sanitizer_memory.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int idle_clients = 1000, trickling_clients = 64, big_senders = 64, curl_loops = 4;

// Every hostile connection is a descriptor here too.
void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A line of /proc/self/status in KiB ("VmRSS", "RssAnon").
std::size_t status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') return std::stoul(line.substr(name.size() + 1));
  return 0;
}
std::size_t rss_kib() { return status_kib("VmRSS"); }

std::size_t open_sockets() {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path(), link_error).string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// The attack script, run for `seconds` on its own thread (joined when the object goes).
class Attack {
 public:
  Attack(std::uint16_t port, int seconds, const std::filesystem::path& dir) : ready_(dir / "ready") {
    const std::string script = (testing_support::source_dir() / "src/tavik-mcp/tests/attack.py").string();
    const std::vector<std::string> argv = {"/usr/bin/python3", script, std::to_string(port), std::to_string(seconds),
                                           ready_.string(), dir.string(), std::to_string(idle_clients),
                                           std::to_string(trickling_clients), std::to_string(big_senders),
                                           std::to_string(curl_loops)};
    thread_ = std::jthread([this, argv] {
      output_ = testing_support::run(argv);
      ended_ = true;
    });
  }
  // Whether every hostile client is at work; false at once when the script has ended early.
  bool wait_ready() const {
    for (int i = 0; i < 1200 && !ended_; ++i) {
      if (std::filesystem::exists(ready_)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // What the script said when it failed.
  std::string errors() const { return ended_ ? output_.err : std::string(); }
  testing_support::RunOutput finish() {
    thread_.join();
    return output_;
  }

 private:
  std::filesystem::path ready_;
  testing_support::RunOutput output_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

const std::string honest_request = tavik_mcp_test::post(
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
const std::string honest_tail = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"echo: {\"text\":\"hi\"}"}],"isError":false}})";

// One honest tools/call on a fresh connection: its time, or nothing when it was not answered right.
std::optional<double> honest_call(std::uint16_t port) {
  const auto began = Clock::now();
  auto answer = tavik_mcp_test::exchange(port, honest_request);
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  if (!answer || answer->rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || !answer->ends_with(honest_tail)) return std::nullopt;
  return took;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.at(std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p)));
}

class ServerUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_PROGRAM("/usr/bin/curl");
    raise_descriptor_limit();
    host = std::make_shared<tavik_mcp_test::FakeHost>();
  }
  testing_support::TempHome home;
  std::shared_ptr<tavik_mcp_test::FakeHost> host;
};

// What one round of the attack showed.
struct Round {
  std::vector<double> took;  // ms per honest call
  std::size_t failed = 0, rss_peak = 0, rss_after = 0, sockets_peak = 0, threads_peak = 0;
  testing_support::RunOutput attack;
};

Round attack_round(std::uint16_t port, const std::filesystem::path& dir) {
  Round round;
  Attack attack(port, 12, dir);
  EXPECT_TRUE(attack.wait_ready()) << "the attack did not start: " << attack.errors();
  const auto until = Clock::now() + 8s;
  while (Clock::now() < until) {
    if (auto ms = honest_call(port)) {
      round.took.push_back(*ms);
    } else {
      ++round.failed;
    }
    round.rss_peak = std::max(round.rss_peak, rss_kib());
    round.sockets_peak = std::max(round.sockets_peak, open_sockets());
    round.threads_peak = std::max(round.threads_peak, testing_support::own_resources().threads);
    std::this_thread::sleep_for(50ms);
  }
  round.attack = attack.finish();
  std::this_thread::sleep_for(3s);  // the server gives memory back a second after the crowd has gone
  round.rss_after = rss_kib();
  if (round.took.empty()) round.took.push_back(1e9);
  std::cout << "[ figures  ] honest tools/call under attack: " << round.took.size() << " calls, p50 "
            << percentile(round.took, 0.5) << " ms, p99 " << percentile(round.took, 0.99) << " ms, slowest "
            << percentile(round.took, 1.0) << " ms\n"
            << "[ figures  ] RSS " << round.rss_peak / 1024 << " MiB at most during, " << round.rss_after / 1024
            << " MiB after; server sockets at most " << round.sockets_peak
            << ", threads of this process at most " << round.threads_peak << "\n"
            << "[ figures  ] attack: " << round.attack.out;
  return round;
}

TEST_F(ServerUnderAttack, HonestClientIsServedPromptlyAndMemoryIsGivenBack) {
  auto started = tavik_mcp::Server::start(0, host);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  std::optional<tavik_mcp::Server> server(std::move(started).value());
  const auto port = server->port();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(honest_call(port));
  const std::size_t rss_start = rss_kib();
  std::cout << "[ figures  ] RSS before: " << rss_start / 1024 << " MiB\n";

  // A sanitizer's shadow of the memory the attack touched stays until the process ends, and the
  // freed blocks its quarantine holds stay resident.
  constexpr std::size_t overhead = testing_support::sanitizer_memory_factor;
  constexpr std::size_t quarantine = testing_support::sanitizer_quarantine_kib;
  // Two rounds: what the first leaves behind is reused by the second, not added to.
  const Round rounds[] = {attack_round(port, home.path()), attack_round(port, home.path())};
  for (const auto& round : rounds) {
    EXPECT_EQ(round.attack.exit_code, 0) << round.attack.err;
    EXPECT_EQ(round.failed, 0u) << "honest calls unanswered";
    EXPECT_LT(percentile(round.took, 1.0), 10'000.0) << "an honest call waited behind the attack";
    // Accepted at once: the idle and trickling connections are the server's own descriptors.
    EXPECT_GE(round.sockets_peak, static_cast<std::size_t>(idle_clients));
    EXPECT_LT(round.rss_peak, rss_start + 150 * 1024 * overhead + quarantine) << "memory held for hostile clients";
    EXPECT_NE(round.attack.out.find("\"big_refused\": "), std::string::npos);
    EXPECT_EQ(round.attack.out.find("\"curl_401\": 0,"), std::string::npos) << "curl was never refused";
  }
  EXPECT_LE(rounds[1].rss_after, rounds[0].rss_after * 12 / 10 + quarantine) << "memory not given back";
  EXPECT_LE(rounds[0].rss_after, rss_start + 16 * 1024 * overhead + quarantine);
}

// Released in the middle of all this, the server returns within its bounds and leaves no thread
// and no descriptor of its own behind.
TEST_F(ServerUnderAttack, ReleasedUnderAttackLeavesNothingBehind) {
  const auto before = testing_support::own_resources();
  {
    tavik_mcp::Limits limits;
    limits.finish_timeout = 1s;
    auto started = tavik_mcp::Server::start(0, host, limits);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    std::optional<tavik_mcp::Server> server(std::move(started).value());
    const auto port = server->port();
    Attack attack(port, 12, home.path());
    ASSERT_TRUE(attack.wait_ready()) << "the attack did not start: " << attack.errors();
    std::this_thread::sleep_for(2s);
    tavik_mcp_test::RawClient in_flight(port);  // half a request: cut when the server goes
    in_flight.send(honest_request.substr(0, 40));
    ASSERT_TRUE(honest_call(port));

    const auto began = Clock::now();
    server.reset();
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "[ figures  ] released under attack in " << took << " s\n";
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(in_flight.read_all(60s).value_or("?"), "");
    EXPECT_EQ(attack.finish().exit_code, 0);
  }
  EXPECT_EQ(testing_support::own_resources(), before);
}

// One agent (one token) hoards requests in three ways: heads that announce 8 MiB and send nothing,
// thousands of small requests sent but for their last byte, and 8 MiB bodies sent but for their
// last byte. Another bot's 30 KB and 1 MiB calls are answered all the while, and the server's RSS
// stays under what it was before plus the bound of the row: 48 MiB when the hoarder sends little
// (its thousands of connections cost a few KiB each while they last, and the other bot's calls
// their trees), 32 MiB beside its part of the budget (80 MiB) when it sends real bytes. RSS is
// read once the server has read every byte sent to it, and the peak from the kernel's high-water
// mark, never after a pause.
TEST(OneAgentHoarding, AnotherBotIsServedAndMemoryStaysBounded) {
  raise_descriptor_limit();
  struct Row {
    std::string_view name;
    int stalled;            // heads announcing 8 MiB that send nothing
    int small;              // heads announcing 64 KiB whose body follows but for its last byte
    int filled;             // 8 MiB bodies sent but for their last byte
    int held;               // of them all, those the server keeps; the rest are refused with 503
    std::size_t bound_mib;  // what RSS may grow by
  };
  const Row rows[] = {
      {"40 stalled 8 MiB heads, then 4,500 small ones", 40, 4'500, 0, 10, 48},
      {"4,500 small ones", 0, 4'500, 0, 32, 48},
      {"32 bodies of 8 MiB but for their last byte", 0, 0, 32, 10, 80 + 32},
  };
  auto call_with_text = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":")";
    return tavik_mcp_test::post(head + std::string(size - head.size() - 3, 't') + R"("}})");
  };
  const std::string honest[] = {call_with_text(30'000), call_with_text(1 << 20)};
  auto honest_answered = [&](std::uint16_t port) {
    for (const auto& request : honest) {
      const std::string answer = tavik_mcp_test::exchange(port, request).value_or("");
      if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || answer.find(R"("isError":false)") == std::string::npos) {
        ADD_FAILURE() << "another bot's call of " << request.size() << " bytes: " << answer.substr(0, 300);
        return false;
      }
    }
    return true;
  };
  auto head = [](std::size_t length, bool expect) {
    return "POST /mcp HTTP/1.1\r\nAuthorization: Bearer other\r\n" + std::string(expect ? "Expect: 100-continue\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // What the hoarder sends of a body: made once, so that the test's own copies add nothing to the peak.
  const std::string all_but_last((8 << 20) - 1, 'x');
  // The kernel's high-water mark of this process's RSS starts again from what it holds now.
  auto reset_peak = [] { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto host = std::make_shared<tavik_mcp_test::FakeHost>();
    tavik_mcp::Limits limits;
    // Held requests stay held however slow the machine is; the row ends them itself.
    limits.read_timeout = limits.head_timeout = limits.body_timeout = limits.request_timeout = 10min;
    auto started = tavik_mcp::Server::start(0, host, limits);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    std::optional<tavik_mcp::Server> server(std::move(started).value());
    const auto port = server->port();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(honest_answered(port));
    const std::size_t before = rss_kib();
    const bool peak_kept = reset_peak();
    std::size_t sampled = before;

    // Every head that asks to go on is answered at once: held (go on), or refused. The stalled
    // heads come first, and are answered, before the small ones.
    std::vector<std::unique_ptr<tavik_mcp_test::RawClient>> held;
    std::size_t refused = 0;
    std::string refusal;
    auto ask = [&](int count, std::size_t length, std::size_t then_send) {
      std::vector<std::unique_ptr<tavik_mcp_test::RawClient>> asked;
      for (int i = 0; i < count; ++i) {
        asked.push_back(std::make_unique<tavik_mcp_test::RawClient>(port));
        ASSERT_TRUE(asked.back()->connected());
        asked.back()->send(head(length, true));
      }
      for (auto& client : asked) {
        const std::string answer = client->read_some(60s);
        if (answer == "HTTP/1.1 100 Continue\r\n\r\n") {
          client->send(std::string_view(all_but_last).substr(0, then_send));
          held.push_back(std::move(client));
        } else {
          ASSERT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
          ++refused;
          refusal = answer.substr(answer.find("\r\n\r\n") + 4);
        }
      }
    };
    ask(row.stalled, 8 << 20, 0);
    ask(row.small, 64 << 10, (64 << 10) - 1);
    std::vector<std::unique_ptr<tavik_mcp_test::RawClient>> filled;
    for (int i = 0; i < row.filled; ++i) {
      filled.push_back(std::make_unique<tavik_mcp_test::RawClient>(port));
      ASSERT_TRUE(filled.back()->connected());
      filled.back()->send(head(8 << 20, false));
      filled.back()->send(all_but_last);
    }
    ASSERT_TRUE(tavik_mcp_test::wait_until_all_read(port)) << tavik_mcp_test::bytes_in_flight(port) << " bytes unread";
    // The server answers a filled request only once its body is whole: any answer is a refusal.
    for (auto& client : filled) {
      if (client->readable_within(0ms)) {
        ++refused;
      } else {
        held.push_back(std::move(client));
      }
    }
    filled.clear();
    EXPECT_EQ(held.size(), static_cast<std::size_t>(row.held));
    EXPECT_EQ(held.size() + refused, static_cast<std::size_t>(row.stalled + row.small + row.filled));
    sampled = std::max(sampled, rss_kib());

    EXPECT_TRUE(honest_answered(port));
    EXPECT_TRUE(honest_answered(port));
    sampled = std::max(sampled, rss_kib());
    const std::size_t peak = peak_kept ? std::max(sampled, status_kib("VmHWM")) : sampled;
    std::cout << "[ figures  ] " << row.name << ": RSS " << before / 1024 << " MiB before, " << peak / 1024
              << " MiB at most while held (+" << (peak - std::min(peak, before)) / 1024 << " MiB), bound +" << row.bound_mib
              << " MiB; " << held.size() << " held, " << refused << " refused (" << refusal << ")\n";
    EXPECT_LE(peak, before + row.bound_mib * 1024 * testing_support::sanitizer_memory_factor +
                        testing_support::sanitizer_quarantine_kib);
    held.clear();
    server.reset();
  }
}

}  // namespace
