#include "orbrandd/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <variant>

#include "orbrand_ipc/protocol.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/version.hpp"

namespace orbrandd {
namespace {

// Until the requests are served, a line longer than this ends the connection.
constexpr std::size_t line_limit = 1 << 20;

}  // namespace

// For now the connection answers `hello`, which a starting daemon asks for the version, and
// reads every other line without answering it.
boost::asio::awaitable<void> connection(boost::asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<Engine> engine) {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  std::string buffer;
  for (;;) {
    auto [read_error, length] = co_await boost::asio::async_read_until(
        socket, boost::asio::dynamic_buffer(buffer, line_limit), '\n', as_tuple(use_awaitable));
    if (read_error) {
      if (read_error != boost::asio::error::eof) log()->debug("client connection: {}", read_error.message());
      break;
    }
    std::string_view line(buffer.data(), length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto message = orbrand_ipc::read_client_message(line);
    if (!message) {
      log()->debug("bad message: {}", message.error().to_log_string());
    } else if (const auto* hello = std::get_if<orbrand_ipc::request::Hello>(&message->request)) {
      orbrand_ipc::Reply reply{message->id, std::nullopt, std::nullopt};
      if (hello->version == orbrand_ipc::protocol_version)
        reply.result = orbrand_ipc::Response{orbrand_ipc::response::Hello{orbrand_ipc::protocol_version, std::string(VERSION)}};
      else
        reply.error = "the app speaks protocol " + std::to_string(hello->version) + ", this daemon " +
                      std::to_string(orbrand_ipc::protocol_version) + "; update the older one";
      const std::string out = orbrand_ipc::write_server_message(orbrand_ipc::ServerMessage{std::move(reply)});
      auto [write_error, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(out), as_tuple(use_awaitable));
      if (write_error) break;
    }
    buffer.erase(0, length);
  }
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
  engine.reset();
}

}  // namespace orbrandd
