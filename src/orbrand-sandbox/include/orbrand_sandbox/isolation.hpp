#pragma once
// What confines an agent program: the launcher put in front of its command line, the programs it
// runs, and the check that they work on this machine.

#include <filesystem>

#include "base/result.hpp"
#include "tavik_provider/session.hpp"

namespace orbrand_sandbox {

// The programs a launch runs: bubblewrap, and orbrand-confine inside it.
struct Tools {
  std::filesystem::path bwrap;
  std::filesystem::path confine;

  // /usr/bin/bwrap, and orbrand-confine named by ORBRAND_CONFINE or else beside the running
  // program (the daemon's installation).
  static Tools installed();
};

// A launcher and its port hand-off: both go into the session's configuration.
struct Launcher {
  tavik_provider::CommandLine command;
  tavik_provider::HandOff hand_off;

  void configure(tavik_provider::SessionConfig& config) const;
};

// Anything that confines a process.
class Isolation {
 public:
  virtual ~Isolation() = default;
  // The launcher of one launch (make one per launch: its hand-off is used once). Fails with the
  // catalogue text daemon.agent.sandbox_unavailable when the sandbox does not work here.
  virtual base::Result<Launcher> launcher() const = 0;

 protected:
  Isolation() = default;
  Isolation(const Isolation&) = default;
  Isolation(Isolation&&) = default;
  Isolation& operator=(const Isolation&) = default;
  Isolation& operator=(Isolation&&) = default;
};

// Whether bubblewrap runs with the sandbox's options and orbrand-confine runs /bin/true inside it.
// Tried once per pair of programs in a process; the answer is kept, but for a failure that may
// pass (no process or descriptor to spare), which the next call tries again. A failure is the
// catalogue text daemon.agent.sandbox_unavailable (in the current language) with what went wrong.
base::Result<void> available(const Tools& tools);

}  // namespace orbrand_sandbox
