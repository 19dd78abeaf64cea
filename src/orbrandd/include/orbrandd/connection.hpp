#pragma once
// One accepted client of the daemon, served until it goes away. The accept loop starts one task
// of this for every peer of the daemon's own user and keeps no handle to it; leaving the
// runtime cancels the tasks still running. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "orbrandd/engine.hpp"

namespace orbrandd {

boost::asio::awaitable<void> connection(boost::asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<Engine> engine);

}  // namespace orbrandd
