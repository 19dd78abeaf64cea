/*
 * Starts a Python fake from the source tree as a child process and waits for its first output
 * line, which is either a socket path or a port on loopback. Failures do not throw: the
 * constructor stores a message in error_ and returns, so the destructor still runs and stop()
 * clears away whatever was started.
 */
#include "testing/fake_service.hpp"

#include "testing/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testing_support {

FakeService::FakeService(const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, std::chrono::milliseconds start_limit) {
  const std::string script = (source_dir() / "tests" / "fakes" / (name + ".py")).string();
  std::vector<std::string> argv = {"/usr/bin/python3", script};
  argv.insert(argv.end(), args.begin(), args.end());

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 makes as its
  // standard output survives.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so whatever it starts goes with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> arg_ptrs;
  for (auto& a : argv) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  // Take the pointers only once the strings are all in place: growing the vector later would leave
  // them dangling.
  std::vector<char*> env_ptrs;
  for (auto& e : env_store) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // With the parent's write end closed, a child that dies shows up as end of input below.
  out_ = out[0];
  // posix_spawn returns its error number and does not set errno. The pid is reset so that stop()
  // signals nothing.
  if (rc != 0) {
    pid_ = -1;
    error_ = "starting " + script + ": " + std::strerror(rc);
    return;
  }

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  // The line may arrive in pieces, so reading goes on until its newline.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "fake service " + name + " printed no port within " + std::to_string(start_limit.count()) + " ms";
      return;
    }
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      error_ = "fake service " + name + " ended before printing its port";
      return;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (line.front() == '/') {
    socket_path_ = line.substr(0, line.find('\n'));
    return;
  }
  // Parsing stops at the newline, so "8080\n" gives 8080; a line without leading digits gives 0
  // and is refused.
  const unsigned long port = std::strtoul(line.c_str(), nullptr, 10);
  if (port == 0 || port > 65535) {
    error_ = "fake service " + name + " printed no port: " + line;
    return;
  }
  port_ = static_cast<std::uint16_t>(port);
}

FakeService::~FakeService() { stop(); }

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The negative pid kills the whole process group. Both members are reset, so a second call, such
// as the destructor's, does nothing.
void FakeService::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Retried when a signal interrupts it, so that the child is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

}  // namespace testing_support
