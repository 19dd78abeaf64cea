// orbrand: the desktop app.

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/desktop_bus.hpp"
#include "orbrand_app/ui/qt_log.hpp"

Q_IMPORT_QML_PLUGIN(OrbrandPlugin)

int main(int argc, char** argv) {
  // 1. The logger, before anything can log.
  orbrand::log::setup();
  orbrand::log::route_qt_messages();
  // 2. The platform and the application; the menu-bar item keeps the app alive without windows.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orbrand"));
  QApplication::setApplicationVersion(QStringLiteral(ORBRAND_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("no.orbrand.Orbrand"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/Orbrand/share/orbrand.svg")));
  QApplication::setQuitOnLastWindowClosed(false);
  orbrand::log::target("orbrand")->info("Orbrand {}", ORBRAND_VERSION);

  orbrand::App app;
  // 3. The URL channel: the URLs of this start, and those of later starts through the bus. A
  // later start hands its URLs to the running app and ends.
  const QStringList urls = QApplication::arguments().mid(1);
  if (orbrand::desktop::claim_or_forward(urls, [&app](const QStringList& more) { app.deliver_urls(more); }) ==
      orbrand::desktop::Claim::Forwarded)
    return 0;
  app.deliver_urls(urls);
  // 4. The event loop, with the start-up step once launching has finished.
  QTimer::singleShot(0, &app, &orbrand::App::start);
  return QApplication::exec();
}
