/*
 * Holds one open descriptor of a lock file and tries for an exclusive flock on it without waiting;
 * closing the descriptor gives the lock up, and moving the object hands it on.
 */
#include "orbrandd/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orbrandd {

int LockFile::flock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

base::Result<LockFile> LockFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(std::strerror(errno));
  return LockFile(path, fd);
}

LockFile::LockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    // The -1 left behind keeps the moved-from object's destructor from closing the descriptor now
    // owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { close(); }

base::Result<bool> LockFile::try_lock(const LockCall& call) {
  const int error = call(fd_);
  if (error == 0) return true;
  // Another open of the file holds the lock: an answer, not a failure, so callers can retry.
  if (error == EWOULDBLOCK) return false;
  return base::fail(std::strerror(error)).context("locking " + path_.string());
}

void LockFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace orbrandd
