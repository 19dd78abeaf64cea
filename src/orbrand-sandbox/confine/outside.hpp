#pragma once
// orbrand-confine's step before the sandbox, run by the daemon in bubblewrap's place:
//
//   orbrand-confine --outside [--cgroup PROCS-FILE] -- BWRAP [ARGUMENT...]

namespace confine {

// Joins the launch's process group when one is named, makes the launch the OOM killer's first
// choice, mounts the sandbox's scratch and executes bubblewrap; fails with one line otherwise.
[[noreturn]] void run_outside(int argc, char** argv);

}  // namespace confine
