#include "orbrandd/login_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "base/account.hpp"
#include "base/search_path.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "descriptor.hpp"
#include "orbrandd/logging.hpp"

extern char** environ;

namespace orbrandd {
namespace {

using Clock = std::chrono::steady_clock;

// A PATH longer than this is not a PATH; the output is then not used.
constexpr std::size_t output_limit = 1 << 20;

bool usable_shell(std::optional<std::string_view> shell) {
  return shell && !shell->empty() && shell->front() == '/' && base::utf8::is_valid(*shell);
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> entries;
  for (;;) {
    const auto colon = path.find(':');
    entries.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    path.remove_prefix(colon + 1);
  }
}

// Reads what is there without waiting. False at the end of the output.
bool drain(int fd, std::string& out, bool& overflowed) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (out.size() + static_cast<std::size_t>(n) > output_limit)
        overflowed = true;
      else
        out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool stopped(const LoginPathOptions& options) { return options.stop != nullptr && options.stop->load(); }

int wait_milliseconds(Clock::time_point deadline, std::chrono::milliseconds most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), most).count());
}

}  // namespace

std::string login_shell(std::optional<std::string_view> shell_variable, std::optional<std::string_view> account) {
  if (usable_shell(shell_variable)) return std::string(*shell_variable);
  if (usable_shell(account)) return std::string(*account);
  return "/bin/sh";
}

std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  const auto account = base::current_account();
  return login_shell(shell ? std::optional<std::string_view>(shell) : std::nullopt,
                     account ? std::optional<std::string_view>(account->shell) : std::nullopt);
}

std::string merge_paths(std::string_view shell_path, std::string_view current_path) {
  std::vector<std::string_view> entries = split_path(shell_path);
  for (std::string_view entry : split_path(current_path))
    if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

std::optional<std::string> path_from_login_shell(const std::string& shell, std::optional<std::string_view> current_path,
                                                 const LoginPathOptions& options) {
  const auto started = Clock::now();
  const auto deadline = started + options.limit;

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    log()->warn("reading the login shell's PATH: {}", std::strerror(errno));
    return std::nullopt;
  }
  detail::Descriptor output(pipe_ends[0]);
  detail::Descriptor output_end(pipe_ends[1]);

  base::Spawn child;
  child.open(STDIN_FILENO, "/dev/null", O_RDONLY).dup2(output_end.get(), STDOUT_FILENO);
  child.open(STDERR_FILENO, "/dev/null", O_WRONLY);
  // Nothing else of this process's goes with it, whatever flags a library opened it with.
  child.close_from(STDERR_FILENO + 1);
  // A group of its own, so what the profile starts is killed with the shell; the shell itself goes
  // with this process, which bounds it in time.
  child.own_group().die_with_parent();

  std::string command = "printf '%s' \"$PATH\"";
  std::string login = "-l", run = "-c", program = shell;
  char* argv[] = {program.data(), login.data(), run.data(), command.data(), nullptr};
  pid_t pid = -1;
  const int spawned = child.start(&pid, shell.c_str(), argv, environ);
  output_end.reset();
  if (spawned != 0) {
    log()->warn("reading the login shell's PATH: {}", std::strerror(spawned));
    return std::nullopt;
  }
  ::fcntl(output.get(), F_SETFL, O_NONBLOCK);

  // Output is read while waiting too: a shell that fills the pipe would otherwise never end.
  std::string text;
  bool overflowed = false;
  bool open = true;
  bool exited = false;
  for (;;) {
    if (open) open = drain(output.get(), text, overflowed);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (waited == pid || waited < 0) {
      exited = true;
      break;
    }
    if (Clock::now() >= deadline || stopped(options)) break;
    if (open) {
      pollfd ready{output.get(), POLLIN, 0};
      ::poll(&ready, 1, wait_milliseconds(deadline, options.poll));
    } else {
      ::usleep(static_cast<useconds_t>(wait_milliseconds(deadline, options.poll)) * 1000);
    }
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!stopped(options))
      log()->warn("the login shell did not answer within 5 s; keeping the PATH orbrandd was started with");
    return std::nullopt;
  }
  // The rest of the output, until its end or the time limit: something the profile left
  // running in the background may hold the pipe open.
  while (open) {
    open = drain(output.get(), text, overflowed);
    if (!open || stopped(options)) break;
    const int wait = wait_milliseconds(deadline, options.poll);
    if (wait == 0) break;
    pollfd ready{output.get(), POLLIN, 0};
    ::poll(&ready, 1, wait);
  }

  if (overflowed || !base::utf8::is_valid(text)) return std::nullopt;
  const std::string_view found = base::utf8::trim_white_space(text);
  if (found.find('/') == std::string_view::npos) return std::nullopt;
  return merge_paths(found, current_path.value_or(std::string_view()));
}

namespace {

bool asking() {
  const char* setting = std::getenv("ORBRAND_LOGIN_PATH");
  return setting == nullptr || std::string_view(setting) != "off";
}

// The PATH to set, or nothing to keep the current one.
std::optional<std::string> ask(const std::string& shell, const LoginPathOptions& options) {
  std::optional<std::string_view> current;
  if (const char* path = std::getenv("PATH"); path != nullptr && base::utf8::is_valid(path)) current = path;
  return path_from_login_shell(shell, current, options);
}

void waiting_for_the_shell() { log()->info("waiting for the login shell's PATH"); }

}  // namespace

LoginPathQuestion::LoginPathQuestion(LoginPathOptions options) {
  if (!asking()) return;
  options.stop = stop_.get();
  // Chosen here, before other threads exist: the account lookup and SHELL are read once.
  std::string shell = login_shell();
  base::search_path::expect(&waiting_for_the_shell);
  try {
    asking_ = std::thread([options, shell = std::move(shell)] {
      std::optional<std::string> merged;
      try {
        merged = ask(shell, options);
      } catch (const std::exception& failure) {
        log()->warn("reading the login shell's PATH: {}", failure.what());
      }
      // Waiters go on either way, with the shell's PATH or with the one the daemon started with.
      base::search_path::settle(merged);
      if (merged) log()->info("PATH from the login shell");
    });
  } catch (const std::system_error& failure) {
    base::search_path::settle(std::nullopt);
    failure_ = "no thread could be started to ask the login shell for its PATH: " + failure.code().message();
  }
}

base::Result<void> LoginPathQuestion::started() const {
  if (failure_) return base::fail(*failure_);
  return {};
}

LoginPathQuestion::~LoginPathQuestion() {
  if (!asking_.joinable()) return;
  stop_->store(true);
  asking_.join();
}

}  // namespace orbrandd
