// SIGTERM to the daemon while its bot's agent has documents being made and more waiting their
// turn: the daemon ends, its helper with it, the agent's calls are answered or cut off rather than
// left hanging, and nothing half-made is left in the bot's folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_tool_daemon.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone for good: not running and reaped (an unreaped process still answers a signal).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(DocumentsStop, SigtermWhileDocumentsAreMadeEndsTheDaemonAndItsHelper) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  // A helper that never ends by itself, so the stop, not the machine's speed, ends each document:
  // it writes its number down and sleeps.
  const testing_support::TempHome stand_in;
  const auto started = stand_in.path() / "started";
  const auto helper = stand_in.path() / "stand-in";
  std::ofstream(helper) << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec /bin/sleep 600\n";
  fs::permissions(helper, fs::perms::owner_all);
  const auto helpers = [&] {
    std::vector<pid_t> read;
    std::ifstream in(started);
    for (pid_t pid = 0; in >> pid;) read.push_back(pid);
    return read;
  };

  orbrandd_test::TestToolDaemon d;
  ASSERT_TRUE(d.start({{"ORBRAND_CONVERT", helper.string()}})) << (d.daemon ? d.daemon->err() : "");
  // Four calls at once, as an agent may make them: one is made, the others wait their turn.
  std::vector<std::future<testing_support::RunOutput>> calls;
  for (int i = 0; i < 4; ++i) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                             R"(,"method":"tools/call","params":{"name":"documents_save","arguments":)"
                             R"({"name":"Rapport.docx","content":"# Hei\n\n**Tekst**"}}})";
    calls.push_back(std::async(std::launch::async, [&d, body] {
      return testing_support::run({"/usr/bin/curl", "-sS", "-H", "Authorization: Bearer " + d.gateway_token, "-H",
                                   "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream",
                                   "--data-binary", "@-", d.gateway_url},
                                  body);
    }));
  }
  // Waits (at most a minute, whatever the machine) for a helper to run.
  for (int i = 0; i < 6000 && helpers().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(helpers().empty()) << d.daemon->err();

  d.daemon->signal(SIGTERM);
  const auto status = d.daemon->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the daemon still runs after SIGTERM";
  EXPECT_EQ(*status, 0) << d.daemon->err();
  for (auto& call : calls) {
    const auto answered = call.get();
    EXPECT_EQ(answered.out.find("Saved"), std::string::npos) << answered.out;
  }
  for (const pid_t pid : helpers()) {
    for (int i = 0; i < 6000 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(pid)) << "helper " << pid << " outlived the daemon";
  }
  // A document is written under a temporary name and named only once made: none is there.
  std::vector<std::string> left;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(d.user.path(), error))
    if (entry.is_regular_file() && entry.path().string().find("Rapport") != std::string::npos)
      left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
