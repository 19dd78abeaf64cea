#pragma once
// The session's event channel: unbounded, one sender (the output reader thread, which never
// waits on it) and one receiver. Waiting asynchronously is in receiver_awaitable.hpp, so that
// this header stays free of Asio.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavik_provider/events.hpp"

namespace tavik_provider {

namespace detail {
struct Channel;
}

// Called once when the receiver has an event or the channel closed; may run on the sender's
// thread, so it only hands the news on (an executor post, a notify).
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

class EventSender {
 public:
  EventSender(EventSender&&) noexcept;
  EventSender& operator=(EventSender&&) noexcept;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  // Closes the channel: the receiver takes what is left, then learns it is closed.
  ~EventSender();

  // Never waits. False when the receiver is gone; the event is then dropped.
  bool send(events::ProviderEvent event);
  // Sends the events in order under one lock and one wake-up, and empties the list.
  bool send_all(std::vector<events::ProviderEvent>& events);

 private:
  friend std::pair<EventSender, class EventReceiver> event_channel();
  explicit EventSender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::Channel> channel_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  // Drops what is queued; the sender's next send fails.
  ~EventReceiver();

  // The next event if one is there; nothing when none is waiting or the channel is closed.
  std::optional<events::ProviderEvent> try_receive();
  // Blocks for the next event; nothing once the channel is closed and empty.
  std::optional<events::ProviderEvent> receive();
  // Waits until an event is there or the channel closed; false when `limit` ran out first.
  bool wait_for(std::chrono::milliseconds limit);
  // Closed by the sender and every event taken.
  bool is_closed() const;

  // Arranges one call of `waker` as soon as an event is there or the channel closed (at once, on
  // this thread, when that is so already). One waker at a time; a new one replaces the old.
  void notify_when_ready(std::unique_ptr<Waker> waker);

 private:
  friend std::pair<EventSender, EventReceiver> event_channel();
  explicit EventReceiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::Channel> channel_;
};

std::pair<EventSender, EventReceiver> event_channel();

}  // namespace tavik_provider
