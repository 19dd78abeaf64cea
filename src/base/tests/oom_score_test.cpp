// A process lowers its OOM score as far as the kernel lets it, and the children it starts begin
// with its score from before. Run in a child process of the test, which first raises its own
// score (no privilege needed) so that there is room to lower it again whoever runs the test; the
// kernel itself is the oracle of how far is allowed.

#include "base/oom_score.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/spawn.hpp"
#include "own_process.hpp"

extern char** environ;

namespace {

using own_process::in_child;
using own_process::own_score;
using own_process::set_own_score;

// The score a child started now begins with, read by the child itself.
int childs_score() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -2000;
  char program[] = "/bin/cat", file[] = "/proc/self/oom_score_adj";
  char* argv[] = {program, file, nullptr};
  pid_t pid = -1;
  const int spawned = base::Spawn().dup2(out[1], 1).start(&pid, program, argv, environ);
  ::close(out[1]);
  char text[16] = {};
  const ssize_t got = spawned == 0 ? ::read(out[0], text, sizeof text - 1) : -1;
  ::close(out[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return got > 0 ? std::atoi(text) : -2000;
}

TEST(OomScore, LowersAsFarAsTheKernelLetsAndChildrenStartWithoutIt) {
  in_child([]() -> std::string {
    const int raised = std::min(own_score() + 500, 1000);
    if (!set_own_score(raised)) return "cannot raise the score";
    const auto lowered = base::oom_score::lower_own(-900);
    if (!lowered) return "lower_own failed";
    if (*lowered != own_score()) return "the score given is not the score held";
    if (*lowered >= raised) return "not lowered at all";
    // As far as the kernel lets it: the wanted score, or one lower is refused.
    if (*lowered != -900 && set_own_score(*lowered - 1)) return "the kernel allows one lower";
    if (childs_score() != raised) return "a child started with the lowered score";
    if (own_score() != *lowered) return "the score did not come back once the child was started";
    // Nothing higher is ever asked for.
    const auto again = base::oom_score::lower_own(*lowered + 100);
    if (!again || *again != *lowered || own_score() != *lowered) return "a higher wish changed the score";
    return {};
  });
}

TEST(OomScore, AProcessThatNeverLoweredItsScoreGivesItToItsChildren) {
  in_child([]() -> std::string {
    if (!set_own_score(321)) return "cannot raise the score";
    if (childs_score() != 321) return "the child did not start with the parent's score";
    if (own_score() != 321) return "the parent's score changed";
    return {};
  });
}

}  // namespace
