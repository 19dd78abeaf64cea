#pragma once
// Threads for blocking work (the store, child waits, outside calls), so a slow job never holds
// up the threads that serve sockets. The pool grows when every thread is busy, up to a cap, and
// threads that stay idle for a while retire, but for the few kept: a burst of slow requests starves
// no client, and a quiet daemon keeps few threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace base {

class BlockingPool {
 public:
  struct Limits {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle = std::chrono::seconds(10);  // an idle thread retires after this
    std::size_t kept = 0;                                       // threads that never retire
  };

  explicit BlockingPool(Limits limits);
  BlockingPool() : BlockingPool(Limits{}) {}
  // Shuts down as shut_down() does.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on an idle thread, on a new one while under the cap, else after the jobs
  // already waiting. After shut_down() the job is dropped without running. When no thread can be
  // started and none is running to take the job later, the job is dropped (destroyed before this
  // returns) and the failure says why.
  Result<void> submit(std::function<void()> job);

  // Waits for the jobs that are running and joins every thread; jobs that have not started are
  // dropped (destroyed on the calling thread). Idempotent.
  void shut_down();

  // Threads alive now, busy or idle; idle now.
  std::size_t threads() const;
  std::size_t idle_threads() const;

  // Whether the calling thread is one of some pool's threads.
  static bool on_pool_thread();

  // Joins the retired threads of every pool of the process: until then each keeps the top of its
  // stack. Each submit() does it for its own pool; a process that goes idle asks, since a pool
  // given no more jobs would keep its last burst's retired threads.
  static void join_retired_everywhere();

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
    bool called = false;           // given a job while idle
    std::condition_variable wake;  // its own, so that the thread woken is the one idle the shortest
  };

  void work(std::list<Worker>::iterator self);
  // Joins the threads that have retired; the caller holds no lock of this pool.
  void join_retired();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  // The idle threads, the one idle the shortest last: it is the one still warm, its processor
  // most likely awake.
  std::vector<Worker*> idle_;
  std::size_t alive_ = 0;
  bool stopping_ = false;
};

}  // namespace base
