// Finding and running orbrand-local: one started program per request, its answer read while it
// runs, bounded in time and size, and the program always reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/spawn.hpp"
#include "descriptor.hpp"
#include "orbrand_engine/local_model.hpp"

extern char** environ;

namespace orbrand_engine::local_model {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view program_name = "orbrand-local";
// How often a program that gives no sign is asked whether it has ended, where the kernel offers
// no process descriptor to wait on.
constexpr std::chrono::milliseconds exit_poll{50};

using orbrand_engine::detail::Fd;
using orbrand_engine::detail::make_pipe;
using orbrand_engine::detail::set_nonblocking;
using orbrand_engine::detail::system_error;

// The started program: killed and reaped when it goes out of scope before it was reaped, so no
// path leaves a zombie or a running helper behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  // Reaps it when it has ended; never blocks.
  bool ended() {
    if (reaped_) return true;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) return reaped_ = true;
      if (got < 0 && errno == EINTR) continue;
      // Someone else reaped it (a daemon that ignores SIGCHLD): it has ended all the same.
      if (got < 0) return reaped_ = true;
      return false;
    }
  }

  void kill_and_reap() {
    if (reaped_) return;
    // Until it is reaped its number cannot be reused, so the signal reaches only this program.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  // Readable once the program has ended; -1 where the kernel has no process descriptors.
  int pidfd() const { return pidfd_.get(); }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, whose default action ends the daemon.
// The signal is held back in this thread for the write and one that the write raised is taken
// back, so nothing depends on how the rest of the process handles it.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t sigpipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

// Writes what the pipe takes now; the error of a failed write.
base::Result<void> write_some(const Fd& fd, std::string_view& rest) {
  SigpipeHeld held;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
    if (wrote > 0) {
      rest.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return wrote < 0 ? system_error(errno) : base::fail("orbrand-local took no bytes");
  }
  return {};
}

// Reads what the pipe holds now; false at its end.
base::Result<bool> read_some(const Fd& fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
      if (out.size() > answer_limit_bytes) return base::fail("the on-device model's answer is too long");
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return system_error(errno);
  }
}

base::Result<pid_t> start(const std::filesystem::path& program, const Fd& input, const Fd& output) {
  base::Spawn child;
  child.dup2(input.get(), STDIN_FILENO).dup2(output.get(), STDOUT_FILENO).open(STDERR_FILENO, "/dev/null", O_WRONLY);
  // Nothing else of this process's goes with it, whatever flags a library opened it with, and it
  // goes with this process, which bounds it in time.
  child.close_from(STDERR_FILENO + 1).die_with_parent();

  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int code = child.start(&pid, path.c_str(), argv, environ);
  if (code != 0) return system_error(code).context("starting " + path);
  return pid;
}

// Runs the program once with the input on its standard input: what it wrote on its standard
// output by the time it ended.
base::Result<std::string> run_once(const std::filesystem::path& program, std::string_view input,
                                   std::chrono::seconds time_limit) {
  auto to_child = TRY_CONTEXT("no stdin", make_pipe());
  auto from_child = TRY_CONTEXT("no stdout", make_pipe());
  Child child(TRY(start(program, to_child.read, from_child.write)));
  to_child.read.reset();
  from_child.write.reset();
  set_nonblocking(to_child.write);
  set_nonblocking(from_child.read);

  // The time runs from the start, so a program that reads nothing cannot hold a long request's
  // write beyond it either.
  const auto deadline = Clock::now() + time_limit;
  std::string_view unwritten = input;
  if (unwritten.empty()) to_child.write.reset();
  std::string answer;
  for (;;) {
    if (child.ended()) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      child.kill_and_reap();
      return base::fail("the on-device model took too long");
    }
    pollfd fds[3];
    nfds_t count = 0;
    const auto add = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[count] = {fd, events, 0};
      return static_cast<int>(count++);
    };
    const int in_slot = add(to_child.write.get(), POLLOUT);
    const int out_slot = add(from_child.read.get(), POLLIN);
    add(child.pidfd(), POLLIN);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (child.pidfd() < 0) wait = std::min(wait, exit_poll);
    if (::poll(fds, count, static_cast<int>(wait.count())) < 0 && errno != EINTR) return system_error(errno);

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      TRY(write_some(to_child.write, unwritten));
      if (unwritten.empty()) to_child.write.reset();  // the end of the request
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      if (!TRY(read_some(from_child.read, answer))) from_child.read.reset();
    }
  }
  // It has ended: what it wrote is in the pipe, and what it left unread of the request can no
  // longer be written.
  if (!unwritten.empty()) TRY(write_some(to_child.write, unwritten));
  if (!unwritten.empty()) return base::fail("orbrand-local ended before it read its request");
  if (from_child.read.valid()) TRY(read_some(from_child.read, answer));
  return answer;
}

}  // namespace

base::Result<std::filesystem::path> find_program(const Lookup& lookup) {
  if (const char* named = std::getenv("ORBRAND_LOCAL_MODEL")) {
    if (std::string_view(named) == "off") return base::fail("no orbrand-local");
    return std::filesystem::path(named);
  }
  std::filesystem::path folder;
  if (lookup.folder) {
    folder = *lookup.folder;
  } else {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return base::fail("no orbrand-local");
    folder = self.parent_path();
  }
  auto program = folder / program_name;
  std::error_code error;
  if (!std::filesystem::exists(program, error)) return base::fail("no orbrand-local");
  return program;
}

base::Result<base::json::Value> ask(const base::json::Value& request, std::chrono::seconds time_limit,
                                    const Lookup& lookup) {
  const auto program = TRY(find_program(lookup));
  const auto answer = TRY(run_once(program, request.dump(), time_limit));
  return base::json::Value::parse(answer);
}

}  // namespace orbrand_engine::local_model
