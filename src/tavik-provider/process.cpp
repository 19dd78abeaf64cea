// Starting the child, its two reader threads, writing, shutdown and the exit text.

#include "tavik_provider/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "log.hpp"

extern char** environ;

namespace tavik_provider::process {

namespace {

base::Error system_error(int code) { return base::fail(std::strerror(code)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// Linux keeps thread names to 15 bytes; cut at a character boundary.
std::string thread_name(const std::string& label, std::string_view suffix) {
  std::string name = label + std::string(suffix);
  if (name.size() > 15) {
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

// Reader state shared by the two reader threads.
struct Readers {
  std::string label;

  std::mutex tail_mutex;
  std::deque<std::string> tail;
  bool stderr_done = false;
  std::condition_variable stderr_finished;

  void keep(std::string line) {
    std::lock_guard lock(tail_mutex);
    if (tail.size() == tail_lines) tail.pop_front();
    tail.push_back(std::move(line));
  }

  std::string joined_tail() {
    std::lock_guard lock(tail_mutex);
    std::string out;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (i > 0) out += '\n';
      out += tail[i];
    }
    return out;
  }
};

// Splits a byte stream into lines at line feeds, handing each whole line (without its line feed)
// to `line`. A line over max_line_bytes is dropped with a warning and reading goes on after it.
class LineSplitter {
 public:
  LineSplitter(std::string_view stream, const std::string& label) : stream_(stream), label_(label) {}

  template <class F>
  void feed(std::string_view bytes, F&& line) {
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, lf);
      if (skipping_) {
        // Nothing kept until the long line ends.
      } else if (pending_.size() + piece.size() > max_line_bytes) {
        detail::process_log()->warn("{} {} line longer than {} bytes skipped", label_, stream_, max_line_bytes);
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = true;
      } else if (lf != std::string_view::npos && pending_.empty()) {
        line(piece);  // the common case: no copy
      } else {
        pending_.append(piece);
        if (lf != std::string_view::npos) {
          line(std::string_view(pending_));
          pending_.clear();
        }
      }
      if (lf == std::string_view::npos) break;
      skipping_ = false;
      bytes.remove_prefix(lf + 1);
    }
  }

  // The last line when the stream ended without a line feed.
  template <class F>
  void finish(F&& line) {
    if (!skipping_ && !pending_.empty()) line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string_view stream_;
  const std::string& label_;
  std::string pending_;
  bool skipping_ = false;
};

void read_stderr(int fd, std::shared_ptr<Readers> readers) {
  const std::string name = thread_name(readers->label, "-stderr");
  ::pthread_setname_np(::pthread_self(), name.c_str());
  auto keep_line = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Invalid bytes are replaced, never a reason to stop: an undrained pipe would block the agent.
    std::string line = base::utf8::repair(raw);
    detail::process_log()->debug("{} stderr: {}", readers->label, line);
    readers->keep(std::move(line));
  };
  LineSplitter lines("stderr", readers->label);
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), keep_line);
  }
  lines.finish(keep_line);
  ::close(fd);
  {
    std::lock_guard lock(readers->tail_mutex);
    readers->stderr_done = true;
  }
  readers->stderr_finished.notify_all();
}

}  // namespace

// What the output reader needs of the process beyond its public face.
struct JsonlProcess::Internals {
  // Whether the child has ended (without reaping it); on a failed question the child counts as
  // ended, with the wait failed.
  static bool has_ended(JsonlProcess& p) {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(p.pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
      if (errno == EINTR) continue;
      std::lock_guard lock(p.child_mutex_);
      p.wait_failed_ = true;
      return true;
    }
  }

  // The child has ended: kill what is left of its group (the unreaped leader still holds the
  // group's number), then reap it without waiting.
  static void reap(JsonlProcess& p) {
    std::unique_lock lock(p.child_mutex_);
    if (p.status_ || p.wait_failed_) return;
    ::kill(-p.pid_, SIGKILL);
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(p.pid_, &status, WNOHANG);
      if (got == p.pid_) {
        p.status_ = status;
        // Let go outside the lock: releasing the hand-off closes what it kept open.
        std::shared_ptr<const void> keep_alive = std::move(p.keep_alive_);
        lock.unlock();
        return;
      }
      if (got < 0 && errno == EINTR) continue;
      p.wait_failed_ = true;
      return;
    }
  }

  // Blocks until the child has ended, without holding any lock, so shutdown can still kill it.
  static void wait_until_ended(JsonlProcess& p) {
    while (!has_ended(p)) {
      if (p.pidfd_ >= 0) {
        pollfd fd{p.pidfd_, POLLIN, 0};
        ::poll(&fd, 1, -1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  static std::optional<int> status(JsonlProcess& p) {
    std::lock_guard lock(p.child_mutex_);
    return p.status_;
  }

  static void read_stdout(std::shared_ptr<JsonlProcess> process, int fd, std::shared_ptr<Readers> readers,
                          LineHandler on_line, EventHook on_event, EventSender sender);
};

namespace {

// Handles one output line, adding its events to `batch`.
void handle_line(std::string_view raw, const std::string& label, LineHandler& on_line, EventHook& on_event,
                 std::vector<events::ProviderEvent>& batch) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  // Lines are copied only when they need repair.
  std::string repaired;
  std::string_view text = raw;
  if (!base::utf8::is_valid(raw)) {
    repaired = base::utf8::repair(raw);
    text = repaired;
  }
  if (base::utf8::trim_white_space(text).empty()) return;
  auto value = base::json::Value::parse(text);
  if (!value.ok()) {
    detail::process_log()->debug("{} non-json stdout: {}", label, text);
    return;
  }
  for (auto& event : on_line(std::move(value).value())) {
    if (on_event) on_event(event);
    batch.push_back(std::move(event));
  }
}

}  // namespace

void JsonlProcess::Internals::read_stdout(std::shared_ptr<JsonlProcess> process, int fd,
                                          std::shared_ptr<Readers> readers, LineHandler on_line, EventHook on_event,
                                          EventSender sender) {
  const std::string name = thread_name(readers->label, "-stdout");
  ::pthread_setname_np(::pthread_self(), name.c_str());
  JsonlProcess& p = *process;
  // The events of every line that one read brought are sent together: one lock and one wake-up
  // of the consumer per read rather than per event.
  std::vector<events::ProviderEvent> batch;
  auto line = [&](std::string_view raw) { handle_line(raw, readers->label, on_line, on_event, batch); };

  LineSplitter lines("stdout", readers->label);
  bool output_open = true;
  bool ended = false;
  bool receiver_gone = false;
  char buffer[8192];
  // Read the output and watch for the child's end together: when the child ends, what is left
  // of its group is killed at once, so a grandchild cannot hold the output open.
  while ((output_open || !ended) && !receiver_gone) {
    pollfd fds[2];
    nfds_t count = 0;
    if (output_open) fds[count++] = {fd, POLLIN, 0};
    const bool watch_pidfd = !ended && p.pidfd_ >= 0;
    if (watch_pidfd) fds[count++] = {p.pidfd_, POLLIN, 0};
    const int timeout = (!ended && p.pidfd_ < 0) ? 50 : -1;
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;

    if (output_open && fds[0].revents != 0) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), line);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        output_open = false;
        lines.finish(line);
      }
      receiver_gone = !sender.send_all(batch);
    }
    const bool may_have_ended = p.pidfd_ < 0 || (watch_pidfd && fds[count - 1].revents != 0);
    if (!ended && !receiver_gone && may_have_ended && has_ended(p)) {
      reap(p);
      ended = true;
    }
  }
  ::close(fd);
  if (!ended) {
    // The output closed first (or nobody listens any more): the child is still reaped once it
    // ends, by itself or by the owner's shutdown, so no zombie stays behind.
    wait_until_ended(p);
    reap(p);
  }
  if (receiver_gone) return;

  // The exit text carries the child's last error lines; its error stream closes with the group,
  // so wait a moment for the reader to take them.
  {
    std::unique_lock lock(readers->tail_mutex);
    readers->stderr_finished.wait_for(lock, std::chrono::seconds(1), [&] { return readers->stderr_done; });
  }
  const auto status = Internals::status(p);
  if (status && *status == 0) {
    sender.send(events::ProviderEvent::Exited{});
  } else if (status) {
    sender.send(events::ProviderEvent::Exited{readers->label + " exited with " + exit_status_text(*status) + ". " +
                                              readers->joined_tail()});
  } else {
    sender.send(events::ProviderEvent::Exited{readers->label + " exited. " + readers->joined_tail()});
  }
}

Launch Launch::of(const SessionConfig& config) {
  return Launch{config.extra_args, config.launcher, config.hand_off, config.clear_env};
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(status);
}

JsonlProcess::JsonlProcess(pid_t pid, int pidfd, int stdin_fd, std::shared_ptr<const void> keep_alive)
    : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd), keep_alive_(std::move(keep_alive)) {}

JsonlProcess::~JsonlProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

base::Result<void> JsonlProcess::write(const base::json::Value& value) {
  std::string line = value.dump();
  line += '\n';
  std::lock_guard lock(stdin_mutex_);
  if (stdin_fd_ < 0) return base::fail("the session is closed");
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(stdin_fd_, rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (wrote == 0) return base::fail("the child took no bytes");
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

void JsonlProcess::kill_group_if_unreaped() {
  std::lock_guard lock(child_mutex_);
  // Until it is reaped the child's number cannot be reused, so the group is still ours.
  if (!status_ && !wait_failed_) ::kill(-pid_, SIGKILL);
}

void JsonlProcess::shutdown() {
  std::unique_lock input(stdin_mutex_, std::try_to_lock);
  if (!input.owns_lock()) {
    // A write is blocked on a child that does not read; killing it first frees the lock.
    kill_group_if_unreaped();
    input.lock();
  }
  close_fd(stdin_fd_);
  input.unlock();
  kill_group_if_unreaped();
}

base::Result<JsonlProcess::Spawned> JsonlProcess::spawn(Spawn spawn) {
  ignore_sigpipe_once();
  auto readers = std::make_shared<Readers>();
  readers->label = spawn.program.has_filename() ? spawn.program.filename().string() : std::string("provider");
  base::utf8::repair_in_place(readers->label);

  std::vector<std::string> argv;
  if (spawn.launch.launcher) {
    argv.push_back(spawn.launch.launcher->program.string());
    argv.insert(argv.end(), spawn.launch.launcher->args.begin(), spawn.launch.launcher->args.end());
  }
  argv.push_back(spawn.program.string());
  argv.insert(argv.end(), spawn.args.begin(), spawn.args.end());
  argv.insert(argv.end(), spawn.launch.args.begin(), spawn.launch.args.end());

  std::vector<std::string> env;
  if (!spawn.launch.clear_env)
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : spawn.env) {
    const std::string prefix = name + "=";
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }

  // The parent's copy of the hand-off is closed after the spawn, so the other end learns of the
  // child's end from the child alone.
  int hand_off = -1;
  if (spawn.launch.hand_off) {
    hand_off = spawn.launch.hand_off->fd ? spawn.launch.hand_off->fd->take() : -1;
    if (hand_off < 0) return base::fail("the descriptor for the child's fd 3 was already used");
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &hand_off}) close_fd(*fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0) return system_error(errno).context("stdin");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int code = errno;
    close_all();
    return system_error(code).context("stdout");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    close_all();
    return system_error(code).context("stderr");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd.c_str());
  // Nothing else of the daemon's leaks into the agent, whatever flags other code opened it with.
  if (hand_off >= 0) posix_spawn_file_actions_adddup2(&actions, hand_off, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, hand_off >= 0 ? 4 : 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);

  std::vector<char*> arg_pointers, env_pointers;
  for (auto& a : argv) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  for (auto& e : env) env_pointers.push_back(e.data());
  env_pointers.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, arg_pointers.data(),
                                    env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(hand_off);
  if (spawned != 0) {
    close_all();
    return system_error(spawned).context("starting " + spawn.program.string());
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::shared_ptr<JsonlProcess> process(new JsonlProcess(
      pid, pidfd < 0 ? -1 : pidfd, in[1], spawn.launch.hand_off ? spawn.launch.hand_off->keep_alive : nullptr));
  in[1] = -1;
  auto [sender, receiver] = event_channel();

  try {
    std::thread(read_stderr, err[0], readers).detach();
    err[0] = -1;
    std::thread(Internals::read_stdout, process, out[0], readers, std::move(spawn.on_line), std::move(spawn.on_event),
                std::move(sender))
        .detach();
    out[0] = -1;
  } catch (const std::system_error& e) {
    // Without its output reader nobody would reap the child: end it here.
    close_all();
    process->shutdown();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::fail(e.code().message());
  }
  return Spawned{std::move(process), std::move(receiver)};
}

}  // namespace tavik_provider::process
