#pragma once
// This process's place in the order in which the kernel's OOM killer picks what to end.
//
// The daemon lowers its own score so that it is the last thing taken; its children must not
// inherit that protection (a converter fed a hostile file, a browser). Every child starts through
// base::Spawn, which gives it the score from before.

#include <optional>

#include "base/result.hpp"

namespace base::oom_score {

// The least score there is; the kernel never takes a process with it.
inline constexpr int least = -1000;
// The highest score there is; the kernel takes such a process before any other.
inline constexpr int highest = 1000;

// Lowers this process's score toward `wanted` as far as the kernel lets it: a process with
// CAP_SYS_RESOURCE (root) all the way, any other down to the least score a privileged ancestor
// gave it (often its own, so not at all). Gives the score it has now, or the error of reading
// or writing it.
Result<int> lower_own(int wanted);

// The score this process had before `lower_own` lowered it, which its children start with; none
// while it was never lowered (children then inherit the score as it is).
std::optional<int> for_children();

}  // namespace base::oom_score
