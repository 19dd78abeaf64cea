#pragma once
// Daemon calls made from the UI thread that hold no thread while they wait. Connecting, which may
// start the daemon and wait for its socket, runs on the app's one connecting thread; a reply is
// awaited on the GUI event loop, woken by the connection's reader. So a slow or silent daemon
// never queues one window's calls behind another's, on any number of cores. Outcomes come back
// on the UI thread and are dropped when the owner has gone meanwhile; a request is sent and its
// reply awaited all the same (for a short while), since it may carry a change the user made.

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "orbrand_app/ask.hpp"
#include "orbrand_app/client.hpp"

namespace orbrand::daemon_calls {

// Connects as client::Client::connect does, on the connecting thread; `done` runs on the UI
// thread unless `owner` is gone by then.
void connect(QObject* owner, client::ConnectOptions options,
             std::function<void(base::Result<client::Connection>)> done);

// One request on a connection of its own: connect, send, wait for the reply with its id, close
// both ways. `done` gets the answer as settings_window::exchange gives it; a failed connect is
// Failed and unreached. With a limit, no reply by then is NoAnswer. When `owner` goes first, the
// connection closes at the reply or two seconds after, and `done` is not called.
void ask(QObject* owner, client::ConnectOptions options, const orbrand_ipc::Request& request,
         std::function<void(settings_window::Answer)> done,
         std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace orbrand::daemon_calls
