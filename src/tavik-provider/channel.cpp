/*
 * An unbounded queue that carries events from one sender to one receiver, which share a Channel
 * and guard all of it with its mutex. A receiver either blocks on the condition variable or leaves
 * a Waker, which the next send or the sender's end takes out and calls. When the sender goes, the
 * receiver still gets what is queued before it sees the close; when the receiver goes, sends
 * return false. Wakers are called after the mutex is released, so a wake that comes straight back
 * to the channel can't deadlock.
 */
#include "tavik_provider/channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavik_provider {

namespace detail {

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<events::ProviderEvent> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Good for one wake, and stored only while there is no news; null otherwise.
  std::unique_ptr<Waker> waker;

  // Under the lock: an event or the close is there.
  bool has_news() const { return !queue.empty() || sender_gone; }
};

}  // namespace detail

std::pair<EventSender, EventReceiver> event_channel() {
  auto channel = std::make_shared<detail::Channel>();
  return {EventSender(channel), EventReceiver(channel)};
}

EventSender::EventSender(EventSender&&) noexcept = default;

// The old channel moves into `gone`, whose destructor closes it as the block ends. Without the
// self check, assigning an end to itself would close its own channel.
EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    EventSender gone(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventSender::~EventSender() {
  if (!channel_) return;
  std::unique_ptr<Waker> waker;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
    waker = std::move(channel_->waker);
  }
  channel_->ready.notify_all();
  if (waker) waker->wake();
}

bool EventSender::send(events::ProviderEvent event) {
  std::unique_ptr<Waker> waker;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(event));
    waker = std::move(channel_->waker);
  }
  channel_->ready.notify_one();
  if (waker) waker->wake();
  return true;
}

// Takes the lock once and wakes once for the whole batch. `events` comes back empty whether or not
// they were delivered, and an empty batch returns true even when the receiver is gone.
bool EventSender::send_all(std::vector<events::ProviderEvent>& events) {
  if (events.empty()) return true;
  std::unique_ptr<Waker> waker;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) {
      events.clear();
      return false;
    }
    for (auto& event : events) channel_->queue.push_back(std::move(event));
    waker = std::move(channel_->waker);
  }
  events.clear();
  channel_->ready.notify_one();
  if (waker) waker->wake();
  return true;
}

EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    EventReceiver gone(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!channel_) return;
  // Declared outside the locked block, so the events left over are destroyed after the mutex is
  // released.
  std::deque<events::ProviderEvent> dropped;
  std::unique_ptr<Waker> waker;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->queue);
    waker = std::move(channel_->waker);
  }
}

// Nothing means either no event yet or a closed channel; is_closed tells them apart.
std::optional<events::ProviderEvent> EventReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  std::optional<events::ProviderEvent> event(std::move(channel_->queue.front()));
  channel_->queue.pop_front();
  return event;
}

std::optional<events::ProviderEvent> EventReceiver::receive() {
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return channel_->has_news(); });
  if (channel_->queue.empty()) return std::nullopt;
  std::optional<events::ProviderEvent> event(std::move(channel_->queue.front()));
  channel_->queue.pop_front();
  return event;
}

// The close counts as news too, so true doesn't promise an event.
bool EventReceiver::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(channel_->mutex);
  return channel_->ready.wait_for(lock, limit, [&] { return channel_->has_news(); });
}

bool EventReceiver::is_closed() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->sender_gone && channel_->queue.empty();
}

void EventReceiver::notify_when_ready(std::unique_ptr<Waker> waker) {
  {
    std::lock_guard lock(channel_->mutex);
    // Checked and stored under one lock, so no send can fall between the two and leave the waker
    // uncalled. If news is already there, the wake happens on the calling thread.
    if (!channel_->has_news()) {
      channel_->waker = std::move(waker);
      return;
    }
  }
  waker->wake();
}

}  // namespace tavik_provider
