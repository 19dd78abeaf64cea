#pragma once
// The single-instance lock: an exclusive whole-file lock (BSD flock, not a byte-range lock) on
// `orbrandd.lock` in the run folder, held for the daemon's whole life. The lock goes with the
// open file, so closing it, or the process ending, releases it.

#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace orbrandd {

class LockFile {
 public:
  // One non-waiting attempt at the lock on an open descriptor: 0 when taken, else the errno.
  using LockCall = std::function<int(int fd)>;
  // flock(fd, LOCK_EX | LOCK_NB).
  static int flock_exclusive(int fd);

  // Opens the file for writing, creating it (0666 before the mask) when missing, never
  // truncating it. A failure is the system's error, with no text added.
  static base::Result<LockFile> open(const std::filesystem::path& path);

  LockFile(LockFile&&) noexcept;
  LockFile& operator=(LockFile&&) noexcept;
  ~LockFile();

  // True when the lock is now held, false when another process holds it. Any other failure
  // (no locks on this file system, for one) is "locking {path}" with the system's error: it
  // does not mean that a daemon runs.
  base::Result<bool> try_lock(const LockCall& call = flock_exclusive);

  // Closes the file and so releases the lock; idempotent.
  void close();

  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(std::filesystem::path path, int fd);

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace orbrandd
