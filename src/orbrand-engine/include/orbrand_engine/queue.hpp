#pragma once
// An unbounded queue from any number of senders to one receiver, for the engine's own tasks
// (scheduled actions, restarts, batches). Sending never waits. The queue is closed for the
// senders once its receiver is gone, and for the receiver once every sender is gone and it has
// taken what was left. Waiting from an Asio coroutine: `co_await base::receive(receiver)`
// (base/asio_ready.hpp).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/waker.hpp"

namespace orbrand_engine {

template <class T>
class Queue {
  struct State {
    std::mutex mutex;
    std::deque<T> values;
    std::unique_ptr<base::Waker> waker;
    std::size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { join(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        leave();
        state_ = other.state_;
        join();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { leave(); }

    // False, and the value dropped, once the receiver is gone.
    bool send(T value) {
      std::unique_ptr<base::Waker> waker;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return false;
        state_->values.push_back(std::move(value));
        waker = std::move(state_->waker);
      }
      if (waker) waker->wake();
      return true;
    }

    bool closed() const {
      std::lock_guard lock(state_->mutex);
      return !state_->receiver;
    }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { join(); }
    void join() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void leave() {
      if (!state_) return;
      std::unique_ptr<base::Waker> waker;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) waker = std::move(state_->waker);
      }
      if (waker) waker->wake();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    // A value, or none once the queue is closed and empty.
    using Received = std::optional<T>;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // The next value or the close; nothing while the queue is open and empty.
    std::optional<Received> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (!state_->values.empty()) {
        Received got(std::move(state_->values.front()));
        state_->values.pop_front();
        return got;
      }
      if (state_->senders == 0) return Received();
      return std::nullopt;
    }

    // One call of `waker` once there is something to take (at once when there is already).
    void notify_when_ready(std::unique_ptr<base::Waker> waker) {
      std::unique_ptr<base::Waker> replaced;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->values.empty() && state_->senders > 0) {
          replaced = std::move(state_->waker);
          state_->waker = std::move(waker);
          return;
        }
      }
      waker->wake();
    }

   private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void leave() {
      if (!state_) return;
      std::deque<T> unread;
      std::unique_ptr<base::Waker> waker;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver = false;
        unread.swap(state_->values);
        waker = std::move(state_->waker);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  // A new queue's one sender and its receiver; copy the sender for more.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    Sender sender(state);
    return {std::move(sender), Receiver(std::move(state))};
  }
};

}  // namespace orbrand_engine

namespace orbrand_engine {

// A ring that wakes one waiting task; rings before the task takes it count as one. Waiting from
// an Asio coroutine: `co_await base::receive(signal)`.
class Signal {
 public:
  struct Rung {};
  using Received = Rung;

  void ring() {
    std::unique_ptr<base::Waker> waker;
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
      waker = std::move(waker_);
    }
    if (waker) waker->wake();
  }

  // The ring, taken; nothing when it has not rung since it was last taken.
  std::optional<Received> try_receive() {
    std::lock_guard lock(mutex_);
    if (!rung_) return std::nullopt;
    rung_ = false;
    return Rung{};
  }

  void notify_when_ready(std::unique_ptr<base::Waker> waker) {
    std::unique_ptr<base::Waker> replaced;
    {
      std::lock_guard lock(mutex_);
      if (!rung_) {
        replaced = std::move(waker_);
        waker_ = std::move(waker);
        return;
      }
    }
    waker->wake();
  }

 private:
  std::mutex mutex_;
  bool rung_ = false;
  std::unique_ptr<base::Waker> waker_;
};

}  // namespace orbrand_engine
