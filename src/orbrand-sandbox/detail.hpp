#pragma once
// What the library's own files share: bubblewrap's fixed options, the port relay and the log.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace orbrand_sandbox::detail {

// The namespaces, capabilities and base mounts of every sandbox, in order.
const std::vector<std::string>& fixed_options();

// The size of the sandbox's own /tmp, in bytes (bubblewrap's --size): what an agent writes there
// is memory of the user's.
inline constexpr const char* private_tmp_bytes = "268435456";

// Hands the daemon's end of a launch's socket pair to the process's one relay, which takes the
// listening sockets arriving on it (ports other than `ports` are refused) and relays every
// connection to the same port on the host's 127.0.0.1. Releasing the result closes the socket
// pair's end, the listeners and every relayed connection of the launch before it returns.
std::shared_ptr<const void> relay_ports(int daemon_end, std::vector<std::uint16_t> ports);

// The "orbrand_sandbox" logger when one is registered (a test's), else the default one.
std::shared_ptr<spdlog::logger> log();

}  // namespace orbrand_sandbox::detail
