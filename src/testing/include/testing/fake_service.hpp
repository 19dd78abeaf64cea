#pragma once
// A fake outside service for tests: `/usr/bin/python3 tests/fakes/<name>.py args...`, which binds
// port 0 on 127.0.0.1, prints the port as its first line of standard output and then writes
// nothing more there (logs go to standard error). A fake on a Unix socket prints the socket's
// absolute path instead of a port. Every wait is bounded; the service and anything
// it started are killed and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class FakeService {
 public:
  // Extra environment entries are "NAME=value". Check ok() before use.
  explicit FakeService(const std::string& name, const std::vector<std::string>& args = {},
                       const std::vector<std::string>& extra_env = {},
                       std::chrono::milliseconds start_limit = std::chrono::seconds(120));
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool ok() const { return port_ != 0 || !socket_path_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // The socket path a fake on a Unix socket printed; empty for one on a port.
  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

 private:
  void stop();

  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string socket_path_;
  std::string error_;
};

}  // namespace testing_support
