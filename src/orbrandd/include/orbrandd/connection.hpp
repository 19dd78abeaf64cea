#pragma once
// One accepted client of the daemon, served until its input ends: its requests read one at a time
// and answered in order, the engine's events forwarded once it subscribes. Once the client has
// closed its socket, or writing to it failed, the requests it sent that change something are
// still carried out and those that only read are not. The accept loop starts one task of this for
// every peer of the daemon's own user and keeps no handle to it; leaving the runtime cancels the
// tasks still running. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>

#include "orbrandd/sizes.hpp"

namespace orbrandd {

class EngineOperations;

// What one client may make the daemon hold. Past `line` or `waiting` its connection alone is
// closed, with a warning. Once its replies waiting to be written hold `replies`, its requests are
// read no further until some of them have been written: a client that sends without reading holds
// itself up, and one that reads later gets every reply, in order (at about 230 bytes a small
// reply, 32 MiB is some 140,000 of them).
struct ConnectionLimits {
  std::size_t line = 64 * MiB;      // one request line
  std::size_t waiting = 256 * MiB;  // bytes of replies and events waiting to be written to it
  std::size_t replies = 32 * MiB;   // what its replies waiting to be written hold, in bytes
};

boost::asio::awaitable<void> connection(boost::asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<EngineOperations> engine, ConnectionLimits limits);

}  // namespace orbrandd
