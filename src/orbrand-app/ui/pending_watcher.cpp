#include "orbrand_app/ui/pending_watcher.hpp"

#include <vector>

#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/daemon_calls.hpp"
#include "orbrand_app/ui/tray.hpp"

namespace orbrand {

PendingWatcher::PendingWatcher(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  if (!options_.show) options_.show = [](std::uint64_t count) { tray::set_pending(count); };
  retry_.setSingleShot(true);
  QObject::connect(&retry_, &QTimer::timeout, this, &PendingWatcher::connect);
  connect();
}

PendingWatcher::~PendingWatcher() {
  // No wake-up may post to this object any more; then the connection goes.
  if (receiver_) receiver_->clear_ready();
  receiver_.reset();
  client_.reset();
}

void PendingWatcher::connect() {
  ++attempts_;
  // Connecting may wait for the daemon or start it: never on the UI thread. A result that comes
  // back after the watcher has gone is dropped.
  daemon_calls::connect(this, options_.connect,
                        [this](base::Result<client::Connection> result) { connect_done(std::move(result)); });
}

void PendingWatcher::connect_done(base::Result<client::Connection> result) {
  if (!result.ok()) {
    // Nothing is logged: the main window tells the user why the daemon cannot be reached.
    retry_.start(options_.retry);
    return;
  }
  auto connection = std::move(result).value();
  client_ = std::move(connection.client);
  receiver_ = std::make_unique<client::Receiver>(std::move(connection.receiver));
  waiting_ = pending::Waiting();
  pending::ask(*client_);
  receiver_->on_ready([this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (drain_scheduled_) return;
          drain_scheduled_ = true;
          QTimer::singleShot(0, this, &PendingWatcher::drain);
        },
        Qt::QueuedConnection);
  });
}

void PendingWatcher::drain() {
  drain_scheduled_ = false;
  if (!receiver_) return;
  std::vector<client::Incoming> items;
  receiver_->take_all(items);
  for (const auto& item : items) {
    switch (waiting_.apply(item)) {
      case pending::Waiting::Seen::Count: options_.show(waiting_.count()); break;
      case pending::Waiting::Seen::Nothing: break;
      case pending::Waiting::Seen::Closed: lost(); return;
    }
  }
  if (receiver_ && receiver_->closed()) lost();
}

void PendingWatcher::lost() {
  if (receiver_) receiver_->clear_ready();
  receiver_.reset();
  client_.reset();
  retry_.start(options_.retry);
}

void watch_pending() {
  App* app = App::instance();
  if (app == nullptr) return;
  new PendingWatcher({app->connect_options(), std::chrono::seconds(5), {}}, app);
}

}  // namespace orbrand
