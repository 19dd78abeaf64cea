#pragma once
// What the library's own files share: bubblewrap's fixed options, a launch's command, the port
// relay and the log.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "base/result.hpp"
#include "orbrand_sandbox/isolation.hpp"

namespace orbrand_sandbox::detail {

// The namespaces, capabilities and base mounts of every sandbox, in order.
const std::vector<std::string>& fixed_options();

// A launch's command: orbrand-confine's step before the sandbox, which executes bubblewrap with
// these arguments.
tavik_provider::CommandLine sandbox_command(const Tools& tools, const std::vector<std::string>& bwrap_arguments);

// How many connections of one launch the relay carries at once; it resets the ones beyond.
inline constexpr std::size_t relayed_per_launch = 128;

// Hands the daemon's end of a launch's socket pair to the process's one relay, which takes the
// listening sockets arriving on it (ports other than `ports` are refused) and relays every
// connection to the same port on the host's 127.0.0.1. Releasing the result closes the socket
// pair's end, the listeners and every relayed connection of the launch before it returns.
// Fails, the end closed, when the relay's thread cannot be started.
base::Result<std::shared_ptr<const void>> relay_ports(int daemon_end, std::vector<std::uint16_t> ports);

// Puts the launch into a process group of its own bounded to the sandbox's processes, where one
// can be made here: orbrand-confine then joins it before it runs bubblewrap, and letting go of the
// hand-off's keep-alive ends what is left in the group and removes it. Else the launcher stays as
// it is.
void bound_processes(Launcher& launcher, const Tools& tools);

// The "orbrand_sandbox" logger when one is registered (a test's), else the default one.
std::shared_ptr<spdlog::logger> log();

}  // namespace orbrand_sandbox::detail
