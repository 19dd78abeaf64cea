#pragma once
// posix_spawn from one thread that lasts as long as the process.
//
// Linux ties a child's parent-death signal to the thread that started it, not to the process:
// a child that asks to die with its parent (bwrap --die-with-parent, which every sandboxed agent
// and browser runs under) is killed as soon as that thread ends. Children started from a pool
// thread that retires, or from a short-lived worker, would die with it. Starting long-lived
// children here ties them to the process as a whole.

#include <spawn.h>
#include <sys/types.h>

namespace base {

// posix_spawn itself, run on the keeper thread; the caller waits for it. The attributes must set
// the child's signal mask (the keeper's own is not the caller's). Once the keeper has stopped,
// at the process's end, the caller's thread starts the child.
int spawn_from_keeper(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

// Starts the keeper thread now rather than at the first spawn (for whoever counts threads).
void start_spawn_keeper();

}  // namespace base
