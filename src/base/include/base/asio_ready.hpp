#pragma once
// Waiting from an Asio coroutine on a source that tells a base::Waker when it is ready (a
// Broadcast receiver, a queue). Heavy (Asio): include it only where the waiting is done.
//
//   for (;;) { auto got = co_await base::receive(receiver); ... }
//
// A coroutine parked here is resumed through its executor once the source wakes it. If the
// execution context shuts down first (the daemon's runtime is left while a client still waits
// for events), the parked coroutine is destroyed unrun with the context's other work, so
// nothing stays behind to be resumed on a context that is gone.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/broadcast.hpp"
#include "base/waker.hpp"

namespace base {

namespace asio_ready_detail {

// One parked wait: its completion handler until the source wakes it or the context shuts down.
class Parked {
 public:
  virtual ~Parked() = default;
  // Destroys the handler unrun.
  virtual void drop() = 0;
};

// The waits parked on behalf of one execution context, dropped when it shuts down.
class ParkedWaits : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  inline static boost::asio::execution_context::id id;

  explicit ParkedWaits(boost::asio::execution_context& context) : service(context) {}

  // False once the context is shutting down; the wait must then not be parked.
  bool park(const std::shared_ptr<Parked>& parked) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    if (waits_.size() >= prune_at_) {
      std::erase_if(waits_, [](const std::weak_ptr<Parked>& wait) { return wait.expired(); });
      prune_at_ = waits_.size() * 2 < 64 ? 64 : waits_.size() * 2;
    }
    waits_.push_back(parked);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Parked>> waits;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      waits.swap(waits_);
    }
    for (auto& wait : waits)
      if (auto parked = wait.lock()) parked->drop();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<Parked>> waits_;
  std::size_t prune_at_ = 64;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  using Work = std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                                         boost::asio::execution::outstanding_work.tracked))>;

  explicit ParkedHandler(Handler handler)
      // The handler's executor counts the wait as work, so the context does not run dry while
      // the source is woken from another thread.
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Resumes the waiter through its executor, once.
  void resume() {
    std::optional<Handler> handler;
    std::optional<Work> work;
    take(handler, work);
    if (handler) boost::asio::post(*work, [handler = std::move(*handler)]() mutable { std::move(handler)(); });
  }

  void drop() override {
    std::optional<Handler> handler;
    std::optional<Work> work;
    take(handler, work);
    // Both are destroyed here, outside the lock: the handler may own the very source that
    // holds this wait.
  }

 private:
  void take(std::optional<Handler>& handler, std::optional<Work>& work) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    handler.emplace(std::move(*handler_));
    work.emplace(std::move(*work_));
    handler_.reset();
    work_.reset();
  }

  std::mutex mutex_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
};

template <class Handler>
class ResumingWaker final : public Waker {
 public:
  explicit ResumingWaker(std::shared_ptr<ParkedHandler<Handler>> parked) : parked_(std::move(parked)) {}
  void wake() override { parked_->resume(); }

 private:
  std::shared_ptr<ParkedHandler<Handler>> parked_;
};

}  // namespace asio_ready_detail

// Completes once `source` (anything with notify_when_ready(std::unique_ptr<base::Waker>)) is
// ready. The source must outlive the wait.
template <class Source, class CompletionToken>
auto async_ready(Source& source, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void()>(
      [&source](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto executor = boost::asio::get_associated_executor(handler);
        auto& waits = boost::asio::use_service<asio_ready_detail::ParkedWaits>(
            boost::asio::query(executor, boost::asio::execution::context));
        auto parked = std::make_shared<asio_ready_detail::ParkedHandler<Handler>>(std::move(handler));
        if (!waits.park(parked)) return;  // the context is going: the handler goes unrun
        source.notify_when_ready(std::make_unique<asio_ready_detail::ResumingWaker<Handler>>(std::move(parked)));
      },
      token);
}

// The receiver's next value, lag or close.
template <class Receiver>
boost::asio::awaitable<typename Receiver::Received> receive(Receiver& receiver) {
  for (;;) {
    // A backlog is taken without a trip through the executor.
    if (auto got = receiver.try_receive()) co_return std::move(*got);
    co_await async_ready(receiver, boost::asio::use_awaitable);
  }
}

}  // namespace base
