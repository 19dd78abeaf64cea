#pragma once
// One owner for a file descriptor: it is closed exactly once, when its owner goes, on every path.
//
//   base::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return system_error(errno);
//   ::read(file.get(), …);

#include <utility>

#include "base/result.hpp"

namespace base {

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Hands the descriptor over to someone else; this owner is then empty.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what it holds (if anything) and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A pipe's two ends: read from `read`, write to `write`.
struct Pipe {
  Fd read;
  Fd write;
};
// Both ends close-on-exec, with `flags` (O_NONBLOCK …) added; fails with the system's error.
Result<Pipe> make_pipe(int flags = 0);

// The system's text for an errno value, as a failure.
Error system_error(int code);

}  // namespace base
