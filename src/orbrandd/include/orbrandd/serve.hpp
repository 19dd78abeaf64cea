#pragma once
// Serve mode: at most one daemon serves a home folder. A starting daemon takes the lock, or asks
// the one holding it for its version and takes over from an older one; then it opens the store,
// starts the engine, listens on the socket for processes of its own user, and stops in order on
// SIGTERM or SIGINT. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "orbrandd/connection.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/handover.hpp"
#include "orbrandd/lock_file.hpp"

namespace orbrandd {

struct ServeOptions {
  HandOverWaits waits{};
  // After a failure to accept that passes (no descriptors or memory left for a moment).
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
  LockFile::LockCall lock = LockFile::flock_exclusive;
  // What one client may make the daemon hold.
  ConnectionLimits limits{};
  // What the connections serve with, made from the started engine; unset: the engine itself
  // (engine_operations()). Tests and the load tool's daemon put their own engine here.
  std::function<std::shared_ptr<EngineOperations>(std::shared_ptr<Engine>)> operations;
  // What the engine starts with (the test daemon's connectors).
  StartOptions start;
};

// Whether a failure to accept passes by itself: descriptors, buffers or memory run out for a
// while, or a client gave up before it was accepted. Serving waits those out; any other failure
// ends it, in order.
bool accept_failure_passes(const boost::system::error_code& error);

// Success after an orderly stop, or when another daemon is left serving; an error otherwise.
// Once it held the lock, serve lets go of it with the runtime it ran on, when that is left: the
// tasks and jobs that still held the engine, and with it the store, are gone by then.
// The options are given by name, never as a temporary in a co_await expression (see blocking()).
boost::asio::awaitable<base::Result<void>> serve(ServeOptions options);

}  // namespace orbrandd
