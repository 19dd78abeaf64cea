#pragma once
// The first start's end of the link channel (orbrand_app/instance.hpp): it takes the lines later
// starts write to the app's socket and hands them, in order, to the app's URL channel. Only a
// peer running as the same user is heard; a few connections are read at once, each for at most
// ten seconds, and lines are cut at 4 KiB.

#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "orbrand_app/instance.hpp"

class QSocketNotifier;

namespace orbrand {

class UrlInbox : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t max_connections = 4;

  UrlInbox(instance::First first, std::function<void(const QStringList&)> deliver,
           std::chrono::milliseconds connection_limit = std::chrono::seconds(10), QObject* parent = nullptr);
  ~UrlInbox() override;

  std::size_t open_connections() const noexcept { return connections_.size(); }

  struct Connection;

 private:
  void accept_some();
  void read(Connection& connection);
  void close(Connection& connection);

  instance::First first_;
  std::function<void(const QStringList&)> deliver_;
  std::chrono::milliseconds connection_limit_;
  QSocketNotifier* listening_ = nullptr;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace orbrand
