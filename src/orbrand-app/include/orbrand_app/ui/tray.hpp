#pragma once
// The tray item: the app's icon in the desktop's tray (a StatusNotifierItem over D-Bus, else the
// older XEmbed tray) with the number of waiting proposals drawn on it as a badge, and a menu
// whose first entry says how many wait and opens the approval queue, then "Open Orbrand" and
// "Quit Orbrand". Everything here runs on the UI thread; the item lives as long as the app.

#include <QColor>
#include <QIcon>
#include <QImage>

#include <cstdint>
#include <string>

#include "orbrand_app/tray_face.hpp"

class QSystemTrayIcon;

namespace orbrand::tray {

// The built-in mark the item draws.
inline constexpr const char* mark_resource = ":/Orbrand/share/tray.svg";

// Puts the item in the tray. False when it did not (off the UI thread, a second call, or no tray
// on this desktop, where the app runs on without one); then no loop is started.
bool install();
// Starts handling the menu's clicks, one at a time in the order they came.
void spawn_loop();
// Shows the count: the badge, the first entry and the tooltip, and the other entries' texts in
// the current language. Nothing off the UI thread or before install.
void set_pending(std::uint64_t count);
// Hands a menu action to the loop; dropped when no item was installed.
void clicked(TrayAction action);

// The installed item, or null.
QSystemTrayIcon* installed();

// The item's picture at one size: the mark in the ink colour (a plain circle when the mark is
// null), and the badge's text, when there is one, in a red pill at the upper right.
QImage picture(const QIcon& mark, const QColor& ink, const std::string& badge, int size);

}  // namespace orbrand::tray
