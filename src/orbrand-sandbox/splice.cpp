// One direction of a connection moved with splice(2): socket to pipe, pipe to socket.

#include "splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orbrand_sandbox::detail {

namespace {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Waits give their error back as a value, so a failed wait becomes the coroutine's result and not
// an exception.
constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Pipes count against a per-user limit, so only directions that carry bulk data grow theirs.
constexpr int bulk_pipe_bytes = 1024 * 1024;

error_code from_errno(int code) { return error_code(code, boost::system::system_category()); }

}  // namespace

// If pipe2 fails, both ends stay -1 and errno still tells why.
Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
  const int size = ::fcntl(write_, F_GETPIPE_SZ);
  // Splice asked for 0 bytes returns 0, which would read as the end of the stream, so an unknown
  // size falls back to a positive one.
  capacity_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
}

// The ends go back to -1, so the destructor after an explicit close() does not close a number that
// has been reused.
void Pipe::close() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
  read_ = write_ = -1;
}

void Pipe::note_filled() {
  if (grown_) return;
  // Set before the attempt, so a refused growth is not tried again on every large read.
  grown_ = true;
  const int size = ::fcntl(write_, F_SETPIPE_SZ, bulk_pipe_bytes);
  if (size > 0) capacity_ = static_cast<std::size_t>(size);
}

boost::asio::awaitable<error_code> splice_stream(tcp::socket& from, tcp::socket& to, std::optional<Pipe>& held_pipe,
                                                 std::uint64_t& moved) {
  if (!held_pipe) {
    auto [error] = co_await from.async_wait(tcp::socket::wait_read, tuple);
    if (error) co_return error;
    held_pipe.emplace();
    if (!held_pipe->ok()) {
      const int code = errno;
      held_pipe.reset();
      co_return from_errno(code);
    }
  }
  Pipe& pipe = *held_pipe;
  for (;;) {
    // The loop below empties the pipe before the next pass, so EAGAIN here means the socket has
    // nothing to read, not that the pipe is full.
    ssize_t held = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, pipe.capacity(),
                            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (held < 0 && errno == EINTR) continue;
    if (held < 0 && errno == EAGAIN) {
      auto [error] = co_await from.async_wait(tcp::socket::wait_read, tuple);
      if (error) co_return error;
      continue;
    }
    if (held < 0) co_return from_errno(errno);
    if (held == 0) {
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return error_code();
    }
    // Its slots may hold less than a page each, so half full counts.
    if (static_cast<std::size_t>(held) >= pipe.capacity() / 2) pipe.note_filled();
    // One write may take only part: of 65536 held bytes, 40000 written leaves 25536 for the next
    // turn. After an error the rest stays in the caller's pipe, uncounted in `moved`.
    while (held > 0) {
      const ssize_t written = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr,
                                       static_cast<std::size_t>(held), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) {
        auto [error] = co_await to.async_wait(tcp::socket::wait_write, tuple);
        if (error) co_return error;
        continue;
      }
      if (written < 0) co_return from_errno(errno);
      // No progress with bytes still held would spin forever, so it ends as an error.
      if (written == 0) co_return from_errno(EPIPE);
      held -= written;
      moved += static_cast<std::uint64_t>(written);
    }
  }
}

}  // namespace orbrand_sandbox::detail
