#include "base/thread_set.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

struct ThreadSet::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<std::thread> threads;
  std::vector<std::thread::id> ended;
  std::size_t running = 0;

  // Joins the threads whose jobs have ended; their threads only have their return left.
  void reap() {
    std::list<std::thread> done;
    {
      std::lock_guard lock(mutex);
      for (auto it = threads.begin(); it != threads.end();) {
        const auto found = std::find(ended.begin(), ended.end(), it->get_id());
        if (found == ended.end()) {
          ++it;
          continue;
        }
        ended.erase(found);
        done.splice(done.end(), threads, it++);
      }
    }
    for (auto& thread : done) thread.join();
  }
};

ThreadSet::ThreadSet() : state_(std::make_shared<State>()) {}

ThreadSet::~ThreadSet() { join_all(); }

bool ThreadSet::start(std::function<void()> job) {
  state_->reap();
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  try {
    std::thread thread([state = state_, job = std::move(job)] {
      job();
      std::lock_guard lock(state->mutex);
      --state->running;
      state->ended.push_back(std::this_thread::get_id());
      state->changed.notify_all();
    });
    std::lock_guard lock(state_->mutex);
    state_->threads.push_back(std::move(thread));
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mutex);
    --state_->running;
    state_->changed.notify_all();
    return false;
  }
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool ThreadSet::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

void ThreadSet::join_all() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(state_->mutex);
    all.swap(state_->threads);
    state_->ended.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& thread : all) {
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace base
