// Reaching the daemon's socket, and starting the daemon program beside the app when nothing
// answers there.

#include "daemon_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "orbrand_app/client.hpp"
#include "orbrand_i18n/lookup.hpp"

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

std::optional<std::filesystem::path> own_folder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

namespace {

// Starts the program detached with its outputs on `log`: two forks, the middle process ends at
// once and is reaped here, so the program is nobody's child of ours and never lingers unreaped
// while the app runs.
base::Result<void> spawn_detached(const std::filesystem::path& binary, Fd log, bool session) {
  const auto starting = [&](int cause) {
    return base::Error(system_error_text(cause))
        .context(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "app.errors.starting", {{"binary", binary.string()}}));
  };
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return starting(errno);
  Fd report_read(report_pipe[0]);
  Fd report(report_pipe[1]);
  if (report.get() <= STDERR_FILENO) report = TRY(above_standard(std::move(report)));

  const std::string program = binary.native();
  const pid_t middle = ::fork();
  if (middle < 0) return starting(errno);
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child < 0) report_and_exit(report.get(), errno);
    if (child == 0) exec_detached(program.c_str(), log.get(), report.get(), session);
    ::_exit(0);
  }
  report.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends without a word when exec succeeded; otherwise it carries the errno.
  int cause = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &cause, sizeof cause);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof cause)) return starting(cause);
  return {};
}

}  // namespace

base::Result<void> start_daemon(const std::filesystem::path& app_dir, const std::filesystem::path& home) {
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
  return spawn_detached(program, TRY(above_standard(std::move(opened))), true);
}

}  // namespace orbrand::client
