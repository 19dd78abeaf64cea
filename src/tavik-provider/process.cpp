// Starting the child, its two reader threads, writing, shutdown, the exit text, and the owner's
// end, which joins the readers.

#include "tavik_provider/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "base/search_path.hpp"
#include "base/spawn.hpp"

extern char** environ;

namespace tavik_provider::process {

// The two reader threads and the state they share. The process owns them and joins them.
struct JsonlProcess::Readers {
  std::string label;

  std::mutex tail_mutex;
  std::deque<std::string> tail;
  bool stderr_done = false;
  std::condition_variable stderr_finished;

  // The owner's request to stop reading: written once when it goes; both readers poll it.
  base::Pipe stop;

  std::mutex running_mutex;
  std::condition_variable ended;
  int running = 0;
  std::thread output;
  std::thread errors;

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

  // Called by each reader as the last thing it does.
  void finished() {
    {
      std::lock_guard lock(running_mutex);
      --running;
    }
    ended.notify_all();
  }
};

namespace {

using base::system_error;

// How long the readers get, once the child has been killed, to take its last output and send
// `Exited` before they are told to stop.
constexpr auto readers_finish = std::chrono::seconds(2);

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

void read_stderr(JsonlProcess::Readers& readers, base::Fd fd) {
  const std::string name = thread_name(readers.label, "-stderr");
  ::pthread_setname_np(::pthread_self(), name.c_str());
  auto keep_line = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Invalid bytes are replaced, never a reason to stop: an undrained pipe would block the agent.
    std::string line = base::utf8::repair(raw);
    detail::process_log()->debug("{} stderr: {}", readers.label, line);
    readers.keep(std::move(line));
  };
  LineSplitter lines("stderr", readers.label);
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {readers.stop.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), keep_line);
  }
  lines.finish(keep_line);
  fd.reset();
  {
    std::lock_guard lock(readers.tail_mutex);
    readers.stderr_done = true;
  }
  readers.stderr_finished.notify_all();
  readers.finished();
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
      if (p.pidfd_) {
        pollfd fd{p.pidfd_.get(), POLLIN, 0};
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

  static void read_stdout(JsonlProcess& p, base::Fd fd, LineHandler on_line, EventHook on_event, EventSender sender);
  static void send_exit(JsonlProcess& p, EventSender& sender);
  // The child is reaped even when no output reader ever ran: killed, then waited for.
  static void reap_blocking(JsonlProcess& p);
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

void JsonlProcess::Internals::read_stdout(JsonlProcess& p, base::Fd fd, LineHandler on_line, EventHook on_event,
                                          EventSender sender) {
  Readers& readers = *p.readers_;
  const std::string name = thread_name(readers.label, "-stdout");
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // The events of every line that one read brought are sent together: one lock and one wake-up
  // of the consumer per read rather than per event.
  std::vector<events::ProviderEvent> batch;
  auto line = [&](std::string_view raw) { handle_line(raw, readers.label, on_line, on_event, batch); };

  LineSplitter lines("stdout", readers.label);
  bool output_open = true;
  bool ended = false;
  bool receiver_gone = false;
  bool stopped = false;
  char buffer[8192];
  // Read the output and watch for the child's end together: when the child ends, what is left
  // of its group is killed at once, so a grandchild cannot hold the output open.
  while ((output_open || !ended) && !receiver_gone && !stopped) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {readers.stop.read.get(), POLLIN, 0};
    const nfds_t output_at = count;
    if (output_open) fds[count++] = {fd.get(), POLLIN, 0};
    const nfds_t pidfd_at = count;
    const bool watch_pidfd = !ended && p.pidfd_;
    if (watch_pidfd) fds[count++] = {p.pidfd_.get(), POLLIN, 0};
    const int timeout = (!ended && !p.pidfd_) ? 50 : -1;
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      stopped = true;
      break;
    }

    if (output_open && fds[output_at].revents != 0) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), line);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        output_open = false;
        lines.finish(line);
      }
      receiver_gone = !sender.send_all(batch);
    }
    const bool may_have_ended = !p.pidfd_ || (watch_pidfd && fds[pidfd_at].revents != 0);
    if (!ended && !receiver_gone && may_have_ended && has_ended(p)) {
      reap(p);
      ended = true;
    }
  }
  fd.reset();
  if (!ended) {
    // The output closed first (or nobody listens any more, or the owner is going): the child is
    // still reaped once it ends, by itself or by the owner's shutdown, so no zombie stays behind.
    wait_until_ended(p);
    reap(p);
  }
  if (!receiver_gone) send_exit(p, sender);
  readers.finished();
}

void JsonlProcess::Internals::send_exit(JsonlProcess& p, EventSender& sender) {
  Readers& readers = *p.readers_;
  // The exit text carries the child's last error lines; its error stream closes with the group,
  // so wait a moment for the reader to take them.
  {
    std::unique_lock lock(readers.tail_mutex);
    readers.stderr_finished.wait_for(lock, std::chrono::seconds(1), [&] { return readers.stderr_done; });
  }
  const auto status = Internals::status(p);
  if (status && *status == 0) {
    const std::string tail = readers.joined_tail();
    sender.send(events::ProviderEvent::Exited{
        std::nullopt, readers.label + " exited with " + exit_status_text(*status) + (tail.empty() ? "" : ". " + tail)});
  } else if (status) {
    sender.send(events::ProviderEvent::Exited{readers.label + " exited with " + exit_status_text(*status) + ". " +
                                              readers.joined_tail()});
  } else {
    sender.send(events::ProviderEvent::Exited{readers.label + " exited. " + readers.joined_tail()});
  }
}

void JsonlProcess::Internals::reap_blocking(JsonlProcess& p) {
  std::lock_guard lock(p.child_mutex_);
  if (p.status_ || p.wait_failed_) return;
  ::kill(-p.pid_, SIGKILL);
  int status = 0;
  for (;;) {
    if (::waitpid(p.pid_, &status, 0) == p.pid_) {
      p.status_ = status;
      return;
    }
    if (errno == EINTR) continue;
    p.wait_failed_ = true;
    return;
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

JsonlProcess::JsonlProcess(pid_t pid, base::Fd pidfd, base::Fd stdin_fd, std::shared_ptr<const void> keep_alive)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdin_(std::move(stdin_fd)),
      keep_alive_(std::move(keep_alive)),
      readers_(std::make_unique<Readers>()) {}

JsonlProcess::~JsonlProcess() {
  shutdown();
  Readers& readers = *readers_;
  const auto self = std::this_thread::get_id();
  if (readers.output.get_id() == self || readers.errors.get_id() == self) {
    // Joining would wait for itself; a handler that kept the process alive broke the rule above.
    detail::process_log()->critical("{}: the process was released on its own reader thread", readers.label);
    std::terminate();
  }
  {
    std::unique_lock lock(readers.running_mutex);
    if (!readers.ended.wait_for(lock, readers_finish, [&] { return readers.running == 0; })) {
      detail::process_log()->debug("{}: output still open {} s after the child was stopped; its readers stop",
                                   readers.label, readers_finish.count());
      const char byte = 0;
      while (::write(readers.stop.write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
    }
  }
  if (readers.output.joinable()) readers.output.join();
  if (readers.errors.joinable()) readers.errors.join();
  Internals::reap_blocking(*this);
}

base::Result<void> JsonlProcess::write(const base::json::Value& value) {
  std::string line = value.dump();
  line += '\n';
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_) return base::fail("the session is closed");
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(stdin_.get(), rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) input_gone_ = true;
      return system_error(errno);
    }
    if (wrote == 0) return base::fail("the child took no bytes");
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

bool JsonlProcess::exited() {
  std::lock_guard lock(child_mutex_);
  if (status_ || wait_failed_) return true;
  // Not reaped yet, so the number is still this child's.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return false;
  }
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
  stdin_.reset();
  input.unlock();
  kill_group_if_unreaped();
}

base::Result<JsonlProcess::Spawned> JsonlProcess::spawn(Spawn spawn) {
  ignore_sigpipe_once();
  std::string label = spawn.program.has_filename() ? spawn.program.filename().string() : std::string("provider");
  base::utf8::repair_in_place(label);

  std::vector<std::string> argv;
  if (spawn.launch.launcher) {
    argv.push_back(spawn.launch.launcher->program.string());
    argv.insert(argv.end(), spawn.launch.launcher->args.begin(), spawn.launch.launcher->args.end());
  }
  argv.push_back(spawn.program.string());
  argv.insert(argv.end(), spawn.args.begin(), spawn.args.end());
  argv.insert(argv.end(), spawn.launch.args.begin(), spawn.launch.args.end());

  std::vector<std::string> env;
  if (!spawn.launch.clear_env) {
    base::search_path::wait();  // the child inherits PATH: the login shell's, once known
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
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
  auto hand_off = TRY(HandOff::take(spawn.launch.hand_off));
  auto in = TRY_CONTEXT("stdin", base::make_pipe());
  auto out = TRY_CONTEXT("stdout", base::make_pipe());
  auto err = TRY_CONTEXT("stderr", base::make_pipe());
  auto stop = TRY_CONTEXT("starting the readers", base::make_pipe());

  base::Spawn child;
  child.dup2(in.read.get(), 0).dup2(out.write.get(), 1).dup2(err.write.get(), 2).own_group();
  if (!spawn.cwd.empty()) child.chdir(spawn.cwd);
  // Nothing else of the daemon's leaks into the agent, whatever flags other code opened it with.
  hand_off.place(child);

  auto arg_pointers = base::spawn_pointers(argv);
  auto env_pointers = base::spawn_pointers(env);

  pid_t pid = -1;
  const int spawned = child.start(&pid, argv.front().c_str(), arg_pointers.data(), env_pointers.data());
  // The child's ends are the child's now.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  hand_off.fds.clear();
  if (spawned != 0) return system_error(spawned).context("starting " + spawn.program.string());

  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::shared_ptr<JsonlProcess> process(new JsonlProcess(
      pid, std::move(pidfd), std::move(in.write), spawn.launch.hand_off ? spawn.launch.hand_off->keep_alive : nullptr));
  Readers& readers = *process->readers_;
  readers.label = std::move(label);
  readers.stop = std::move(stop);
  auto [sender, receiver] = event_channel();

  try {
    {
      std::lock_guard lock(readers.running_mutex);
      ++readers.running;
    }
    readers.errors = std::thread(read_stderr, std::ref(readers), std::move(err.read));
    {
      std::lock_guard lock(readers.running_mutex);
      ++readers.running;
    }
    readers.output = std::thread(Internals::read_stdout, std::ref(*process), std::move(out.read),
                                 std::move(spawn.on_line), std::move(spawn.on_event), std::move(sender));
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(readers.running_mutex);
      --readers.running;  // the one that did not start
    }
    // Releasing the process kills and reaps the child and joins a reader that did start.
    detail::process_log()->warn("{}: a reader thread could not be started: {}", readers.label, e.what());
    process.reset();
    return base::fail(e.code().message());
  }
  return Spawned{std::move(process), std::move(receiver)};
}

}  // namespace tavik_provider::process
