#pragma once
// The app's one way to the daemon: a connection to its socket carrying one JSON object a line,
// requests one way and replies and events the other. `Client::connect` reaches the daemon
// (starting it when its socket does not answer), starts the connection's reader thread and sends
// `hello`; every line the daemon writes becomes an `Incoming` on an unbounded channel, so the
// reader never waits for whoever receives. Nothing here matches replies to requests.
//
// Light on purpose: the wire model's types are only named here; the callers that build requests
// or read messages include orbrand_ipc/protocol.hpp themselves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "orbrand_app/fd.hpp"

namespace orbrand_ipc {
struct Request;
struct ServerMessage;
}  // namespace orbrand_ipc

namespace orbrand::client {

struct MessageDeleter {
  void operator()(orbrand_ipc::ServerMessage* message) const noexcept;
};
using MessagePtr = std::unique_ptr<orbrand_ipc::ServerMessage, MessageDeleter>;

// One item from the reader thread: a reply or event read from one line, or the end of the
// connection's reading (end of stream, a read error, a line that is not UTF-8), which is the
// last item of a connection that ended that way. One pointer wide: a message stays on the heap.
class Incoming {
 public:
  static Incoming message(MessagePtr message) noexcept { return Incoming(std::move(message)); }
  static Incoming closed() noexcept { return Incoming(nullptr); }

  bool is_closed() const noexcept { return message_ == nullptr; }
  // The message, or null for the end of reading.
  const orbrand_ipc::ServerMessage* message() const noexcept { return message_.get(); }
  orbrand_ipc::ServerMessage* message() noexcept { return message_.get(); }
  MessagePtr take_message() noexcept { return std::move(message_); }

 private:
  explicit Incoming(MessagePtr message) noexcept : message_(std::move(message)) {}
  MessagePtr message_;
};

// One daemon line, without its line end, read as the connection's reader reads it: the message,
// or the wire model's refusal.
base::Result<Incoming> read_line(std::string_view line);

namespace detail {
struct Channel;
}

// The receiving end of a connection's channel. Dropping it tells the reader to stop at its next
// delivery.
class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // The next item if one is waiting.
  std::optional<Incoming> try_receive();
  // Waits for the next item; nothing once the reader has ended and every item was taken.
  std::optional<Incoming> receive();
  // As receive, but nothing also when `limit` passes first.
  std::optional<Incoming> receive_for(std::chrono::milliseconds limit);
  // Moves every waiting item to the end of `out`, in order; returns how many.
  std::size_t take_all(std::vector<Incoming>& out);
  // The reader has ended and every item was taken.
  bool closed() const;

  // Calls `wake` whenever an item arrives while none is waiting, and when the reader ends; at
  // once when that is so already. It runs on the reader's thread under the channel's lock, so it
  // may only hand the news on (post an event, notify). One at a time; a new one replaces the old.
  void on_ready(std::function<void()> wake);
  // After this returns, the last `wake` given is never called again.
  void clear_ready();

 private:
  friend class Client;
  explicit Receiver(std::shared_ptr<detail::Channel> channel) noexcept : channel_(std::move(channel)) {}
  std::shared_ptr<detail::Channel> channel_;
};

// How `connect` finds and waits for the daemon; the defaults are the app's own.
struct ConnectOptions {
  // The folder whose "orbrandd" is started; empty means the folder of the running program.
  std::filesystem::path app_dir;
  // Whether the service manager runs the daemon; nothing reads login_item::MANAGED.
  std::optional<bool> managed;
  // Asks the service manager to start the daemon; nothing means login_item::kickstart(false).
  std::function<void()> kickstart;
  // Told, on the connecting thread, that orbrandd was started and is being waited for.
  std::function<void()> starting;
  // After starting orbrandd: waited while it runs and has not bound its socket, then this long.
  std::chrono::milliseconds started_wait = std::chrono::seconds(5);
  std::chrono::milliseconds managed_wait = std::chrono::seconds(5);   // before the kick-start
  std::chrono::milliseconds kicked_wait = std::chrono::seconds(20);   // after the kick-start
  std::chrono::milliseconds pause = std::chrono::milliseconds(100);   // between two attempts
};

class Client;

struct Connection {
  std::unique_ptr<Client> client;
  Receiver receiver;
};

// One connection to the daemon. `send` may be called from any thread. Dropping the client shuts
// the socket down both ways: the daemon sees the connection end, the reader delivers `Closed`
// (when a receiver is left), and the reader thread is joined before the client is gone.
class Client {
 public:
  // Reaches the daemon as the options say, starting it when its socket is silent; blocks for as
  // long as that takes, so it never runs on the UI thread. Failures carry the text for the user.
  static base::Result<Connection> connect(const ConnectOptions& options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes the request as one line under the next id and returns the id, whether or not the
  // write succeeded (a failed write is logged and gets no reply). Never logs the parameters.
  std::uint64_t send(orbrand_ipc::Request request);

  struct State;

 private:
  explicit Client(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Tries to connect to the socket until `wait` has passed, pausing between attempts. Fails with
// the text of "app.errors.daemon_silent" naming the socket and the last attempt's error.
base::Result<Fd> wait_for(const std::filesystem::path& socket, std::chrono::milliseconds wait,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// One attempt to connect a Unix stream socket to the path; the system's error text on failure.
base::Result<Fd> connect_socket(const std::filesystem::path& socket);

// The folder that holds the running program, or nothing when its path cannot be read.
std::optional<std::filesystem::path> own_folder();

}  // namespace orbrand::client
