// Starting the clipboard and browser programs, and feeding the clipboard's
// text through a pipe.

#include "orbrand_engine/desktop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/spawn.hpp"

extern char** environ;

namespace orbrand_engine::desktop {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Starts the program with the arguments; standard input from `input` (or /dev/null), output
// and errors to /dev/null.
base::Result<pid_t> start(std::vector<std::string> args, const base::Fd* input) {
  auto argv = base::spawn_pointers(args);
  base::Spawn child;
  if (input != nullptr)
    child.dup2(input->get(), STDIN_FILENO);
  else
    child.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  child.open(STDOUT_FILENO, "/dev/null", O_WRONLY).open(STDERR_FILENO, "/dev/null", O_WRONLY).own_group();
  // Nothing else of this process's goes with it, whatever flags a library opened it with.
  child.close_from(STDERR_FILENO + 1);
  pid_t pid = -1;
  const int code = child.start(&pid, args[0].c_str(), argv.data(), environ);
  if (code != 0) return base::system_error(code);
  return pid;
}

// Children still running when their caller stopped waiting for them. Each later call reaps
// those that have ended since, so none stays a zombie for long.
std::mutex left_mutex;
std::vector<pid_t> left_running;

void reap_left() {
  const std::lock_guard lock(left_mutex);
  std::erase_if(left_running, [](pid_t pid) {
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got != 0;  // ended and reaped, or no longer ours
  });
}

// The child's exit status within the time limit (true when it exited with 0); none when it is
// still running then, and it is kept to be reaped later.
std::optional<bool> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::lock_guard lock(left_mutex);
      left_running.push_back(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Writes the whole text; a reader that went away ends it early. SIGPIPE is held back for this
// thread while it writes, and one it raised is taken so it never reaches the daemon.
void write_all(const base::Fd& fd, std::string_view text) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool broke = false;
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd.get(), text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      broke = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (broke && !sigismember(&before, SIGPIPE)) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

base::Result<void> copy(const Programs& programs, std::string_view text) {
  reap_left();
  std::vector<std::string> args;
  if (set("WAYLAND_DISPLAY"))
    args = {programs.wl_copy.string()};
  else if (set("DISPLAY"))
    args = {programs.xclip.string(), "-selection", "clipboard"};
  else
    return base::fail("no graphical session");
  auto pipe = base::make_pipe();
  if (!pipe) return std::move(pipe).error();
  auto pid = start(std::move(args), &pipe->read);
  if (!pid) return std::move(pid).error();
  pipe->read.reset();
  write_all(pipe->write, text);
  pipe->write.reset();
  (void)reap(*pid, programs.wait);
  return {};
}

base::Result<bool> open(const Programs& programs, std::string_view address) {
  reap_left();
  auto pid = start({programs.opener.string(), std::string(address)}, nullptr);
  if (!pid) return std::move(pid).error();
  return reap(*pid, programs.wait).value_or(true);
}

}  // namespace orbrand_engine::desktop
