/*
 * Runs jobs on threads of their own and joins them after they end. A thread that finishes its job
 * lowers the running count, records its id and wakes wait_idle; a later start joins the recorded
 * threads, and join_all takes whatever is left. The state is shared with the threads, so a job
 * that destroys its own ThreadSet can still report its end.
 */
#include "base/thread_set.hpp"

#include "base/join_later.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

struct ThreadSet::State {
  struct Entry {
    std::thread thread;
    // Set as the thread's last step, for a thread handed over to be joined elsewhere.
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Entry> threads;
  std::vector<std::thread::id> ended;
  std::size_t running = 0;

  // Joins the threads whose jobs have ended; their threads only have their return left.
  void reap() {
    std::list<Entry> done;
    {
      std::lock_guard lock(mutex);
      for (auto it = threads.begin(); it != threads.end();) {
        const auto found = std::find(ended.begin(), ended.end(), it->thread.get_id());
        if (found == ended.end()) {
          ++it;
          continue;
        }
        ended.erase(found);
        // The post-increment moves the iterator on before its node changes lists.
        done.splice(done.end(), threads, it++);
      }
    }
    // Joined without the mutex, so other callers are not held up while a thread returns.
    for (auto& entry : done) entry.thread.join();
  }
};

ThreadSet::ThreadSet() : state_(std::make_shared<State>()) {}

ThreadSet::~ThreadSet() { join_all(); }

bool ThreadSet::start(std::function<void()> job) {
  join_finished();
  state_->reap();
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the thread exists, so wait_idle cannot see zero between the launch and the
    // job's first step.
    ++state_->running;
  }
  try {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([state = state_, job = std::move(job), finished] {
      job();
      {
        std::lock_guard lock(state->mutex);
        --state->running;
        state->ended.push_back(std::this_thread::get_id());
        state->changed.notify_all();
      }
      finished->store(true);
    });
    std::lock_guard lock(state_->mutex);
    state_->threads.push_back({std::move(thread), std::move(finished)});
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
  join_finished();
  std::list<State::Entry> all;
  {
    std::lock_guard lock(state_->mutex);
    all.swap(state_->threads);
    state_->ended.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& entry : all) {
    // A thread cannot join itself, so when a job ends up here its own thread is handed on together
    // with the flag it sets last.
    if (entry.thread.get_id() == self) {
      join_later(std::move(entry.thread), std::move(entry.finished));
    } else {
      entry.thread.join();
    }
  }
}

}  // namespace base
