#include "orbrand_engine/keep_awake.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/fd.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"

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

// Waits for a child that closed its output to end, and reaps it with what is left of the
// group; one still running at the deadline is killed. Gives its status as `state_of` does.
int ended(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 128 + SIGKILL;
  while (state_of(pid, &status) == State::Running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  clear_ended(pid);
  return status;
}

// The program's words (when it said any), then how it ended.
std::string refusal(std::string_view output, int status) {
  const std::string words(base::utf8::trim_white_space(output));
  return words.empty() ? describe_end(status) : words + " (" + describe_end(status) + ")";
}

}  // namespace

KeepAwake::KeepAwake(std::filesystem::path program) : program_(std::move(program)) {}

KeepAwake::~KeepAwake() {
  if (child_) kill_and_reap(*child_);
}

std::vector<std::string> KeepAwake::arguments(pid_t pid) {
  return {"--what=sleep:idle",
          "--who=Orbrand",
          "--why=Orbrand keeps this computer awake while its bots work",
          "--mode=block",
          "/bin/sh",
          "-c",
          // Past its line nothing more may reach the pipe: its reader is gone by then, and a
          // write there (tail's notes on how it follows the file) would end the command.
          "echo '" + std::string(held_line) + "' && exec tail --pid=\"$1\" -f /dev/null >/dev/null 2>&1",
          "sh",
          std::to_string(pid)};
}

base::Result<pid_t> KeepAwake::start() {
  std::vector<std::string> args = arguments(getpid());
  args.insert(args.begin(), program_.string());
  auto argv = base::spawn_pointers(args);
  // Both of the program's outputs come here: its refusal, or the command's line under the lock.
  auto said = TRY(base::make_pipe());

  base::Spawn child;
  child.open(0, "/dev/null", O_RDONLY).dup2(said.write.get(), 1).dup2(said.write.get(), 2).own_group();
  // Nothing else of this process's goes with it, whatever flags a library opened it with.
  child.close_from(STDERR_FILENO + 1);
  pid_t pid = -1;
  const int failed = child.start(&pid, argv[0], argv.data(), environ);
  said.write.reset();
  if (failed != 0) return base::fail("could not start " + program_.string() + ": " + std::strerror(failed));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(answer_seconds);
  std::string output;
  for (;;) {
    if (output.find(held_line) != std::string::npos) return pid;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{said.read.get(), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[1024];
    const ssize_t got = read(said.read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Every end of the pipe closed without the line: the program refused and is ending.
      const int status = ended(pid, deadline);
      return base::fail(program_.string() + " did not keep the machine awake: " + refusal(output, status));
    }
    // Enough of its words to say why; the rest is dropped.
    if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(got));
  }
  kill_and_reap(pid);
  const std::string words(base::utf8::trim_white_space(output));
  return base::fail(program_.string() + " did not take the lock within " + std::to_string(answer_seconds) +
                    " seconds" + (words.empty() ? std::string() : ": " + words));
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
