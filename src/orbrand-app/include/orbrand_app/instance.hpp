#pragma once
// One running app per user. A link reaches a desktop app only as an argument of a new start (the
// desktop file's "%u"), so the first start holds a lock and listens on `<home>/run/orbrand-app.sock`
// for its whole life; a later start hands its arguments there, one a line, and ends. The socket
// is 0600 in the 0700 `run` folder, and only a peer running as the same user is heard.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "orbrand_app/fd.hpp"

namespace orbrand::instance {

// A line longer than this is cut there; the rest of it is dropped.
inline constexpr std::size_t line_limit = 4096;

std::filesystem::path socket_path(const std::filesystem::path& home);
std::filesystem::path lock_path(const std::filesystem::path& home);

// This start is the first: it holds the lock and listens (both close-on-exec, the listener
// non-blocking). Dropping it removes the socket file, then lets the lock go.
class First {
 public:
  First(Fd lock, Fd listener, std::filesystem::path socket) noexcept
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_(std::move(socket)) {}
  First(First&&) noexcept = default;
  First& operator=(First&&) noexcept = default;
  ~First();

  int listener() const noexcept { return listener_.get(); }
  const std::filesystem::path& socket() const noexcept { return socket_; }

 private:
  Fd lock_;
  Fd listener_;
  std::filesystem::path socket_;
};

// Another start runs and took the lines.
struct HandedOver {};

// The channel could not be set up (the reason, for the log); this start runs on its own and
// hears no later start.
struct Alone {
  std::string reason;
};

using Claim = std::variant<First, HandedOver, Alone>;

// Takes the lock and listens, replacing a socket a killed start left behind; or, when another
// start holds the lock, hands it the lines (waiting up to `wait` for its socket). Fails only when
// another start holds the lock but cannot be reached.
base::Result<Claim> claim(const std::filesystem::path& home, const std::vector<std::string>& lines,
                          std::chrono::milliseconds wait = std::chrono::seconds(5));

// Cuts a stream of bytes into lines ("\n" ends one, a "\r" before it is dropped) of at most
// line_limit bytes each; the rest of a longer line is dropped.
class Lines {
 public:
  // Appends the lines the bytes complete.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // At the end of the stream: a last line without "\n" is still a line.
  void finish(std::vector<std::string>& out);

 private:
  void end_line(std::vector<std::string>& out);
  std::string line_;
  bool cut_ = false;
};

// Whether the peer of a connected Unix socket runs as this process's user.
bool same_user(int socket);

}  // namespace orbrand::instance
