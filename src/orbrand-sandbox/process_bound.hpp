#pragma once
// How many processes one sandbox, and all sandboxes together, may hold at once: shared by
// orbrand-confine, which sets them as RLIMIT_NPROC, and the daemon, which sets them on its groups.

#include <cstddef>

namespace orbrand_sandbox {

// Threads count as processes here; the sandbox's first process is one of them.
inline constexpr std::size_t sandbox_processes = 512;

// A sandbox takes at most this part of the process limit it starts with: the one all sandboxes
// share, or the user's own. Sixteen of them fill it; eight that fork all they can leave half.
inline constexpr std::size_t sandbox_part = 16;

// What all sandboxes together may hold where the user's process limit bounds them: half of that
// limit, and never more than this.
inline constexpr std::size_t all_sandboxes_processes = sandbox_part * sandbox_processes;

}  // namespace orbrand_sandbox
