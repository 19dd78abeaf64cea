/*
 * Tells the program whether the desktop asks for a dark look, using the settings portal on the
 * session bus. One shared watcher subscribes to changes and then reads the present value, waiting
 * for the reply. Later signals are decoded the same way, and changed is emitted when the answer
 * differs from the last one. Without a bus or a usable reply, dark_ keeps its starting value.
 */
#include "orbrand_app/ui/system_appearance.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QPointer>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand {
namespace {

const QString portal_service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portal_path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settings_interface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance_group = QStringLiteral("org.freedesktop.appearance");
const QString scheme_key = QStringLiteral("color-scheme");

// A portal that is activated on first use may take a moment; a missing one answers at once.
constexpr int read_timeout_ms = 2000;

}  // namespace

SystemAppearance* SystemAppearance::instance() {
  static QPointer<SystemAppearance> watcher;
  // The application owns the watcher, so the application object must exist before the first call.
  if (!watcher) watcher = new SystemAppearance(QCoreApplication::instance());
  return watcher;
}

SystemAppearance::SystemAppearance(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Subscribing comes before reading, so a change made between the two is not lost. If it fails,
  // the value is still read once.
  if (!bus.connect(portal_service, portal_path, settings_interface, QStringLiteral("SettingChanged"), this,
                   SLOT(setting_changed(QDBusMessage))))
    log::target("orbrand::themes")->warn("not following the system appearance: {}",
                                         bus.lastError().message().toStdString());
  QDBusMessage read = QDBusMessage::createMethodCall(portal_service, portal_path, settings_interface,
                                                     QStringLiteral("Read"));
  read << appearance_group << scheme_key;
  const QDBusMessage reply = bus.call(read, QDBus::Block, read_timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    log::target("orbrand::themes")->debug("no system appearance from the portal: {}", reply.errorMessage().toStdString());
    return;
  }
  // Set directly and not through set_dark: nobody can be connected to changed during construction.
  dark_ = dark_from(reply.arguments().constFirst());
}

// Unwraps the value and takes the number 1 as dark. A 1 inside two variants needs two passes of
// the loop and gives true; a 2, or a type other than the two integers, gives false.
bool SystemAppearance::dark_from(const QVariant& value) {
  QVariant inner = value;
  // The portal wraps the value in one or two variants.
  for (int depth = 0; depth < 8 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
    inner = inner.value<QDBusVariant>().variant();
  switch (inner.metaType().id()) {
    case QMetaType::UInt: return inner.toUInt() == 1;
    case QMetaType::Int: return inner.toInt() == 1;
    default: return false;
  }
}

void SystemAppearance::setting_changed(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  // The count is tested first, because the indexing after it needs three arguments.
  if (arguments.size() != 3 || arguments[0].toString() != appearance_group || arguments[1].toString() != scheme_key)
    return;
  set_dark(dark_from(arguments[2]));
}

void SystemAppearance::set_dark(bool dark) {
  if (dark == dark_) return;
  // Stored before the signal, so a receiver that asks the watcher gets the new value.
  dark_ = dark;
  emit changed(dark);
}

}  // namespace orbrand
