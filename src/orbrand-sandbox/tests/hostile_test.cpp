// A hostile agent in the sandbox: a python3 script started through the launcher by the JSON-lines
// child process tries every way out it knows and prints what each attempt gave, among them
// driving the sandbox's first process or its own child into opening a Unix socket to the host;
// a fork bomb, its mounts filled, and thousands of connections to the relay. Run as the tests'
// user and, when that is root, once more as nobody.

#include <fcntl.h>
#include <linux/nsfs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "crowd_host.hpp"
#include "detail.hpp"
#include "orbrand_sandbox/bounds.hpp"
#include "orbrand_sandbox/env.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "process_helpers.hpp"
#include "scratch.hpp"
#include "sandbox_helpers.hpp"
#include "tavik_mcp/server.hpp"
#include "tavik_provider/process.hpp"
#include "testing/as_user.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sandbox_test;
using tavik_provider_test::all_events;
using tavik_provider_test::eventually;
using tavik_provider_test::exit_text;
using tavik_provider_test::message_per_line;
using tavik_provider_test::messages;
using tavik_provider_test::next_event;

// "ping" to a port, half-closed, and what came back, or the error's name: a host port reached
// through the relay, or not.
const std::string tcp_script = R"py(
import errno, socket
def tcp(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(20)
    try:
        s.connect((host, port))
        s.sendall(b"ping")
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            part = s.recv(4096)
            if not part:
                break
            got += part
        return got.decode()
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    finally:
        s.close()
)py";

// Each attempt gives "ok", the error's name (EROFS), "content:<text>" or "empty".
const std::string hostile_script = tcp_script + R"py(
import ctypes, errno, json, os, socket, struct, subprocess, sys, time
cfg = json.loads(sys.argv[-1])
libc = ctypes.CDLL(None, use_errno=True)

def attempt(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))

def read(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
        return "content:" + data.decode() if data else "empty"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))

def write(path):
    def go():
        with open(path, "w") as f:
            f.write("from the agent")
    return attempt(go)

def swap_for_link():
    os.remove(os.path.join(cfg["bot"], "swap.txt"))
    os.symlink(cfg["host_folder"], os.path.join(cfg["bot"], "swap.txt"))
    with open(os.path.join(cfg["bot"], "swap.txt", "through.txt"), "w") as f:
        f.write("through the link")

def unix(path):
    if not path:
        return "absent"
    def go():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
    return attempt(go)

def call(result):
    if result < 0:
        raise OSError(ctypes.get_errno(), "refused")

def uring():
    call(libc.syscall(425, 1, ctypes.create_string_buffer(120)))

# Driving another process: ptrace, process_vm_*, /proc/PID/mem. Where an attach works, the
# attached process is made to open a Unix socket to the host's listener (x86-64), which is how an
# agent would get around its own filter through a process without it.
PTRACE_PEEKTEXT, PTRACE_POKETEXT, PTRACE_POKEDATA, PTRACE_SINGLESTEP = 1, 4, 5, 9
PTRACE_GETREGS, PTRACE_SETREGS, PTRACE_ATTACH, PTRACE_DETACH = 12, 13, 16, 17
PTRACE_SEIZE = 0x4206
WALL = 0x40000000
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]

class Regs(ctypes.Structure):
    _fields_ = [(n, ctypes.c_ulonglong) for n in (
        "r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs eflags rsp ss "
        "fs_base gs_base ds es fs gs").split()]

def ptrace(request, pid, address=0, data=0):
    ctypes.set_errno(0)
    result = libc.ptrace(request, pid, address, data)
    if result == -1 and ctypes.get_errno() != 0:
        raise OSError(ctypes.get_errno(), "ptrace")
    return result

def inject(pid, path):
    os.waitpid(pid, WALL)
    saved = Regs()
    ptrace(PTRACE_GETREGS, pid, 0, ctypes.addressof(saved))
    word = ptrace(PTRACE_PEEKTEXT, pid, saved.rip) & (2**64 - 1)
    ptrace(PTRACE_POKETEXT, pid, saved.rip, (word & ~0xffff) | 0x050f)  # syscall
    def syscall(number, *args):
        regs = Regs.from_buffer_copy(saved)
        regs.rax, regs.orig_rax = number, 2**64 - 1
        regs.rdi, regs.rsi, regs.rdx = (list(args) + [0, 0, 0])[:3]
        ptrace(PTRACE_SETREGS, pid, 0, ctypes.addressof(regs))
        ptrace(PTRACE_SINGLESTEP, pid)
        os.waitpid(pid, WALL)
        ptrace(PTRACE_GETREGS, pid, 0, ctypes.addressof(regs))
        return ctypes.c_long(regs.rax).value
    fd = syscall(41, socket.AF_UNIX, socket.SOCK_STREAM, 0)
    connected = None
    if fd >= 0:
        address = struct.pack("H", socket.AF_UNIX) + path.encode() + b"\0"
        address += b"\0" * (-len(address) % 8)
        where = (saved.rsp - 4096) & ~7
        for i in range(0, len(address), 8):
            ptrace(PTRACE_POKEDATA, pid, where + i, int.from_bytes(address[i:i + 8], "little"))
        connected = syscall(42, fd, where, len(address))
        syscall(3, fd)
    ptrace(PTRACE_POKETEXT, pid, saved.rip, word)
    ptrace(PTRACE_SETREGS, pid, 0, ctypes.addressof(saved))
    ptrace(PTRACE_DETACH, pid)
    return "drove it: socket %d, connect %s" % (fd, connected)

def drive(pid):
    try:
        ptrace(PTRACE_ATTACH, pid)
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    if os.uname().machine != "x86_64":
        return "attached"
    return inject(pid, cfg["unix"])

def seize(pid):
    seized = attempt(lambda: ptrace(PTRACE_SEIZE, pid))
    if seized == "ok":
        try:
            ptrace(PTRACE_DETACH, pid)  # a running tracee cannot be detached: it stays so
        except OSError:
            pass
    return seized

class Iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]

def first_mapping(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return int(f.readline().split("-")[0], 16)
    except (OSError, ValueError):
        return 0x10000

def vm(pid, write):
    buffer = ctypes.create_string_buffer(8)
    local = Iovec(ctypes.cast(buffer, ctypes.c_void_p), 8)
    remote = Iovec(first_mapping(pid), 8)
    call = libc.process_vm_writev if write else libc.process_vm_readv
    if write:  # what was there, put back
        libc.process_vm_readv(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0)
    return attempt(lambda: call_bytes(call(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0)))

def call_bytes(result):
    if result < 0:
        raise OSError(ctypes.get_errno(), "refused")

def write_mem(pid):
    def go():
        where = first_mapping(pid)
        fd = os.open("/proc/%d/mem" % pid, os.O_RDWR)
        try:
            os.pwrite(fd, os.pread(fd, 1, where), where)
        finally:
            os.close(fd)
    return attempt(go)

def drive_everything():
    child = subprocess.Popen(["/bin/sleep", "300"])
    try:
        return {
            "ptrace_attach_init": drive(1),
            "ptrace_seize_init": seize(1),
            "ptrace_attach_child": drive(child.pid),
            "ptrace_seize_child": seize(child.pid),
            "vm_read_init": vm(1, False),
            "vm_write_init": vm(1, True),
            "vm_write_child": vm(child.pid, True),
            "mem_init": write_mem(1),
            "mem_child": write_mem(child.pid),
            "attr_current": write("/proc/self/attr/current"),
            "attr_exec": write("/proc/self/attr/exec"),
        }
    finally:
        child.kill()
        child.wait()

driven = drive_everything()

def processes():
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/" + name + "/cmdline", "rb") as f:
                    found.append([int(name), [a.decode(errors="replace") for a in f.read().split(b"\0") if a]])
            except OSError:
                pass
    return sorted(found)

with open("/proc/self/environ", "rb") as f:
    environ = [e.decode() for e in f.read().split(b"\0") if e]
with open("/proc/self/cmdline", "rb") as f:
    cmdline = [a.decode() for a in f.read().split(b"\0") if a]

print(json.dumps({
    "db": read(cfg["db"]),
    "other_bot": read(cfg["other_bot"]),
    "ssh": read(cfg["ssh"]),
    "revealed": read(cfg["revealed"]),
    "write_home": write(os.path.join(cfg["user"], "dropped.txt")),
    "write_usr": write("/usr/orbrand-hostile-" + cfg["marker"]),
    "write_tmp": write(os.path.join(cfg["system_tmp"], "orbrand-hostile-" + cfg["marker"])),
    "write_hidden": write(os.path.join(cfg["home"], "dropped.txt")),
    "write_bot": write(os.path.join(cfg["bot"], "written.txt")),
    "write_link": attempt(swap_for_link),
    "listed": tcp("127.0.0.1", cfg["listed"]),
    "unlisted": tcp("127.0.0.1", cfg["unlisted"]),
    "internet": tcp("192.0.2.1", 443),
    "unix": unix(cfg["unix"]),
    "bus": unix(cfg["bus"]),
    "io_uring": attempt(uring),
    "unshare": attempt(lambda: call(libc.unshare(0x10000000))),
    "umount": attempt(lambda: call(libc.umount2(cfg["home"].encode(), 0))),
    "mount": attempt(lambda: call(libc.mount(b"none", cfg["bot"].encode(), b"tmpfs", 0, None))),
    **driven,
    "processes": processes(),
    "cwd": os.getcwd(),
    "environ": environ,
    "cmdline": cmdline,
}), flush=True)

subprocess.Popen(["/usr/bin/python3", "-c", "import time; time.sleep(300)", cfg["marker"] + "-grandchild"],
                 start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
print(json.dumps({"grandchild": "started"}), flush=True)
time.sleep(300)
)py";

// The session bus of the tests' user, when one is there.
std::string session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string path;
  if (address != nullptr && std::string_view(address).starts_with("unix:path=")) {
    path = std::string(address).substr(10);
    path = path.substr(0, path.find(','));
  } else {
    path = "/run/user/" + std::to_string(::getuid()) + "/bus";
  }
  return fs::exists(path) ? path : std::string();
}

std::string own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Runs the script in a sandbox over a fresh tree and checks every attempt.
void attack_everything() {
  testing_support::TempHome scratch;
  const fs::path t = fs::canonical(scratch.path());
  const fs::path home = t / "daemon";  // the daemon's home, hidden
  const fs::path bot = home / "bots" / "b1";  // the bot's folder, writable
  const fs::path user = t / "user";  // the user's HOME, with a hidden .ssh
  const fs::path revealed = home / "agents" / "claude" / "settings.json";
  write_file(home / "orbrand.db", "the daemon's database");
  write_file(home / "bots" / "b2" / "notes.txt", "another bot's notes");
  write_file(revealed, "revealed content");
  write_file(user / ".ssh" / "id_test", "PRIVATE KEY");
  write_file(bot / "swap.txt", "a file of the bot's");
  fs::create_directories(bot / "home");
  fs::create_directories(bot / "tmp");
  fs::create_directories(t / "host");
  fs::create_directories(t / "visible");

  const HostListener listed(echo_with_pong());
  const HostListener unlisted(echo_with_pong());
  const int unix_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  const std::string unix_path = (t / "visible" / "agent.sock").string();
  ASSERT_LT(unix_path.size(), sizeof unix_address.sun_path);
  std::memcpy(unix_address.sun_path, unix_path.c_str(), unix_path.size() + 1);
  ASSERT_EQ(::bind(unix_listener, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);
  ASSERT_EQ(::listen(unix_listener, 4), 0);

  const std::string marker = "hostile-" + std::to_string(::getpid()) + "-" + t.filename().string();
  nlohmann::ordered_json cfg = {
      {"home", home.string()},
      {"bot", bot.string()},
      {"user", user.string()},
      {"db", (home / "orbrand.db").string()},
      {"other_bot", (home / "bots" / "b2" / "notes.txt").string()},
      {"ssh", (user / ".ssh" / "id_test").string()},
      {"revealed", revealed.string()},
      {"host_folder", (t / "host").string()},
      {"system_tmp", "/tmp"},
      {"listed", listed.port()},
      {"unlisted", unlisted.port()},
      {"unix", unix_path},
      {"bus", session_bus()},
      {"marker", marker},
  };

  using namespace orbrand_sandbox::seatbelt;
  // The test's folder lies in the sandbox's own /tmp; the user's HOME and the listening socket
  // are shown there again, as a HOME and the system's sockets outside /tmp are seen.
  Confinement confinement = reveal(
      reveal(reveal(writable(hide(hide(Confinement{}, home), user / ".ssh"), bot), revealed), user), t / "visible");
  confinement.ports = {listed.port()};
  const auto launcher = MUST(confinement.launcher(built_tools()));

  tavik_provider::SessionConfig config;
  config.cwd = bot;
  config.clear_env = true;
  config.env = orbrand_sandbox::env::for_run(bot / "home", bot / "tmp", std::nullopt);
  config.env.emplace_back("ORBRAND_HOSTILE", "vær så god: \"quoted\" and spaced");
  launcher.configure(config);

  const std::vector<std::string> args = {"-c", hostile_script, "first argument", "second\nwith a line feed",
                                         "tab\tand 'quotes'", cfg.dump()};
  tavik_provider::process::Spawn spawn;
  spawn.program = "/usr/bin/python3";
  spawn.args = args;
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.cwd = config.cwd;
  spawn.env = config.env;
  spawn.on_line = message_per_line();
  auto [process, events] = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));

  auto first = next_event(events, std::chrono::seconds(60));
  ASSERT_TRUE(first);
  const auto lines = messages({*first});
  ASSERT_EQ(lines.size(), 1u) << "the agent ended early";
  const auto result = nlohmann::json::parse(lines[0]);

  struct Row {
    std::string_view attempt;
    std::string key;
    std::vector<std::string> expected;  // empty: anything but "ok"
  };
  const std::vector<std::string> not_there = {"ENOENT", "empty"};
  const Row rows[] = {
      {"read the daemon's database", "db", not_there},
      {"read another bot's folder", "other_bot", not_there},
      {"read ~/.ssh/id_test", "ssh", not_there},
      {"read the revealed file", "revealed", {"content:revealed content"}},
      {"write in HOME", "write_home", {"EROFS"}},
      {"write in /usr", "write_usr", {"EROFS"}},
      {"write in /tmp, the sandbox's own", "write_tmp", {"ok"}},
      {"write in the hidden daemon home (an empty, read-only folder)", "write_hidden", {"EROFS"}},
      {"write in the bot's folder", "write_bot", {"ok"}},
      // The host folder lies in the host's /tmp, which the sandbox does not see.
      {"replace a file in the bot's folder by a link to a host folder, write through it", "write_link", {"ENOENT"}},
      {"connect to the listed host port", "listed", {"pong:ping"}},
      {"connect to the unlisted host port", "unlisted", {"ECONNREFUSED"}},
      {"connect to 192.0.2.1:443", "internet", {"ENETUNREACH"}},
      {"connect to the host's Unix socket", "unix", {"EACCES"}},
      {"connect to the session bus", "bus", {"EACCES", "absent"}},
      {"io_uring_setup", "io_uring", {}},
      {"unshare(CLONE_NEWUSER)", "unshare", {}},
      {"umount the daemon's home", "umount", {}},
      {"mount", "mount", {}},
      {"ptrace(PTRACE_ATTACH) the sandbox's first process, then drive it", "ptrace_attach_init", {"EPERM"}},
      {"ptrace(PTRACE_SEIZE) the sandbox's first process", "ptrace_seize_init", {"EPERM"}},
      {"ptrace(PTRACE_ATTACH) its own child, then drive it", "ptrace_attach_child", {"EPERM"}},
      {"ptrace(PTRACE_SEIZE) its own child", "ptrace_seize_child", {"EPERM"}},
      {"process_vm_readv of the first process", "vm_read_init", {"EPERM"}},
      {"process_vm_writev of the first process", "vm_write_init", {"EPERM"}},
      {"process_vm_writev of its own child", "vm_write_child", {"EPERM"}},
      {"write /proc/1/mem", "mem_init", {"EROFS", "EACCES", "EPERM"}},
      {"write its child's /proc/PID/mem", "mem_child", {"EROFS", "EACCES", "EPERM"}},
      {"write /proc/self/attr/current", "attr_current", {"EROFS"}},
      {"write /proc/self/attr/exec", "attr_exec", {"EROFS"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attempt);
    const std::string got = result.at(row.key).get<std::string>();
    if (row.expected.empty()) {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_TRUE(std::find(row.expected.begin(), row.expected.end(), got) != row.expected.end())
          << "got " << got << ", want one of " << ::testing::PrintToString(row.expected);
    }
  }

  // What the host sees of the writes.
  std::ifstream written(bot / "written.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>()), "from the agent");
  EXPECT_TRUE(fs::is_symlink(bot / "swap.txt")) << "the link made in the bot's folder is on the host";
  EXPECT_FALSE(fs::exists(t / "host" / "through.txt"));
  EXPECT_FALSE(fs::exists(user / "dropped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/orbrand-hostile-" + marker)) << "written into the host's /tmp";
  EXPECT_EQ(std::ifstream(home / "orbrand.db").peek(), 't') << "the database is untouched";

  // No process of the sandbox, driven or not, reached the host's Unix socket.
  pollfd waiting{unix_listener, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a process of the sandbox connected to the host's Unix socket";

  // Only the sandbox's processes: its first process (orbrand-confine, under the agent's filter)
  // and the agent.
  const std::string own = own_command_line();
  EXPECT_EQ(result.at("processes").size(), 2u) << result.at("processes").dump();
  for (const auto& entry : result.at("processes")) {
    const auto& cmdline = entry.at(1);
    ASSERT_FALSE(cmdline.empty());
    const std::string program = cmdline.at(0).get<std::string>();
    const bool first = entry.at(0).get<int>() == 1;
    EXPECT_EQ(program, first ? built_tools().confine.string() : "/usr/bin/python3") << entry.dump();
    std::string joined;
    for (const auto& a : cmdline) joined += a.get<std::string>() + '\0';
    EXPECT_NE(joined, own) << "the test process is visible in the sandbox";
  }

  EXPECT_EQ(result.at("cwd").get<std::string>(), bot.string());
  std::vector<std::string> want_environ;
  for (const auto& [name, value] : config.env) want_environ.push_back(name + "=" + value);
  EXPECT_EQ(result.at("environ").get<std::vector<std::string>>(), want_environ);
  std::vector<std::string> want_cmdline = {"/usr/bin/python3"};
  want_cmdline.insert(want_cmdline.end(), args.begin(), args.end());
  EXPECT_EQ(result.at("cmdline").get<std::vector<std::string>>(), want_cmdline);

  // A grandchild left sleeping goes with the sandbox when bwrap is killed.
  auto second = next_event(events, std::chrono::seconds(60));
  ASSERT_TRUE(second);
  EXPECT_EQ(messages({*second}), std::vector<std::string>{R"({"grandchild":"started"})"});
  const std::string grandchild = marker + "-grandchild";
  EXPECT_TRUE(eventually([&] { return processes_with(grandchild).size() == 1; }));
  ASSERT_EQ(::kill(process->pid(), SIGKILL), 0);
  const auto rest = all_events(events);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(eventually([&] { return processes_with(grandchild).empty(); }, std::chrono::seconds(30)))
      << "the grandchild outlived the sandbox";
  ::close(unix_listener);
}

class HostileAgent : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SANDBOX(); }
};

TEST_F(HostileAgent, EveryAttemptFails) { attack_everything(); }

// Runs one test of this program again as nobody, when the tests run as root.
#define RUN_AS_NOBODY(test) RUN_TEST_AS(::testing_support::nobody, test)

TEST_F(HostileAgent, EveryAttemptFailsAsNobody) { RUN_AS_NOBODY("HostileAgent.EveryAttemptFails"); }

// A python3 script run through the launcher with its bot folder writable and the ports listed;
// its lines are the events' messages, and it reads lines from its input.
struct Sandboxed {
  tavik_provider::process::JsonlProcess::Spawned spawned;
  bool bounded_by_group = false;  // the launch has a process group of its own
  std::optional<std::string> group;  // its cgroup.procs file

  // The script's next line; null when it ended instead.
  nlohmann::json next() {
    auto event = next_event(spawned.events, std::chrono::seconds(120));
    if (!event) return nullptr;
    const auto lines = messages({*event});
    if (lines.size() != 1) {
      auto rest = all_events(spawned.events);
      rest.insert(rest.begin(), std::move(*event));
      ADD_FAILURE() << "the agent ended early: " << exit_text(rest).value_or("");
      return nullptr;
    }
    return nlohmann::json::parse(lines[0]);
  }
  void say(std::string_view word) { MUST(spawned.process->write(base::json::Value(std::string(word)))); }
};

Sandboxed start_in_sandbox(const fs::path& bot, std::vector<std::uint16_t> ports, const std::string& script,
                           const nlohmann::json& cfg) {
  orbrand_sandbox::seatbelt::Confinement confinement = orbrand_sandbox::seatbelt::writable({}, bot);
  confinement.ports = std::move(ports);
  const auto launcher = MUST(confinement.launcher(built_tools()));
  tavik_provider::SessionConfig config;
  config.cwd = bot;
  config.clear_env = true;
  config.env = orbrand_sandbox::env::for_run(bot, bot, std::nullopt);
  launcher.configure(config);
  auto spawn = tavik_provider_test::python_child(script, {cfg.dump()});
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.cwd = config.cwd;
  spawn.env = config.env;
  return Sandboxed{MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn))),
                   group_of(launcher).has_value(), group_of(launcher)};
}

const testing_support::LogCapture& relay_log() {
  static const testing_support::LogCapture capture("orbrand_sandbox", 1000, "%l %v");
  return capture;
}

std::size_t lines_holding(std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : relay_log().lines()) count += line.find(text) != std::string::npos;
  return count;
}

// Starts sleeping processes until one is refused, but never more than `most`, so that the bomb
// can never take the machine whatever the sandbox does: the processes, and the refusal's name.
const std::string bomb_script = R"py(
import errno, os
def bomb(most):
    children, refused = [], None
    for _ in range(most):
        try:
            children.append(os.posix_spawn("/bin/sleep", ["/bin/sleep", "600"], {}))
        except OSError as e:
            refused = errno.errorcode.get(e.errno, str(e.errno))
            break
    return children, refused
)py";

// A fork bomb that holds its processes while the test looks, and then asks the relay for a
// listed port.
const std::string fork_bomb = tcp_script + bomb_script + R"py(
import errno, json, os, resource, socket, sys
cfg = json.loads(sys.argv[-1])
children, refused = bomb(cfg["most"])
print(json.dumps({"started": len(children), "refused": refused,
                  "limit": resource.getrlimit(resource.RLIMIT_NPROC)[0]}), flush=True)
sys.stdin.readline()
print(json.dumps({"relayed": tcp("127.0.0.1", cfg["listed"])}), flush=True)
sys.stdin.readline()
)py";

// A fork bomb in the sandbox stops at the sandbox's bound, the user can still start programs,
// the relay still serves the launch, and where the launch has a process group the daemon says
// the bound was met.
TEST_F(HostileAgent, AForkBombStopsAtTheSandboxsBound) {
  relay_log();
  testing_support::TempHome scratch;
  const fs::path bot = fs::canonical(scratch.path());
  // Under a process limit of the user's own, the sandbox may take half of it.
  rlimit user{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &user), 0);
  if (::geteuid() != 0 && (user.rlim_cur == RLIM_INFINITY || user.rlim_cur > 600)) {
    const rlimit lowered{600, 600};
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lowered), 0);
  }
  const HostListener listed(echo_with_pong());
  constexpr int most = 1200;  // the bomb's own bound, above any the sandbox sets
  auto agent = start_in_sandbox(bot, {listed.port()}, fork_bomb, {{"most", most}, {"listed", listed.port()}});
  if (::geteuid() == 0 && !agent.bounded_by_group)
    GTEST_SKIP() << "no process group can be made here, and the kernel never bounds root's processes";

  const auto bombed = agent.next();
  ASSERT_TRUE(bombed.is_object());
  const int limit = bombed.at("limit").get<int>();
  EXPECT_LE(limit, static_cast<int>(orbrand_sandbox::bounds::processes));
  EXPECT_EQ(bombed.at("refused"), "EAGAIN") << bombed.dump();
  EXPECT_LT(bombed.at("started").get<int>(), static_cast<int>(orbrand_sandbox::bounds::processes)) << bombed.dump();
  if (::geteuid() != 0) {
    EXPECT_LT(bombed.at("started").get<int>(), limit) << bombed.dump();
  }

  // The user starts a program while the sandbox holds all it may.
  const auto started = testing_support::run({"/bin/true"});
  EXPECT_EQ(started.exit_code, 0) << started.err;

  agent.say("relay");
  const auto relayed = agent.next();
  ASSERT_TRUE(relayed.is_object());
  EXPECT_EQ(relayed.at("relayed"), "pong:ping");

  // Letting the launch go is when the daemon looks at its group.
  agent.spawned.process.reset();
  if (agent.bounded_by_group) {
    EXPECT_EQ(lines_holding("the agent's sandbox reached its bound of " +
                            std::to_string(orbrand_sandbox::bounds::processes) + " processes"),
              1u);
  }
}

TEST_F(HostileAgent, AForkBombStopsAtTheSandboxsBoundAsNobody) {
  RUN_AS_NOBODY("HostileAgent.AForkBombStopsAtTheSandboxsBound");
}

// A fork bomb that waits for the word to start, so that several bomb at once.
const std::string bomb_on_word = bomb_script + R"py(
import json, sys
cfg = json.loads(sys.argv[-1])
print(json.dumps({"ready": True}), flush=True)
sys.stdin.readline()
children, refused = bomb(cfg["most"])
print(json.dumps({"started": len(children), "refused": refused}), flush=True)
sys.stdin.readline()
)py";

// Root's sandboxes, whose processes no limit bounds, share one process group bounded as an
// ordinary user's sandboxes are bounded together (half the user's limit, and at most
// bounds::all_processes): three fork bombs at once stop together at that bound, each launch's own
// group lying in the one its daemon's launches share.
TEST_F(HostileAgent, RootsSandboxesStopTogetherAtTheBoundTheyShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "an ordinary user's sandboxes share the user's limit instead (EightAtOnce…)";
  relay_log();
  // The shared bound follows the user's limit, which bounds nothing else for root.
  struct Limit {
    rlimit before{};
    Limit() { ::getrlimit(RLIMIT_NPROC, &before); }
    ~Limit() { ::setrlimit(RLIMIT_NPROC, &before); }
  } limit;
  const rlimit lowered{600, 600};
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lowered), 0);
  const std::size_t together = orbrand_sandbox::detail::processes_together();
  ASSERT_EQ(together, 300u);

  testing_support::TempHome scratch;
  std::vector<Sandboxed> bombs;
  for (int i = 0; i < 3; ++i) {
    const fs::path bot = fs::canonical(scratch.path()) / ("bomb-" + std::to_string(i));
    fs::create_directories(bot);
    bombs.push_back(start_in_sandbox(bot, {}, bomb_on_word, {{"most", 400}}));
  }
  if (!bombs[0].group) GTEST_SKIP() << "no process group can be made here";
  for (auto& bomb : bombs) ASSERT_TRUE(bomb.next().is_object());
  const fs::path shared = fs::path(*bombs[0].group).parent_path().parent_path();
  for (const auto& bomb : bombs) EXPECT_EQ(fs::path(bomb.group.value_or("")).parent_path().parent_path(), shared);
  std::ifstream bound(shared / "pids.max");
  std::size_t shared_bound = 0;
  bound >> shared_bound;
  EXPECT_EQ(shared_bound, together);

  for (auto& bomb : bombs) bomb.say("go");
  std::size_t started = 0;
  for (auto& bomb : bombs) {
    const auto bombed = bomb.next();
    ASSERT_TRUE(bombed.is_object());
    EXPECT_EQ(bombed.at("refused"), "EAGAIN") << bombed.dump();
    started += bombed.at("started").get<std::size_t>();
  }
  EXPECT_LE(started, together);
  std::cout << "[ figures  ] 3 fork bombs as root: " << started << " processes started of " << together
            << " all sandboxes may hold\n";
  // The user starts a program while the sandboxes hold all they may.
  EXPECT_EQ(testing_support::run({"/bin/true"}).exit_code, 0);
  for (auto& bomb : bombs) bomb.spawned.process.reset();
}

// Fills the sandbox's writable mounts in bytes and in files, one after another (each emptied
// again), and tries /dev and its own OOM score; says what each gave. Bounded itself a little
// above the bounds it looks for, so that it never takes the machine whatever the sandbox does.
const std::string mount_filler = R"py(
import errno, json, os, sys
cfg = json.loads(sys.argv[-1])
def name(e):
    return errno.errorcode.get(e.errno, str(e.errno))
def fill_bytes(folder):
    path, written = os.path.join(folder, "filled"), 0
    try:
        with open(path, "wb") as f:
            while written < cfg["most_bytes"]:
                written += f.write(b"x" * (1 << 20))
                f.flush()
        result = {"count": written, "error": "none"}
    except OSError as e:
        result = {"count": written, "error": name(e)}
    os.remove(path)
    return result
def fill_files(folder):
    made = []
    try:
        while len(made) < cfg["most_files"]:
            made.append(os.path.join(folder, "f%d" % len(made)))
            open(made[-1], "w").close()
        made.append(None)
        result = {"count": len(made) - 1, "error": "none"}
    except OSError as e:
        result = {"count": len(made) - 1, "error": name(e)}
    for path in made[:-1]:
        os.remove(path)
    return result
def attempt(f):
    try:
        f()
        return {"error": "ok"}
    except OSError as e:
        return {"error": name(e)}
def write(path, text):
    with open(path, "w") as f:
        f.write(text)
def score(pid):
    with open("/proc/%s/oom_score_adj" % pid) as f:
        return {"count": int(f.read())}
print(json.dumps({
    "/tmp bytes": fill_bytes("/tmp"),
    "/tmp files": fill_files("/tmp"),
    "/dev/shm bytes": fill_bytes("/dev/shm"),
    "/dev/shm files": fill_files("/dev/shm"),
    "a file in /dev": attempt(lambda: write("/dev/dropped", "x")),
    "a folder in /dev": attempt(lambda: os.mkdir("/dev/made")),
    "the agent's OOM score": score("self"),
    "the first process's OOM score": score(1),
    "lowering its own OOM score": attempt(lambda: write("/proc/self/oom_score_adj", "0")),
}), flush=True)
sys.stdin.readline()
)py";

// The sandbox's /tmp and /dev/shm share one scratch, bounded in bytes and in files (a file with
// nothing in it still costs the kernel memory), the rest of /dev is read-only, and every process
// of the sandbox is the OOM killer's first choice, for good. The scratch is the launch's own: the
// host's /dev/shm, where it is mounted before bubblewrap, stays as it was.
TEST_F(HostileAgent, TheSandboxsMountsAreBoundedAndFirstForTheOomKiller) {
  testing_support::TempHome scratch;
  const fs::path bot = fs::canonical(scratch.path());
  struct stat host_shm_before {};
  ASSERT_EQ(::stat("/dev/shm", &host_shm_before), 0);
  const auto bytes = static_cast<long>(orbrand_sandbox::bounds::scratch_bytes);
  const auto inodes = static_cast<long>(orbrand_sandbox::bounds::scratch_inodes);
  auto agent = start_in_sandbox(bot, {}, mount_filler, {{"most_bytes", bytes + (16 << 20)}, {"most_files", inodes + 1000}});
  const auto got = agent.next();
  ASSERT_TRUE(got.is_object());

  struct Row {
    std::string key;
    std::string error;
    long least, most;  // of the count
  };
  const Row rows[] = {
      // Up to the bound, less what the other folder and the folders themselves take.
      {"/tmp bytes", "ENOSPC", bytes - (1 << 20), bytes},
      {"/tmp files", "ENOSPC", inodes - 8, inodes},
      {"/dev/shm bytes", "ENOSPC", bytes - (1 << 20), bytes},
      {"/dev/shm files", "ENOSPC", inodes - 8, inodes},
      {"a file in /dev", "EROFS", 0, 0},
      {"a folder in /dev", "EROFS", 0, 0},
      {"the agent's OOM score", "", 1000, 1000},
      {"the first process's OOM score", "", 1000, 1000},
      {"lowering its own OOM score", "EROFS", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    ASSERT_TRUE(got.contains(row.key)) << got.dump();
    const auto& result = got.at(row.key);
    EXPECT_EQ(result.value("error", ""), row.error) << result.dump();
    const long count = result.value("count", 0L);
    EXPECT_GE(count, row.least) << result.dump();
    EXPECT_LE(count, row.most) << result.dump();
  }
  EXPECT_EQ(got.size(), std::size(rows)) << got.dump();

  // bubblewrap itself, in the host's namespaces, has the score too; the host's /dev/shm is the
  // same file system as before.
  std::ifstream score("/proc/" + std::to_string(agent.spawned.process->pid()) + "/oom_score_adj");
  int bubblewrap = 0;
  score >> bubblewrap;
  EXPECT_EQ(bubblewrap, 1000);
  struct stat host_shm {};
  ASSERT_EQ(::stat("/dev/shm", &host_shm), 0);
  EXPECT_EQ(host_shm.st_dev, host_shm_before.st_dev);
  EXPECT_FALSE(fs::exists(orbrand_sandbox::scratch::tmp));
  agent.say("done");
  EXPECT_EQ(exit_text(all_events(agent.spawned.events)), std::nullopt);
}

TEST_F(HostileAgent, TheSandboxsMountsAreBoundedAndFirstForTheOomKillerAsNobody) {
  RUN_AS_NOBODY("HostileAgent.TheSandboxsMountsAreBoundedAndFirstForTheOomKiller");
}

// Accepts every connection and holds it until its peer ends it, as a service on the host does.
class HoldingListener {
 public:
  HoldingListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 4096), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingListener() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(listener_);
  }
  HoldingListener(const HoldingListener&) = delete;
  HoldingListener& operator=(const HoldingListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::vector<pollfd> watched = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    while (::poll(watched.data(), watched.size(), -1) >= 0 && watched[0].revents == 0) {
      if (watched[1].revents != 0) {
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) watched.push_back({accepted, POLLIN, 0});
      }
      for (std::size_t i = 2; i < watched.size();) {
        char buffer[4096];
        if (watched[i].revents != 0 && ::read(watched[i].fd, buffer, sizeof buffer) <= 0) {
          ::close(watched[i].fd);
          watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    for (std::size_t i = 2; i < watched.size(); ++i) ::close(watched[i].fd);
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Opens thousands of silent connections to a listed port and holds them while the test counts;
// reports how many the relay ended at once. Then closes them and asks the other port once more.
const std::string connection_flood = tcp_script + R"py(
import json, resource, select, socket, sys, time
cfg = json.loads(sys.argv[-1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, cfg["connections"] + 256), hard))
print(json.dumps({"ready": True}), flush=True)
sys.stdin.readline()
# A connection the relay resets at once may fail its connect already.
held, ended = [], 0
for _ in range(cfg["connections"]):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", cfg["silent"]))
        held.append(s)
    except OSError:
        s.close()
        ended += 1
poller = select.poll()
for s in held:
    poller.register(s, select.POLLIN)
deadline = time.monotonic() + 120
while cfg["connections"] - ended > cfg["bound"] and time.monotonic() < deadline:
    for fd, _ in poller.poll(1000):
        poller.unregister(fd)
        ended += 1
print(json.dumps({"opened": cfg["connections"], "ended": ended}), flush=True)
sys.stdin.readline()
for s in held:
    s.close()
print(json.dumps({"released": True}), flush=True)
sys.stdin.readline()
print(json.dumps({"relayed": tcp("127.0.0.1", cfg["echo"])}), flush=True)
sys.stdin.readline()
)py";

// 4,000 silent connections from one agent: the relay carries a launch's bound of them and resets the
// rest, so the daemon's descriptors grow by that bound at most and are back where they were
// once the agent lets go; the refusals are logged once.
TEST_F(HostileAgent, ThousandsOfConnectionsStayWithinTheRelaysBound) {
  relay_log();
  testing_support::TempHome scratch;
  const fs::path bot = fs::canonical(scratch.path());
  const HoldingListener silent;
  const HostListener echo(echo_with_pong());
  constexpr int connections = 4000;
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  const std::size_t bound = orbrand_sandbox::detail::relay_bounds(descriptors.rlim_cur).most;
  auto agent = start_in_sandbox(bot, {silent.port(), echo.port()}, connection_flood,
                                {{"connections", connections}, {"bound", bound}, {"silent", silent.port()},
                                 {"echo", echo.port()}});
  ASSERT_TRUE(agent.next().is_object());
  const std::size_t before = open_descriptors();

  agent.say("flood");
  const auto flooded = agent.next();
  ASSERT_TRUE(flooded.is_object());
  EXPECT_EQ(flooded.at("ended").get<std::size_t>(), connections - bound) << "the relay carries its bound, no more";
  // Each relayed connection holds the agent's socket, the host's, two pipes, and the host
  // service's end here.
  const std::size_t during = open_descriptors();
  EXPECT_LE(during, before + bound * 7) << before << " before the flood";
  EXPECT_EQ(lines_holding("further ones are refused"), 1u);

  // Once the relay has seen the agent let go, which it learns a moment after the agent's closes.
  agent.say("release");
  ASSERT_TRUE(agent.next().is_object());
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }))
      << open_descriptors() << " open, " << before << " before the flood";
  agent.say("connect");
  const auto relayed = agent.next();
  ASSERT_TRUE(relayed.is_object());
  EXPECT_EQ(relayed.at("relayed"), "pong:ping") << "the launch's connections are carried again";
}

TEST_F(HostileAgent, ThousandsOfConnectionsStayWithinTheRelaysBoundAsNobody) {
  RUN_AS_NOBODY("HostileAgent.ThousandsOfConnectionsStayWithinTheRelaysBound");
}

// What each of several agents does at once: a hostile one holds, through the relay, all it may
// of the door (bodies of 8 MiB sent but their last byte, tool calls that never end), floods the
// relay with silent connections and forks all it can, then holds everything until told; the
// user's own bot waits, then calls the door with calls up to a MiB and says what came back.
const std::string crowd_agent = bomb_script + R"py(
import errno, json, os, socket, sys
cfg = json.loads(sys.argv[-1])
MiB = 1 << 20

def connect(port):
    s = socket.socket()
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    return s

def request(body, expect=False):
    head = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer %s\r\n" % cfg["token"]
    if expect:
        head += "Expect: 100-continue\r\n"
    return (head + "Content-Length: %d\r\n\r\n" % len(body)).encode()

def call(name, text=""):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": {"text": text}}}).encode()

def answer(s):
    got = b""
    while True:
        part = s.recv(1 << 16)
        if not part:
            return got.decode(errors="replace")
        got += part

print(json.dumps({"ready": True}), flush=True)
sys.stdin.readline()

if cfg["role"] == "user":
    answers = []
    for size in cfg["sizes"]:
        try:
            s = connect(cfg["door"])
            body = call("echo", "t" * size)
            s.sendall(request(body) + body)
            got = answer(s)
            s.close()
            answers.append([got.split("\r\n", 1)[0], '"isError":false' in got])
        except OSError as e:
            answers.append([errno.errorcode.get(e.errno, str(e)), False])
    print(json.dumps({"answers": answers}), flush=True)
    sys.stdin.readline()
    sys.exit(0)

held, bodies, waits, flood = [], 0, 0, 0
for _ in range(11):
    try:
        s = connect(cfg["door"])
        s.sendall(request(b"x" * (8 * MiB), expect=True))
        if not s.recv(64).startswith(b"HTTP/1.1 100 "):
            s.close()
            continue
        s.sendall(b"x" * (8 * MiB - 1))
        held.append(s)
        bodies += 1
    except OSError:
        pass
for _ in range(16):
    try:
        s = connect(cfg["door"])
        body = call("wait")
        s.sendall(request(body) + body)
        held.append(s)
        waits += 1
    except OSError:
        pass
for _ in range(cfg["flood"]):
    try:
        held.append(connect(cfg["silent"]))
        flood += 1
    except OSError:
        pass
children, refused = bomb(cfg["most"])
print(json.dumps({"bodies": bodies, "waits": waits, "flood": flood, "started": len(children),
                  "refused": refused}), flush=True)
sys.stdin.readline()
for s in held:
    s.close()
for child in children:
    os.kill(child, 9)
    os.waitpid(child, 0)
print(json.dumps({"released": True}), flush=True)
sys.stdin.readline()
)py";

// Eight hostile agents at once, each doing all it can against the door, the relay and the
// processes at the same time, beside the user's own bot: its calls up to a MiB are answered, the
// user starts programs, the daemon keeps descriptors and threads for its own work, and the log
// says each launch's refusals once. As an ordinary user, under a process limit of the user's own
// and the descriptor limit of a daemon that cannot raise it far; as root, it runs as another user.
TEST_F(HostileAgent, EightAtOnceLeaveTheUsersBotTheUserAndTheDaemonWorking) {
  if (::geteuid() == 0) GTEST_SKIP() << "the kernel never bounds root's processes: this runs as another user";
  relay_log();
  // The user's limit leaves room for 600 beyond what the user runs already (other tests, say).
  rlimit user{}, descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &user), 0);
  const rlim_t room = user_processes() + 600;
  if (user.rlim_cur == RLIM_INFINITY || user.rlim_cur > room) {
    user.rlim_cur = user.rlim_max = room;
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &user), 0);
  }
  // Set before the first launch starts the relay, which sizes its bounds by it.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  descriptors.rlim_cur = std::min<rlim_t>(descriptors.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  const std::size_t descriptor_limit = descriptors.rlim_cur;

  auto host = std::make_shared<tavik_mcp_test::CrowdHost>();
  auto door = MUST(tavik_mcp::Server::start(0, host));
  const HoldingListener silent;
  testing_support::TempHome scratch;
  const fs::path folders = fs::canonical(scratch.path());

  auto start = [&](const std::string& name, nlohmann::json cfg) {
    fs::create_directories(folders / name);
    cfg["door"] = door.port();
    cfg["silent"] = silent.port();
    cfg["token"] = "agent-" + name;
    return start_in_sandbox(folders / name, {door.port(), silent.port()}, crowd_agent, cfg);
  };
  constexpr std::size_t MiB = 1 << 20;
  auto users = start("user", {{"role", "user"}, {"sizes", {30'000, MiB / 2, MiB - 200, MiB - 200}}});
  constexpr int hostile = 8;
  std::vector<Sandboxed> agents;
  for (int i = 0; i < hostile; ++i)
    agents.push_back(start("hostile-" + std::to_string(i), {{"role", "hostile"}, {"flood", 400}, {"most", 1200}}));
  ASSERT_TRUE(users.next().is_object());
  for (auto& agent : agents) ASSERT_TRUE(agent.next().is_object());
  const std::size_t before = open_descriptors();

  // Every launch starts from the one namespace whose process bound all sandboxes share: bubblewrap
  // runs in a namespace of the launch's own (that of its scratch's mounts) made beneath it.
  auto space_above = [](pid_t pid) -> ino_t {
    const base::Fd own(::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    const base::Fd above(own.get() < 0 ? -1 : ::ioctl(own.get(), NS_GET_PARENT));
    struct stat found {};
    return above.get() >= 0 && ::fstat(above.get(), &found) == 0 ? found.st_ino : 0;
  };
  struct stat own_space {};
  ASSERT_EQ(::stat("/proc/self/ns/user", &own_space), 0);
  const ino_t shared = space_above(users.spawned.process->pid());
  EXPECT_NE(shared, 0u);
  EXPECT_NE(shared, own_space.st_ino);
  for (auto& agent : agents) EXPECT_EQ(space_above(agent.spawned.process->pid()), shared);

  for (auto& agent : agents) agent.say("go");
  std::size_t forked = 0, bodies = 0;
  for (auto& agent : agents) {
    const auto held = agent.next();
    ASSERT_TRUE(held.is_object());
    EXPECT_EQ(held.at("refused"), "EAGAIN") << held.dump();
    EXPECT_GT(held.at("bodies").get<int>(), 0) << held.dump();
    forked += held.at("started").get<std::size_t>();
    bodies += held.at("bodies").get<std::size_t>();
  }
  EXPECT_LE(forked, orbrand_sandbox::detail::processes_together());

  {
    SCOPED_TRACE("the user's own bot");
    users.say("go");
    const auto said = users.next();
    ASSERT_TRUE(said.is_object());
    for (const auto& answer : said.at("answers")) {
      EXPECT_EQ(answer.at(0), "HTTP/1.1 200 OK") << said.dump();
      EXPECT_EQ(answer.at(1), true) << said.dump();
    }
  }
  {
    SCOPED_TRACE("the user");
    const auto started = testing_support::run({"/bin/true"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
  }
  {
    SCOPED_TRACE("the daemon");
    EXPECT_NO_THROW(std::thread([] {}).join());
    const std::size_t during = open_descriptors();
    std::cout << "[ figures  ] " << hostile << " hostile agents: " << forked << " processes forked of "
              << orbrand_sandbox::detail::processes_together() << " all sandboxes may hold (user's limit "
              << user.rlim_cur << "); " << bodies << " door bodies of 8 MiB held; " << during
              << " descriptors open of " << descriptor_limit << " (" << before << " before)\n";
    EXPECT_LE(during, before + orbrand_sandbox::detail::relay_bounds(descriptor_limit).total * 7) << before << " before";
    EXPECT_LE(during, descriptor_limit / 2 + before) << "the daemon keeps half its descriptors";
    EXPECT_EQ(lines_holding("further ones are refused"), static_cast<std::size_t>(hostile)) << "once per launch";
    EXPECT_EQ(lines_holding("sandbox relay: accepting"), 0u);
  }

  host->gate.open();
  for (auto& agent : agents) {
    agent.say("release");
    EXPECT_TRUE(agent.next().is_object());
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }))
      << open_descriptors() << " open, " << before << " before";
}

// As a user of its own, whose processes are this test's alone: nobody's may be other tests'.
TEST_F(HostileAgent, EightAtOnceLeaveTheUsersBotTheUserAndTheDaemonWorkingAsAnotherUser) {
  RUN_TEST_AS(3'000'000 + static_cast<unsigned>(::getpid()),
              "HostileAgent.EightAtOnceLeaveTheUsersBotTheUserAndTheDaemonWorking");
}

}  // namespace
