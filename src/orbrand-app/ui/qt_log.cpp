/*
 * Sends Qt's messages to the orbrand::qt log target, each at the spdlog level that matches its
 * type, once route_qt_messages has installed the handler.
 */
#include "orbrand_app/ui/qt_log.hpp"

#include <QString>
#include <QtGlobal>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand::log {
namespace {

void to_log(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const auto logger = target("orbrand::qt");
  const std::string text = message.toStdString();
  switch (type) {
    case QtDebugMsg: logger->debug("{}", text); break;
    case QtInfoMsg: logger->info("{}", text); break;
    case QtWarningMsg: logger->warn("{}", text); break;
    case QtCriticalMsg: logger->error("{}", text); break;
    // Logging is all that is needed here: Qt itself ends the program after a fatal message.
    case QtFatalMsg: logger->critical("{}", text); break;
  }
}

}  // namespace

void route_qt_messages() { qInstallMessageHandler(to_log); }

}  // namespace orbrand::log
