#pragma once
// The settings window: only one is ever open; opening again brings it to the front. Its root
// declares the key context "Settings" and closes the window on CloseSettings.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

class QQmlEngine;

namespace orbrand::settings_window {

class SettingsWindows : public QObject {
  Q_OBJECT

 public:
  SettingsWindows(QQmlEngine& engine, QObject* parent = nullptr);

  // Opens the settings window, or brings the open one to the front.
  void open();
  void close();
  // The open settings window, or null.
  QQuickWindow* open_window() const { return window_; }

 private:
  QQmlEngine& engine_;
  QPointer<QQuickWindow> window_;
};

// Applies the stored appearance at start-up.
void init();

}  // namespace orbrand::settings_window
