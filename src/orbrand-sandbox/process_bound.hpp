#pragma once
// How many processes one sandbox may hold at once: shared by orbrand-confine, which sets it as
// the sandbox's RLIMIT_NPROC, and the daemon, which sets it on the launch's process group.

#include <cstddef>

namespace orbrand_sandbox {

// Threads count as processes here; the sandbox's first process is one of them.
inline constexpr std::size_t sandbox_processes = 512;

}  // namespace orbrand_sandbox
