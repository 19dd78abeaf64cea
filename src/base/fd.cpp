// Closing a descriptor once.

#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

void Fd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  // Linux releases the descriptor even when close reports EINTR; closing again could close a
  // descriptor another thread has just been given.
  if (old >= 0) ::close(old);
}

Result<Pipe> make_pipe(int flags) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, flags | O_CLOEXEC) != 0) return system_error(errno);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Error system_error(int code) { return fail(std::strerror(code)); }

}  // namespace base
