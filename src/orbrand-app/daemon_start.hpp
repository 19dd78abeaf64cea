#pragma once
// Starting the daemon program that sits beside the app. Private to the client.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "orbrand_app/fd.hpp"

namespace orbrand::client {

// Starts `<app_dir>/orbrandd` with no arguments in a process group of its own, standard input
// from /dev/null and both outputs appended to `<home>/logs/orbrandd.log`, and returns once it
// runs (or could not be started). The daemon is nobody's child of the app's; what the app keeps
// is a process descriptor that becomes readable once the daemon has ended (empty when the
// system has none to give), so that it can stop waiting for one that will never answer.
base::Result<Fd> start_daemon(const std::filesystem::path& app_dir, const std::filesystem::path& home);

// A daemon the app starts, and the wait for its socket.
class StartedDaemon {
 public:
  // Notes the socket file an earlier daemon left at `socket`, if any: it is not this one's.
  explicit StartedDaemon(const std::filesystem::path& socket);
  // start_daemon.
  base::Result<void> start(const std::filesystem::path& app_dir, const std::filesystem::path& home);

  // Tries to connect until it does, for as long as the daemon runs and has not yet bound its
  // socket, and then for `wait` more; pauses between attempts, woken early by the daemon's end.
  // When the daemon ends first, one last attempt (it may have left another daemon serving the
  // home) and then "app.errors.daemon_ended" naming its log; after `wait` since it bound its
  // socket, "app.errors.daemon_silent". Without a process descriptor, wait_for with `wait`.
  base::Result<Fd> wait(const std::filesystem::path& socket, std::chrono::milliseconds wait,
                        std::chrono::milliseconds pause) const;

 private:
  Fd ended_;
  // The earlier socket file's device, inode and change time: a file removed and bound anew may
  // get the same inode number back, but not the same change time.
  std::optional<std::array<std::int64_t, 4>> stale_;
};

// Starts the program with no arguments in a session of its own, standard input from /dev/null
// and both outputs to it, and returns once it runs (or could not be started). Nothing of the app
// stays attached to it.
base::Result<void> start_program(const std::filesystem::path& program);

}  // namespace orbrand::client
