#pragma once
// The daemon's one store handle, shared by the engine, the tool gateway and every thread they
// run on. A handle serves one thread at a time, so each store call is made under one lock.

#include <mutex>
#include <utility>

#include "base/instant.hpp"
#include "orbrand_store/store.hpp"

namespace orbrand_store {

class SharedStore {
 public:
  explicit SharedStore(Store store) : store_(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // The store while the lock is held; only `lock()` makes one, so a function that takes a
  // `Locked&` can only be called under the lock.
  class Locked {
   public:
    Store& operator*() const noexcept { return *store_; }
    Store* operator->() const noexcept { return store_; }

   private:
    friend class SharedStore;
    Locked(std::mutex& mutex, Store& store) : guard_(mutex), store_(&store) {}

    std::unique_lock<std::mutex> guard_;
    Store* store_;
  };

  // Held until the result goes. Keep it for one store call, or for a read and the write that
  // depends on it; never across a connector, a hook, a notification or a child program.
  [[nodiscard]] Locked lock() { return Locked(mutex_, store_); }

  // One store call under the lock: `shared.with([&](Store& s) { return s.bot(id); })`.
  template <class F>
  decltype(auto) with(F&& call) {
    Locked held = lock();
    return std::forward<F>(call)(*held);
  }

  // The store's clock, which needs no lock.
  base::Instant now() const { return store_.now(); }

 private:
  std::mutex mutex_;
  Store store_;
};

}  // namespace orbrand_store
