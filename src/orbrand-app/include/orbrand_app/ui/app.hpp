#pragma once
// The desktop app's shell: the start-up step in its order, the app-wide key bindings and action
// handlers, the channel of URLs handed to the app and its task, the main window routing, the
// settings window and the opener. One per process, made after the QApplication.

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>

#include "orbrand_app/client.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/key_context.hpp"
#include "orbrand_app/ui/routing.hpp"
#include "orbrand_app/ui/settings_window.hpp"

namespace orbrand {

struct AppOptions {
  // How every view connects to the daemon.
  client::ConnectOptions connect;
  // Where URLs, files and folders go; without a file manager call the D-Bus one is used.
  opener::Config opener;
  // Ends the app; nothing means the application's quit.
  std::function<void()> quit;
  // The main window's QML.
  QUrl main_window = QUrl(QStringLiteral("qrc:/Orbrand/MainWindow.qml"));
};

class App : public QObject {
  Q_OBJECT

 public:
  explicit App(AppOptions options = {});
  ~App() override;

  // The app of this process, or null.
  static App* instance() noexcept;

  // The open-URL callback: queues the URLs in order; the URL task takes them once started.
  void deliver_urls(const QStringList& urls);
  // The start-up step; runs once, when launching has finished.
  void start();
  void quit();
  // What lets go of the single-instance socket, so that a newly started app can take it.
  void set_instance_release(std::function<void()> release) { release_instance_ = std::move(release); }
  void release_instance() {
    if (auto release = std::move(release_instance_)) release();
  }

  Router& router() noexcept { return router_; }
  KeyDispatcher& keys() noexcept { return keys_; }
  settings_window::SettingsWindows& settings() noexcept { return settings_; }
  opener::Opener& opener() noexcept { return *opener_; }
  QQmlEngine& engine() noexcept { return engine_; }
  // How the app's views and watchers connect to the daemon.
  const client::ConnectOptions& connect_options() const noexcept { return options_.connect; }
  // Where the next main window's QML comes from.
  void set_main_window_source(QUrl source) { options_.main_window = std::move(source); }

 private slots:
  // Before a closing window is deleted: see take_out_menus in app.cpp.
  void take_out_closing_menus();

 private:
  base::Result<MainWindow> make_main_window();
  void register_handlers();
  void take_urls();

  AppOptions options_;
  QQmlEngine engine_;
  KeyDispatcher keys_;
  Router router_;
  settings_window::SettingsWindows settings_;
  std::unique_ptr<opener::Opener> opener_;
  std::deque<QString> urls_;
  std::function<void()> release_instance_;
  bool url_task_started_ = false;
  bool started_ = false;
};

}  // namespace orbrand
