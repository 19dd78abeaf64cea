#pragma once
// Awaiting the event receiver on an Asio executor. Heavy (Asio): include it only where the
// events are consumed.
//
//   while (auto event = co_await tavik_provider::receive(receiver)) handle(*event);

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "tavik_provider/channel.hpp"

namespace tavik_provider {

namespace detail {

// Holds the completion handler and keeps its executor's work counted until the event arrives,
// so the io_context does not run out of work while the receiver waits on another thread.
template <class Handler>
class PostingWaker final : public Waker {
 public:
  PostingWaker(Handler handler, EventReceiver& receiver)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)),
        receiver_(&receiver) {}

  void wake() override {
    auto work = std::move(work_);
    boost::asio::post(work, [handler = std::move(handler_), receiver = receiver_]() mutable {
      // One consumer: what woke us is still there when the handler runs.
      std::move(handler)(receiver->try_receive());
    });
  }

 private:
  using Work = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;
  Work work_;
  Handler handler_;
  EventReceiver* receiver_;
};

}  // namespace detail

// Completes with the next event, or nothing once the channel is closed and empty. The receiver
// must outlive the wait.
template <class CompletionToken>
auto async_receive(EventReceiver& receiver, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(std::optional<events::ProviderEvent>)>(
      [&receiver](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        receiver.notify_when_ready(std::make_unique<detail::PostingWaker<Handler>>(std::move(handler), receiver));
      },
      token);
}

inline boost::asio::awaitable<std::optional<events::ProviderEvent>> receive(EventReceiver& receiver) {
  // A backlog is taken without a trip through the executor.
  if (auto event = receiver.try_receive()) co_return event;
  if (receiver.is_closed()) co_return std::nullopt;
  co_return co_await async_receive(receiver, boost::asio::use_awaitable);
}

}  // namespace tavik_provider
