#pragma once
// The start-up pieces beside the main window: the tray item and its loop, the waiting-count
// watcher and the app menu, and the update look (ui/updates.cpp).

#include "orbrand_app/ui/app_menu.hpp"
#include "orbrand_app/ui/pending_watcher.hpp"
#include "orbrand_app/ui/tray.hpp"

namespace orbrand {

// Looks for a newer release of the app, at start and every six hours.
void look_for_update();

}  // namespace orbrand
