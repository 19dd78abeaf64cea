// The client with the real orbrandd beside it (the build puts both in one folder): with no daemon
// running and the daemon not managed, the client starts it and connects; two connects at once
// each start one, and one of the two serves both.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/fd.hpp"
#include "orbrand_app/client.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "support/fake_daemon.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path programs = testing_support::binary_dir() / "src" / "orbrandd";

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// The daemons are double-forked; as the nearest subreaper the test gets them back, stops them
// and reaps them.
class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(programs / "orbrandd")) GTEST_SKIP() << "skipped: orbrandd is not built";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_SOCKET", nullptr));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_VAULT", "memory"));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_LOGIN_PATH", "off"));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_LOG_TO_FILE", nullptr));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_LOG_STYLE", "never"));
  }

  void TearDown() override {
    // The serving daemon stops in order on SIGTERM; whatever is left then is killed.
    for (const auto& child : app_testing::own_children()) ::kill(child.pid, SIGTERM);
    app_testing::eventually([] {
      for (const auto& child : app_testing::own_children())
        if (!child.zombie) return false;
      return true;
    }, 30s);
    for (const auto& child : app_testing::own_children()) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  orbrand::client::ConnectOptions options() const {
    orbrand::client::ConnectOptions options;
    options.app_dir = programs;
    options.managed = false;
    options.started_wait = 30s;  // a new store is made on the first start
    return options;
  }

  testing_support::TempHome home_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
};

void expect_hello(orbrand::client::Receiver& receiver) {
  auto item = receiver.receive_for(30s);
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->is_closed());
  const auto* reply = std::get_if<orbrand_ipc::Reply>(item->message());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->id, 1u);
  ASSERT_TRUE(reply->result.has_value());
  EXPECT_NE(std::get_if<orbrand_ipc::Response::Hello>(&*reply->result), nullptr);
}

TEST_F(RealDaemonTest, TheClientStartsOrbranddBesideItAndConnects) {
  auto connection = MUST(orbrand::client::Client::connect(options()));
  expect_hello(connection.receiver);
  const std::string log = read_file(home_.path() / "logs" / "orbrandd.log");
  EXPECT_EQ(count(log, "listening on " + (home_.path() / "run" / "orbrandd.sock").string()), 1u) << log;
  EXPECT_TRUE(fs::exists(home_.path() / "orbrand.db"));
}

TEST_F(RealDaemonTest, TwoConnectsAtOnceStartTwoDaemonsAndOneServes) {
  std::optional<base::Result<orbrand::client::Connection>> results[2];
  {
    // Released together, both find the socket silent and each starts a daemon.
    std::atomic<int> ready{0};
    const auto connect = [&](int which) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      results[which].emplace(orbrand::client::Client::connect(options()));
    };
    std::thread a(connect, 0);
    std::thread b(connect, 1);
    a.join();
    b.join();
  }
  for (auto& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().to_string();
    expect_hello((*result)->receiver);
  }
  // Both connections reach the one daemon that serves; the other, once it has seen that one
  // answer, leaves it be and ends.
  std::string log;
  EXPECT_TRUE(app_testing::eventually([&] {
    log = read_file(home_.path() / "logs" / "orbrandd.log");
    return count(log, "is already running") == 1;
  }, 30s)) << log;
  EXPECT_EQ(count(log, "listening on "), 1u) << log;
  ASSERT_TRUE(app_testing::eventually([] {
    std::size_t running = 0;
    for (const auto& child : app_testing::own_children())
      if (!child.zombie) ++running;
    return running == 1;
  }, 30s));
}

// The client's start of a daemon while the one before it still stops: once the stopping one's
// socket no longer answers, a connect 0 to 100 ms later starts the next, which waits for the lock
// the stopping one lets go of last, and serves. Round after round, one daemon serves at the end.
TEST_F(RealDaemonTest, ADaemonStartedWhileTheLastOneStopsServes) {
  const fs::path socket = home_.path() / "run" / "orbrandd.sock";
  const auto answers = [&] {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  const auto running = [] {
    std::vector<pid_t> pids;
    for (const auto& child : app_testing::own_children())
      if (!child.zombie) pids.push_back(child.pid);
    return pids;
  };
  {
    auto first = MUST(orbrand::client::Client::connect(options()));
    expect_hello(first.receiver);
  }
  int rounds = 0, served = 0;
  for (int delay = 0; delay <= 100; delay += 20) {
    SCOPED_TRACE(delay);
    const auto before = running();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before[0], SIGTERM), 0);
    ASSERT_TRUE(app_testing::eventually([&] { return !answers(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto again = orbrand::client::Client::connect(options());
    ++rounds;
    ASSERT_TRUE(again.ok()) << again.error().to_string() << read_file(home_.path() / "logs" / "orbrandd.log");
    expect_hello(again->receiver);
    // The stopped one is gone, reaped here; the one started serves alone.
    ASSERT_TRUE(app_testing::eventually([&] {
      const auto now = running();
      return std::find(now.begin(), now.end(), before[0]) == now.end();
    }));
    ::waitpid(before[0], nullptr, 0);
    if (running().size() == 1 && answers()) ++served;
  }
  const std::string log = read_file(home_.path() / "logs" / "orbrandd.log");
  std::cout << "[ figures  ] the client's start 0-100 ms after the last daemon stopped answering: " << rounds
            << " rounds, " << served << " with one daemon serving at the end\n";
  EXPECT_EQ(served, rounds);
  EXPECT_EQ(count(log, "database is locked"), 0u) << log;
  EXPECT_EQ(count(log, "leaving it be"), 0u) << log;
}

}  // namespace
