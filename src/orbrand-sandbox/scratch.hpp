#pragma once
// The sandbox's scratch: one tmpfs that holds its /tmp and /dev/shm, bounded in bytes and in
// inodes. bubblewrap's own tmpfs takes a size but no bound on inodes, and each empty file costs
// the kernel about a kibibyte that no process owns, so orbrand-confine mounts the scratch
// before bubblewrap starts, in a mount namespace of the launch's own, on the host's /dev/shm
// (there on every Linux system, and covered by the sandbox's own /dev); bubblewrap binds its
// two folders where the sandbox sees them; its bounds are bounds::scratch_bytes and
// bounds::scratch_inodes. Shared by orbrand-confine and the daemon.

namespace orbrand_sandbox::scratch {

// Where the scratch is mounted in the launch's mount namespace, and its two folders.
inline constexpr const char* mount_point = "/dev/shm";
inline constexpr const char* tmp = "/dev/shm/tmp";
inline constexpr const char* shm = "/dev/shm/shm";
// What the daemon opened for the sandbox to show, handed to the launch as descriptors 4, 5, … (3
// is the port hand-off) and staged here, each a read-only mount of the very file or folder its
// descriptor holds, at the path it is shown at (below this folder): bubblewrap binds the place of a
// hidden folder that holds some of them over that folder, and each other one where it is shown.
inline constexpr const char* given = "/dev/shm/given";
inline constexpr int first_given_fd = 4;


}  // namespace orbrand_sandbox::scratch
