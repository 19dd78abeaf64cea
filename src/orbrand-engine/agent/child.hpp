#pragma once
// The outside programs the agent code starts itself (status checks, model tables, sign-ins):
// started by path without a shell, each leading a process group of its own, and always killed or
// reaped by their owner.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tavik_provider/session.hpp"

namespace orbrand_engine::agent::child {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Put in front when given: the launcher, its arguments, then the program and its arguments.
  std::optional<tavik_provider::CommandLine> launcher;
  // Given to the child as its fd 3; its keep-alive is held until the child is reaped.
  std::optional<tavik_provider::HandOff> hand_off;
  std::filesystem::path cwd;  // empty: the daemon's own
  bool clear_env = false;     // start from no environment rather than the daemon's
  tavik_provider::Pairs env;  // then set in order; a later pair of a name replaces an earlier one
  // A window of the user's (a terminal), which stays when the daemon ends, however it ends;
  // every other program is killed when the daemon ends, as its owner would kill it.
  bool outlives_daemon = false;
};

// Of each output stream at most this much is kept; the rest is read and dropped, so a program
// that writes without end neither fills the daemon's memory nor blocks on a full pipe.
inline constexpr std::size_t output_limit = std::size_t{1} << 20;

struct Output {
  std::string out;
  std::string err;
  // The raw wait status; none when something else in the process reaped the program.
  std::optional<int> status;
};

// What a run may add to its command: standard input from an open descriptor (else the null
// device), and a descriptor that, once readable, ends the program early.
struct RunOptions {
  int input = -1;
  int stop = -1;
};

// Runs the command to its end, reading both output streams while it runs. Fails with the system's
// error when it cannot be started, with "timed out" when it is still running after `time_limit`,
// and with "stopped" when the stop descriptor became readable first: it is then killed with its
// process group. The program is reaped before this returns, on every path.
base::Result<Output> run(const Command& command, std::chrono::milliseconds time_limit, RunOptions options = {});

// A started program that nobody reads: its standard streams are on the null device. Destroying
// it kills its process group and reaps it, unless it was reaped or let go before.
class Process {
 public:
  // Fails with the system's error when it cannot be started.
  static base::Result<Process> start(const Command& command);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  struct Ended {
    std::optional<int> status;  // as in Output
  };
  // Waits until the program ends, then reaps it; none when `stop` (a descriptor) became readable
  // first, the program then still running.
  std::optional<Ended> wait(int stop);

  // Leaves it running, no longer owned: once the daemon has gone the system reaps it. For a
  // window that belongs to the user.
  void let_go() noexcept;

  pid_t pid() const noexcept;

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace orbrand_engine::agent::child
