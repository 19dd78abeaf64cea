#include "orbrand_app/ui/view_model.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <vector>

namespace orbrand {

ViewModel::ViewModel(client::ConnectOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), view_([this] { on_view_changed(); }) {
  connect();
}

ViewModel::~ViewModel() {
  // No wake-up may post to this object any more; then the connection goes (shut both ways).
  if (receiver_) receiver_->clear_ready();
  receiver_.reset();
}

QString ViewModel::page() const {
  switch (view_.page()) {
    case view::Page::NewBot: return QStringLiteral("new-bot");
    case view::Page::Queue: return QStringLiteral("queue");
    case view::Page::Cases: return QStringLiteral("cases");
    case view::Page::Connecting: return QStringLiteral("connecting");
    case view::Page::Welcome: return QStringLiteral("welcome");
    case view::Page::Down: return QStringLiteral("down");
  }
  return QStringLiteral("down");
}

QString ViewModel::link() const {
  switch (view_.link()) {
    case view::Link::Connecting: return QStringLiteral("connecting");
    case view::Link::Connected: return QStringLiteral("connected");
    case view::Link::Failed: return QStringLiteral("failed");
    case view::Link::Lost: return QStringLiteral("lost");
  }
  return QStringLiteral("lost");
}

void ViewModel::on_view_changed() {
  emit changed();
  if (view_.queue_focus() != queue_focus_seen_) {
    queue_focus_seen_ = view_.queue_focus();
    emit queueFocusRequested();
  }
  if (view_.search_focus() != search_focus_seen_) {
    search_focus_seen_ = view_.search_focus();
    emit searchFocusRequested();
  }
}

void ViewModel::connect() {
  if (receiver_) receiver_->clear_ready();
  receiver_.reset();
  const std::uint64_t attempt = ++attempt_;
  view_.connecting();
  // Connecting may wait for the daemon or start it: never on the UI thread. The outcome comes
  // back through the event loop and is dropped when the window has gone meanwhile.
  QPointer<ViewModel> self(this);
  QThreadPool::globalInstance()->start([self, attempt, options = options_] {
    auto result = std::make_shared<base::Result<client::Connection>>(client::Client::connect(options));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, attempt, result] {
          if (self) self->connect_done(attempt, std::move(*result));
        },
        Qt::QueuedConnection);
  });
}

void ViewModel::connect_done(std::uint64_t attempt, base::Result<client::Connection> result) {
  if (attempt != attempt_) return;  // a later attempt replaced this one
  if (!result.ok()) {
    view_.connect_failed(result.error().to_string());
    return;
  }
  auto connection = std::move(result).value();
  receiver_ = std::make_unique<client::Receiver>(std::move(connection.receiver));
  view_.connected(std::shared_ptr<client::Client>(std::move(connection.client)));
  receiver_->on_ready([this] { QMetaObject::invokeMethod(this, &ViewModel::woken, Qt::QueuedConnection); });
}

void ViewModel::woken() {
  // Messages are taken in batches at most every few milliseconds: a daemon streaming an answer
  // wakes the UI thread a few hundred times a second, not once a message.
  static constexpr auto batch_interval = std::chrono::milliseconds(4);
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  const auto since = std::chrono::steady_clock::now() - last_drain_;
  const auto wait = since >= batch_interval
                        ? std::chrono::milliseconds(0)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(batch_interval - since);
  QTimer::singleShot(wait, this, &ViewModel::drain);
}

void ViewModel::drain() {
  drain_scheduled_ = false;
  last_drain_ = std::chrono::steady_clock::now();
  if (!receiver_) return;
  std::vector<client::Incoming> items;
  receiver_->take_all(items);
  for (auto& item : items) view_.receive(std::move(item));
}

}  // namespace orbrand
