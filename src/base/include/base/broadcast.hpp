#pragma once
// A bounded channel with one sender and any number of receivers: every receiver gets each value
// sent after it was taken, in order. The channel keeps the last `capacity` values; a receiver
// that falls further behind loses the oldest and is told how many it missed. Sending never
// waits for a receiver: a receiver that never reads holds up nobody, it only falls behind. A
// value sent while no receiver exists is dropped. When the channel object goes, its receivers
// take what is left and then see it closed.
//
// Waiting from an Asio coroutine is in base/asio_ready.hpp (`co_await base::receive(rx)`), so
// this header stays free of Asio.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/waker.hpp"

namespace base {

namespace broadcast {

// The receiver fell so far behind that this many values were dropped for it; it goes on with
// the oldest value the channel still holds.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// The sender is gone and the receiver has taken every value left for it.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

}  // namespace broadcast

template <class T>
class Broadcast {
  struct Node;
  struct State;

 public:
  using Received = std::variant<T, broadcast::Lagged, broadcast::Closed>;

  class Receiver {
   public:
    using Received = typename Broadcast::Received;

    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        node_ = std::move(other.node_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Values not yet taken are given up; a waker still waiting is dropped unwoken.
    ~Receiver() { release(); }

    // The next value, a lag or the close; nothing while none is there.
    std::optional<Received> try_receive() {
      std::optional<T> dropped;  // freed after the slot's lock
      return state_->take(*node_, dropped);
    }

    // Everything there is to take now, appended to `out` (a close ends it); the number appended.
    std::size_t try_receive_all(std::vector<Received>& out) {
      std::size_t taken = 0;
      for (;;) {
        auto got = try_receive();
        if (!got) break;
        out.push_back(std::move(*got));
        ++taken;
        if (out.back().index() == 2) break;
      }
      return taken;
    }

    // Blocks the calling thread until there is something to take.
    Received receive() {
      for (;;) {
        if (auto got = try_receive()) return std::move(*got);
        auto signal = std::make_shared<Signal>();
        notify_when_ready(std::make_unique<SignalWaker>(signal));
        signal->wait();
      }
    }

    // As receive(), but nothing once the limit has passed.
    std::optional<Received> receive_for(std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        if (auto got = try_receive()) return got;
        auto signal = std::make_shared<Signal>();
        notify_when_ready(std::make_unique<SignalWaker>(signal));
        if (!signal->wait_until(deadline)) return try_receive();
      }
    }

    // Arranges one call of `waker` once there is something to take (at once, on this thread,
    // when there is already). One waker at a time: a new one replaces the old, unwoken.
    void notify_when_ready(std::unique_ptr<Waker> waker) {
      std::unique_ptr<Waker> replaced;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->ready(*node_)) {
          replaced = std::move(node_->waker);
          node_->waker = std::move(waker);
          if (!node_->listed) {
            state_->waiting.push_back(node_.get());
            node_->listed = true;
          }
          return;
        }
      }
      waker->wake();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::unique_ptr<Node> node)
        : state_(std::move(state)), node_(std::move(node)) {}

    void release() {
      if (!state_) return;
      std::vector<T> unread;
      std::unique_ptr<Waker> waker;
      {
        std::lock_guard lock(state_->mutex);
        state_->leave(*node_, unread, waker);
      }
      state_.reset();
      node_.reset();
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<Node> node_;
  };

  // Keeps the last `capacity` values (at least one).
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&&) = delete;
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Closes the channel: receivers take what is left, then see it closed.
  ~Broadcast() {
    if (!state_) return;
    std::vector<std::unique_ptr<Waker>> wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed.store(true, std::memory_order_release);
      state_->take_wakers(wakers);
    }
    for (auto& waker : wakers) waker->wake();
  }

  // Never waits. The number of receivers the value reached; 0 when there were none and the value
  // was dropped.
  std::size_t send(T value) {
    std::optional<T> overwritten;  // freed after the locks, as are the wakers
    std::vector<std::unique_ptr<Waker>> wakers;
    std::size_t reached = 0;
    {
      std::lock_guard lock(state_->mutex);
      reached = state_->receivers;
      if (reached == 0) return 0;
      const std::uint64_t seq = state_->tail.load(std::memory_order_relaxed);
      Slot& slot = state_->slot(seq);
      {
        std::lock_guard slot_lock(slot.mutex);
        if (slot.value) overwritten.emplace(std::move(*slot.value));
        slot.value.emplace(std::move(value));
        slot.seq = seq;
        slot.unread = reached;
      }
      state_->tail.store(seq + 1, std::memory_order_release);
      state_->take_wakers(wakers);
    }
    for (auto& waker : wakers) waker->wake();
    return reached;
  }

  // A new receiver; it gets the values sent from now on.
  Receiver subscribe() {
    auto node = std::make_unique<Node>();
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    node->next = state_->tail.load(std::memory_order_relaxed);
    return Receiver(state_, std::move(node));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  std::size_t capacity() const { return state_->capacity; }

 private:
  // One value and the receivers that will still take it; the value goes with the last of them.
  // Readers lock only the slot they read, so they hold up the sender only when they read the
  // very slot it is overwriting.
  struct Slot {
    std::mutex mutex;
    std::uint64_t seq = 0;  // the sequence number of the value held
    std::optional<T> value;
    std::size_t unread = 0;
  };

  struct Node {
    std::uint64_t next = 0;  // sequence number of the next value this receiver takes
    std::unique_ptr<Waker> waker;
    bool listed = false;  // in State::waiting
  };

  struct State {
    explicit State(std::size_t room) : capacity(room), slots(std::make_unique<Slot[]>(room)) {}

    Slot& slot(std::uint64_t seq) { return slots[seq % capacity]; }
    static std::uint64_t oldest_of(std::uint64_t tail, std::size_t capacity) {
      return tail > capacity ? tail - capacity : 0;
    }
    // Under the mutex.
    bool ready(const Node& node) const {
      return node.next < tail.load(std::memory_order_relaxed) || closed.load(std::memory_order_relaxed);
    }

    // By the receiver's own thread, without the state's mutex. A value whose last reader this is
    // is moved out of its slot; `dropped` keeps what must be freed after the slot's lock.
    std::optional<Received> take(Node& node, std::optional<T>& dropped) {
      const bool was_closed = closed.load(std::memory_order_acquire);
      const std::uint64_t end = tail.load(std::memory_order_acquire);
      if (node.next >= end) {
        if (was_closed) return Received(std::in_place_index<2>);
        return std::nullopt;
      }
      if (node.next < oldest_of(end, capacity)) return lag(node, oldest_of(end, capacity));
      Slot& held = slot(node.next);
      std::lock_guard lock(held.mutex);
      // Overwritten since the tail was read: the values before the slot's window are gone.
      if (held.seq != node.next) return lag(node, held.seq + 1 - capacity);
      ++node.next;
      if (--held.unread == 0) {
        dropped.emplace(std::move(*held.value));
        held.value.reset();
        return Received(std::in_place_index<0>, std::move(*dropped));
      }
      return Received(std::in_place_index<0>, *held.value);
    }

    static Received lag(Node& node, std::uint64_t oldest) {
      const std::uint64_t missed = oldest - node.next;
      node.next = oldest;
      return Received(std::in_place_index<1>, broadcast::Lagged{missed});
    }

    // Under the mutex, so no value is sent meanwhile: a receiver goes, and the values it would
    // still have taken lose a reader.
    void leave(Node& node, std::vector<T>& unread, std::unique_ptr<Waker>& waker) {
      --receivers;
      const std::uint64_t end = tail.load(std::memory_order_relaxed);
      const std::uint64_t oldest = oldest_of(end, capacity);
      for (std::uint64_t seq = node.next < oldest ? oldest : node.next; seq < end; ++seq) {
        Slot& held = slot(seq);
        std::lock_guard lock(held.mutex);
        if (held.seq == seq && --held.unread == 0 && held.value) {
          unread.push_back(std::move(*held.value));
          held.value.reset();
        }
      }
      if (node.listed) {
        for (auto& listed : waiting) {
          if (listed == &node) {
            listed = waiting.back();
            waiting.pop_back();
            break;
          }
        }
        node.listed = false;
      }
      waker = std::move(node.waker);
    }

    // Under the mutex.
    void take_wakers(std::vector<std::unique_ptr<Waker>>& out) {
      for (Node* node : waiting) {
        out.push_back(std::move(node->waker));
        node->listed = false;
      }
      waiting.clear();
    }

    const std::size_t capacity;
    std::unique_ptr<Slot[]> slots;
    // Sending, taking and dropping receivers, and the waiting list; never held while waking.
    mutable std::mutex mutex;
    std::atomic<std::uint64_t> tail{0};  // sequence number of the next value sent
    std::atomic<bool> closed{false};
    std::size_t receivers = 0;
    std::vector<Node*> waiting;  // receivers with a waker
  };

  // A thread waiting in receive().
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
    void wait() {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return woken; });
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(mutex);
      return changed.wait_until(lock, deadline, [this] { return woken; });
    }
  };
  struct SignalWaker final : Waker {
    explicit SignalWaker(std::shared_ptr<Signal> signal) : signal(std::move(signal)) {}
    void wake() override {
      std::lock_guard lock(signal->mutex);
      signal->woken = true;
      signal->changed.notify_all();
    }
    std::shared_ptr<Signal> signal;
  };

  std::shared_ptr<State> state_;
};

}  // namespace base
