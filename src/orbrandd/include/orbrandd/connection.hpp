#pragma once
// One accepted client of the daemon, served until it goes away: its requests read one at a time
// and answered in order, the engine's events forwarded once it subscribes. Once the client has
// closed its socket, nothing it sent and the daemon has not started is run. The accept loop
// starts one task of this for every peer of the daemon's own user and keeps no handle to it;
// leaving the runtime cancels the tasks still running. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>

#include "orbrandd/sizes.hpp"

namespace orbrandd {

class EngineOperations;

// What one client may make the daemon hold. Past `line` or `waiting` its connection alone is
// closed, with a warning; at `unanswered` its requests are read no further until the replies
// already made have been written, so a client that sends without reading only holds itself up.
struct ConnectionLimits {
  std::size_t line = 64 * MiB;      // one request line
  std::size_t waiting = 256 * MiB;  // replies and events waiting to be written to it
  std::size_t unanswered = 256;     // requests read whose replies are not yet written
};

boost::asio::awaitable<void> connection(boost::asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<EngineOperations> engine, ConnectionLimits limits);

}  // namespace orbrandd
