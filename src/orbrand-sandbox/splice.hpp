#pragma once
// Moving one direction of a TCP connection to another socket through a pipe (splice), so the
// bytes never pass through this process's memory. Shared by the port relay and the egress proxy;
// includes Asio, so only their sources include it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orbrand_sandbox::detail {

// A pipe holding what one direction has read and not yet written.
class Pipe {
 public:
  Pipe();
  ~Pipe() { close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close();
  // False when the system gave no pipe (errno tells why).
  bool ok() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  std::size_t capacity() const { return capacity_; }

  // Once a direction fills the pipe in one step, it is a bulk transfer: the pipe grows, where
  // the system allows, so the transfer moves in fewer, larger steps.
  void note_filled();

 private:
  int read_ = -1, write_ = -1;
  std::size_t capacity_ = 0;
  bool grown_ = false;
};

// Moves what `from` sends to `to` until `from` ends its stream, then shuts down the sending half
// of `to` (a half-close passes on). Returns the error that stopped it instead, if any. `moved`
// counts the bytes written to `to`, as they go. Both sockets must be non-blocking. Without a pipe
// given, one is made once `from` has something to read, so an idle direction holds none.
boost::asio::awaitable<boost::system::error_code> splice_stream(boost::asio::ip::tcp::socket& from,
                                                                boost::asio::ip::tcp::socket& to,
                                                                std::optional<Pipe>& pipe, std::uint64_t& moved);

}  // namespace orbrand_sandbox::detail
