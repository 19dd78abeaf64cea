#pragma once
// A dialect's state with its lock held for as long as the test keeps it, as the functions that
// read or change the state take it: `decide(state, …)`, `state->thread_id`.

#include <memory>
#include <utility>

#include "base/guarded.hpp"

namespace provider_test {

template <class T>
class Held {
 public:
  explicit Held(T initial)
      : shared_(std::make_unique<base::Guarded<T>>(std::move(initial))), locked_(shared_->lock()) {}

  operator base::Locked<T>&() { return locked_; }
  T* operator->() { return &*locked_; }
  T& operator*() { return *locked_; }

 private:
  std::unique_ptr<base::Guarded<T>> shared_;
  base::Locked<T> locked_;
};

template <class T>
Held<T> held(T initial) {
  return Held<T>(std::move(initial));
}

}  // namespace provider_test
