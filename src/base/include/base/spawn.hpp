#pragma once
// The one way this process starts a child. The daemon changes a few things for itself that no
// child of it may inherit: it lowers its OOM score so that it is the last thing the OOM killer
// takes (a converter fed a hostile file, a browser or an agent must never share that), and it
// raises its descriptor limit to serve every client. Every child therefore starts with the score
// and the descriptor limit this process had before it changed them, with no signal blocked and
// every signal at its default action, whatever the starting thread has; and it starts from one
// thread that lasts as long as the process (see start_spawn_keeper). The parent never changes its
// own state to get there: the child sets itself back before it runs the program.
//
//   base::Spawn spawn;
//   spawn.open(STDIN_FILENO, "/dev/null", O_RDONLY).dup2(out.get(), STDOUT_FILENO).close_from(3).own_group();
//   const int code = spawn.start(&pid, program.c_str(), argv.data(), environ);

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace base {

class Spawn {
 public:
  // The child's descriptor `to` is the caller's `from` (which stays open in the caller).
  Spawn& dup2(int from, int to);
  // The child's descriptor `fd` is `path` opened with `flags`.
  Spawn& open(int fd, std::string path, int flags);
  // Every descriptor from `fd` up is closed in the child, whatever flags it was opened with.
  Spawn& close_from(int fd);
  // The child starts in `folder`.
  Spawn& chdir(std::filesystem::path folder);
  // The child leads a process group of its own, so that the whole group can be signalled at once.
  Spawn& own_group();
  // The child is killed when this process ends, however it ends: a program the caller bounds in
  // time does not outlive the caller, and the bound, when the caller is killed. (Started without
  // the keeper, it is killed when the calling thread ends: that caller waits for it.)
  Spawn& die_with_parent();
  // The child is the OOM killer's first choice (the highest score) instead of starting with the
  // score from before: for a program fed what came from outside (a picture, a web page), whose
  // memory nobody can foresee.
  Spawn& oom_first();

  // Starts `path` with the arguments and the environment (each null-ended), applying the steps
  // above in the order given: 0 and the child's pid, or the errno of the failure (the child, if
  // it got as far, is reaped). The daemon's own secrets (`withheld_variables`) are left out of
  // the environment, whoever passes it.
  int start(pid_t* pid, const char* path, char* const argv[], char* const envp[]) const;

  struct Step {
    enum class Kind { Dup2, Open, CloseFrom, Chdir } kind;
    int fd;
    int from = -1;
    int flags = 0;
    std::string path = {};
  };

 private:
  std::vector<Step> steps_;
  bool own_group_ = false;
  bool die_with_parent_ = false;
  bool oom_first_ = false;
};

// The variables of this process's environment that are its own secrets, which no child needs:
// every start leaves them out, so a child handed this process's environment never sees them.
inline constexpr const char* withheld_variables[] = {"ORBRAND_GOOGLE_CLIENT_SECRET"};

// The null-ended pointer array a start takes for an argument list or an environment; it points
// into `texts`, which must outlive it.
std::vector<char*> spawn_pointers(std::vector<std::string>& texts);

// Linux ties a child's parent-death signal to the thread that started it, not to the process: a
// child that asks to die with its parent (bwrap --die-with-parent, under which every sandboxed
// agent and browser runs) would be killed as soon as a pool thread that started it retires. Every
// start runs on one keeper thread that lasts as long as the process; this starts it now rather
// than at the first start (for whoever counts threads).
void start_spawn_keeper();

// Raises this process's descriptor limit to its hard limit, once: the daemon holds a descriptor
// for every client, and the soft limit (often 1024) would end serving long before the system's
// own does. Its children start with the limit from before.
void raise_descriptor_limit();

}  // namespace base
