#include "orbrand_app/ui/daemon_calls.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orbrand_ipc/protocol.hpp"

namespace orbrand::daemon_calls {
namespace {

using settings_window::Answer;
using settings_window::StatsError;

// The app's one connecting thread: connects run one after another, so while the daemon starts
// the later ones wait for it once instead of each holding a thread of their own. Started at the
// first call and joined when the application object goes (or at the process's end).
class Connector {
 public:
  static Connector& instance() {
    static Connector connector;
    return connector;
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this] { run(); });
      // Outcomes are posted to the application object: the thread must not outlive it.
      qAddPostRoutine([] { Connector::instance().stop(); });
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

  // Runs the job under way to its end, drops the ones not started, and joins the thread.
  void stop() {
    std::thread ending;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
      ending = std::move(thread_);
    }
    wake_.notify_all();
    if (ending.joinable()) ending.join();
  }

  ~Connector() { stop(); }

 private:
  Connector() = default;

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// How long a request whose owner has gone still waits for its reply before its connection
// closes: long enough that closing never overtakes a change the user just made.
constexpr std::chrono::seconds orphan_wait{2};

// Posts the outcome of a connect to the UI thread.
void connect_then(client::ConnectOptions options, std::function<void(base::Result<client::Connection>)> done) {
  Connector::instance().post([options = std::move(options), done = std::move(done)]() mutable {
    auto result = std::make_shared<base::Result<client::Connection>>(client::Client::connect(options));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [result, done = std::move(done)] { done(std::move(*result)); },
        Qt::QueuedConnection);
  });
}

// One request awaiting its reply on the event loop. The request is the user's: it is sent and its
// reply awaited even when the window that made it closes meanwhile; only the outcome is then
// dropped, and the connection closes at the reply or shortly after.
class Waiter : public QObject {
 public:
  Waiter(QPointer<QObject> owner, client::Connection connection, std::uint64_t id, std::function<void(Answer)> done)
      : QObject(QCoreApplication::instance()),
        owner_(std::move(owner)),
        connection_(std::move(connection)),
        id_(id),
        done_(std::move(done)) {
    // The wake runs on the reader's thread; it only posts. Cleared before this object goes, so
    // it never posts to a dead one.
    connection_.receiver.on_ready([this] {
      QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
    });
    if (owner_) {
      QObject::connect(owner_.data(), &QObject::destroyed, this, [this] { orphaned(); });
    } else {
      orphaned();
    }
  }

  ~Waiter() override { close(); }

  void time_out_after(std::chrono::milliseconds limit) {
    QTimer::singleShot(limit, this, [this] { finish(StatsError{StatsError::Kind::NoAnswer, {}}); });
  }

 private:
  void orphaned() {
    // The application itself going (the owner of a call nobody watches) has no event loop left
    // to time the wait on: a timer started now would never run nor be freed. This object goes
    // with the application's other children, closing its connection then.
    if (QCoreApplication::closingDown()) return;
    QTimer::singleShot(orphan_wait, this, [this] { finish(StatsError{StatsError::Kind::NoAnswer, {}}); });
  }

  void drain() {
    if (!done_) return;
    std::vector<client::Incoming> items;
    connection_.receiver.take_all(items);
    for (auto& item : items) {
      if (auto settled = settings_window::settle(item, id_)) {
        finish(std::move(*settled));
        return;
      }
    }
  }

  void finish(Answer answer) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    close();
    deleteLater();
    if (owner_) done(std::move(answer));
  }

  // Closed both ways, as a blocking exchange ends: the daemon sees the end, the reader is joined.
  void close() {
    connection_.receiver.clear_ready();
    connection_.client.reset();
  }

  QPointer<QObject> owner_;
  client::Connection connection_;
  std::uint64_t id_;
  std::function<void(Answer)> done_;
};

}  // namespace

void connect(QObject* owner, client::ConnectOptions options,
             std::function<void(base::Result<client::Connection>)> done) {
  // The pointer is only read on the UI thread; an outcome for a gone owner is dropped there.
  QPointer<QObject> held(owner);
  connect_then(std::move(options), [held, done = std::move(done)](base::Result<client::Connection> result) {
    if (held) done(std::move(result));
  });
}

void ask(QObject* owner, client::ConnectOptions options, const orbrand_ipc::Request& request,
         std::function<void(Answer)> done, std::optional<std::chrono::milliseconds> limit) {
  QPointer<QObject> held(owner);
  connect_then(std::move(options), [held, request, done = std::move(done),
                                    limit](base::Result<client::Connection> connected) mutable {
    if (!connected.ok()) {
      if (held) done(StatsError{StatsError::Kind::Failed, connected.error().to_string(), true});
      return;
    }
    auto connection = std::move(connected).value();
    const std::uint64_t id = connection.client->send(request);
    auto* waiter = new Waiter(held, std::move(connection), id, std::move(done));
    if (limit) waiter->time_out_after(*limit);
  });
}

}  // namespace orbrand::daemon_calls
