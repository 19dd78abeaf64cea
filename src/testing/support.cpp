/*
 * Gives tests their common tools: running a program and collecting its output, changing the
 * environment or the process limit for a scope, and counting the threads and descriptors this
 * process holds. run does the work for python and for probes elsewhere. TempHome, ScopedEnv and
 * NoMoreProcesses save the old state when made and put it back when destroyed, so overlapping ones
 * have to end in reverse order.
 */
#include "testing/support.hpp"

#include "base/search_path.hpp"
#include "base/spawn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testing_support {

// Only the exact text "true" counts; "1" or "TRUE" does not.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::filesystem::path source_dir() { return ORBRAND_SOURCE_DIR; }
std::filesystem::path binary_dir() { return ORBRAND_BINARY_DIR; }

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Returns once the program has ended and both its outputs are closed, with no time limit; a
// process it leaves behind with an output open prolongs the wait. If the pipes or the spawn fail,
// the reason is in err.
RunOutput run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& extra_env) {
  RunOutput result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipes' own descriptors out of the child, which gets just the copies on
  // 0, 1 and 2. With in_pipe[1] inherited it would never see the end of its input.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    result.err = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An extra entry replaces the inherited one of its name: a program reads the first of two.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string_view inherited(*e);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                      [&](const std::string& extra) { return name_of(extra) == name_of(inherited); });
    if (!replaced) env_store.emplace_back(inherited);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }

  // Feed standard input and drain both outputs together so no pipe fills up.
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Without input the pipe is closed at once, so a program that reads meets the end. Otherwise
  // writes must not block: a large one would wait for a child that itself waits for its output to
  // be drained.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    // Maps each poll slot to its stream, as closed ones take no slot. With the output closed but
    // the errors and input open, slot 0 is stream 1 (errors) and slot 1 is stream 2 (input).
    int which[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      which[n++] = 2;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Hang-ups and errors set revents too, so a closed far end is noticed by the read or write
      // below.
      if (!p[k].revents) continue;
      if (which[k] == 2) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // An error other than a full pipe gives up the rest of the input; counting it as written
        // makes the next test close the descriptor.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      int i = which[k];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is told as shells do: SIGKILL, 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. Nothing
// reserves it after the return, so it should be used soon.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Defined only when the program links the UndefinedBehaviorSanitizer's runtime, whose checks of
// dynamic types call it.
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*);

// A weak symbol that nothing defines has a null address.
bool under_undefined_sanitizer() { return &__ubsan_handle_dynamic_type_cache_miss != nullptr; }

// Meant for comparing a count taken before some work with one taken after it, so threads that
// would start once and stay are started before counting.
OwnResources own_resources() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own after the program's first one; have it started
  // before the first count, or it shows up as a thread someone left behind.
  static const bool sanitizer_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_thread_started;
#endif
  // The thread that starts long-lived children lasts as long as the process once it is up.
  base::start_spawn_keeper();
  OwnResources out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    (void)entry;
    ++out.threads;
  }
  // Sorted by number rather than by text, so that 9 comes before 10 and two lists compare line by
  // line.
  std::vector<std::pair<int, std::string>> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    // The listing's own descriptor is left out (or already gone when it is read).
    if (link_error || (target.starts_with("/proc/") && target.ends_with("/fd"))) continue;
    open.emplace_back(std::stoi(name), target);
  }
  std::sort(open.begin(), open.end());
  for (const auto& [number, target] : open) out.descriptors.push_back(std::to_string(number) + " -> " + target);
  return out;
}

RunOutput python(const std::string& script, const std::vector<std::string>& args,
                 const std::string& input) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

// Tests change the environment while an engine they started reads it.
using base::search_path::set_variable;

// ORBRAND_HOME points to a fresh folder for the object's life; create_directory is false for an
// existing name, so no other run's folder is taken.
TempHome::TempHome() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("orbrand-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      break;
    }
  }
  if (const char* prev = std::getenv("ORBRAND_HOME")) {
    previous_ = prev;
    // Tells a variable that was empty from one that was not set, which the destructor unsets
    // again.
    had_previous_ = true;
  }
  set_variable("ORBRAND_HOME", path_.c_str());
}

TempHome::~TempHome() {
  if (had_previous_)
    set_variable("ORBRAND_HOME", previous_.c_str());
  else
    ::unsetenv("ORBRAND_HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void set_env(const char* name, const char* value) { set_variable(name, value); }

// A null value unsets the variable for the scope.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    previous_ = old;
    had_previous_ = true;
  }
  if (value)
    set_variable(name, value);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_previous_)
    set_variable(name_.c_str(), previous_.c_str());
  else
    ::unsetenv(name_.c_str());
}

// The limit counts the processes and threads of the real user, so with this process already there
// a further fork fails with EAGAIN, unless the user is privileged. Only the soft limit is lowered,
// because an ordinary user may raise it again up to the hard one.
NoMoreProcesses::NoMoreProcesses() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  before_soft_ = limit.rlim_cur;
  limit.rlim_cur = 1;
  EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
}

NoMoreProcesses::~NoMoreProcesses() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  limit.rlim_cur = before_soft_;
  EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
}

// The account is looked up at the first call and the answer kept.
unsigned ordinary_uid() {
  static const unsigned uid = ::getpwuid(1000) != nullptr ? 1000 : 65534;
  return uid;
}

}  // namespace testing_support
