#pragma once
// The keep-awake child: a `systemd-inhibit` that holds a sleep and idle lock for as long as it
// runs, wrapped around `tail --pid=<daemon>` so that it ends by itself when the daemon ends.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orbrand_engine {

class KeepAwake {
 public:
  inline static const std::filesystem::path inhibit_program = "/usr/bin/systemd-inhibit";
  // A child that ends within this long after its start never held the lock (no login manager
  // answered, say): it counts as one that could not be started.
  static constexpr int settle_ms = 500;

  // `program` stands in for systemd-inhibit; tests give their own.
  explicit KeepAwake(std::filesystem::path program = inhibit_program);
  // Kills and reaps a child still running.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Brings the child in line with `wanted`: a child that ended is forgotten (and reaped); yes
  // starts one when none runs, no kills and reaps the one running. Gives `wanted`, or the reason
  // the child could not be started.
  base::Result<bool> apply(bool wanted);

  // The child's process id while one is recorded.
  std::optional<pid_t> child();

  // The arguments after the program: what the child is asked to do for the daemon `pid`.
  static std::vector<std::string> arguments(pid_t pid);

 private:
  base::Result<pid_t> start();

  std::filesystem::path program_;
  std::mutex mutex_;
  std::optional<pid_t> child_;
};

}  // namespace orbrand_engine
