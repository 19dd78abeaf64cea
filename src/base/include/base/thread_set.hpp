#pragma once
// Threads that each run one job and are joined by their owner: the ended ones at the next start,
// the rest when the owner waits for them or goes away. For work that must not hold up its caller
// (a notification, a wait on another program) yet must not outlive what it belongs to.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace base {

class ThreadSet {
 public:
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ThreadSet();
  // Joins every thread still there (see join_all).
  ~ThreadSet();

  // Runs the job on a thread of its own; false when no thread could be made (the job then never
  // runs). The job must not throw.
  bool start(std::function<void()> job);
  // The jobs not yet ended.
  std::size_t running() const;
  // Waits at most `limit` until no job runs; whether none does.
  bool wait_idle(std::chrono::milliseconds limit);
  // Waits for every job to end and joins its thread. Called from one of the set's own jobs (its
  // owner let go of it there), that thread is handed to base::join_later to be joined elsewhere.
  void join_all();

 private:
  // Shared with the threads, so a job's last steps never touch a set that went away meanwhile.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
