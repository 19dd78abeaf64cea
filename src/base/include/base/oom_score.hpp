#pragma once
// This process's place in the order in which the kernel's OOM killer picks what to end, and the
// place of the children it starts.
//
// The daemon lowers its own score so that it is the last thing taken; its children inherit a
// process's score when they are started, and must not inherit that protection (a converter fed
// a hostile file, a browser). Every child is therefore started through `unprotected`: meanwhile
// this process has its score from before again, so the child starts with that one, and the
// protection comes back once the last child being started is on its way. A process that never
// lowered its score changes nothing either way.

#include "base/result.hpp"

namespace base::oom_score {

// The least score there is; the kernel never takes a process with it.
inline constexpr int least = -1000;

// Lowers this process's score toward `wanted` as far as the kernel lets it: a process with
// CAP_SYS_RESOURCE (root) all the way, any other down to the least score a privileged ancestor
// gave it (often its own, so not at all). Gives the score it has now, or the error of reading
// or writing it.
Result<int> lower_own(int wanted);

// This process's score from before `lower_own` while it lives.
class ForChildren {
 public:
  ForChildren();
  ~ForChildren();
  ForChildren(const ForChildren&) = delete;
  ForChildren& operator=(const ForChildren&) = delete;

 private:
  bool counted_ = false;
};

// Runs `start`, which starts a child (posix_spawn and the like), with this process's score from
// before `lower_own`, and gives its result.
template <class Start>
auto unprotected(Start&& start) {
  const ForChildren scope;
  return start();
}

}  // namespace base::oom_score
