#pragma once
// A value and the mutex that guards it, reachable only through a lock. A function that must run
// under the lock says so in its signature by taking `Locked<T>&`, which only `Guarded<T>::lock`
// gives, instead of saying it in a comment.
//
//   base::Guarded<State> shared(State{});
//   {
//     auto state = shared.lock();   // held until `state` goes
//     frames = decide(state, message);
//   }
//   write(frames);                  // never under the lock

#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class Guarded;

// The guarded value while its lock is held.
template <class T>
class Locked {
 public:
  Locked(Locked&&) noexcept = default;
  Locked& operator=(Locked&&) noexcept = default;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  friend class Guarded<T>;
  Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  Locked(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}

  std::unique_lock<std::mutex> lock_;
  T* value_;
};

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; the value is reachable while the result lives.
  Locked<T> lock() { return Locked<T>(mutex_, value_); }
  // The lock when it is free now, else nothing.
  std::optional<Locked<T>> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked<T>(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace base
