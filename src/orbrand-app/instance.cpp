// One app per user: the lock and socket of the first start, and handing links to it.

#include "orbrand_app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "orbrand_app/client.hpp"

namespace orbrand::instance {
namespace {

namespace fs = std::filesystem;

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// File names may hold any bytes, so the text is repaired to valid UTF-8 before it goes into an
// error message.
std::string path_text(const fs::path& path) { return base::utf8::repair(path.native()); }

// A folder of the app's own, as the daemon keeps it: made with any missing parents, and 0700.
base::Result<void> own_folder(const fs::path& folder) {
  std::error_code error;
  // A folder that already exists is no error here. New ones get their mode from the umask, which
  // is why the mode is checked afterwards.
  fs::create_directories(folder, error);
  if (error) return base::fail(path_text(folder) + ": " + error.message());
  struct stat status;
  // `stat` follows a symbolic link, so a link to a folder passes and the mode is that of its
  // target.
  if (::stat(folder.c_str(), &status) != 0) return base::fail(path_text(folder) + ": " + system_error_text(errno));
  if (!S_ISDIR(status.st_mode)) return base::fail(path_text(folder) + ": " + system_error_text(ENOTDIR));
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 as well. A
  // folder that is already 0700 is not touched.
  if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return base::fail(path_text(folder) + ": " + system_error_text(errno));
  return {};
}

// The path must leave room for its closing zero, which the zeroed struct supplies: with the 108
// bytes of `sun_path` on Linux, 107 bytes fit and 108 fail with ENAMETOOLONG.
base::Result<sockaddr_un> address_of(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path)
    return base::fail(path_text(socket) + ": " + system_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  return address;
}

// Call this only with the lock held, as `claim` does. It unlinks the socket it finds, which
// without the lock could belong to a running instance.
base::Result<Fd> listen_on(const fs::path& socket) {
  const sockaddr_un address = TRY(address_of(socket));
  // Only a socket is taken for a stale one: anything else there stays, and binding fails.
  struct stat status;
  if (::lstat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(socket.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return base::fail(system_error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return base::fail("binding " + path_text(socket) + ": " + system_error_text(errno));
  // 0600 before anyone can connect.
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
    // Saved first, because `unlink` may overwrite errno.
    const int error = errno;
    ::unlink(socket.c_str());
    return base::fail(path_text(socket) + ": " + system_error_text(error));
  }
  return listener;
}

// `send` may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// reader that has gone into an EPIPE error instead of a signal that would end the process.
base::Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return base::fail(system_error_text(sent == 0 ? EPIPE : errno));
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

base::Result<void> hand_over(const fs::path& socket, const std::vector<std::string>& lines,
                             std::chrono::milliseconds wait) {
  // The first start may hold the lock a moment before it listens.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tried once before the deadline is looked at, so even a zero `wait` makes one attempt; after
  // that every 50 ms.
  auto attempt = client::connect_socket(socket);
  while (!attempt.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    attempt = client::connect_socket(socket);
  }
  Fd connected = TRY(std::move(attempt).context("handing the links to the running Orbrand"));
  std::string text;
  for (const auto& line : lines) {
    // A line break inside an argument would make two links of one.
    for (const char c : line) text += (c == '\n' || c == '\r') ? ' ' : c;
    // Each argument ends in a line break, the last one too, as `Lines::feed` expects: {"a\nb",
    // "c"} is sent as "a b\nc\n".
    text += '\n';
  }
  TRY(write_all(connected.get(), text).context("handing the links to the running Orbrand"));
  return {};
}

}  // namespace

fs::path socket_path(const fs::path& home) { return home / "run" / "orbrand-app.sock"; }
fs::path lock_path(const fs::path& home) { return home / "run" / "orbrand-app.lock"; }

// The body of a destructor runs before the members are destroyed, which gives the order needed
// here. The lock file itself stays on disk: were it removed, two starts could each lock a
// different file under the same name.
First::~First() {
  // The socket is this start's while the lock is held: removed before the lock goes.
  if (listener_ && !socket_.empty()) ::unlink(socket_.c_str());
}

// Holding the lock decides the role. Whoever gets it listens and becomes `First`; whoever finds it
// taken sends its lines and becomes `HandedOver`. Trouble with the folders, the lock or the
// listener gives `Alone` with the reason, and only a failed handover is returned as an error.
base::Result<Claim> claim(const fs::path& home, const std::vector<std::string>& lines,
                          std::chrono::milliseconds wait) {
  if (auto made = own_folder(home); !made.ok()) return Claim(Alone{made.error().message()});
  if (auto made = own_folder(home / "run"); !made.ok()) return Claim(Alone{made.error().message()});
  const fs::path lock_file = lock_path(home);
  // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep the
  // flock held after this process ends. O_NOFOLLOW makes the open fail when the file is a symbolic
  // link.
  Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return Claim(Alone{"opening " + path_text(lock_file) + ": " + system_error_text(errno)});
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return Claim(Alone{"locking " + path_text(lock_file) + ": " + system_error_text(errno)});
    TRY(hand_over(socket_path(home), lines, wait));
    return Claim(HandedOver{});
  }
  auto listener = listen_on(socket_path(home));
  if (!listener.ok()) return Claim(Alone{listener.error().message()});
  return Claim(First(std::move(lock), std::move(listener).value(), socket_path(home)));
}

// Chunks may end anywhere, so an unfinished line waits in `line_`: feeding "ab\ncd" gives "ab",
// and "e\n" after it gives "cde". A line over the limit keeps its first `line_limit` bytes, and
// `cut_` drops the rest up to the line break.
void Lines::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (!cut_) {
      // Cannot wrap below zero, since no more than `room` bytes are ever appended.
      const std::size_t room = line_limit - line_.size();
      line_.append(part.substr(0, room));
      if (part.size() > room) cut_ = true;
    }
    if (end == std::string_view::npos) return;
    end_line(out);
    bytes.remove_prefix(end + 1);
  }
}

// For a sender that closes without a last line break. Nothing is added when no bytes are waiting.
void Lines::finish(std::vector<std::string>& out) {
  if (!line_.empty() || cut_) end_line(out);
}

void Lines::end_line(std::vector<std::string>& out) {
  // In a cut line a final '\r' is content from the middle, not part of the line's ending, so it
  // stays. The cut may also split a character, which the repair below puts right.
  if (!cut_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
  out.push_back(base::utf8::repair(line_));
  line_.clear();
  cut_ = false;
}

// The kernel supplies the peer's user id, not the peer itself. If it cannot be read, the answer is
// no.
bool same_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

}  // namespace orbrand::instance
