// orbrand-confine: the last step inside an agent's sandbox before the agent itself. It listens on
// the sandbox's loopback ports that the agent may use, hands those sockets to the daemon over
// descriptor 3 (which relays them to the host), closes that descriptor, forbids Unix-domain
// sockets (but stream pairs), socket families an agent has no use for, io_uring, reaching into
// other processes and a few calls nothing here needs with a seccomp filter, bounds the sandbox's
// processes, and runs the agent
// as its child. It is the sandbox's first process (bubblewrap runs it as pid 1): it stays, under
// the same filter and closed to every other process, reaping orphans, and ends with the agent's
// status (128 and the signal's number when a signal ended it) as soon as the agent ends: the
// kernel then ends every other process of the sandbox, so nothing the agent leaves behind keeps
// running.
//
//   orbrand-confine --ports [PORT...] -- PROGRAM [ARGUMENT...]
//
// Before the sandbox the daemon runs it in bubblewrap's place (outside.hpp): it joins the
// launch's process group where the daemon made one, makes the launch the OOM killer's first
// choice, mounts the sandbox's bounded scratch, stages in it what the sandbox is shown from the
// daemon's descriptors and executes bubblewrap:
//
//   orbrand-confine --outside [--cgroup PROCS-FILE] [--given COUNT PLACE...] -- BWRAP [ARGUMENT...]
//
// Where the user's process limit is what bounds the sandboxes, it enters the user namespace that
// all the daemon's sandboxes start from (that of the holder PID, checked by its inode number),
// with that limit set to the bound all of them share, and executes bubblewrap there:
//
//   orbrand-confine --together PID INODE BOUND -- PROGRAM [ARGUMENT...]
//
// and the holder of that namespace is itself:
//
//   orbrand-confine --hold-namespace
//
// Any failure is one line on standard error and exit status 126, so the session's exit text
// names the cause; the agent is never run without the filter.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fail.hpp"
#include "hand_off.hpp"
#include "outside.hpp"
#include "orbrand_sandbox/bounds.hpp"

namespace {

using confine::fail;
using confine::fail_with;
using confine::failed;

constexpr int hand_off_fd = 3;

struct Usage {
  std::vector<std::uint16_t> ports;
  char** program = nullptr;  // the program and its arguments, null-terminated
};

Usage read_usage(int argc, char** argv) {
  const std::string usage = "usage: orbrand-confine --ports [PORT...] -- PROGRAM [ARGUMENT...]";
  if (argc < 2 || std::string_view(argv[1]) != "--ports") fail(usage);
  Usage read;
  int i = 2;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view text = argv[i];
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
      fail("not a port: " + std::string(text) + " (" + usage + ")");
    read.ports.push_back(static_cast<std::uint16_t>(value));
  }
  if (i + 1 >= argc) fail(usage);
  read.program = argv + i + 1;
  return read;
}

int listen_on(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    // Only ::1: the IPv4 socket serves 127.0.0.1.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int code = errno;
    ::close(fd);
    return -code;
  }
  return fd;
}

std::vector<int> listen_on_ports(const std::vector<std::uint16_t>& ports) {
  std::vector<int> sockets;
  for (const std::uint16_t port : ports) {
    const int v4 = listen_on(AF_INET, port);
    if (v4 < 0) fail_with("cannot listen on 127.0.0.1:" + std::to_string(port), -v4);
    sockets.push_back(v4);
    // A namespace without IPv6 (or without ::1) simply has no second socket.
    const int v6 = listen_on(AF_INET6, port);
    if (v6 >= 0) {
      sockets.push_back(v6);
    } else if (-v6 != EAFNOSUPPORT && -v6 != EADDRNOTAVAIL) {
      fail_with("cannot listen on [::1]:" + std::to_string(port), -v6);
    }
  }
  return sockets;
}

// The kernel reads a socket family or type as an int: only the low 32 bits of the argument
// count, so every comparison below looks at those alone (or refuses whatever has high bits set).
constexpr std::uint64_t low_half = 0xffffffff;

// The families an agent's socket() may make: IP for the loopback ports and the egress proxy, and
// route netlink, which getaddrinfo and Node's interface list read (inside the sandbox's network
// namespace it shows only that namespace).
constexpr int socket_families[] = {AF_INET, AF_INET6, AF_NETLINK};
constexpr int largest_family = *std::max_element(std::begin(socket_families), std::end(socket_families));

// The only kinds of socket pair: Node starts its children over SOCK_STREAM pairs. Neither kind
// takes an address once connected (a stream refuses one, a sequenced-packet pair ignores it);
// a datagram end would send to any Unix socket on the host by its path.
constexpr int pair_types[] = {SOCK_STREAM, SOCK_SEQPACKET};
constexpr std::uint64_t socket_type_mask = 0xf;  // SOCK_TYPE_MASK: the rest are SOCK_CLOEXEC and the like

// Calls nothing in an agent needs that open roads out of the sandbox: userfaultfd and bpf serve
// kernel exploits, the key calls reach the session keyring the daemon was started with, and
// perf_event_open watches other processes.
constexpr int refused_calls[] = {SCMP_SYS(userfaultfd), SCMP_SYS(keyctl),   SCMP_SYS(add_key),
                                 SCMP_SYS(request_key), SCMP_SYS(bpf),      SCMP_SYS(perf_event_open),
                                 SCMP_SYS(pidfd_getfd)};

bool listed(std::span<const int> values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Refuses `call` unless its first argument is one of `families`, whose largest is `largest`: a
// value above the largest (any high bit set included) is refused outright, and each value below
// it that is not listed by its low 32 bits.
int refuse_other_families(scmp_filter_ctx filter, int call, std::span<const int> families, int largest) {
  int result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 1,
                                  SCMP_A0_64(SCMP_CMP_GT, static_cast<std::uint64_t>(largest)));
  for (int family = 0; result == 0 && family < largest; ++family)
    if (!listed(families, family))
      result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 1,
                                  SCMP_A0_64(SCMP_CMP_MASKED_EQ, low_half, static_cast<std::uint64_t>(family)));
  return result;
}

// Unix-domain sockets reach anything on the host by path (the session bus, journald, other
// agents, the daemon), which a network namespace does not stop; io_uring could open one around
// the rules. A process that could drive another one (ptrace, or writing its memory) would make it
// run calls of its choosing.
void install_filter() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) fail("cannot make the socket filter");
  // Calls from another architecture's table (i386 on x86-64, say) would go around the numbers
  // below: they end the process instead.
  int result = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  if (result == 0) result = refuse_other_families(filter, SCMP_SYS(socket), socket_families, largest_family);
  // Of netlink, only the routing tables: the other protocols reach the kernel's audit, device
  // events and the like.
  if (result == 0)
    result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 2,
                                SCMP_A0_64(SCMP_CMP_MASKED_EQ, low_half, AF_NETLINK),
                                SCMP_A2_64(SCMP_CMP_NE, NETLINK_ROUTE));
  if (result == 0) {
    const int unix_only[] = {AF_UNIX};
    result = refuse_other_families(filter, SCMP_SYS(socketpair), unix_only, AF_UNIX);
  }
  for (int type = 0; result == 0 && type <= static_cast<int>(socket_type_mask); ++type)
    if (!listed(pair_types, type))
      result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 1,
                                  SCMP_A1_64(SCMP_CMP_MASKED_EQ, socket_type_mask, static_cast<std::uint64_t>(type)));
  for (const int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    if (result == 0) result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  for (const int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)}) {
    if (result == 0) result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0);
  }
  for (const int call : refused_calls) {
    if (result == 0) result = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0);
  }
  if (result == 0) result = ::seccomp_load(filter);
  ::seccomp_release(filter);
  if (result != 0) fail_with("cannot install the socket filter", -result);
}

// The kernel counts RLIMIT_NPROC for the user in each user namespace as well as in the user's
// own: set here, inside the sandbox's namespace, it bounds this sandbox's processes alone, and a
// fork bomb in it ends at the bound instead of taking every process the user may start. (The
// kernel never bounds the processes of the host's root this way.)
// The sandbox takes a sixteenth of the limit it started with (the one all sandboxes share, or
// the user's), so neither one agent nor several keep the others, the user or the daemon from
// starting processes.
void bound_processes() {
  rlimit inherited{};
  if (::getrlimit(RLIMIT_NPROC, &inherited) != 0) fail_with("cannot read the process limit", errno);
  rlim_t bound = orbrand_sandbox::bounds::processes;
  if (inherited.rlim_cur != RLIM_INFINITY)
    bound = std::min(bound, std::max<rlim_t>(inherited.rlim_cur / orbrand_sandbox::bounds::part, 1));
  const rlimit set{bound, bound};
  if (::setrlimit(RLIMIT_NPROC, &set) != 0) fail_with("cannot bound the sandbox's processes", errno);
}

// The status a waited-for process ended with, as a shell gives it.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs the program as a child and stays as the sandbox's first process, already under the filter.
// Not dumpable, so no process of the same user may attach to it or write /proc/1/mem, whatever
// Yama allows (only CAP_SYS_PTRACE in the sandbox's namespace could, and no process there has
// it); the agent's exec makes the agent dumpable again.
[[noreturn]] void run_as_first_process(char** program) {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail_with("cannot close the sandbox's first process", errno);
  const pid_t agent = ::fork();
  if (agent < 0) fail_with("cannot start the agent", errno);
  if (agent == 0) {
    ::execvp(program[0], program);
    fail_with(std::string("cannot run ") + program[0], errno);
  }
  // Orphans of the agent come here and are reaped; the sandbox ends with the agent, whatever it
  // left behind (a child in a session of its own, say), which would otherwise keep the launch
  // going and act with its token.
  for (;;) {
    int status = 0;
    const pid_t ended = ::wait(&status);
    if (ended == agent) std::_Exit(exit_status(status));
    if (ended < 0 && errno != EINTR) std::_Exit(failed);  // no child left: cannot be while the agent runs
  }
}

}  // namespace

unsigned long long number_or_fail(const char* text, std::string_view what) {
  const std::string_view digits = text;
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) fail("not " + std::string(what) + ": " + text);
  return value;
}

// The kernel counts a process against RLIMIT_NPROC in every user namespace it lies beneath, each
// level against the limit its namespace's maker had: every sandbox made from this one namespace,
// with the limit set to the bound here, counts in it, and all of them together stop at the bound.
// The user and the daemon keep the rest of the user's limit.
[[noreturn]] void run_together(int argc, char** argv) {
  if (argc < 7 || std::string_view(argv[5]) != "--")
    fail("usage: orbrand-confine --together PID INODE BOUND -- PROGRAM [ARGUMENT...]");
  const auto pid = number_or_fail(argv[2], "a process id");
  const auto inode = number_or_fail(argv[3], "an inode number");
  const auto bound = static_cast<rlim_t>(number_or_fail(argv[4], "a process bound"));
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/user";
  const int space = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (space < 0) fail_with("cannot open the sandboxes' namespace " + path, errno);
  struct stat found {};
  // Its number may have gone to another process meanwhile.
  if (::fstat(space, &found) != 0 || found.st_ino != inode) fail("the sandboxes' namespace has gone");
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) fail_with("cannot read the process limit", errno);
  if (limit.rlim_max != RLIM_INFINITY && bound > limit.rlim_max) fail("the process bound is above the user's limit");
  limit.rlim_cur = limit.rlim_max = bound;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) fail_with("cannot bound the sandboxes' processes", errno);
  if (::setns(space, CLONE_NEWUSER) != 0) fail_with("cannot enter the sandboxes' namespace", errno);
  ::close(space);
  ::execv(argv[6], argv + 6);
  fail_with(std::string("cannot run ") + argv[6], errno);
}

// A user namespace of its own, with the user's ids mapped to themselves, held until the daemon
// closes standard input; "ready" on standard output once it can be entered.
[[noreturn]] void hold_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t daemon = ::getppid();
  if (::unshare(CLONE_NEWUSER) != 0) fail_with("cannot make the sandboxes' namespace", errno);
  // Gaining the namespace's capabilities cleared both: the launches open this process's namespace
  // through /proc, which a process that may not be dumped keeps to itself.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) fail_with("cannot open the sandboxes' namespace", errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != daemon) fail("the daemon has gone");
  auto write_to = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int code = errno;
    if (fd >= 0) ::close(fd);
    if (!written) fail_with(std::string("cannot write ") + file, code);
  };
  write_to("/proc/self/setgroups", "deny");
  write_to("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  write_to("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) fail_with("cannot say it is ready", errno);
  for (;;) {
    char byte;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) std::_Exit(0);
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--outside") confine::run_outside(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "--together") run_together(argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "--hold-namespace") hold_namespace();
  const Usage usage = read_usage(argc, argv);

  struct stat hand_off {};
  if (::fstat(hand_off_fd, &hand_off) != 0 || !S_ISSOCK(hand_off.st_mode))
    fail("descriptor 3 is not a socket from the daemon");

  const std::vector<int> sockets = listen_on_ports(usage.ports);
  if (const int error = orbrand_sandbox::hand_off::send(hand_off_fd, sockets); error != 0)
    fail_with("cannot hand the ports to the daemon", error);
  // The daemon holds its own copies now; the agent gets none of these.
  for (const int fd : sockets) ::close(fd);
  ::close(hand_off_fd);

  // bubblewrap sets PWD to the working folder; the daemon never sets it, so taking it out again
  // leaves the agent exactly the environment the daemon gave it.
  ::unsetenv("PWD");
  bound_processes();
  install_filter();
  run_as_first_process(usage.program);
}
