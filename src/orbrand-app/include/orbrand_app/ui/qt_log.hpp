#pragma once
// Qt's own messages (QML warnings, platform notes) in the app's log, under the target
// "orbrand::qt", instead of Qt's separate handler.

namespace orbrand::log {

void route_qt_messages();

}  // namespace orbrand::log
