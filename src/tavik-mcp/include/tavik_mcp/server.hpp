#pragma once
// The MCP endpoint on the loopback interface: POST /mcp, one request per connection.
// One event-loop thread reads and writes every connection; the host is called on a few threads of
// its own, only for requests whose bearer token it accepted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "tavik_mcp/handler.hpp"

namespace tavik_mcp {

// Bounds that keep any local process (a sandboxed agent included) from tying up the server's
// threads or memory, or keeping other clients waiting. A connection that breaks a time limit is
// closed without an answer; a head or body over its size limit gets a refusal (431, 413).
struct Limits {
  std::chrono::milliseconds read_timeout{30'000};     // each wait for bytes of the request
  std::chrono::milliseconds head_timeout{10'000};     // request line and headers, from the connection
  std::chrono::milliseconds body_timeout{30'000};     // the body, from the end of the head
  std::chrono::milliseconds request_timeout{60'000};  // the whole request, from the connection
  std::chrono::milliseconds write_timeout{30'000};    // the whole answer
  std::size_t max_line = 8 * 1024;                    // request line and each header line
  std::size_t max_headers = 100;
  std::size_t max_body = 8'388'608;
  // Requests in the host's hands at once (a thread each); later ones wait their turn. Requests
  // still being read, and those refused, take no place here.
  std::size_t max_calls = 64;
  // Requests of one identity in the host's hands at once; its later ones wait for its own to end.
  // A sixteenth of `max_calls`, so that agents whose calls take long leave threads to the others.
  std::size_t max_calls_per_identity = 4;
  // What all requests in flight may hold together: their bodies as they arrive, and the trees the
  // host's threads read them into (see tavik_mcp::Budget); requests of more than 64 KiB leave the
  // last eighth to smaller ones. A request past it is refused with 503 and may be sent again.
  std::size_t max_held = 256 * 1024 * 1024;
  // What the requests of one identity (whom a token was issued for: one bot's agent) may hold
  // together, their bodies counted by the length their heads announce. Up to the floor whatever
  // the others hold; beyond it only while all identities together hold less than
  // `shared_by_identities` beyond their floors; never more than `max_held_per_identity`, room for
  // the largest request and its trees (about 58 MiB). Agents that stall or fill their requests thus
  // hold up only their own: nine of them hold at most 9 × 16 + 64 = 208 MiB, which leaves the others
  // the 16 MiB that a call of a MiB and its trees need within the large requests' 224 MiB.
  std::size_t floor_per_identity = 16 * 1024 * 1024;
  std::size_t shared_by_identities = 64 * 1024 * 1024;
  std::size_t max_held_per_identity = 80 * 1024 * 1024;
  // Requests of one identity in flight at once, from the end of their head to the end of their
  // answer, whatever their size.
  std::size_t max_requests_per_identity = 32;
  // When the server is released, connections still being served get this long to finish; then
  // they are cut (a tool call in progress still runs to its end before its thread is joined).
  std::chrono::milliseconds finish_timeout{5'000};
};

class Server {
 public:
  // Binds 127.0.0.1 at `port`, or at any free port when that one cannot be had.
  static base::Result<Server> start(std::uint16_t port, std::shared_ptr<Handler> handler);
  static base::Result<Server> start(std::uint16_t port, std::shared_ptr<Handler> handler, Limits limits);

  Server(Server&& other) noexcept;
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops accepting, lets requests already being served finish (within `finish_timeout`, then
  // cuts them) and returns once every thread of the server has been joined.
  ~Server();

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}/mcp", the address agents are given.
  std::string endpoint() const;

  struct Running;

 private:
  Server(std::uint16_t port, std::unique_ptr<Running> running);
  void stop() noexcept;

  std::uint16_t port_ = 0;
  std::unique_ptr<Running> running_;  // the threads and their sockets; empty once moved from
};

}  // namespace tavik_mcp
