#include "base/spawn_keeper.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/oom_score.hpp"

namespace base {

namespace {

// Set once the keeper has gone at the process's end; plain, so it outlives every destructor.
std::atomic<bool> keeper_gone{false};

class Keeper {
 public:
  Keeper() {
    // The keeper takes signals for nobody: whatever the first caller blocked, it blocks all.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  ~Keeper() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    keeper_gone = true;
  }

  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Runs the job on the keeper and waits for it; false when the keeper has stopped.
  bool run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      job();
      return true;
    }
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    // One job at a time: posix_spawn is quick (the child shares the memory until it execs).
    idle_.wait(lock, [&] { return job_ == nullptr || stopping_; });
    if (stopping_) return false;
    job_ = &job;
    done_ = false;
    wake_.notify_all();
    finished_.wait(lock, [&] { return done_; });
    job_ = nullptr;
    idle_.notify_one();
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && !done_); });
      if (job_ != nullptr && !done_) {
        const auto* job = job_;
        lock.unlock();
        (*job)();
        lock.lock();
        done_ = true;
        finished_.notify_all();
        continue;
      }
      if (stopping_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::condition_variable idle_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Keeper& keeper() {
  static Keeper keeper = [] {
    // A child forked from this process has no keeper thread, only its object: it spawns itself.
    ::pthread_atfork(nullptr, nullptr, [] { keeper_gone = true; });
    return Keeper();
  }();
  return keeper;
}

// The keeper, or none when its thread cannot be started (the user out of processes): the next
// caller tries again.
Keeper* try_keeper() {
  try {
    return &keeper();
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace

void start_spawn_keeper() {
  if (!keeper_gone) try_keeper();
}

int spawn_from_keeper(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  int code = 0;
  const std::function<void()> job = [&] {
    code = oom_score::unprotected([&] { return ::posix_spawn(pid, path, actions, attributes, argv, envp); });
  };
  if (keeper_gone) {
    job();
    return code;
  }
  // Without a keeper the caller spawns itself: the spawn fails the same way when processes ran
  // out, and reports it.
  Keeper* running = try_keeper();
  if (running == nullptr || !running->run(job)) job();
  return code;
}

}  // namespace base
