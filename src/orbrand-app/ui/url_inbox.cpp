#include "orbrand_app/ui/url_inbox.hpp"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand {

struct UrlInbox::Connection {
  Fd fd;
  QSocketNotifier* notifier = nullptr;
  QTimer* limit = nullptr;
  instance::Lines lines;
};

UrlInbox::UrlInbox(instance::First first, std::function<void(const QStringList&)> deliver,
                   std::chrono::milliseconds connection_limit, QObject* parent)
    : QObject(parent), first_(std::move(first)), deliver_(std::move(deliver)), connection_limit_(connection_limit) {
  listening_ = new QSocketNotifier(first_.listener(), QSocketNotifier::Read, this);
  QObject::connect(listening_, &QSocketNotifier::activated, this, &UrlInbox::accept_some);
}

UrlInbox::~UrlInbox() {
  for (auto& connection : connections_) connection->notifier->setEnabled(false);
}

void UrlInbox::accept_some() {
  while (connections_.size() < max_connections) {
    Fd fd(::accept4(first_.listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        log::target("orbrand")->debug("accepting a link: {}", std::strerror(errno));
      return;
    }
    if (!instance::same_user(fd.get())) {
      log::target("orbrand")->warn("refused a connection from another user");
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(fd);
    Connection& made = *connection;
    made.notifier = new QSocketNotifier(made.fd.get(), QSocketNotifier::Read, this);
    QObject::connect(made.notifier, &QSocketNotifier::activated, this, [this, &made] { read(made); });
    made.limit = new QTimer(this);
    made.limit->setSingleShot(true);
    QObject::connect(made.limit, &QTimer::timeout, this, [this, &made] { close(made); });
    made.limit->start(connection_limit_);
    connections_.push_back(std::move(connection));
  }
  // Full: the kernel keeps further starts waiting until one of these ends.
  listening_->setEnabled(false);
}

void UrlInbox::read(Connection& connection) {
  std::vector<std::string> lines;
  char buffer[4096];
  bool ended = false;
  for (;;) {
    const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      ended = true;
      break;
    }
    connection.lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), lines);
  }
  if (ended) connection.lines.finish(lines);
  if (!lines.empty()) {
    QStringList urls;
    for (const auto& line : lines) urls.append(QString::fromStdString(line));
    deliver_(urls);
  }
  if (ended) close(connection);
}

void UrlInbox::close(Connection& connection) {
  // What a connection cut off by its time limit had not finished is dropped.
  connection.notifier->setEnabled(false);
  connection.notifier->deleteLater();
  connection.limit->stop();
  connection.limit->deleteLater();
  connections_.remove_if([&](const std::unique_ptr<Connection>& held) { return held.get() == &connection; });
  listening_->setEnabled(true);
  // Starts that waited while all places were taken.
  QTimer::singleShot(0, this, &UrlInbox::accept_some);
}

}  // namespace orbrand
