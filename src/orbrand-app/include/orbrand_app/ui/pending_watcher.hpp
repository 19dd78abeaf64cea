#pragma once
// The waiting-count watcher: for as long as the app runs, a daemon connection of its own that
// follows the waiting proposals (orbrand_app/pending.hpp) and shows their number in the tray
// after every `actions` reply and `action` event. A failed connect or a lost connection is
// followed by a new attempt after the retry pause; the tray keeps the last number meanwhile.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "orbrand_app/client.hpp"
#include "orbrand_app/pending.hpp"

namespace orbrand {

class PendingWatcher : public QObject {
  Q_OBJECT

 public:
  struct Options {
    client::ConnectOptions connect;
    std::chrono::milliseconds retry = std::chrono::seconds(5);
    // Shows the count; tray::set_pending by default.
    std::function<void(std::uint64_t)> show;
  };

  // Connects at once.
  explicit PendingWatcher(Options options, QObject* parent = nullptr);
  ~PendingWatcher() override;

  // How many connects were started so far.
  std::uint64_t attempts() const noexcept { return attempts_; }
  bool connected() const noexcept { return client_ != nullptr; }

 private:
  void connect();
  void connect_done(base::Result<client::Connection> result);
  void drain();
  void lost();

  Options options_;
  QTimer retry_;
  std::uint64_t attempts_ = 0;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<client::Receiver> receiver_;
  pending::Waiting waiting_;
  bool drain_scheduled_ = false;
};

// Starts the app's watcher, showing the count in the tray; it lives as long as the app.
void watch_pending();

}  // namespace orbrand
