// The process groups (cgroups with a pids bound) of the launches. The kernel never bounds the host
// root's processes by RLIMIT_NPROC, so root's sandboxes are bounded by the pids controller instead,
// where the daemon may make groups beneath the one it runs in (the root of a pids hierarchy of
// the first kind, or a unified hierarchy whose group hands the pids controller down): one group
// that all its launches share, bounded as an ordinary user's sandboxes are bounded together, and
// in it one group per launch, bounded to one sandbox. bubblewrap then starts inside the launch's
// group: orbrand-confine joins it and executes bubblewrap.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "detail.hpp"
#include "orbrand_sandbox/isolation.hpp"
#include "orbrand_sandbox/bounds.hpp"

namespace orbrand_sandbox::detail {

namespace {

namespace fs = std::filesystem;

// A launch's group, and the group all of one daemon's launches share, each named by the daemon's
// process (and the launch's number).
constexpr std::string_view group_prefix = "orbrand-sandbox-";
constexpr std::string_view shared_prefix = "orbrand-sandboxes-";

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool write_text(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Whether the words of a comma- or space-separated list hold the word.
bool holds_word(std::string_view list, std::string_view word) {
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = list.find_first_of(", \n", at);
    if (list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == word) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// The folder of the pids group this process runs in, on whichever hierarchy has the pids
// controller; empty when there is none.
fs::path own_pids_group() {
  // Lines of /proc/self/cgroup: "ID:CONTROLLERS:PATH", the unified hierarchy's with ID 0 and no
  // controllers.
  std::ifstream groups("/proc/self/cgroup");
  std::string line, v1_path, v2_path;
  bool have_v2 = false;
  while (std::getline(groups, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (holds_word(controllers, "pids")) v1_path = path;
    if (line.starts_with("0::")) {
      have_v2 = true;
      v2_path = path;
    }
  }
  // Mount points from /proc/self/mountinfo: "... MOUNTPOINT ... - TYPE SOURCE OPTIONS".
  std::ifstream mounts("/proc/self/mountinfo");
  fs::path v1_mount, v2_mount;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (root != "/") continue;  // a group bound elsewhere is not the hierarchy's root
    if (type == "cgroup" && holds_word(options, "pids")) v1_mount = point;
    if (type == "cgroup2" && v2_mount.empty()) v2_mount = point;
  }
  if (!v1_path.empty() && !v1_mount.empty()) return v1_mount / fs::path(v1_path).relative_path();
  if (have_v2 && !v2_mount.empty()) {
    const fs::path own = v2_mount / fs::path(v2_path).relative_path();
    if (holds_word(read_text(own / "cgroup.subtree_control"), "pids")) return own;
  }
  return {};
}

// The groups of this daemon's launches that are still going: a new group stays empty until its
// launch's orbrand-confine joins it, so emptiness alone does not say a group is done with.
struct LiveGroups {
  std::mutex mutex;
  std::set<std::string> names;
};

LiveGroups& live_groups() {
  static auto* made = new LiveGroups();  // never destroyed: a launch may end while the program exits
  return *made;
}

// The daemon's process in the name of a group of ours (after `prefix`); 0 for another name.
pid_t owner_of(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  return static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
}

bool gone(pid_t owner) { return owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH; }

// Takes away the groups of earlier launches in `folder` that are empty now: those of this daemon
// whose launch has ended and those of daemons that have ended. A group with a process in it
// cannot be removed.
void sweep_launches(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = owner_of(name, group_prefix);
    if (owner == ::getpid()) {
      auto& live = live_groups();
      std::lock_guard lock(live.mutex);
      if (!live.names.contains(name)) ::rmdir(entry.path().c_str());
    } else if (gone(owner)) {
      ::rmdir(entry.path().c_str());
    }
  }
}

// Takes away the shared groups of daemons that have ended, with their launches' empty groups
// (and the launches' groups that daemons from before shared groups left beside them).
void sweep_daemons(const fs::path& own) {
  sweep_launches(own);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(own, error)) {
    if (!gone(owner_of(entry.path().filename().string(), shared_prefix))) continue;
    sweep_launches(entry.path());
    ::rmdir(entry.path().c_str());
  }
}

// How long the processes left in a group get to go once they are killed, before the group is
// left to the next launch's sweep: the sandbox's own end takes milliseconds.
constexpr auto group_ends_within = std::chrono::seconds(5);

// Kills every process still in the group and waits until it is empty (up to the bound above):
// bubblewrap has been reaped, but the processes of its sandbox die with it one moment later, and
// a group is removed only once it is empty. True when it is.
bool end_group(const fs::path& folder) {
  // Where the kernel offers it, one write kills the whole group at once.
  write_text(folder / "cgroup.kill", "1");
  const auto deadline = std::chrono::steady_clock::now() + group_ends_within;
  for (;;) {
    // A number read here is a member's: it stays one until the member is reaped, and no other
    // process can take it before that.
    std::ifstream procs(folder / "cgroup.procs");
    bool any = false;
    for (pid_t pid = 0; procs >> pid;) {
      any = true;
      ::kill(pid, SIGKILL);
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

LaunchGroup::~LaunchGroup() {
  const std::string events = read_text(folder_ / "pids.events");
  if (const std::size_t at = events.find("max "); at != std::string::npos) {
    const long refused = std::atol(events.c_str() + at + 4);
    if (refused > 0)
      log()->warn("the agent's sandbox reached its bound of {} processes: {} more were refused", bounds::processes,
                  refused);
  }
  if (!end_group(folder_)) log()->warn("the agent's sandbox in {} did not end: its group stays", folder_.string());
  ::rmdir(folder_.c_str());
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  live.names.erase(folder_.filename().string());
}

namespace {

// The group all this daemon's launches share, made beneath the daemon's own the first time and
// given the bound all sandboxes share now (processes_together() may change with the user's limit);
// empty where none can be made.
fs::path shared_group() {
  static const fs::path own = own_pids_group();
  if (own.empty() || ::access(own.c_str(), W_OK) != 0) return {};
  static std::once_flag swept;
  std::call_once(swept, [] { sweep_daemons(own); });
  const fs::path shared = own / (std::string(shared_prefix) + std::to_string(::getpid()));
  if (::mkdir(shared.c_str(), 0755) != 0 && errno != EEXIST) {
    log()->warn("making the sandboxes' process group {}: {}", shared.string(), std::strerror(errno));
    return {};
  }
  // A unified hierarchy hands the controller down only where asked; the first kind needs nothing.
  if (fs::exists(shared / "cgroup.subtree_control") && !write_text(shared / "cgroup.subtree_control", "+pids")) {
    log()->warn("handing the pids controller to the sandboxes' groups in {}: {}", shared.string(), std::strerror(errno));
    return {};
  }
  if (!write_text(shared / "pids.max", std::to_string(processes_together()))) {
    log()->warn("bounding the sandboxes' process group {}: {}", shared.string(), std::strerror(errno));
    return {};
  }
  return shared;
}

}  // namespace

std::unique_ptr<LaunchGroup> bound_processes(Launcher& launcher) {
  const fs::path parent = shared_group();
  if (parent.empty()) {
    if (::geteuid() == 0) {
      static std::once_flag said;
      std::call_once(said, [] {
        log()->warn("no process group can be made here: the sandboxes of root's agents have no bound on processes");
      });
    }
    return nullptr;
  }
  sweep_launches(parent);
  static std::atomic<unsigned> launches{0};
  const fs::path folder =
      parent / (std::string(group_prefix) + std::to_string(::getpid()) + "-" + std::to_string(++launches));
  {
    auto& live = live_groups();
    std::lock_guard lock(live.mutex);
    live.names.insert(folder.filename().string());
  }
  // From here the group is this launch's: whichever way the launch goes, letting it go removes it.
  auto group = std::make_unique<LaunchGroup>(folder);
  if (::mkdir(folder.c_str(), 0755) != 0) {
    log()->warn("making the sandbox's process group {}: {}", folder.string(), std::strerror(errno));
    return nullptr;
  }
  if (!write_text(folder / "pids.max", std::to_string(bounds::processes))) {
    log()->warn("bounding the sandbox's process group {}: {}", folder.string(), std::strerror(errno));
    return nullptr;
  }
  // orbrand-confine's step before the sandbox joins the group first ("--outside" leads its arguments).
  auto& args = launcher.command.args;
  args.insert(args.begin() + 1, {"--cgroup", (folder / "cgroup.procs").string()});
  return group;
}

}  // namespace orbrand_sandbox::detail
