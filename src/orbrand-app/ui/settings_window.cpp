#include "orbrand_app/ui/settings_window.hpp"

#include <QQmlComponent>
#include <QQmlEngine>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand::settings_window {

SettingsWindows::SettingsWindows(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {}

void SettingsWindows::open() {
  if (!window_) {
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Orbrand/SettingsWindow.qml")));
    QObject* made = component.create();
    auto* window = qobject_cast<QQuickWindow*>(made);
    if (window == nullptr) {
      delete made;
      log::target("orbrand")->error("opening the settings window: {}", component.errorString().toStdString());
      return;
    }
    // A closed settings window is gone: the next open makes a new one. Connected by name: the
    // close event's type is not public.
    QObject::connect(window, SIGNAL(closing(QQuickCloseEvent*)), window, SLOT(deleteLater()));
    window_ = window;
  }
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void SettingsWindows::close() {
  if (window_) window_->close();
}

void init() { log::target("orbrand")->debug("appearance: the built-in look, no stored preferences applied yet"); }

}  // namespace orbrand::settings_window
