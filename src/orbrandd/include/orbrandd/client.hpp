#pragma once
// The command line's connection to the running daemon: one socket per command, `hello` first,
// then one request at a time, each waiting for its own reply. There are no time limits: a
// daemon that never answers is waited for until it closes or the user stops the command.
// Heavy (Asio, the wire model): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrandd::client {

class Client {
 public:
  // Connects to ORBRAND_SOCKET (else run/orbrandd.sock in the home folder) and says `hello`.
  // Never starts, waits for or retries the daemon: a missing or silent socket fails with
  // "orbrandd is not running (<path>)", caused by the system's error.
  static boost::asio::awaitable<base::Result<Client>> connect();

  // Sends the request under the next id and returns its reply's result. Events and replies to
  // other ids are dropped; an error reply fails with the daemon's text, a reply with neither
  // result nor error with an empty message.
  boost::asio::awaitable<base::Result<orbrand_ipc::Response>> call(orbrand_ipc::Request request);

  // The next reply or event, whatever it is. A line that does not read ends it with the
  // reader's text; the daemon closing first with "orbrandd closed the connection".
  boost::asio::awaitable<base::Result<orbrand_ipc::ServerMessage>> next();

  // From now on `call` keeps the events it passes over, and `next` hands them out first, in
  // order. A command that follows a run turns this on once subscribed: a quick agent's first
  // words can reach the socket before the reply to the message that started them.
  void keep_events();

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

 private:
  struct Connection;
  explicit Client(std::unique_ptr<Connection> connection);
  // The next message on the socket, past those kept.
  boost::asio::awaitable<base::Result<orbrand_ipc::ServerMessage>> read();

  std::unique_ptr<Connection> connection_;
  std::uint64_t next_id_ = 0;
};

}  // namespace orbrandd::client
