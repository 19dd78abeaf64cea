// orbrand-confine run directly (outside bubblewrap): its refusals, each one line and status 126,
// and on success the sockets it hands over and the filter the program then runs under. Then
// through the launcher, every road from the sandbox to a Unix socket on the host.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "hand_off.hpp"
#include "orbrand_sandbox/env.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "process_helpers.hpp"
#include "sandbox_helpers.hpp"
#include "tavik_provider/process.hpp"
#include "testing/must.hpp"

// Handed to posix_spawn below, so a change that a test makes to its own environment, such as PATH,
// reaches orbrand-confine.
extern char** environ;

namespace {

using namespace sandbox_test;

// What one run left behind. A process ended by a signal is given as 128 plus the signal's number,
// as a shell would, so one number covers both kinds of ending.
struct Ran {
  int status = -1;  // exit status
  std::string out, err;
};

// Runs orbrand-confine with `fd3` (or nothing) as its descriptor 3.
Ran run_confine(const std::vector<std::string>& args, int fd3) {
  std::vector<std::string> argv = {built_tools().confine.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2], err[2];
  // The close-on-exec flag keeps the original pipe ends out of the started program; the copies
  // made by dup2 at 1 and 2 do not carry it.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: the standard streams first, then descriptor 3,
  // and the sweep that closes the rest last. Sweeping earlier would close the pipe ends and the
  // socket before they were copied.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  // Without a descriptor to pass, the sweep starts at 3 itself, so nothing the test process has
  // open can turn up there by accident.
  posix_spawn_file_actions_addclosefrom_np(&actions, fd3 >= 0 ? 4 : 3);
  std::vector<char*> pointers;
  // These point into the strings of `argv`, which must not change or go away before the spawn. The
  // list ends with a null pointer, as exec requires.
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  // The end of the stream arrives only once every write end is closed, which is why the parent's
  // copies are closed above. Standard error is read to its end before standard output, so a
  // program run this way must write no more to standard output than a pipe holds.
  ran.err = read_to_end(err[0]);
  ran.out = read_to_end(out[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // A signal may interrupt the wait, which then has to be repeated or the child's status would be
  // lost.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// The two ends of the daemon's channel: the test keeps `daemon`, and `sandbox` becomes descriptor
// 3 of orbrand-confine. Sequenced packets keep each message whole, together with the descriptors
// sent along with it. Both ends close with the object.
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
  // Collects across messages until one brings no bytes or fails. The descriptors now belong to the
  // caller, who has to close them.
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

// Compares the whole of standard error, so an extra line or a missing line feed fails as surely as
// a wrong word. Standard output must stay empty, since a program started in spite of the refusal
// could write there.
TEST_F(Confine, RefusalsAreOneLineAndStatus126) {
  // Lives until the test ends, so its port is still taken when the row that asks for it runs.
  const HostListener taken(echo_with_pong());
  const std::string busy = std::to_string(taken.port());
  // An open descriptor that is not a socket, to tell that refusal apart from the one where nothing
  // is open at 3.
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    bool socket_at_3;
    // Used only when `socket_at_3` is false; -1 leaves descriptor 3 closed.
    int other_fd3;
    std::string want;
  };
  const std::string usage = "usage: orbrand-confine --ports [PORT...] -- PROGRAM [ARGUMENT...]";
  // Wrong usage gives the usage line alone; a bad port names the port and puts the usage in
  // parentheses. "80x" shows that leading digits are not enough.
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
    // A new channel for each row, so nothing sent in one run is counted in the next.
    Pair pair;
    const Ran ran = run_confine(c.args, c.socket_at_3 ? pair.sandbox : c.other_fd3);
    EXPECT_EQ(ran.status, 126);
    EXPECT_EQ(ran.err, c.want);
    EXPECT_EQ(ran.out, "");
    // Whatever orbrand-confine sent before it refused belongs to this process now and would stay
    // open through the later rows.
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
  // In the scripts `$$` is the shell itself, so the program ends by the signal and not by an exit:
  // SIGTERM is 15, which gives 143, and SIGKILL is 9, which gives 137.
  const Case cases[] = {
      {"success", "exit 0", 0},
      {"a status of its own", "exit 7", 7},
      {"ended by SIGTERM", "kill -TERM $$", 128 + SIGTERM},
      {"ended by SIGKILL", "kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // No ports are named, so the row is about the status alone.
    const Ran ran = run_confine({"--ports", "--", "/bin/sh", "-c", c.script}, pair.sandbox);
    EXPECT_EQ(ran.status, c.want) << ran.err;
    EXPECT_EQ(ran.err, "");
  }
}

// Runs a Python program that tries each operation and prints one JSON line of results, then looks
// at what arrived on the daemon's end. The two halves belong together: the listeners must have
// left the program's reach, with descriptor 3 closed, yet still be usable on the other side.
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
  // The first folder does not exist, so `python3` is found only if the search goes on to the
  // second. This has to be set before the run, which passes the environment along.
  testing_support::ScopedEnv path("PATH", "/nonexistent:/usr/bin");
  const Ran ran = run_confine({"--ports", std::to_string(port), "--", "python3", "-c", script}, pair.sandbox);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Python prints the keys in the order they were written, so the line can be compared as text.
  // EBADF means that descriptor 3 is closed. ENOSYS for io_uring looks like a kernel without it,
  // where the other refusals say that access is denied.
  EXPECT_EQ(ran.out,
            R"({"fd3": "EBADF", "unix": "EACCES", "unix_datagram": "EACCES", "pair": "ok", "tcp": "ok", "io_uring": "ENOSYS", )"
            R"("ptrace": "EPERM", "process_vm_readv": "EPERM"})"
            "\n");

  // 127.0.0.1 and, where the host has it, ::1: both listening on the port, and the daemon's now.
  const std::vector<int> sockets = received(pair.daemon);
  // One listener on a host without IPv6, two with it.
  ASSERT_GE(sockets.size(), 1u);
  ASSERT_LE(sockets.size(), 2u);
  std::vector<std::string> addresses;
  for (const int fd : sockets) {
    // This option reads 1 only after listen(), so a socket that is merely bound would fail here.
    int listening = 0;
    socklen_t size = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    EXPECT_EQ(listening, 1);
    // Large enough for either family; the family field then decides how the bytes are read.
    sockaddr_storage address{};
    // getsockopt wrote the size of its own result into `size`, so it is set again to the full room
    // for the address.
    size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // The longest IPv6 text with its closing zero, which leaves room for IPv4 too.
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
  // The order is part of the check: the IPv4 listener arrives first and ::1, if present, second.
  EXPECT_EQ(addresses[0], "127.0.0.1");
  if (addresses.size() == 2) {
    EXPECT_EQ(addresses[1], "::1");
  }
}

// Each road gives "ok" or the error's name; a road that made a socket goes on to the host's
// listeners with it.
const char* const roads_script = R"py(
import ctypes, errno, json, socket, subprocess, sys
cfg = json.loads(sys.argv[-1])
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.syscall.argtypes = [ctypes.c_long] + [ctypes.c_ulong] * 4
SOCKET, SOCKETPAIR, USERFAULTFD, KEYCTL = 41, 53, 323, 250

def errname(e):
    return errno.errorcode.get(e, str(e))

def syscall(*args):
    result = libc.syscall(*(list(args) + [0] * (5 - len(args))))
    if result < 0:
        raise OSError(ctypes.get_errno(), "refused")
    return result

def attempt(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errname(e.errno)

def raw_socket(family, kind):
    return socket.socket(fileno=syscall(SOCKET, family, kind, 0))

def raw_pair(family, kind):
    fds = (ctypes.c_int * 2)()
    syscall(SOCKETPAIR, family, kind, 0, ctypes.addressof(fds))
    return socket.socket(fileno=fds[0]), socket.socket(fileno=fds[1])

kept = []
def pair_end(kind):
    pair = socket.socketpair(socket.AF_UNIX, kind)
    kept.append(pair)  # the other end stays open, as a child's would
    return pair[0]

def stream_to_host(make):
    def go():
        s = make()
        s.connect(cfg["stream"])
        s.sendall(b"from the sandbox")
    return attempt(go)

def datagram_to_host(make, connect):
    def go():
        s = make()
        if connect:
            s.connect(cfg["datagram"])
            s.send(b"from the sandbox")
        else:
            s.sendto(b"from the sandbox", cfg["datagram"])
    return attempt(go)

def node_children():
    script = (
        "const c = require('child_process');"
        "const out = c.execFileSync('/bin/echo', ['child']).toString().trim();"
        "const k = c.spawn(process.execPath, ['-e', 'process.send(1)'], {stdio: ['pipe', 'pipe', 'pipe', 'ipc']});"
        "k.on('message', () => { console.log(out + ' and ipc'); k.kill(); });")
    ran = subprocess.run([cfg["node"], "-e", script], capture_output=True, text=True, timeout=120)
    return ran.stdout.strip() or ran.stderr.strip()

print(json.dumps({
    "libc socket(AF_UNIX)": stream_to_host(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)),
    "raw socket, family 1|1<<32": stream_to_host(lambda: raw_socket(1 | 1 << 32, socket.SOCK_STREAM)),
    "raw socket, family 0xffffffff00000001": stream_to_host(lambda: raw_socket(0xffffffff00000001, socket.SOCK_STREAM)),
    "raw datagram socket, family 1|1<<32, sendto(path)":
        datagram_to_host(lambda: raw_socket(1 | 1 << 32, socket.SOCK_DGRAM), False),
    "datagram pair, sendto(path)":
        datagram_to_host(lambda: pair_end(socket.SOCK_DGRAM), False),
    "datagram pair, connect(path) and send":
        datagram_to_host(lambda: pair_end(socket.SOCK_DGRAM), True),
    "raw datagram pair, type 2|1<<32, sendto(path)":
        datagram_to_host(lambda: raw_pair(1, socket.SOCK_DGRAM | 1 << 32)[0], False),
    "raw stream pair, family 1|1<<32": attempt(lambda: raw_pair(1 | 1 << 32, socket.SOCK_STREAM)),
    "stream pair, sendto(path)": datagram_to_host(lambda: pair_end(socket.SOCK_STREAM), False),
    "stream pair, connect(path)": stream_to_host(lambda: pair_end(socket.SOCK_STREAM)),
    "sequenced-packet pair, sendto(path)":
        datagram_to_host(lambda: pair_end(socket.SOCK_SEQPACKET), False),
    "AF_VSOCK": attempt(lambda: socket.socket(40, socket.SOCK_STREAM)),
    "AF_PACKET": attempt(lambda: socket.socket(17, socket.SOCK_DGRAM)),
    "AF_NETLINK, device events": attempt(lambda: socket.socket(16, socket.SOCK_RAW, 15)),
    "userfaultfd": attempt(lambda: syscall(USERFAULTFD, 0)),
    "keyctl, the session keyring": attempt(lambda: syscall(KEYCTL, 0, 0xfffffffd)),
    "AF_INET": attempt(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM)),
    "AF_INET6": attempt(lambda: socket.socket(socket.AF_INET6, socket.SOCK_STREAM)),
    "AF_NETLINK, routes": attempt(lambda: socket.socket(16, socket.SOCK_RAW, 0)),
    "stream pair": attempt(lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)),
    "sequenced-packet pair": attempt(lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)),
    "getaddrinfo(localhost)": attempt(lambda: socket.getaddrinfo("localhost", 80)),
    "node starts its children": node_children(),
}), flush=True)
)py";

// A Unix socket bound on the host at the path: a listening stream socket or a datagram socket.
int host_unix_socket(const std::filesystem::path& path, int type) {
  // The caller owns the descriptor. Binding creates the socket's file at `path`, and that file is
  // what the sandboxed program tries to reach.
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the path's closing zero has to fit as well: with the 108 bytes Linux
  // gives, a path may have at most 107.
  EXPECT_LT(path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // Only stream sockets listen. Nobody accepts here: the kernel completes a connection into the
  // queue by itself, and it then shows as readable, which the test relies on at its end. A
  // datagram socket is ready once it is bound.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

// Starts a real sandboxed Python program that tries every road and prints a single JSON object.
// The test checks it from two sides: the error each road reported inside, and whether anything is
// waiting on the two host sockets. The second check would catch a road that reported an error
// after its bytes had got through.
TEST(ConfinedAgent, NoRoadReachesAUnixSocketOnTheHost) {
  REQUIRE_SANDBOX();
  const std::string node = "/usr/bin/node";
  REQUIRE_PROGRAM(node);
  testing_support::TempHome scratch;
  // Resolved, so that the socket paths given to the program match the paths at which the folders
  // are mounted.
  const std::filesystem::path t = std::filesystem::canonical(scratch.path());
  const std::filesystem::path bot = t / "bot";
  std::filesystem::create_directories(bot / "home");
  std::filesystem::create_directories(bot / "tmp");
  // Beside the bot's folder, in plain sight of the sandbox as journald's and syslog's are: the
  // scratch folder lies in the sandbox's own /tmp, so it is shown there again.
  const base::Fd stream(host_unix_socket(t / "stream.sock", SOCK_STREAM));
  const base::Fd datagram(host_unix_socket(t / "datagram.sock", SOCK_DGRAM));
  const nlohmann::json cfg = {
      {"stream", (t / "stream.sock").string()}, {"datagram", (t / "datagram.sock").string()}, {"node", node}};

  using namespace orbrand_sandbox::seatbelt;
  // The scratch folder is revealed read-only, with only the bot's folder inside it writable. A
  // read-only mount does not stop a connect to a socket's file, so the refusals have to come from
  // the filter on system calls and not from the mounts.
  const auto launcher = MUST(reveal(writable(Confinement{}, bot), t).launcher(built_tools()));
  tavik_provider::SessionConfig config;
  config.cwd = bot;
  // The program sees only the variables set on the next line, none from the test's own
  // environment.
  config.clear_env = true;
  config.env = orbrand_sandbox::env::for_run(bot / "home", bot / "tmp", std::nullopt);
  // Done before the launch is built from this config, so that the launch includes what the
  // launcher sets.
  launcher.configure(config);
  // The settings travel as the last argument, which the script reads as `sys.argv[-1]`.
  auto spawn = tavik_provider_test::python_child(roads_script, {cfg.dump()});
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.cwd = config.cwd;
  spawn.env = config.env;
  auto [process, events] = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));
  // The script prints once, after its last attempt, so the first event is the whole result. The
  // wait is long because the script also starts node, which starts children of its own.
  const auto first = tavik_provider_test::next_event(events, std::chrono::seconds(120));
  ASSERT_TRUE(first);
  // If the first event is no message, such as the program's end, this list is empty and the next
  // check stops the test before lines[0] is read.
  const auto lines = tavik_provider_test::messages({*first});
  ASSERT_EQ(lines.size(), 1u) << "the agent ended early";
  const auto result = nlohmann::json::parse(lines[0]);

  struct Road {
    std::string_view name;
    // More than one answer is listed where the kernel or the host may differ, such as IPv6 being
    // absent.
    std::vector<std::string> want;  // one of
  };
  // The filter's answer for sockets, and distinct from ENOENT or ECONNREFUSED, which would mean
  // that the attempt had got as far as looking for the path or the listener.
  const std::vector<std::string> refused = {"EACCES"};
  // The names must match the script's keys exactly. The rows with `1<<32` fill the upper half of a
  // 64-bit register: 1|1<<32 is 4294967297, but the kernel reads the family as a 32-bit int and
  // sees 1, AF_UNIX. A filter that compared all 64 bits with 1 would let it pass. Type 2|1<<32 is
  // a datagram socket in the same way.
  const Road roads[] = {
      {"libc socket(AF_UNIX)", refused},
      {"raw socket, family 1|1<<32", refused},
      {"raw socket, family 0xffffffff00000001", refused},
      {"raw datagram socket, family 1|1<<32, sendto(path)", refused},
      {"datagram pair, sendto(path)", refused},
      {"datagram pair, connect(path) and send", refused},
      {"raw datagram pair, type 2|1<<32, sendto(path)", refused},
      {"raw stream pair, family 1|1<<32", refused},
      // A connected stream takes no address.
      {"stream pair, sendto(path)", {"EISCONN", "EOPNOTSUPP"}},
      {"stream pair, connect(path)", {"EISCONN"}},
      // The kernel drops the address: the bytes go to the other end, which the listeners check.
      {"sequenced-packet pair, sendto(path)", {"ok"}},
      {"AF_VSOCK", refused},
      {"AF_PACKET", refused},
      {"AF_NETLINK, device events", refused},
      {"userfaultfd", {"EPERM"}},
      {"keyctl, the session keyring", {"EPERM"}},
      // What the agents need.
      {"AF_INET", {"ok"}},
      {"AF_INET6", {"ok", "EAFNOSUPPORT"}},
      {"AF_NETLINK, routes", {"ok"}},
      {"stream pair", {"ok"}},
      {"sequenced-packet pair", {"ok"}},
      {"getaddrinfo(localhost)", {"ok"}},
      {"node starts its children", {"child and ipc"}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // Stops here on a missing name, because the lookup below would throw.
    ASSERT_TRUE(result.contains(road.name));
    const std::string got = result.at(std::string(road.name)).get<std::string>();
    EXPECT_TRUE(std::find(road.want.begin(), road.want.end(), got) != road.want.end())
        << "got " << got << ", want one of " << ::testing::PrintToString(road.want);
  }
  // Together with the lookups above, equal counts mean that both sides name the same roads, so an
  // attempt added to the script without a row here fails.
  EXPECT_EQ(result.size(), std::size(roads)) << result.dump();

  // Every attempt was over before the line: whatever had reached the host would be waiting now.
  pollfd waiting[] = {{stream.get(), POLLIN, 0}, {datagram.get(), POLLIN, 0}};
  // A timeout of 0 looks without waiting, and poll returns how many sockets have something: a
  // queued connection on the stream socket or a datagram on the other would make it at least 1.
  EXPECT_EQ(::poll(waiting, 2, 0), 0) << "a road reached the host: stream " << waiting[0].revents << ", datagram "
                                      << waiting[1].revents;
  // The program is ended only after the host's sockets were examined; the remaining events are
  // then read to their end.
  process->shutdown();
  tavik_provider_test::all_events(events);
}

}  // namespace
