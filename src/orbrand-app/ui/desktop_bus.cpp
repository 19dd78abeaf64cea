/*
 * Asks the desktop's file manager over the session bus to show one item, and turns a missing bus
 * or an error reply into a failed result.
 */
#include "orbrand_app/ui/desktop_bus.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>

namespace orbrand::desktop {

base::Result<void> show_item(const std::string& uri) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return base::fail("no session bus");
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QString::fromStdString(uri)} << QString();
  // Blocks the calling thread for up to 5000 ms; a timeout also arrives as an error message.
  const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
  if (answer.type() == QDBusMessage::ErrorMessage) return base::fail(answer.errorMessage().toStdString());
  return {};
}

}  // namespace orbrand::desktop
