// The one user namespace that every sandbox of an ordinary user's daemon starts from. The kernel
// counts a process against RLIMIT_NPROC at every user namespace it lies beneath, each level
// against the limit that namespace's maker had: bubblewrap, entering this namespace with the
// limit set to the sandboxes' bound (orbrand-confine --together), makes each sandbox one level
// below it, so all sandboxes together stop at that bound, whatever each may hold on its own, and
// the user and the daemon keep the rest of the user's limit. A cgroup's pids bound would do the
// same, but an ordinary user may make no cgroup without a delegation from the system.
//
// The namespace is held by a small process of its own (orbrand-confine --hold-namespace) for as
// long as the daemon lives; a launch finds it through /proc by its process id and checks it by its
// inode number.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "base/spawn.hpp"
#include "detail.hpp"
#include "orbrand_sandbox/bounds.hpp"

extern char** environ;

namespace orbrand_sandbox::detail {

namespace {

// How long the holder may take to say it is ready, on a loaded machine.
constexpr auto ready_limit = std::chrono::seconds(30);

struct Holder {
  pid_t pid = -1;
  ino_t inode = 0;
  base::Fd input;  // the holder's standard input: it ends when this closes, with the daemon

  bool alive() const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
};

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the holder and waits for its word: the holder, or what went wrong.
base::Result<Holder> start_holder(const Tools& tools) {
  auto input = TRY(base::make_pipe());
  auto said = TRY(base::make_pipe());
  base::Spawn child;
  child.dup2(input.read.get(), STDIN_FILENO).dup2(said.write.get(), STDOUT_FILENO);
  child.dup2(said.write.get(), STDERR_FILENO).own_group();
  // Nothing else of this process's goes with it, whatever flags a library opened it with.
  child.close_from(STDERR_FILENO + 1);
  std::string program = tools.confine.native(), mode = "--hold-namespace";
  char* argv[] = {program.data(), mode.data(), nullptr};
  pid_t pid = -1;
  // Started from the keeper, so that the holder's parent-death signal is the process's end.
  const int spawned = child.start(&pid, program.c_str(), argv, environ);
  if (spawned != 0) return base::fail(program + ": " + std::strerror(spawned));
  input.read.reset();
  said.write.reset();

  std::string words;
  const auto deadline = std::chrono::steady_clock::now() + ready_limit;
  while (words.find('\n') == std::string::npos && words.size() < 4096) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd ready{said.read.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    char buffer[512];
    const ssize_t got = ::read(said.read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    words.append(buffer, static_cast<std::size_t>(got));
  }
  if (words != "ready\n") {
    end(pid);
    while (!words.empty() && words.back() == '\n') words.pop_back();
    return base::fail(words.empty() ? "the holder of the sandboxes' namespace did not answer" : words);
  }
  struct stat space {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/user";
  if (::stat(path.c_str(), &space) != 0) {
    const int code = errno;
    end(pid);
    return base::fail(path + ": " + std::strerror(code));
  }
  Holder holder;
  holder.pid = pid;
  holder.inode = space.st_ino;
  holder.input = std::move(input.write);
  return holder;
}

struct Together {
  std::mutex mutex;
  std::optional<Holder> holder;
  bool tried = false;                 // bubblewrap ran in the namespace once
  std::optional<std::string> cannot;  // why the namespace cannot be had here, for good
};

Together& together() {
  static auto* made = new Together();  // never destroyed: a launch may be made while the program exits
  return *made;
}

std::vector<std::string> in_front(const Tools& tools, const Holder& holder) {
  return {tools.confine.native(), "--together", std::to_string(holder.pid), std::to_string(holder.inode),
          std::to_string(processes_together()), "--"};
}

// The holder to start from, made or made again when there is none; what stands in the way.
base::Result<const Holder*> holder_for(Together& state, const Tools& tools) {
  if (state.holder && state.holder->alive()) return &*state.holder;
  state.holder.reset();
  auto started = TRY(start_holder(tools));
  if (!state.tried) {
    // Once, that bubblewrap runs with everything it is given there: else a launch here would
    // fail where one without the namespace would not.
    if (auto problem = problem_running(tools, in_front(tools, started))) {
      end(started.pid);
      return base::fail(*problem);
    }
    state.tried = true;
  }
  state.holder = std::move(started);
  return &*state.holder;
}

}  // namespace

std::size_t processes_together() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return bounds::all_processes;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 2, 1, bounds::all_processes);
}

void bound_processes_together(Launcher& launcher, const Tools& tools) {
  // The kernel never bounds the processes of the host's root by RLIMIT_NPROC, in any namespace.
  if (::geteuid() == 0) return;
  auto& state = together();
  std::lock_guard lock(state.mutex);
  if (state.cannot) return;
  auto holder = holder_for(state, tools);
  if (!holder) {
    const std::string why = holder.error().to_string();
    log()->warn("the sandboxes cannot share one bound on their processes here: {}; this one is bounded on its own", why);
    // Out of processes or descriptors passes: the next launch tries again.
    if (!problem_may_pass(why)) state.cannot = why;
    return;
  }
  std::vector<std::string> args = in_front(tools, **holder);
  args.erase(args.begin());  // the program itself
  args.push_back(launcher.command.program.string());
  args.insert(args.end(), launcher.command.args.begin(), launcher.command.args.end());
  launcher.command = tavik_provider::CommandLine{tools.confine, std::move(args)};
}

}  // namespace orbrand_sandbox::detail
