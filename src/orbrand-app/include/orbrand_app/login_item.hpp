#pragma once
// Whether a service manager keeps the daemon running for the app (the login item), and the
// nudge that asks it to start the daemon now. Filled by the login item's own work; until then
// the daemon is never managed and the nudge only logs.

#include <atomic>

namespace orbrand::login_item {

// True while the service manager manages the daemon; read with acquire ordering.
inline std::atomic<bool> MANAGED{false};

// Asks the service manager to start the daemon (to restart it when `restart`), returning when
// the request has been made.
void kickstart(bool restart);

// Registers the daemon with the service manager at start-up.
void register_item();

}  // namespace orbrand::login_item
