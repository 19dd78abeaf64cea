#pragma once
// The daemon's one store handle shared by its threads, behind one mutex held for each use.
//
// The store is reached only through `lock`, so a function says in its signature how it stands
// to the lock: one that must run under it takes a `LockedStore&`, one that takes it itself (and
// drops it before a child's wait or another subsystem's call) takes the `SharedStore&`.
//
//   auto off = store.lock()->setting("local_model_off");  // locked for this statement only

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "orbrand_store/store.hpp"

namespace orbrand_store {

class SharedStore;

using UseTime = std::atomic<std::chrono::steady_clock::rep>;

// The store with the lock held; the lock goes with this object.
class LockedStore {
 public:
  LockedStore(LockedStore&&) noexcept = default;
  LockedStore& operator=(LockedStore&& other) noexcept {
    if (this != &other) {
      let_go();
      lock_ = std::move(other.lock_);
      store_ = other.store_;
      last_used_ = other.last_used_;
    }
    return *this;
  }
  // The store was in use until now: a hold longer than the rest before memory is given back does
  // not give it back the moment it ends.
  ~LockedStore() { let_go(); }

  Store& operator*() const noexcept { return *store_; }
  Store* operator->() const noexcept { return store_; }

 private:
  friend class SharedStore;
  LockedStore(std::unique_lock<std::mutex> lock, Store& store, UseTime& last_used)
      : lock_(std::move(lock)), store_(&store), last_used_(&last_used) {}
  void let_go() noexcept {
    if (!lock_.owns_lock()) return;
    last_used_->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    lock_.unlock();
  }

  std::unique_lock<std::mutex> lock_;
  Store* store_;
  UseTime* last_used_;
};

class SharedStore {
 public:
  explicit SharedStore(Store store) : store_(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // Waits for the lock. Hold it only around store calls.
  LockedStore lock() { return used(LockedStore(std::unique_lock(mutex_), store_, last_used_)); }
  // The lock if no one holds it now; nothing, without waiting, if someone does.
  std::optional<LockedStore> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return used(LockedStore(std::move(lock), store_, last_used_));
  }

  // How many times the lock was taken so far, and when it was last taken or let go: how long the
  // store has been left alone.
  std::uint64_t uses() const { return uses_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point last_used() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_used_.load(std::memory_order_acquire)));
  }
  // Gives back the pages the store's handle keeps in memory (Store::release_memory) when nobody
  // holds the lock and nobody took it since it had been taken `uses` times; whether it did. Not a
  // use itself.
  bool release_memory_if_unused(std::uint64_t uses) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || uses_.load(std::memory_order_acquire) != uses) return false;
    store_.release_memory();
    return true;
  }

 private:
  LockedStore used(LockedStore locked) {
    last_used_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    uses_.fetch_add(1, std::memory_order_acq_rel);
    return locked;
  }

  std::mutex mutex_;
  Store store_;
  std::atomic<std::uint64_t> uses_ = 0;
  UseTime last_used_ = 0;
};

}  // namespace orbrand_store
