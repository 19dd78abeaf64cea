// Running one Mail script: the child in a process group of its own with three pipes, a waiting
// thread that feeds its standard input, collects its output and reaps it, and the caller waiting
// for that thread's one outcome until the time limit. A child that overstays is killed through
// its pidfd, together with its group, and the waiting thread is told to stop and joined, so
// nothing outlives the run. Also the readers of the answer format.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/applemail.hpp"

extern char** environ;

namespace orbrand_connectors::applemail {
namespace {

constexpr std::string_view automation_refused =
    "macOS has not let Orbrand use Mail. The user allows it in System Settings › Privacy & Security › Automation, "
    "under Orbrand.";
constexpr std::string_view not_answering = "Mail did not answer. Is it open?";
constexpr std::string_view too_long = "Mail took too long to answer.";

// The program ORBRAND_APPLEMAIL names in Mail's place; none when it is unset, empty or not text.
std::optional<std::filesystem::path> stand_in() {
  const char* named = std::getenv("ORBRAND_APPLEMAIL");
  if (named == nullptr || *named == '\0' || !base::utf8::is_valid(named)) return std::nullopt;
  return std::filesystem::path(named);
}

base::Error mail_failure(int code) { return base::fail("Mail: " + std::string(std::strerror(code))); }

// What the waiting thread hands back once.
struct Finished {
  int status = 0;
  int wait_error = 0;   // errno of a failed wait
  int write_error = 0;  // errno of a failed write of the script
  std::string out;
  std::string err;
};

// The state the caller and the waiting thread share.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Finished> finished;
  bool reaped = false;  // the child's number may be reused from here on
};

// Feeds the input, collects both outputs until they close or `stop` becomes readable, then reaps.
// `stop` stays the caller's, open until this thread is joined, so the caller's wake-up never
// meets a closed pipe (and its SIGPIPE).
void wait_for(pid_t pid, base::Fd in, base::Fd out, base::Fd err, int stop, std::string input, Shared& shared) {
  // A child that closed its input early must not end the daemon with SIGPIPE; the pending
  // signal goes with this thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  Finished done;
  std::size_t written = 0;
  if (input.empty()) in.reset();
  char buffer[65536];
  while (out || err) {
    pollfd watched[4];
    nfds_t n = 0;
    const auto add = [&](const base::Fd& fd, short events) {
      if (fd) watched[n++] = pollfd{fd.get(), events, 0};
    };
    add(out, POLLIN);
    add(err, POLLIN);
    watched[n++] = pollfd{stop, POLLIN, 0};
    add(in, POLLOUT);
    if (::poll(watched, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stopped = false;
    for (nfds_t i = 0; i < n; ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      if (fd == stop) {
        stopped = true;
      } else if (in && fd == in.get()) {
        const ssize_t wrote = ::write(fd, input.data() + written, input.size() - written);
        if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
          done.write_error = errno;
          in.reset();
        } else if (wrote > 0) {
          written += static_cast<std::size_t>(wrote);
          if (written == input.size()) in.reset();
        }
      } else {
        base::Fd& source = (out && fd == out.get()) ? out : err;
        std::string& sink = (&source == &out) ? done.out : done.err;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) sink.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) source.reset();
      }
    }
    if (stopped) break;
  }
  in.reset();
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(shared.mutex);
  shared.reaped = true;
  if (reaped < 0) done.wait_error = errno;
  done.status = status;
  shared.finished = std::move(done);
  shared.changed.notify_all();
}

std::string decoded(std::string text) {
  base::utf8::repair_in_place(text);
  return text;
}

}  // namespace

std::string error_text(std::string_view standard_error) {
  const std::string text = decoded(std::string(standard_error));
  if (text.find("(-1743)") != std::string::npos) return std::string(automation_refused);
  if (text.find("(-600)") != std::string::npos || text.find("(-609)") != std::string::npos)
    return std::string(not_answering);
  std::string_view message = text;
  constexpr std::string_view marker = "execution error: ";
  if (const auto at = message.find(marker); at != std::string_view::npos) message.remove_prefix(at + marker.size());
  message = base::utf8::trim_white_space(message);
  if (message.ends_with(')')) {
    if (const auto cut = message.rfind(" ("); cut != std::string_view::npos) message = message.substr(0, cut);
  }
  return "Mail: " + std::string(message);
}

bool available(const Runner& runner) { return stand_in() || ::access(runner.osascript.c_str(), X_OK) == 0; }

base::Result<std::string> run(std::string_view name, const std::vector<std::string>& args, const Runner& runner) {
  std::vector<std::string> argv;
  std::string input;
  std::filesystem::path program;
  if (const auto stand_in_program = stand_in()) {
    program = *stand_in_program;
    argv = {program.string(), std::string(name)};
  } else {
    const auto text = script(name);
    if (!text) return base::fail("no script " + std::string(name));
    program = runner.osascript;
    argv = {program.string(), "-"};
    input.reserve(prelude().size() + 1 + text->size());
    input.append(prelude()).append("\n").append(*text);
  }
  argv.insert(argv.end(), args.begin(), args.end());

  auto in = base::make_pipe();
  if (!in) return base::fail("Mail: " + in.error().to_string());
  auto out = base::make_pipe();
  if (!out) return base::fail("Mail: " + out.error().to_string());
  auto err = base::make_pipe();
  if (!err) return base::fail("Mail: " + err.error().to_string());
  auto stop = base::make_pipe();
  if (!stop) return base::fail("Mail: " + stop.error().to_string());
  // The waiting thread writes without blocking, so a child that never reads cannot hold it.
  (void)::fcntl(in->write.get(), F_SETFL, ::fcntl(in->write.get(), F_GETFL) | O_NONBLOCK);

  base::Spawn child;
  child.dup2(in->read.get(), 0).dup2(out->write.get(), 1).dup2(err->write.get(), 2).own_group();
  // Nothing else of this process's goes with it, whatever flags a library opened it with, and it
  // goes with this process, which bounds it in time.
  child.close_from(STDERR_FILENO + 1).die_with_parent();
  auto pointers = base::spawn_pointers(argv);
  pid_t pid = 0;
  const int started = child.start(&pid, program.c_str(), pointers.data(), environ);
  if (started != 0) return mail_failure(started);
  // Signals go through this descriptor: it names this child and no later process with its number.
  const base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  in->read.reset();
  out->write.reset();
  err->write.reset();

  auto shared = std::make_shared<Shared>();
  std::thread waiting;
  try {
    waiting = std::thread(wait_for, pid, std::move(in->write), std::move(out->read), std::move(err->read),
                          stop->read.get(), std::move(input), std::ref(*shared));
  } catch (const std::system_error& failed) {
    // No thread to wait with: the child goes at once.
    if (pidfd) (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::fail("Mail: " + std::string(failed.what()));
  }
  std::unique_lock lock(shared->mutex);
  const bool came = shared->changed.wait_for(lock, runner.limit, [&] { return shared->finished.has_value(); });
  if (!came) {
    if (!shared->reaped) {
      if (pidfd) (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      ::kill(-pid, SIGKILL);  // the group keeps the child's number until it is reaped
    }
    lock.unlock();
    const char wake = 1;
    (void)!::write(stop->write.get(), &wake, 1);
    waiting.join();
    // Cut off, the script may have done its work first: a mail sent before Mail stopped answering.
    return base::fail(std::string(too_long)).with_outcome_unknown();
  }
  Finished done = std::move(*shared->finished);
  lock.unlock();
  waiting.join();

  if (done.wait_error != 0) return mail_failure(done.wait_error);
  if (done.status == 0) {
    std::string answer = decoded(std::move(done.out));
    if (answer.ends_with('\n')) answer.pop_back();
    return answer;
  }
  // A script that could not be handed over is the failure, unless the program said why it stopped.
  if (done.write_error != 0 && done.err.empty()) return mail_failure(done.write_error);
  return base::fail(error_text(done.err));
}

std::vector<std::vector<std::string>> records(std::string_view answer) {
  std::vector<std::vector<std::string>> out;
  if (answer.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto end = answer.find(RS, start);
    const std::string_view record = answer.substr(start, end == std::string_view::npos ? answer.npos : end - start);
    auto& fields = out.emplace_back();
    std::size_t field_start = 0;
    while (true) {
      const auto field_end = record.find(FS, field_start);
      fields.emplace_back(record.substr(field_start, field_end == std::string_view::npos ? record.npos
                                                                                          : field_end - field_start));
      if (field_end == std::string_view::npos) break;
      field_start = field_end + 1;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> list(std::string_view field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= field.size()) {
    auto end = field.find(LS, start);
    if (end == std::string_view::npos) end = field.size();
    if (end > start) out.emplace_back(field.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> references[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::string out(text);
  if (text.find('&') == std::string_view::npos) return out;
  for (const auto& [from, to] : references) {
    if (out.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t start = 0;
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, start)) {
      next.append(out, start, at - start).append(to);
      start = at + from.size();
    }
    next.append(out, start);
    out = std::move(next);
  }
  return out;
}

std::optional<base::Instant> when(std::string_view seconds, base::Instant reference) {
  const std::string_view text = base::utf8::trim_white_space(seconds);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a minus but no plus.
  const std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return reference.plus_seconds(value);
}

std::uint64_t count_of(std::string_view text) {
  std::string_view digits = base::utf8::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace orbrand_connectors::applemail
