// orbrand-confine run directly (outside bubblewrap): its refusals, each one line and status 126,
// and on success the sockets it hands over and the filter the program then runs under.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "hand_off.hpp"
#include "sandbox_helpers.hpp"

extern char** environ;

namespace {

using namespace sandbox_test;

struct Ran {
  int status = -1;  // exit status
  std::string out, err;
};

// Runs orbrand-confine with `fd3` (or nothing) as its descriptor 3.
Ran run_confine(const std::vector<std::string>& args, int fd3) {
  std::vector<std::string> argv = {built_tools().confine.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, fd3 >= 0 ? 4 : 3);
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  ran.err = read_to_end(err[0]);
  ran.out = read_to_end(out[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

struct Pair {
  int daemon = -1, sandbox = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    daemon = fds[0];
    sandbox = fds[1];
  }
  ~Pair() {
    ::close(daemon);
    ::close(sandbox);
  }
};

// Every descriptor waiting on the daemon's end.
std::vector<int> received(int fd) {
  std::vector<int> fds;
  for (;;) {
    auto message = orbrand_sandbox::hand_off::receive(fd);
    if (message.got <= 0) return fds;
    fds.insert(fds.end(), message.fds.begin(), message.fds.end());
  }
}

class Confine : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM(built_tools().confine.native()); }
};

TEST_F(Confine, RefusalsAreOneLineAndStatus126) {
  const HostListener taken(echo_with_pong());
  const std::string busy = std::to_string(taken.port());
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    bool socket_at_3;
    int other_fd3;
    std::string want;
  };
  const std::string usage = "usage: orbrand-confine --ports [PORT...] -- PROGRAM [ARGUMENT...]";
  const Case cases[] = {
      {"no arguments", {}, true, -1, "orbrand-confine: " + usage + "\n"},
      {"no --ports first", {"--", "/bin/true"}, true, -1, "orbrand-confine: " + usage + "\n"},
      {"no program", {"--ports", "80", "--"}, true, -1, "orbrand-confine: " + usage + "\n"},
      {"no -- at all", {"--ports", "80"}, true, -1, "orbrand-confine: " + usage + "\n"},
      {"a port that is no port", {"--ports", "80x", "--", "/bin/true"}, true, -1,
       "orbrand-confine: not a port: 80x (" + usage + ")\n"},
      {"port 0", {"--ports", "0", "--", "/bin/true"}, true, -1, "orbrand-confine: not a port: 0 (" + usage + ")\n"},
      {"nothing at descriptor 3", {"--ports", "--", "/bin/true"}, false, -1,
       "orbrand-confine: descriptor 3 is not a socket from the daemon\n"},
      {"a file at descriptor 3", {"--ports", "--", "/bin/true"}, false, file,
       "orbrand-confine: descriptor 3 is not a socket from the daemon\n"},
      {"a port it cannot bind", {"--ports", busy, "--", "/bin/true"}, true, -1,
       "orbrand-confine: cannot listen on 127.0.0.1:" + busy + ": Address already in use\n"},
      {"a program it cannot run", {"--ports", "--", "/nonexistent/agent", "--flag"}, true, -1,
       "orbrand-confine: cannot run /nonexistent/agent: No such file or directory\n"},
      {"a program not on the PATH", {"--ports", "--", "no-such-agent-here"}, true, -1,
       "orbrand-confine: cannot run no-such-agent-here: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const Ran ran = run_confine(c.args, c.socket_at_3 ? pair.sandbox : c.other_fd3);
    EXPECT_EQ(ran.status, 126);
    EXPECT_EQ(ran.err, c.want);
    EXPECT_EQ(ran.out, "");
    for (const int fd : received(pair.daemon)) ::close(fd);
  }
  ::close(file);
}

TEST_F(Confine, EndsWithTheProgramsStatus) {
  // It stays as the program's parent (the sandbox's first process), so the status is passed on.
  struct Case {
    std::string_view name;
    std::string script;
    int want;
  };
  const Case cases[] = {
      {"success", "exit 0", 0},
      {"a status of its own", "exit 7", 7},
      {"ended by SIGTERM", "kill -TERM $$", 128 + SIGTERM},
      {"ended by SIGKILL", "kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const Ran ran = run_confine({"--ports", "--", "/bin/sh", "-c", c.script}, pair.sandbox);
    EXPECT_EQ(ran.status, c.want) << ran.err;
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(Confine, HandsOverItsListenersThenRunsTheProgramFiltered) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // What the program finds: descriptor 3 gone, Unix sockets refused, socket pairs and TCP
  // allowed, io_uring, ptrace and process_vm_* refused, and the environment's PATH used to find it.
  const std::string script = R"(
import ctypes, errno, json, os, socket
def attempt(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]
libc = ctypes.CDLL(None, use_errno=True)
def call(result):
    if result < 0:
        raise OSError(ctypes.get_errno(), "refused")
def uring():
    params = ctypes.create_string_buffer(120)
    if libc.syscall(425, 1, params) < 0:
        raise OSError(ctypes.get_errno(), "io_uring_setup")
print(json.dumps({
    "fd3": attempt(lambda: os.fstat(3)),
    "unix": attempt(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)),
    "unix_datagram": attempt(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)),
    "pair": attempt(lambda: socket.socketpair()),
    "tcp": attempt(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM)),
    "io_uring": attempt(uring),
    "ptrace": attempt(lambda: call(libc.ptrace(0, 0, None, None))),
    "process_vm_readv": attempt(lambda: call(libc.process_vm_readv(os.getppid(), None, 0, None, 0, 0))),
}))
)";
  const std::uint16_t port = unused_port();
  Pair pair;
  testing_support::ScopedEnv path("PATH", "/nonexistent:/usr/bin");
  const Ran ran = run_confine({"--ports", std::to_string(port), "--", "python3", "-c", script}, pair.sandbox);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            R"({"fd3": "EBADF", "unix": "EACCES", "unix_datagram": "EACCES", "pair": "ok", "tcp": "ok", "io_uring": "ENOSYS", )"
            R"("ptrace": "EPERM", "process_vm_readv": "EPERM"})"
            "\n");

  // 127.0.0.1 and, where the host has it, ::1: both listening on the port, and the daemon's now.
  const std::vector<int> sockets = received(pair.daemon);
  ASSERT_GE(sockets.size(), 1u);
  ASSERT_LE(sockets.size(), 2u);
  std::vector<std::string> addresses;
  for (const int fd : sockets) {
    int listening = 0;
    socklen_t size = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    EXPECT_EQ(listening, 1);
    sockaddr_storage address{};
    size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      EXPECT_EQ(ntohs(v4.sin_port), port);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      EXPECT_EQ(ntohs(v6.sin6_port), port);
    }
    addresses.emplace_back(text);
    ::close(fd);
  }
  EXPECT_EQ(addresses[0], "127.0.0.1");
  if (addresses.size() == 2) {
    EXPECT_EQ(addresses[1], "::1");
  }
}

}  // namespace
