#pragma once
// orbrand-confine's step before the sandbox, run by the daemon in bubblewrap's place:
//
//   orbrand-confine --outside [--cgroup PROCS-FILE] [--given COUNT PLACE...] -- BWRAP [ARGUMENT...]

namespace confine {

// Joins the launch's process group when one is named, makes the launch the OOM killer's first
// choice, mounts the sandbox's scratch, stages there what the daemon opened for the sandbox to show
// (descriptors 4 and up, each for its PLACE) and executes bubblewrap; fails with one line
// otherwise. What cannot be staged is left out, never the launch.
[[noreturn]] void run_outside(int argc, char** argv);

}  // namespace confine
