#pragma once
// The keep-awake child: a `systemd-inhibit` that holds a sleep and idle lock for as long as it
// runs, wrapped around `tail --pid=<daemon>` so that it ends by itself when the daemon ends. The
// command says a line once it runs, which systemd-inhibit lets it do only after the lock is taken:
// that line, not a guess from time, is what counts as holding the machine awake.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orbrand_engine {

class KeepAwake {
 public:
  inline static const std::filesystem::path inhibit_program = "/usr/bin/systemd-inhibit";
  // What the command prints once it runs under the lock.
  static constexpr std::string_view held_line = "Orbrand holds the lock";
  // How long the program may take to take the lock or refuse it (a login manager asking for
  // authorisation, say) before it counts as refused and is stopped.
  static constexpr int answer_seconds = 60;

  // `program` stands in for systemd-inhibit; tests give their own.
  explicit KeepAwake(std::filesystem::path program = inhibit_program);
  // Kills and reaps a child still running.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Brings the child in line with `wanted`: a child that ended is forgotten (and reaped); yes
  // starts one when none runs, no kills and reaps the one running. Gives `wanted`, or the reason
  // the lock could not be held (the program's own words with how it ended).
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
