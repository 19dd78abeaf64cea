#include "orbrand_app/ui/desktop_bus.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand::desktop {

void ApplicationAdaptor::Activate(const QVariantMap&) { deliver_({QString()}); }

void ApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&) {
  deliver_(uris.isEmpty() ? QStringList{QString()} : uris);
}

void ApplicationAdaptor::ActivateAction(const QString& action, const QVariantList&, const QVariantMap&) {
  log::target("orbrand")->debug("no such app action: {}", action.toStdString());
}

Claim claim_or_forward(const QStringList& urls, std::function<void(const QStringList&)> deliver) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return Claim::NoBus;
  auto* adaptor = new ApplicationAdaptor(std::move(deliver), QCoreApplication::instance());
  if (bus.registerService(QString::fromLatin1(service_name))) {
    bus.registerObject(QString::fromLatin1(object_path), adaptor, QDBusConnection::ExportAllSlots);
    return Claim::Ours;
  }
  delete adaptor;
  // Another instance runs: it opens the URLs, or comes forward when there are none.
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service_name), QString::fromLatin1(object_path),
                                                     QStringLiteral("org.freedesktop.Application"),
                                                     urls.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
  if (urls.isEmpty()) {
    call << QVariantMap();
  } else {
    call << urls << QVariantMap();
  }
  const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
  if (answer.type() == QDBusMessage::ErrorMessage)
    log::target("orbrand")->warn("handing over to the running Orbrand: {}", answer.errorMessage().toStdString());
  return Claim::Forwarded;
}

base::Result<void> show_item(const std::string& uri) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return base::fail("no session bus");
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QString::fromStdString(uri)} << QString();
  const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
  if (answer.type() == QDBusMessage::ErrorMessage) return base::fail(answer.errorMessage().toStdString());
  return {};
}

}  // namespace orbrand::desktop
