// Starting the agent code's outside programs, reading what they write within a time limit, and
// reaping them.

#include "agent/child.hpp"

#include "descriptor.hpp"
#include "base/search_path.hpp"
#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace orbrand_engine::agent::child {

namespace {

using Clock = std::chrono::steady_clock;

// How often a program is asked whether it has ended where the kernel offers no process
// descriptor to wait on.
constexpr std::chrono::milliseconds exit_poll{50};
// Reads of one stream in a row before the time limit is looked at again, so a program that
// writes without pause cannot hold the reader past it.
constexpr int reads_per_round = 16;

using orbrand_engine::detail::Fd;
using orbrand_engine::detail::make_pipe;
using orbrand_engine::detail::set_nonblocking;
using orbrand_engine::detail::system_error;

// The daemon's environment (unless cleared) with the command's pairs set in order.
std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> entries;
  if (!command.clear_env) {
    base::search_path::wait();  // the child inherits PATH: the login shell's, once known
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : command.env) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}


}  // namespace

struct Process::State {
  pid_t pid = -1;
  Fd pidfd;  // none where the kernel offers no process descriptors
  std::shared_ptr<const void> keep_alive;
  bool reaped = false;
  bool let_go = false;

  // Whether it has ended, without reaping it: until the reap its number (and so its process
  // group's) cannot be reused, so signals sent meanwhile reach only its own.
  bool ended() {
    if (reaped) return true;
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
      if (errno == EINTR) continue;
      return true;  // something else reaped it (a daemon that ignores SIGCHLD): it has ended all the same
    }
  }

  std::optional<int> reap() {
    if (reaped) return std::nullopt;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped = true;
    keep_alive.reset();
    if (got != pid) return std::nullopt;
    return status;
  }

  // Ends the program and everything else still in its process group, then reaps it.
  void end_group() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    reap();
  }
};

namespace {

// Starts the command with its input and outputs on the given descriptors (-1: the null device),
// in a process group of its own, with the signals' default actions and mask whatever the calling
// thread has.
base::Result<std::unique_ptr<Process::State>> spawn(const Command& command, int in, int out, int err) {
  std::vector<std::string> argv;
  if (command.launcher) {
    argv.push_back(command.launcher->program.native());
    argv.insert(argv.end(), command.launcher->args.begin(), command.launcher->args.end());
  }
  argv.push_back(command.program.native());
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = environment_of(command);

  // Taken even when the start fails: a hand-off serves one start.
  const auto hand_off = TRY(tavik_provider::HandOff::take(command.hand_off));

  base::Spawn child;
  child.own_group();
  if (!command.outlives_daemon) child.die_with_parent();
  if (in >= 0) {
    child.dup2(in, STDIN_FILENO);
  } else {
    child.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  }
  if (out >= 0) {
    child.dup2(out, STDOUT_FILENO);
  } else {
    child.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  }
  if (err >= 0) {
    child.dup2(err, STDERR_FILENO);
  } else {
    child.open(STDERR_FILENO, "/dev/null", O_WRONLY);
  }
  // Nothing else of the daemon's reaches the program, whatever flags other code opened it with.
  hand_off.place(child);
  if (!command.cwd.empty()) child.chdir(command.cwd);

  auto arg_pointers = base::spawn_pointers(argv);
  auto env_pointers = base::spawn_pointers(env);
  pid_t pid = -1;
  const int code = child.start(&pid, argv.front().c_str(), arg_pointers.data(), env_pointers.data());
  if (code != 0) return system_error(code);

  auto state = std::make_unique<Process::State>();
  state->pid = pid;
  state->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (command.hand_off) state->keep_alive = command.hand_off->keep_alive;
  return state;
}

// One output stream being read: kept up to the limit, the rest dropped.
struct Stream {
  Fd fd;
  std::string* into;

  bool open() const noexcept { return fd.valid(); }

  // Reads what the pipe holds now (a bounded number of reads); closes the stream at its end.
  void read_some() {
    char buffer[65536];
    for (int round = 0; round < reads_per_round && open(); ++round) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        const auto room = output_limit - std::min(output_limit, into->size());
        into->append(buffer, std::min(room, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // its end, or an error that no later read mends
    }
  }
};

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + std::chrono::milliseconds(1);
}

}  // namespace

base::Result<Output> run(const Command& command, std::chrono::milliseconds time_limit, RunOptions options) {
  auto out = TRY(make_pipe());
  auto err = TRY(make_pipe());
  auto state = TRY(spawn(command, options.input, out.write.get(), err.write.get()));
  // Whatever happens below, the program does not outlive this call.
  struct Ender {
    Process::State& state;
    ~Ender() { state.end_group(); }
  } ender{*state};
  out.write.reset();
  err.write.reset();

  Output output;
  Stream streams[2] = {{std::move(out.read), &output.out}, {std::move(err.read), &output.err}};
  for (auto& stream : streams) set_nonblocking(stream.fd);

  const auto deadline = Clock::now() + time_limit;
  while (!state->ended()) {
    if (Clock::now() >= deadline) return base::fail("timed out");
    pollfd fds[4];
    nfds_t count = 0;
    int slots[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open()) continue;
      slots[i] = static_cast<int>(count);
      fds[count++] = {streams[i].fd.get(), POLLIN, 0};
    }
    if (state->pidfd.get() >= 0) fds[count++] = {state->pidfd.get(), POLLIN, 0};
    const int stop_slot = options.stop >= 0 ? static_cast<int>(count) : -1;
    if (options.stop >= 0) fds[count++] = {options.stop, POLLIN, 0};
    auto wait = until(deadline);
    if (state->pidfd.get() < 0) wait = std::min(wait, exit_poll);
    if (::poll(fds, count, static_cast<int>(wait.count())) < 0 && errno != EINTR) return system_error(errno);
    if (stop_slot >= 0 && fds[stop_slot].revents != 0) return base::fail("stopped");
    for (int i = 0; i < 2; ++i)
      if (slots[i] >= 0 && fds[slots[i]].revents != 0) streams[i].read_some();
  }

  // It has ended, and what it wrote is in the pipes. What it left running in its group goes now,
  // so nothing keeps writing; a descendant that left the group may still hold a pipe, so the
  // rest is read only as far as it is there.
  ::kill(-state->pid, SIGKILL);
  for (auto& stream : streams) {
    while (stream.open() && Clock::now() < deadline) {
      pollfd fd{stream.fd.get(), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) break;
      stream.read_some();
    }
  }
  output.status = state->reap();
  return output;
}

Process::Process(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process before(std::move(*this));  // ends what this held
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_ || state_->reaped || state_->let_go) return;
  // Only the program itself: what it opened for the user (a browser for a sign-in) stays.
  ::kill(state_->pid, SIGKILL);
  state_->reap();
}

base::Result<Process> Process::start(const Command& command) {
  return Process(TRY(spawn(command, -1, -1, -1)));
}

std::optional<Process::Ended> Process::wait(int stop) {
  for (;;) {
    if (state_->ended()) return Ended{state_->reap()};
    pollfd fds[2] = {{stop, POLLIN, 0}, {state_->pidfd.get(), POLLIN, 0}};
    const nfds_t count = state_->pidfd.get() >= 0 ? 2 : 1;
    const int wait = state_->pidfd.get() >= 0 ? -1 : static_cast<int>(exit_poll.count());
    if (::poll(fds, count, wait) > 0 && fds[0].revents != 0) return std::nullopt;
  }
}

void Process::let_go() noexcept {
  if (state_) state_->let_go = true;
}

pid_t Process::pid() const noexcept { return state_ ? state_->pid : -1; }

}  // namespace orbrand_engine::agent::child
