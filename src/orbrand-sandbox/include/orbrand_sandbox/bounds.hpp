#pragma once
// Every bound of one agent's launch, and what the launches alive add up to. The daemon sets them
// on a launch's process group, its relay and its arguments; orbrand-confine sets them before the
// sandbox (its scratch) and inside it (its processes); the holder of the shared namespace sets the
// bound all sandboxes share. Each is named here once.

#include <algorithm>
#include <cstddef>

namespace orbrand_sandbox::bounds {

// --- One launch ---

// The processes of one sandbox (threads count as processes; its first process is one of them).
inline constexpr std::size_t processes = 512;

// One sandbox's scratch (its /tmp and /dev/shm together): the bytes of its files, and how many
// files and folders. Together they are the memory one sandbox can pin through its mounts.
inline constexpr std::size_t scratch_bytes = std::size_t{256} << 20;
inline constexpr std::size_t scratch_inodes = 16384;

// The files a launch shows beside the bot's own folder (its cases' documents): each costs the
// daemon a descriptor until the agent starts, bubblewrap a few arguments and the sandbox a mount.
// The rest are left out.
inline constexpr std::size_t given_documents = 128;

// The connections of one launch to the host's loopback ports that the relay carries at once; it
// resets the ones beyond. Each holds this many of the daemon's descriptors: its own six (the two
// sockets and a pipe each way), and as many at the service it reaches.
inline constexpr std::size_t relayed = 128;
inline constexpr std::size_t descriptors_per_relayed = 12;

// --- All launches together ---

// A sandbox takes at most this part of the process bound it starts with, the one all sandboxes
// share (or the user's own): sixteen fill it; eight that fork all they can leave half.
inline constexpr std::size_t part = 16;

// What all sandboxes together may hold: half the user's process limit, and never more than this
// (root's processes, which no limit bounds, are bounded so by the group all its sandboxes share).
inline constexpr std::size_t all_processes = part * processes;

// The relay carries for all launches at most half the daemon's descriptors' worth of connections
// (detail::relay_bounds), each launch sure of a thirty-second of that.

// What `launches` launches alive at once may take together at most, before the shared bounds
// above cut it down further.
struct Together {
  std::size_t processes;
  std::size_t scratch_bytes;
  std::size_t scratch_inodes;
  std::size_t descriptors_given;  // the daemon's, from a launch's preparation until its start
  std::size_t relayed;
};

constexpr Together together(std::size_t launches) {
  return {std::min(launches * processes, all_processes), launches * scratch_bytes, launches * scratch_inodes,
          launches * (given_documents + 1), launches * relayed};
}

// Eight agents at once: 4096 processes of the 8192 all may hold, 2 GiB of scratch in 131072
// files, 1032 descriptors for what they are shown, 1024 relayed connections.
static_assert(together(8).processes == all_processes / 2);

}  // namespace orbrand_sandbox::bounds
