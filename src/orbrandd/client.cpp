#include "orbrandd/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <variant>

#include "orbrand_ipc/paths.hpp"
#include "orbrandd/unix_socket.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about the large frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orbrandd::client {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

// What one read of the socket takes at most; a line may be longer and is read in pieces.
constexpr std::size_t read_size = 8192;

// Said however the daemon's end went: it closed the connection after a whole line, stopped
// reading before a request went out (the write is refused with EPIPE), or closed with a request
// unread (the connection is reset).
constexpr const char* closed = "orbrandd closed the connection";

bool ended_by_daemon(const boost::system::error_code& error) {
  return error == asio::error::eof || error == asio::error::broken_pipe || error == asio::error::connection_reset;
}

// The daemon ended the connection in the middle of a line: why is in its log, which the app's
// daemon writes to logs/orbrandd.log in the home folder and one started by hand to its terminal.
std::string cut_short() {
  return "orbrandd ended the connection in the middle of its answer; its log tells why (" +
         (orbrand_ipc::home() / "logs" / "orbrandd.log").string() + ", or the terminal it was started in)";
}

}  // namespace

struct Client::Connection {
  explicit Connection(asio::local::stream_protocol::socket opened) : socket(std::move(opened)) {}
  asio::local::stream_protocol::socket socket;
  std::string buffer;       // bytes read and not yet handed out as lines
  std::size_t scanned = 0;  // how much of the buffer is known to hold no line feed
  bool ended = false;       // the daemon closed the connection; nothing more will come
  bool keeping = false;                        // events met by `call` are kept for `next`
  std::deque<orbrand_ipc::ServerMessage> kept;  // in the order they came
};

Client::Client(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<base::Result<Client>> Client::connect() {
  const auto path = orbrand_ipc::socket_path();
  const std::string not_running = "orbrandd is not running (" + path.string() + ")";
  auto endpoint = socket_endpoint(path);
  if (!endpoint) co_return std::move(endpoint).error().context(not_running);
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code opened;
  socket.open(asio::local::stream_protocol(), opened);
  if (opened) co_return base::fail(opened.message()).context(not_running);
  close_on_exec(socket.native_handle());
  auto [error] = co_await socket.async_connect(*endpoint, as_tuple(use_awaitable));
  if (error) co_return base::fail(error.message()).context(not_running);

  Client client(std::make_unique<Connection>(std::move(socket)));
  orbrand_ipc::Request hello{orbrand_ipc::request::Hello{orbrand_ipc::protocol_version}};
  auto greeted = co_await client.call(std::move(hello));
  if (!greeted) co_return std::move(greeted).error();
  co_return std::move(client);
}

asio::awaitable<base::Result<orbrand_ipc::Response>> Client::call(orbrand_ipc::Request request) {
  const std::uint64_t id = ++next_id_;
  const orbrand_ipc::ClientMessage message{id, std::move(request)};
  auto line = orbrand_ipc::encode(message);
  if (!line) co_return std::move(line).error();
  auto [error, written] =
      co_await asio::async_write(connection_->socket, asio::buffer(*line), as_tuple(use_awaitable));
  if (error) co_return base::fail(ended_by_daemon(error) ? std::string(closed) : error.message());
  if (written != line->size()) co_return base::fail("failed to write whole buffer");
  for (;;) {
    auto received = co_await read();
    if (!received) co_return std::move(received).error();
    auto* reply = std::get_if<orbrand_ipc::Reply>(&*received);
    if (reply == nullptr && connection_->keeping) connection_->kept.push_back(std::move(*received));
    if (reply == nullptr || reply->id != id) continue;
    if (reply->result) co_return std::move(*reply->result);
    co_return base::fail(reply->error.value_or(std::string()));
  }
}

void Client::keep_events() { connection_->keeping = true; }

asio::awaitable<base::Result<orbrand_ipc::ServerMessage>> Client::next() {
  if (!connection_->kept.empty()) {
    orbrand_ipc::ServerMessage kept = std::move(connection_->kept.front());
    connection_->kept.pop_front();
    co_return kept;
  }
  co_return co_await read();
}

asio::awaitable<base::Result<orbrand_ipc::ServerMessage>> Client::read() {
  auto& buffer = connection_->buffer;
  std::string line;
  for (;;) {
    const auto feed = buffer.find('\n', connection_->scanned);
    if (feed != std::string::npos) {
      line.assign(buffer, 0, feed);
      buffer.erase(0, feed + 1);
      connection_->scanned = 0;
      break;
    }
    connection_->scanned = buffer.size();
    // The socket is not asked again once it has ended: the end is remembered, not awaited twice.
    if (connection_->ended) co_return base::fail(closed);
    const auto old_size = buffer.size();
    buffer.resize(old_size + read_size);
    auto [error, length] = co_await connection_->socket.async_read_some(
        asio::buffer(buffer.data() + old_size, read_size), as_tuple(use_awaitable));
    buffer.resize(old_size + length);
    // A reset comes only after every byte the daemon sent before it has been read.
    if (ended_by_daemon(error)) {
      connection_->ended = true;
      // A last line without its line feed still counts; nothing left means the daemon is gone.
      if (buffer.empty()) co_return base::fail(closed);
      line = std::move(buffer);
      buffer.clear();
      connection_->scanned = 0;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // A line the daemon stopped writing part way (a list whose reading failed after its first
      // part went out) is no message: the reader's complaint about its end would only mislead.
      auto last = orbrand_ipc::read_server_message(line);
      if (!last) co_return base::fail(cut_short());
      co_return last;
    }
    if (error) co_return base::fail(error.message());
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  co_return orbrand_ipc::read_server_message(line);
}

}  // namespace orbrandd::client
