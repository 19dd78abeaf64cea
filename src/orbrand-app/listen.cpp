/*
 * Runs a helper program and passes on what it reports, one JSON object per line. `start` finds the
 * helper and spawns it with pipes on its input and output; a reader thread then parses the lines,
 * queues the values and calls `wake`. The owner collects them with `take` until `closed` is true.
 * The queue, the done flag and the callback are shared between both threads under one mutex.
 * `end`, which the destructor also calls, stops the helper, reaps it and joins the thread.
 */
#include "orbrand_app/listen.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/spawn_attributes.hpp"
#include "base/utf8.hpp"
#include "orbrand_app/client.hpp"

extern char** environ;

namespace orbrand::listen {
namespace {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Writes all of `bytes` to a pipe whose reader may be gone: SIGPIPE is held back for this thread
// and a pending one is taken, so a helper that already exited cannot end the app.
void write_all_quietly(int fd, std::string_view bytes) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool broke = false;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      broke = wrote < 0 && errno == EPIPE;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // If the caller had SIGPIPE blocked already, a pending one is left for the caller. The zero
  // timeout makes `sigtimedwait` return at once when none is pending.
  if (broke && !sigismember(&before, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

// Malformed JSON gives nothing rather than an exception. The order of `keys` decides when several
// are present: {"partial":"a","final":"ab"} is a Final "ab". A key whose value is not a string is
// passed over.
std::optional<Heard> heard_from_line(std::string_view line) {
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  static constexpr std::pair<const char*, Heard::Kind> keys[] = {
      {"final", Heard::Kind::Final}, {"partial", Heard::Kind::Partial}, {"error", Heard::Kind::Error}};
  for (const auto& [key, kind] : keys) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_string()) return Heard{kind, found->get<std::string>()};
  }
  return std::nullopt;
}

// The variable goes first and is taken as given, without a look at the file; a wrong path shows
// only when spawning fails. The helper beside the app counts only if it is a regular file.
std::optional<std::filesystem::path> helper_from(const char* variable,
                                                 const std::optional<std::filesystem::path>& own_folder) {
  if (variable != nullptr) return std::filesystem::path(variable);
  if (!own_folder) return std::nullopt;
  auto beside = *own_folder / "orbrand-listen";
  struct stat info {};
  if (::stat(beside.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return beside;
}

std::optional<std::filesystem::path> helper() { return helper_from(std::getenv("ORBRAND_LISTEN"), client::own_folder()); }

bool available() { return helper().has_value(); }

std::string_view locale_id(orbrand_i18n::Lang lang) noexcept { return lang == orbrand_i18n::Lang::Nb ? "nb-NO" : "en-US"; }

base::Result<std::unique_ptr<Listening>> Listening::start(std::function<void()> wake) {
  const auto program = helper();
  if (!program) return base::fail(std::string(no_helper));
  return start_program(*program, locale_id(orbrand_i18n::CURRENT.get()), std::move(wake));
}

base::Result<std::unique_ptr<Listening>> Listening::start_program(const std::filesystem::path& program,
                                                                  std::string_view locale,
                                                                  std::function<void()> wake) {
  auto to_helper = base::make_pipe();
  if (!to_helper.ok()) return base::fail(to_helper.error().message());
  auto from_helper = base::make_pipe();
  if (!from_helper.ok()) return base::fail(from_helper.error().message());
  base::Pipe input = std::move(to_helper).value();
  base::Pipe output = std::move(from_helper).value();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Must follow the two dup2 actions, since it closes everything above stderr, the original pipe
  // ends included.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const base::GroupSpawnAttributes attributes;
  std::vector<std::string> argv{program.native(), std::string(locale)};
  const auto pointers = base::spawn_pointers(argv);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawn` returns the error number itself, so errno is not consulted.
  if (spawned != 0) return base::fail(system_error_text(spawned));
  // The parent gives up the helper's ends. If it kept the write end of the output, the reader
  // would never see end of file after the helper exits.
  input.read.reset();
  output.write.reset();
  return std::unique_ptr<Listening>(new Listening(pid, std::move(input.write), std::move(output.read), std::move(wake)));
}

Listening::Listening(pid_t pid, Fd input, Fd output, std::function<void()> wake)
    : pid_(pid), input_(std::move(input)), cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_(std::move(wake)) {
  // Started in the body, once the members are initialised, because `read_loop` uses them right
  // away.
  reader_ = std::thread([this, output = std::move(output)]() mutable { read_loop(std::move(output)); });
}

Listening::~Listening() { end(); }

// Moving the descriptor out makes a second call do nothing, and the pipe closes on return, so the
// helper gets the word "stop" and then end of input.
void Listening::stop() {
  Fd input = std::move(input_);
  if (!input) return;
  write_all_quietly(input.get(), "stop\n");
}

std::deque<Heard> Listening::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(values_, {});
}

// Stays false while values wait, so an owner that stops on it does not miss the final one.
bool Listening::closed() {
  std::lock_guard lock(mutex_);
  return reader_done_ && values_.empty();
}

void Listening::deliver(std::optional<Heard> heard, bool last) {
  std::lock_guard lock(mutex_);
  if (heard) values_.push_back(std::move(*heard));
  if (last) reader_done_ = true;
  // Called with the mutex held, so after `end` has cleared `wake_` no call is running or can
  // follow. For the same reason the callback should only signal the owner: calling `take` from it
  // would lock the mutex again on this thread.
  if (wake_) wake_();
}

void Listening::read_loop(Fd output) {
  std::string line;
  bool skipping = false;  // inside a line longer than max_line
  char buffer[8192];
  for (;;) {
    pollfd watched[2] = {{output.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
    // Without an eventfd only the output is watched, and the loop then ends with the output alone.
    const int ready = ::poll(watched, cancel_ ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Cancelling goes before reading: output still in the pipe at that moment is dropped.
    if (ready < 0 || (cancel_ && watched[1].revents != 0)) break;
    const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      const auto piece = chunk.substr(0, end);
      if (!skipping) {
        // `line` carries over between reads, so the limit applies to the whole line and not to one
        // chunk. A line that is too long is dropped entirely, up to its line break.
        if (line.size() + piece.size() > max_line) {
          skipping = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (std::exchange(skipping, false)) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Invalid UTF-8 ends the listening without a value.
      if (!base::utf8::is_valid(line)) {
        deliver(std::nullopt, true);
        return;
      }
      auto heard = heard_from_line(line);
      line.clear();
      if (!heard) continue;
      // A Final or Error closes the session; whatever the helper writes after it is not read.
      const bool last = heard->kind != Heard::Kind::Partial;
      deliver(std::move(heard), last);
      if (last) return;
    }
  }
  deliver(std::nullopt, true);
}

Listening::Ended Listening::end() {
  // A second call returns the first result. The process is reaped by then, and its id may belong
  // to another one.
  if (ended_) return *ended_;
  {
    // Nothing reaches the owner any more: it is dropping this.
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
  }
  stop();
  // Gives the helper 50 ms to exit on its own after "stop" before it is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Ended ended;
  int status = 0;
  pid_t checked;
  do {
    checked = ::waitpid(pid_, &status, WNOHANG);
  } while (checked < 0 && errno == EINTR);
  if (checked == pid_) {
    ended.status = status;
  } else if (checked == 0) {
    // The child has not been reaped, so its id cannot have passed to another process.
    ended.killed = ::kill(pid_, SIGKILL) == 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid_) ended.status = status;
  }
  // The reader may still wait on an output that a child of the helper holds open.
  if (cancel_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(cancel_.get(), &one, sizeof one);
  }
  // Comes after the write to `cancel_`, which wakes a reader blocked in `poll`; joining first
  // could wait forever.
  if (reader_.joinable()) reader_.join();
  ended_ = ended;
  return ended;
}

}  // namespace orbrand::listen
