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

namespace ui_testing {

class RealDaemon {
 public:
  RealDaemon() = default;
  RealDaemon(const RealDaemon&) = delete;
  RealDaemon& operator=(const RealDaemon&) = delete;
  ~RealDaemon();

  // Whether the daemon program is built; a test skips without it (fails under CI).
  static bool built();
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

 private:
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  std::filesystem::path socket_;
  std::filesystem::path log_;
  pid_t daemon_ = -1;
};

}  // namespace ui_testing
