#pragma once
// Waiting on a browser connection from an Asio coroutine. Heavy (Asio): include it only where
// the waiting is done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_ready.hpp"
#include "orbrand_browser/cdp.hpp"

namespace orbrand_browser {

// `Cdp::call`, awaited: the reply's `result` or the call's error. The arguments are owned by the
// coroutine, so callers may pass temporaries' values.
inline boost::asio::awaitable<base::Result<Json>> call(Cdp& cdp, std::string method, Json params,
                                                       std::optional<std::string> session) {
  std::optional<std::string_view> session_view;
  if (session) session_view = *session;
  cdp::Reply reply = cdp.call(method, std::move(params), session_view);
  for (;;) {
    if (auto got = reply.try_receive()) co_return std::move(*got);
    co_await base::async_ready(reply, boost::asio::use_awaitable);
  }
}

namespace cdp {

// The next event of the subscription, skipping over lost ones (each loss logged at debug level);
// nothing once the stream has ended.
inline boost::asio::awaitable<std::optional<Event>> next_event_async(Subscription& subscription) {
  for (;;) {
    auto received = co_await base::receive(subscription);
    auto read = read_received(std::move(received));
    if (!read) continue;
    if (read->index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(*read));
  }
}

// The next paused request; nothing once the stream has ended.
inline boost::asio::awaitable<std::optional<Event>> next_paused(PausedStream& stream) {
  auto received = co_await base::receive(stream);
  if (received.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(received));
}

}  // namespace cdp

}  // namespace orbrand_browser
