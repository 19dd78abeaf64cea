// Reaching the daemon's socket, and starting the daemon program beside the app when nothing
// answers there.

#include "daemon_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "orbrand_app/client.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/paths.hpp"

extern char** environ;

namespace orbrand::client {
namespace {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Keeps the parent's copy of a descriptor clear of 0–2, so that dup2 onto them in the child
// always makes a fresh descriptor without close-on-exec.
base::Result<Fd> above_standard(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return base::fail(system_error_text(errno));
  return Fd(moved);
}

// Only calls that are safe between fork and exec in a program with threads.
[[noreturn]] void report_and_exit(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void exec_detached(const char* program, int log, int report, bool session) {
  if (session) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) report_and_exit(report, errno);
  if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0)
    report_and_exit(report, errno);
  // The daemon outlives the app: it keeps none of the app's descriptors, only the report pipe
  // until exec closes it.
  if (report > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  char* const argv[] = {const_cast<char*>(program), nullptr};
  ::execve(program, argv, environ);
  report_and_exit(report, errno);
}

// Closes every descriptor but the two given; safe between fork and exec.
void keep_only(int first, int second) {
  if (first > second) std::swap(first, second);
  if (first > 0) ::close_range(0, static_cast<unsigned>(first) - 1, 0);
  if (second > first + 1) ::close_range(static_cast<unsigned>(first) + 1, static_cast<unsigned>(second) - 1, 0);
  ::close_range(static_cast<unsigned>(second) + 1, ~0U, 0);
}

}  // namespace

base::Result<Fd> connect_socket(const std::filesystem::path& socket) {
  const std::string& path = socket.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos) return base::fail(system_error_text(EINVAL));
  if (path.size() >= sizeof address.sun_path) return base::fail(system_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(system_error_text(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(system_error_text(errno));
  return fd;
}

base::Result<Fd> wait_for(const std::filesystem::path& socket, std::chrono::milliseconds wait,
                          std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto attempt = connect_socket(socket);
    if (attempt.ok()) return attempt;
    if (std::chrono::steady_clock::now() > deadline) {
      return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "app.errors.daemon_silent",
                                             {{"socket", socket.string()}, {"error", attempt.error().message()}}));
    }
    std::this_thread::sleep_for(pause);  // resumes by itself when a signal interrupts it
  }
}

namespace {

// The socket file at the path, by its device, inode and change time.
std::optional<std::array<std::int64_t, 4>> socket_file(const std::filesystem::path& socket) {
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return std::array<std::int64_t, 4>{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                                     info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

// Whether the process behind the descriptor has ended; waits up to `pause` for it.
bool ended_within(const Fd& ended, std::chrono::milliseconds pause) {
  pollfd watch{ended.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(pause.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

StartedDaemon::StartedDaemon(const std::filesystem::path& socket) : stale_(socket_file(socket)) {}

base::Result<void> StartedDaemon::start(const std::filesystem::path& app_dir, const std::filesystem::path& home) {
  ended_ = TRY(start_daemon(app_dir, home));
  return {};
}

base::Result<Fd> StartedDaemon::wait(const std::filesystem::path& socket, std::chrono::milliseconds wait,
                                     std::chrono::milliseconds pause) const {
  // Without a process descriptor there is no telling whether it still starts: the plain wait.
  if (!ended_) return wait_for(socket, wait, pause);
  const auto lang = orbrand_i18n::CURRENT.get();
  std::optional<std::chrono::steady_clock::time_point> listened;
  while (true) {
    auto attempt = connect_socket(socket);
    if (attempt.ok()) return attempt;
    const auto now = std::chrono::steady_clock::now();
    // A socket file other than the one left before the start: the daemon has bound its socket.
    if (!listened) {
      const auto file = socket_file(socket);
      if (file && file != stale_) listened = now;
    }
    if (listened && now > *listened + wait)
      return base::fail(orbrand_i18n::format(lang, "app.errors.daemon_silent",
                                             {{"socket", socket.string()}, {"error", attempt.error().message()}}));
    if (ended_within(ended_, pause)) {
      // It may have left another daemon serving this home; that one's answer still counts.
      if (auto last = connect_socket(socket); last.ok()) return last;
      return base::fail(orbrand_i18n::format(
          lang, "app.errors.daemon_ended", {{"log", (orbrand_ipc::home() / "logs" / "orbrandd.log").string()}}));
    }
  }
}

std::optional<std::filesystem::path> own_folder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

namespace {

// Reads the whole value, or fails.
template <typename T>
bool read_whole(int fd, T& value) {
  ssize_t got;
  do {
    got = ::read(fd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof value);
}

// Starts the program detached with its outputs on `log`: two forks, the middle process ends at
// once and is reaped here, so the program is nobody's child of ours and never lingers unreaped
// while the app runs. Gives a process descriptor of the program, opened while the middle
// process, its parent, still holds it unreaped, so that it cannot name another process that
// took a reused id; empty when the system cannot open one.
base::Result<Fd> spawn_detached(const std::filesystem::path& binary, Fd log, bool session) {
  const auto starting = [&](int cause) {
    return base::Error(system_error_text(cause))
        .context(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "app.errors.starting", {{"binary", binary.string()}}));
  };
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return starting(errno);
  Fd report_read(report_pipe[0]);
  Fd report(report_pipe[1]);
  if (report.get() <= STDERR_FILENO) report = TRY(above_standard(std::move(report)));
  // The middle process tells the program's id on one pipe and ends when the other one closes.
  int id_pipe[2], go_pipe[2];
  if (::pipe2(id_pipe, O_CLOEXEC) != 0) return starting(errno);
  Fd id_read(id_pipe[0]), id_write(id_pipe[1]);
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) return starting(errno);
  Fd go_read(go_pipe[0]), go_write(go_pipe[1]);

  const std::string program = binary.native();
  const pid_t middle = ::fork();
  if (middle < 0) return starting(errno);
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child < 0) report_and_exit(report.get(), errno);
    if (child == 0) exec_detached(program.c_str(), log.get(), report.get(), session);
    // Keep only the two pipe ends this process talks through. Its copies of everything else the
    // app had open would outlive the app's own closing of them: a start made at the same time on
    // another thread waits for its go pipe to end, and this process would hold that pipe open
    // while itself waiting for its own, each waiting on the other for ever.
    keep_only(id_write.get(), go_read.get());
    ssize_t told = ::write(id_write.get(), &child, sizeof child);
    (void)told;
    char go = 0;
    ssize_t heard = ::read(go_read.get(), &go, 1);
    (void)heard;
    ::_exit(0);
  }
  report.reset();
  id_write.reset();
  go_read.reset();
  Fd ended;
  if (pid_t child = -1; read_whole(id_read.get(), child))
    ended = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  // The middle process may end now: its read sees the end once the program's copy of this end
  // is closed too, which it does before exec.
  go_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends without a word when exec succeeded; otherwise it carries the errno.
  if (int cause = 0; read_whole(report_read.get(), cause)) return starting(cause);
  return ended;
}

}  // namespace

base::Result<Fd> start_daemon(const std::filesystem::path& app_dir, const std::filesystem::path& home) {
  const auto lang = orbrand_i18n::CURRENT.get();
  const auto binary = app_dir / "orbrandd";
  std::error_code error;
  if (app_dir.empty() || !std::filesystem::exists(binary, error))
    return base::fail(orbrand_i18n::lookup(lang, "app.errors.no_daemon_binary"));

  const auto logs = home / "logs";
  std::filesystem::create_directories(logs, error);
  if (error) return base::fail(error.message());
  // The daemon's log is the user's alone, as the daemon keeps it itself.
  Fd opened(::open((logs / "orbrandd.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!opened) return base::fail(system_error_text(errno));
  ::fchmod(opened.get(), 0600);
  return spawn_detached(binary, TRY(above_standard(std::move(opened))), false);
}

base::Result<void> start_program(const std::filesystem::path& program) {
  Fd opened(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!opened) return base::fail(system_error_text(errno));
  TRY(spawn_detached(program, TRY(above_standard(std::move(opened))), true));
  return {};
}

}  // namespace orbrand::client
