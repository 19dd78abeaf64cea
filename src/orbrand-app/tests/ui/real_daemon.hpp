#pragma once
// The built orbrandd serving a test's home, for the UI tests that run against the real daemon:
// started with the in-memory vault and no login shell, asked over a connection of its own, and
// stopped (terminated, killed if it lingers, always reaped) when the object goes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support.hpp"

// Skips the test when orbrandd is not built, and fails it under CI=true.
#define REQUIRE_REAL_DAEMON()                                                    \
  do {                                                                          \
    if (!ui_testing::RealDaemon::built()) {                                     \
      if (testing_support::in_ci()) FAIL() << "orbrandd is not built";          \
      GTEST_SKIP() << "skipped: orbrandd is not built";                         \
    }                                                                           \
  } while (false)

namespace ui_testing {

class RealDaemon {
 public:
  RealDaemon() = default;
  // Another daemon program of the build, such as orbrandd-testing (the test connector, the test
  // pack key).
  explicit RealDaemon(std::string program) : program_(std::move(program)) {}
  RealDaemon(const RealDaemon&) = delete;
  RealDaemon& operator=(const RealDaemon&) = delete;
  ~RealDaemon();

  // Whether the daemon program is built; a test skips without it (fails under CI).
  static bool built();
  static bool built(const std::string& program);
  // Starts `orbrandd serve` in the home and waits for it to answer; false with the daemon's
  // output in `error` when it does not.
  bool start(const std::filesystem::path& home, std::string& error);
  // Sends hello and the requests (ids from 2) on a connection of its own; the replies, once the
  // last came (nothing when the daemon cannot be reached or does not answer in time).
  std::vector<nlohmann::json> ask(const std::vector<std::string>& requests) const;
  // The daemon's record of the bot, else null.
  nlohmann::json bot_record(const std::string& id) const;
  // The bots the daemon lists.
  nlohmann::json bots() const;
  // A bot made by a raw `create_bot` line with this name and agent: its id, or the reply (or
  // "no reply") in `error` and an empty id.
  std::string created_bot(const std::string& name, const std::string& agent, std::string& error) const;

 private:
  std::string program_ = "orbrandd";
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  std::filesystem::path socket_;
  std::filesystem::path log_;
  pid_t daemon_ = -1;
};

}  // namespace ui_testing
