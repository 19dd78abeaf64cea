#pragma once
// The daemon's one store handle shared by its threads, behind one mutex held for each use.
//
// The store is reached only through `lock`, so a function says in its signature how it stands
// to the lock: one that must run under it takes a `LockedStore&`, one that takes it itself (and
// drops it before a child's wait or another subsystem's call) takes the `SharedStore&`.
//
//   auto off = store.lock()->setting("local_model_off");  // locked for this statement only

#include <mutex>
#include <optional>
#include <utility>

#include "orbrand_store/store.hpp"

namespace orbrand_store {

class SharedStore;

// The store with the lock held; the lock goes with this object.
class LockedStore {
 public:
  Store& operator*() const noexcept { return *store_; }
  Store* operator->() const noexcept { return store_; }

 private:
  friend class SharedStore;
  LockedStore(std::unique_lock<std::mutex> lock, Store& store) : lock_(std::move(lock)), store_(&store) {}

  std::unique_lock<std::mutex> lock_;
  Store* store_;
};

class SharedStore {
 public:
  explicit SharedStore(Store store) : store_(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // Waits for the lock. Hold it only around store calls.
  LockedStore lock() { return LockedStore(std::unique_lock(mutex_), store_); }
  // The lock if no one holds it now; nothing, without waiting, if someone does.
  std::optional<LockedStore> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return LockedStore(std::move(lock), store_);
  }

 private:
  std::mutex mutex_;
  Store store_;
};

}  // namespace orbrand_store
