#pragma once
// One accepted client of the daemon, served until it goes away: its requests read one at a time
// and answered in order, the engine's events forwarded once it subscribes. The accept loop
// starts one task of this for every peer of the daemon's own user and keeps no handle to it;
// leaving the runtime cancels the tasks still running. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>

#include "orbrandd/sizes.hpp"

namespace orbrandd {

class EngineOperations;

// What one client may make the daemon hold. Past either limit its connection alone is closed,
// with a warning.
struct ConnectionLimits {
  std::size_t line = 64 * MiB;      // one request line
  std::size_t waiting = 256 * MiB;  // replies and events waiting to be written to it
};

boost::asio::awaitable<void> connection(boost::asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<EngineOperations> engine, ConnectionLimits limits);

}  // namespace orbrandd
