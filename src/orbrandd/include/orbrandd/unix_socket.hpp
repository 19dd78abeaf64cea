#pragma once
// What the daemon's server and its version probe share about Unix-domain sockets: the limits
// on a socket path and the peer's credentials. Heavy (Asio): daemon sources only.

#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace orbrandd {

// The endpoint of a socket path. The path must not be empty, hold a NUL byte or be longer than
// 103 bytes (what every supported system can bind); a failure is the system's error for it.
base::Result<boost::asio::local::stream_protocol::endpoint> socket_endpoint(const std::filesystem::path& path);

// Marks a descriptor close-on-exec. Asio opens and accepts sockets without the flag, and a child
// (an agent, a browser) that inherited a client's connection would keep it open after the
// daemon let it go.
void close_on_exec(int fd);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The process and user at the other end of a connected socket, or nothing when the system
// cannot tell.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace orbrandd
