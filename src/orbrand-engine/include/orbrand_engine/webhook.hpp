#pragma once
// The local webhook server: any program on this machine makes a webhook routine due by posting
// to http://127.0.0.1:<port>/hooks/<token>. Its address is known before it binds, so that the
// engine can bar the port to the bots' browsers from the start; once bound, the port it got is
// the one the routines' addresses name (the variable may ask the system to choose one).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::webhook {

inline constexpr std::uint16_t default_port = 47811;

// ORBRAND_WEBHOOK_PORT as a port number (decimal digits after an optional "+", 0 to 65535; 0
// lets the system choose); 47811 when it is unset or does not read as one. Read at each call.
std::uint16_t port();

// The port a text names, as `port` reads the variable; none when it does not read.
std::optional<std::uint16_t> read_port(std::string_view text);

// The port the running server is bound to; none while no server listens.
std::optional<std::uint16_t> bound_port();

// The port the routines' addresses name: the bound one, else `port()`.
std::uint16_t address_port();

// What the server holds a client to. A connection past any bound is closed without an answer.
struct Limits {
  std::chrono::milliseconds time_limit{10'000};  // from accept to the end of the answer
  std::size_t line = 8192;                       // bytes of the request line or one header line
  std::size_t header_lines = 100;
};

// The largest body accepted, in bytes (the value of Content-Length).
inline constexpr std::size_t max_body = 65536;

// Listens on 127.0.0.1 at `port()` and serves one request per connection until the runtime
// stops. When the port cannot be bound it logs a warning and returns at once: the daemon runs on
// without webhooks.
boost::asio::awaitable<void> serve(std::shared_ptr<Shared> shared);
boost::asio::awaitable<void> serve(std::shared_ptr<Shared> shared, Limits limits);

}  // namespace orbrand_engine::webhook
