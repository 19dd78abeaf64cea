#pragma once
// What the library's own files share: bubblewrap's fixed options, a launch's command, the port
// relay and the log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "base/result.hpp"
#include "base/shares.hpp"
#include "orbrand_sandbox/isolation.hpp"

namespace orbrand_sandbox::detail {

// The namespaces, capabilities and base mounts of every sandbox, in order.
const std::vector<std::string>& fixed_options();

// A launch's command: orbrand-confine's step before the sandbox, which stages the descriptors the
// hand-off places from fd 4 up, each for the place in `given` (in order), and executes bubblewrap
// with these arguments.
tavik_provider::CommandLine sandbox_command(const Tools& tools, const std::vector<std::string>& bwrap_arguments,
                                            const std::vector<std::string>& given = {});

// The connections the relay carries for all launches together, for a daemon that may open
// `descriptors`: half of them at most, the rest staying the daemon's own. Each launch is sure of
// a thirty-second of that (the floor, for sixteen launches at once), may take more from a shared
// half, and holds at most bounds::relayed: eight agents that open all they can leave the
// others their floor and more.
base::Shares::Bounds relay_bounds(std::size_t descriptors);

// Hands the daemon's end of a launch's socket pair to the process's one relay, which takes the
// listening sockets arriving on it (ports other than `ports` are refused) and relays every
// connection to the same port on the host's 127.0.0.1. Releasing the result closes the socket
// pair's end, the listeners and every relayed connection of the launch before it returns.
// Fails, the end closed, when the relay's thread cannot be started.
base::Result<std::shared_ptr<const void>> relay_ports(int daemon_end, std::vector<std::uint16_t> ports);

// Runs a launch's command (orbrand-confine's step before the sandbox, bubblewrap with every fixed
// option, then orbrand-confine with no ports) on /bin/true, with `in_front` (a program and its
// arguments) run first, which executes that command: what went wrong, or nothing.
std::optional<std::string> problem_running(const Tools& tools, std::vector<std::string> in_front);
// Whether a problem may pass: the user out of processes, or the daemon out of descriptors.
bool problem_may_pass(const std::string& problem);

// Where the user's process limit bounds the sandboxes (an ordinary user's), makes every launch
// start from one user namespace of the daemon's in which all sandboxes together may hold at most
// processes_together() processes: bubblewrap then runs under orbrand-confine --together. Where
// that cannot be had here, says so once and leaves the launcher as it is.
void bound_processes_together(Launcher& launcher, const Tools& tools);
// Half the user's process limit, and at most bounds::all_processes.
std::size_t processes_together();

// One launch's process group: letting it go says whether the sandbox met its bound, ends what is
// left in it (a daemon that stops ends its launches so) and removes it, or else a later launch's
// sweep does.
class LaunchGroup {
 public:
  explicit LaunchGroup(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~LaunchGroup();
  LaunchGroup(const LaunchGroup&) = delete;
  LaunchGroup& operator=(const LaunchGroup&) = delete;

 private:
  std::filesystem::path folder_;
};

// Puts the launch into a process group of its own, bounded to one sandbox's processes, beneath
// the group that all the daemon's launches share, bounded to processes_together(), where such
// groups can be made here (the pids controller, which bounds root's processes as the user's
// limit bounds everyone else's): orbrand-confine then joins it before it runs bubblewrap. The
// launch's group, to be held until its agent is reaped; none, and the launcher as it was, where
// no group can be made.
std::unique_ptr<LaunchGroup> bound_processes(Launcher& launcher);

// The "orbrand_sandbox" logger when one is registered (a test's), else the default one.
std::shared_ptr<spdlog::logger> log();

}  // namespace orbrand_sandbox::detail
