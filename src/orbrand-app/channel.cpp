/*
 * Passes Incoming items from a sender to a Receiver through a deque guarded by one mutex. push and
 * close add at the back, the receive methods take from the front, and two flags record which end
 * has gone. A blocked receiver is woken through the condition variable. The wake function runs
 * with the mutex held, so it must not call back into the Receiver.
 */
#include "channel.hpp"

#include <utility>

namespace orbrand::client {
namespace detail {

bool Channel::push(Incoming item) {
  {
    std::lock_guard lock(mutex);
    if (receiver_gone) return false;
    // Has to be read before the item goes in. The second and third items of a batch find the queue
    // filled and call no wake, so a woken receiver must drain it fully.
    const bool was_empty = queue.empty();
    queue.push_back(std::move(item));
    // Once per batch: whoever drains takes everything waiting.
    if (was_empty && wake) wake();
  }
  ready.notify_one();
  return true;
}

void Channel::close() {
  {
    std::lock_guard lock(mutex);
    if (!receiver_gone) queue.push_back(Incoming::closed());
    sender_gone = true;
    if (wake) wake();
  }
  ready.notify_all();
}

}  // namespace detail

Receiver::Receiver(Receiver&&) noexcept = default;

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // The destructor of this local marks the old channel receiver_gone at the end of the block; a
    // plain pointer move would leave its sender queueing for nobody.
    Receiver gone(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Receiver::~Receiver() {
  if (!channel_) return;
  // Declared ahead of the lock, so the items and the wake function are destroyed after the mutex
  // is released.
  std::deque<Incoming> dropped;
  std::function<void()> wake;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->queue);
    wake.swap(channel_->wake);
  }
}

std::optional<Incoming> Receiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  std::optional<Incoming> item(std::move(channel_->queue.front()));
  channel_->queue.pop_front();
  return item;
}

std::optional<Incoming> Receiver::receive() {
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return !channel_->queue.empty() || channel_->sender_gone; });
  if (channel_->queue.empty()) return std::nullopt;
  std::optional<Incoming> item(std::move(channel_->queue.front()));
  channel_->queue.pop_front();
  return item;
}

std::optional<Incoming> Receiver::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait_for(lock, limit, [&] { return !channel_->queue.empty() || channel_->sender_gone; });
  if (channel_->queue.empty()) return std::nullopt;
  std::optional<Incoming> item(std::move(channel_->queue.front()));
  channel_->queue.pop_front();
  return item;
}

std::size_t Receiver::take_all(std::vector<Incoming>& out) {
  std::lock_guard lock(channel_->mutex);
  const std::size_t count = channel_->queue.size();
  for (auto& item : channel_->queue) out.push_back(std::move(item));
  channel_->queue.clear();
  return count;
}

bool Receiver::closed() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->sender_gone && channel_->queue.empty();
}

void Receiver::on_ready(std::function<void()> wake) {
  std::lock_guard lock(channel_->mutex);
  channel_->wake = std::move(wake);
  // Items queued before the registration would otherwise wake nobody, since push wakes only when
  // the queue was empty.
  if (channel_->wake && (!channel_->queue.empty() || channel_->sender_gone)) channel_->wake();
}

void Receiver::clear_ready() {
  std::function<void()> gone;
  std::lock_guard lock(channel_->mutex);
  gone.swap(channel_->wake);
}

}  // namespace orbrand::client
