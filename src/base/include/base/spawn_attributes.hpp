#pragma once
// The posix_spawn attributes of a child that gets a process group of its own (so the whole group
// can be signalled at once), starts with no signal blocked and has SIGPIPE back at its default
// action, whatever the parent set for itself: for the desktop app's own children. The daemon starts
// every child through base::Spawn.

#include <signal.h>
#include <spawn.h>

#include "base/spawn.hpp"

namespace base {

class GroupSpawnAttributes {
 public:
  GroupSpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setsigmask(&attributes_, &no_signals);
    posix_spawnattr_setsigdefault(&attributes_, &default_signals);
  }
  ~GroupSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  GroupSpawnAttributes(const GroupSpawnAttributes&) = delete;
  GroupSpawnAttributes& operator=(const GroupSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace base
