// The programs of a launch, and the one check per process that they confine anything here.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "detail.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_sandbox/isolation.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "scratch.hpp"

extern char** environ;

namespace orbrand_sandbox {

namespace detail {

// bubblewrap's own first process would run without the agent's filter, and a process of the same
// user could drive it: orbrand-confine is the first process instead (--as-pid-1). /proc is
// read-only, so no process in the sandbox writes another's memory, its own security label or its
// OOM score through it. /tmp and /dev/shm are the sandbox's own, empty and bounded (the scratch
// orbrand-confine mounted before bubblewrap): the host's /tmp holds every user's scratch files
// and the user's Kerberos tickets (krb5cc_<uid>), none of them the agent's. The rest of /dev is
// read-only: a tmpfs there would take half the memory.
const std::vector<std::string>& fixed_options() {
  static const std::vector<std::string> options = {
      "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net", "--unshare-cgroup-try",
      "--disable-userns", "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--as-pid-1",
      "--ro-bind", "/", "/",
      "--bind", scratch::tmp, "/tmp",
      "--dev", "/dev", "--bind", scratch::shm, "/dev/shm", "--remount-ro", "/dev",
      "--proc", "/proc", "--remount-ro", "/proc"};
  return options;
}

tavik_provider::CommandLine sandbox_command(const Tools& tools, const std::vector<std::string>& bwrap_arguments,
                                            const std::vector<std::string>& given) {
  std::vector<std::string> args = {"--outside"};
  if (!given.empty()) {
    args.insert(args.end(), {"--given", std::to_string(given.size())});
    args.insert(args.end(), given.begin(), given.end());
  }
  args.insert(args.end(), {"--", tools.bwrap.native()});
  args.insert(args.end(), bwrap_arguments.begin(), bwrap_arguments.end());
  return {tools.confine, std::move(args)};
}

std::shared_ptr<spdlog::logger> log() {
  if (auto registered = spdlog::get("orbrand_sandbox")) return registered;
  return spdlog::default_logger();
}

}  // namespace detail

namespace {

// How long the check may take on a loaded machine before it counts as failed.
constexpr auto check_limit = std::chrono::seconds(30);

// The last line of what the program wrote, cut to a sentence's length.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (const auto lf = text.rfind('\n'); lf != std::string::npos) text.erase(0, lf + 1);
  if (text.size() > 400) text.resize(400);
  base::utf8::repair_in_place(text);
  return text;
}

}  // namespace

namespace detail {

std::optional<std::string> problem_running(const Tools& tools, std::vector<std::string> in_front) {
  const auto command = sandbox_command(tools, seatbelt::bwrap_arguments(seatbelt::Confinement{}, tools.confine));
  std::vector<std::string> argv = std::move(in_front);
  argv.push_back(command.program.native());
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  argv.emplace_back("/bin/true");

  int pair[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::strerror(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return std::strerror(code);
  }
  base::Spawn child;
  child.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).dup2(err[1], 2).dup2(pair[1], 3).close_from(4);
  auto pointers = base::spawn_pointers(argv);
  pid_t pid = -1;
  const int spawned = child.start(&pid, argv[0].c_str(), pointers.data(), environ);
  ::close(pair[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(pair[0]);
    ::close(err[0]);
    return argv[0] + ": " + std::strerror(spawned);
  }

  // Read what it says until it ends (its error stream closes with it) or the time is up.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + check_limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{err[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    const ssize_t got = ::read(err[0], buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    if (said.size() < 65536) said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(err[0]);
  ::close(pair[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return "bwrap did not finish within " + std::to_string(check_limit.count()) + " seconds";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string line = last_line(std::move(said));
  if (!line.empty()) return line;
  if (WIFSIGNALED(status)) return "bwrap ended by signal " + std::to_string(WTERMSIG(status));
  return "bwrap exited with status " + std::to_string(WEXITSTATUS(status));
}

// The user out of processes (another program's fork bomb, say) or the daemon out of descriptors.
bool problem_may_pass(const std::string& problem) {
  for (const int code : {EAGAIN, EMFILE, ENFILE})
    if (problem.find(std::strerror(code)) != std::string::npos) return true;
  return false;
}

}  // namespace detail

namespace {

struct Check {
  std::mutex mutex;
  bool known = false;
  std::optional<std::string> problem;
};

}  // namespace

Tools Tools::installed() {
  Tools tools;
  tools.bwrap = "/usr/bin/bwrap";
  if (const char* named = std::getenv("ORBRAND_CONFINE"); named != nullptr && *named != '\0') {
    tools.confine = named;
  } else {
    std::error_code ignored;
    tools.confine = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "orbrand-confine";
  }
  return tools;
}

void Launcher::configure(tavik_provider::SessionConfig& config) const {
  config.launcher = command;
  config.hand_off = hand_off;
}

base::Result<void> available(const Tools& tools) {
  static std::mutex checks_mutex;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<Check>> checks;
  Check* check;
  {
    std::lock_guard lock(checks_mutex);
    auto& slot = checks[{tools.bwrap.native(), tools.confine.native()}];
    if (!slot) slot = std::make_unique<Check>();
    check = slot.get();
  }
  std::optional<std::string> problem;
  {
    std::lock_guard lock(check->mutex);
    if (!check->known) {
      check->problem = detail::problem_running(tools, {});
      // A problem that may pass is not kept, so a later launch tries again.
      check->known = !check->problem || !detail::problem_may_pass(*check->problem);
      if (check->problem) detail::log()->error("agents cannot be confined here: {}", *check->problem);
    }
    problem = check->problem;
  }
  if (!problem) return {};
  return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.agent.sandbox_unavailable",
                                         {{"reason", *problem}}));
}

}  // namespace orbrand_sandbox
