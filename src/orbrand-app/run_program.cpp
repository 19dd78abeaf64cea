/*
 * Starts a program with posix_spawn, collects its two outputs through non-blocking pipes and waits
 * for it until a deadline. One loop does all the waiting: it polls the pipes, empties them with
 * `read_some`, then asks `waitpid` whether the program has ended. Reading goes on between the
 * waits so that the pipes do not fill up while the program runs. The loop is left once the program
 * is reaped, and a last read then picks up what is still in the pipes.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orbrand_app/fd.hpp"

extern char** environ;

namespace orbrand {
namespace {

constexpr std::size_t kept_output = 64 * 1024;
// How often the program is asked whether it has ended while its outputs stay quiet.
constexpr int exit_poll_ms = 20;

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Reads what is there; false at the end of the output or on an error.
bool read_some(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) return false;
    // Past 64 KiB the output is still read but dropped, so the pipe keeps being emptied. With
    // 65000 bytes held and 4096 read, 536 more are kept.
    if (into.size() < kept_output)
      into.append(buffer, std::min(static_cast<std::size_t>(got), kept_output - into.size()));
  }
}

}  // namespace

base::Result<Ran> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(system_error_text(errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(system_error_text(errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies dup2 makes do not carry close-on-exec, so descriptors 1 and 2 stay open in the
  // program.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  ::sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 makes the program's pid its group id too, which the kill of `-pid` at the deadline
  // depends on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // `argv` needs at least one word: `at(0)` throws on an empty vector.
  const int spawned = ::posix_spawn(&pid, argv.at(0).c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of reporting it through errno.
  if (spawned != 0) return base::fail(system_error_text(spawned));
  // As long as this process holds the write ends itself, the read ends never come to an end of
  // output.
  out_write.reset();
  err_write.reset();

  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true;
  bool err_open = true;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The whole group: a tool may have started helpers of its own.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ran.timed_out = true;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      break;
    }
    pollfd fds[2];
    // With both outputs closed the count stays 0 and poll is just a sleep of at most 20 ms before
    // the next `waitpid`.
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {err_read.get(), POLLIN, 0};
    ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), exit_poll_ms)));
    if (out_open) out_open = read_some(out_read.get(), ran.out);
    if (err_open) err_open = read_some(err_read.get(), ran.err);
    pid_t got;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid || got < 0) reaped = true;
  }
  // What it wrote just before it ended; a helper it left behind holding the pipes is not waited for.
  if (out_open) read_some(out_read.get(), ran.out);
  if (err_open) read_some(err_read.get(), ran.err);
  if (WIFEXITED(status)) {
    ran.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Ended by SIGKILL, signal 9, gives 137.
    ran.status = 128 + WTERMSIG(status);
  }
  return ran;
}

}  // namespace orbrand
