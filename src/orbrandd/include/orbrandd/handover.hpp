#pragma once
// Asking a daemon that holds the lock for its version, and stopping an older one. Heavy (Asio):
// daemon sources only.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orbrandd {

// How long the hand-over waits, attempt by attempt. The defaults are the daemon's; tests shorten them.
struct HandOverWaits {
  int socket_attempts = 60;  // for the other daemon's socket to answer
  std::chrono::milliseconds socket_spacing = std::chrono::milliseconds(250);
  std::chrono::milliseconds hello_limit = std::chrono::seconds(5);
  int term_checks = 40;  // for the end after the terminate signal
  int kill_checks = 20;  // for the end after the kill signal
  std::chrono::milliseconds check_spacing = std::chrono::milliseconds(250);
  int lock_attempts = 40;  // for the lock once the old daemon is stopped
  std::chrono::milliseconds lock_spacing = std::chrono::milliseconds(250);
};

struct RunningDaemon {
  pid_t pid = 0;
  std::string version;
};

// Tries up to `attempts` times, `spacing` apart, to connect to the socket; true at the first
// connection, which is closed at once.
boost::asio::awaitable<bool> wait_for_socket(std::filesystem::path socket, int attempts,
                                             std::chrono::milliseconds spacing);

// Asks the daemon on the socket for its version with `hello`: its process id and version, or
// nothing when it cannot be asked, answers otherwise or not within `limit`. A process of
// another user is never an answer, so it is never signalled.
boost::asio::awaitable<std::optional<RunningDaemon>> running(std::filesystem::path socket,
                                                              std::chrono::milliseconds limit);

// Ends the process through /bin/kill: the terminate signal, then the kill signal when it does
// not end in time (and its socket file is removed then). Never fails.
boost::asio::awaitable<void> stop(pid_t pid, std::filesystem::path socket, HandOverWaits waits);

}  // namespace orbrandd
