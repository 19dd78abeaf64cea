#pragma once
// The main view as QML sees it: the state of orbrand::view::Orbrand as properties, its
// operations as methods, and the view's own daemon connection, connected off the UI thread and
// drained on it whenever the reader has something.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "orbrand_app/client.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand {

class ViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app for each main window")
  // "new-bot", "queue", "cases", "connecting", "welcome" or "down".
  Q_PROPERTY(QString page READ page NOTIFY changed)
  // "connecting", "connected", "failed" or "lost".
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(bool queueOpen READ queue_open NOTIFY changed)
  Q_PROPERTY(bool casesOpen READ cases_open NOTIFY changed)
  Q_PROPERTY(bool newBotOpen READ new_bot_open NOTIFY changed)
  Q_PROPERTY(bool paletteOpen READ palette_open NOTIFY changed)

 public:
  // Connects at once, with the options for Client::connect.
  explicit ViewModel(client::ConnectOptions options, QObject* parent = nullptr);
  ~ViewModel() override;

  view::Orbrand& view() noexcept { return view_; }

  QString page() const;
  QString link() const;
  QString failure() const { return QString::fromStdString(view_.failure()); }
  bool queue_open() const { return view_.queue_open(); }
  bool cases_open() const { return view_.cases_open(); }
  bool new_bot_open() const { return view_.new_bot_open(); }
  bool palette_open() const { return view_.palette_open(); }

  // A new connection in place of any earlier one.
  Q_INVOKABLE void connect();
  Q_INVOKABLE void showQueue() { view_.show_queue(); }
  Q_INVOKABLE void openNewBot() { view_.open_new_bot(); }
  Q_INVOKABLE void openCases() { view_.open_cases(); }
  Q_INVOKABLE void togglePalette() { view_.toggle_palette(); }
  Q_INVOKABLE void focusSearch() { view_.focus_search(); }
  Q_INVOKABLE void openFolder() { view_.open_folder(); }
  Q_INVOKABLE void decideFirst(bool approve) { view_.decide_first(approve); }
  // The profile button: the app opens the settings window.
  Q_INVOKABLE void openSettings() { emit settings_requested(); }

 signals:
  void changed();
  void queueFocusRequested();
  void searchFocusRequested();
  void settings_requested();

 private:
  void on_view_changed();
  void connect_done(std::uint64_t attempt, base::Result<client::Connection> result);
  void woken();
  void drain();

  client::ConnectOptions options_;
  view::Orbrand view_;
  std::uint64_t attempt_ = 0;
  std::uint64_t queue_focus_seen_ = 0;
  std::uint64_t search_focus_seen_ = 0;
  std::unique_ptr<client::Receiver> receiver_;
  bool drain_scheduled_ = false;
  std::chrono::steady_clock::time_point last_drain_{};
};

}  // namespace orbrand
