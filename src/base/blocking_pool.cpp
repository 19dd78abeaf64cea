#include "base/blocking_pool.hpp"

#include "base/start_thread.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace base {
namespace {

thread_local bool pool_thread = false;

// The pools alive, for join_retired_everywhere. Never destroyed: a pool may outlive the statics.
struct Pools {
  std::mutex mutex;
  std::vector<BlockingPool*> alive;
};
Pools& pools() {
  static auto* all = new Pools;
  return *all;
}

}  // namespace

bool BlockingPool::on_pool_thread() { return pool_thread; }

BlockingPool::BlockingPool(Limits limits) : limits_(limits) {
  std::lock_guard lock(pools().mutex);
  pools().alive.push_back(this);
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(pools().mutex);
    std::erase(pools().alive, this);
  }
  shut_down();
}

void BlockingPool::join_retired_everywhere() {
  std::lock_guard lock(pools().mutex);
  for (BlockingPool* pool : pools().alive) pool->join_retired();
}

Result<void> BlockingPool::submit(std::function<void()> job) {
  join_retired();
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return {};  // the job is destroyed here, outside the lock
  }
  queue_.push_back(std::move(job));
  if (!idle_.empty()) {
    Worker* woken = idle_.back();
    idle_.pop_back();
    woken->called = true;
    // Woken under the lock: once it is let go, a thread that stops may be destroyed.
    woken->wake.notify_one();
    return {};
  }
  if (alive_ < limits_.max_threads) {
    ++alive_;
    auto self = workers_.emplace(workers_.end());
    auto started = start_thread([this, self] { work(self); });
    if (!started) {
      // Out of processes (a fork bomb of the user's, say): the threads already busy take the
      // job once they are done; with none, nothing would, and the job is refused.
      --alive_;
      workers_.erase(self);
      if (alive_ > 0) return {};
      auto refused = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      refused = nullptr;
      return std::move(started).error();
    }
    self->thread = std::move(*started);
  }
  // At the cap the job waits for the next thread that finishes one.
  return {};
}

void BlockingPool::work(std::list<Worker>::iterator self) {
  pool_thread = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      self->called = false;
      idle_.push_back(&*self);
      const auto called = [&] { return self->called || stopping_; };
      if (!self->wake.wait_for(lock, limits_.idle, called)) {
        if (alive_ > limits_.kept) {
          // Idle too long: retire.
          idle_.erase(std::find(idle_.begin(), idle_.end(), &*self));
          break;
        }
        // A thread kept waits without a timer, so an idle process wakes for nothing.
        self->wake.wait(lock, called);
      }
    }
    if (stopping_) break;
    // The job it was called for may have gone to a thread that finished its own meanwhile.
    if (queue_.empty()) continue;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the thread waits again
    lock.lock();
  }
  --alive_;
  self->finished = true;
}

void BlockingPool::join_retired() {
  std::list<Worker> retired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished) retired.splice(retired.end(), workers_, it);
      it = next;
    }
  }
  for (auto& worker : retired) worker.thread.join();
}

void BlockingPool::shut_down() {
  std::deque<std::function<void()>> dropped;
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    all.swap(workers_);
    for (Worker* idle : idle_) idle->wake.notify_one();
    idle_.clear();
  }
  for (auto& worker : all) worker.thread.join();
  dropped.clear();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace base
