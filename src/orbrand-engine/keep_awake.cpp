#include "orbrand_engine/keep_awake.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/spawn_attributes.hpp"
#include "base/spawn_keeper.hpp"

extern char** environ;

namespace orbrand_engine {
namespace {

enum class State { Running, Ended, Unknown };

// Whether the child has ended, seen without reaping it, so that its process group id stays
// reserved for the kill that clears anything it left in the group. Unknown when it cannot be
// asked (somebody else reaped it).
State state_of(pid_t pid, int* status) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return State::Unknown;
  }
  if (info.si_pid != pid) return State::Running;
  if (status) *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return State::Ended;
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The child leads its own process group; the group goes with it (the `tail` under it included).
void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  reap(pid);
}

void clear_ended(pid_t pid) {
  kill(-pid, SIGKILL);  // what the ended child left in its group
  reap(pid);
}

std::string describe_end(int status) {
  return status >= 128 ? "it was killed by signal " + std::to_string(status - 128)
                       : "it exited with status " + std::to_string(status);
}

}  // namespace

KeepAwake::KeepAwake(std::filesystem::path program) : program_(std::move(program)) {}

KeepAwake::~KeepAwake() {
  if (child_) kill_and_reap(*child_);
}

std::vector<std::string> KeepAwake::arguments(pid_t pid) {
  return {"--what=sleep:idle", "--who=Orbrand", "--why=Orbrand keeps this computer awake while its bots work",
          "--mode=block", "tail", "--pid=" + std::to_string(pid), "-f", "/dev/null"};
}

base::Result<pid_t> KeepAwake::start() {
  std::vector<std::string> args = arguments(getpid());
  args.insert(args.begin(), program_.string());
  auto argv = base::spawn_pointers(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  base::GroupSpawnAttributes attributes;
  pid_t pid = -1;
  const int failed = base::spawn_from_keeper(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return base::fail("could not start " + program_.string() + ": " + std::strerror(failed));

  // Where no login manager answers, the program gives up at once; it must not count as holding
  // the machine awake.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
  for (;;) {
    int status = 0;
    if (state_of(pid, &status) == State::Ended) {
      clear_ended(pid);
      return base::fail(program_.string() + " ended at once: " + describe_end(status));
    }
    if (std::chrono::steady_clock::now() >= settled) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<bool> KeepAwake::apply(bool wanted) {
  std::lock_guard lock(mutex_);
  if (child_) {
    // An ended child is reaped; one that cannot be asked is only forgotten, its id no longer ours.
    switch (state_of(*child_, nullptr)) {
      case State::Running: break;
      case State::Ended: clear_ended(*std::exchange(child_, std::nullopt)); break;
      case State::Unknown: child_.reset(); break;
    }
  }
  if (wanted) {
    if (!child_) child_ = TRY(start());
  } else if (child_) {
    kill_and_reap(*std::exchange(child_, std::nullopt));
  }
  return wanted;
}

std::optional<pid_t> KeepAwake::child() {
  std::lock_guard lock(mutex_);
  return child_;
}

}  // namespace orbrand_engine
