#include "base/blocking_pool.hpp"

#include <utility>
#include <vector>

namespace base {
namespace {

thread_local bool pool_thread = false;

}  // namespace

bool BlockingPool::on_pool_thread() { return pool_thread; }

BlockingPool::BlockingPool(Limits limits) : limits_(limits) {}

BlockingPool::~BlockingPool() { shut_down(); }

void BlockingPool::submit(std::function<void()> job) {
  join_retired();
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // the job is destroyed here, outside the lock
  }
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (alive_ < limits_.max_threads) {
    ++alive_;
    auto self = workers_.emplace(workers_.end());
    self->thread = std::thread([this, self] { work(self); });
  }
  // At the cap the job waits for the next thread that finishes one.
}

void BlockingPool::work(std::list<Worker>::iterator self) {
  pool_thread = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, limits_.idle, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle too long: retire
    }
    if (stopping_) break;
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
  }
  wake_.notify_all();
  for (auto& worker : all) worker.thread.join();
  dropped.clear();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

}  // namespace base
