#pragma once
// The start-up pieces that later work fills: the menu-bar item and its loop, the waiting-count
// watcher, the update look and the app menu. Each only logs a debug line until then.

namespace orbrand {

namespace tray {
// Installs the menu-bar item; false when none was installed (then its loop is not started).
bool install();
// The menu-bar item's loop of clicks, for the app's life.
void spawn_loop();
}  // namespace tray

// Follows the daemon's waiting proposals for the menu-bar count, on a connection of its own.
void watch_pending();
// Looks for a newer release of the app, at start and every six hours.
void look_for_update();
// Installs the app menu.
void set_menus();

}  // namespace orbrand
