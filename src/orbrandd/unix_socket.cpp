/*
 * Turns a path into a Unix socket endpoint, keeps descriptors from leaking into executed programs
 * and asks the kernel who is at a socket's other end.
 */
#include "orbrandd/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace orbrandd {

base::Result<boost::asio::local::stream_protocol::endpoint> socket_endpoint(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // An empty path would bind an automatic abstract address instead of failing.
  if (text.empty()) return base::fail(std::strerror(ENOENT));
  if (text.find('\0') != std::string::npos) return base::fail(std::strerror(EINVAL));
  // 103 bytes pass and 104 are refused, so the path fits Linux's 108-byte sun_path with its
  // terminator.
  if (text.size() > 103) return base::fail(std::strerror(ENAMETOOLONG));
  return boost::asio::local::stream_protocol::endpoint(text);
}

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // F_SETFD replaces the whole flag set, so the flags just read are kept; if reading them failed,
  // nothing is changed.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid};
}

}  // namespace orbrandd
