#pragma once
// Running a desktop tool (systemctl, xdg-mime) to its end, bounded in time. Private to the app's
// core.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orbrand {

struct Ran {
  int status = -1;         // the exit status, or 128 + the signal that ended it
  bool timed_out = false;  // it ran past the limit and was killed
  std::string out;         // what it wrote, at most 64 KiB of each
  std::string err;
};

// Runs argv[0] (an absolute path) with the arguments, standard input from /dev/null and nothing
// else of the app's, in a process group of its own. Both outputs are read while it runs; past
// `limit` the group is killed. The program is always reaped before this returns. Fails only when
// it cannot be started, with the system's error text.
base::Result<Ran> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace orbrand
