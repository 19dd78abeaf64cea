#pragma once
// The daemon's runtime: one io_context run by one thread per core, for sockets, timers and
// signals, and a pool of threads for blocking work beside it. Everything of the daemon runs on
// it, the engine included. Clients' connections run on lanes beside it: each lane is an
// io_context of its own run by one thread, so a request that can be answered at once is read,
// answered and written by the thread its socket woke, with no other thread woken on the way. A
// task that wakes on its own and blocks while awake (the tick) has a lane of its own the same way.
// Heavy (Asio): included by the daemon's own sources only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbrandd/blocking_pool.hpp"

namespace orbrandd {

class Runtime {
 public:
  struct Options {
    unsigned threads = 0;  // 0: one for each processor core
    // The most lanes for connections, each started with the first connection given to it.
    // 0: half the processor cores, at least one and at most four.
    unsigned connection_lanes = 0;
    BlockingPool::Limits blocking{};
  };

  // Throws std::system_error, having joined what it started, when its threads cannot start.
  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  // Leaves the runtime, as leave() does.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Valid until leave().
  boost::asio::io_context& context() { return *context_; }
  boost::asio::any_io_executor executor() { return context_->get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  // Where the next client connection runs: the lanes in turn. None once the runtime has left, or
  // when no lane could be started and none is there yet (the connection then runs on the runtime).
  boost::asio::any_io_executor connection_executor();
  // A lane for one task alone, which may block its thread as a blocking job would: a timer of its
  // own wakes its one thread and no other, which bears `name`. None once the runtime has left.
  // Throws std::system_error when its thread cannot start.
  boost::asio::any_io_executor lane_of_its_own(const char* name);

  // Runs the task on the runtime and blocks the calling thread, which must not be one of the
  // runtime's, until the task ends; gives its result or throws what it threw.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Tasks still pending are cancelled (their frames destroyed, their sockets closed), blocking
  // jobs already running are waited for and those not yet started are dropped. Idempotent.
  void leave();

 private:
  // An io_context whose shut-down (which destroys every handler it holds) can be asked for
  // apart from its destruction.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
  };
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct Lane {
    explicit Lane(BlockingPool& pool, const char* name = nullptr);
    Context context;
    Guard keep_running;
    std::thread thread;
  };

  std::unique_ptr<Context> context_;
  std::optional<Guard> keep_running_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
  std::mutex lanes_mutex_;
  unsigned most_lanes_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::unique_ptr<Lane>> own_lanes_;
  std::size_t next_lane_ = 0;
  bool lane_refused_ = false;  // the last lane to make could not start: warned once for a run of them
  bool left_ = false;
};

namespace detail {

// The executor a client connection accepted on `executor` runs on: one of its runtime's lanes,
// or `executor` itself where it is not a runtime's (a bare io_context).
boost::asio::any_io_executor connection_executor_for(const boost::asio::any_io_executor& executor);
// Runtime::lane_of_its_own of the runtime `executor` is of, or `executor` itself where it is not a
// runtime's (a bare io_context).
boost::asio::any_io_executor lane_of_its_own_for(const boost::asio::any_io_executor& executor, const char* name);

// How a task finds the blocking pool of the runtime it runs on, and a connection the lanes of
// the runtime it was accepted on (none on a lane).
class PoolService : public boost::asio::execution_context::service {
 public:
  using key_type = PoolService;
  static boost::asio::execution_context::id id;

  explicit PoolService(boost::asio::execution_context& context) : service(context) {}
  BlockingPool* pool = nullptr;
  Runtime* lanes = nullptr;

 private:
  void shutdown() override {}
};

BlockingPool& pool_of(const boost::asio::any_io_executor& executor);

}  // namespace detail

// What blocking() throws when no thread could be had for the job (the user out of processes, a
// fork bomb say). The job never ran: asking again does nothing twice.
class NoThread : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a task or thread that lives as long as the daemon waits before it asks again for a
// thread it was refused.
inline constexpr std::chrono::seconds refused_thread_pause{1};

namespace detail {
// Says that `what` waits for a thread, and why (the refusal's text).
void log_refused(const std::string& what, const std::string& reason);
}  // namespace detail

// Runs `job` on the blocking pool of the runtime the calling task runs on, and resumes the task
// on the runtime with the job's result (or its exception) once it is done. The job is moved
// away to the pool. Without a thread for it the task resumes with NoThread.
//
// It takes a named job only: g++ 12 destroys a lambda or aggregate temporary made inside a
// co_await expression twice, so `co_await blocking([path] { ... })` would free `path` twice.
// Name the lambda first: `auto open = [path] { ... }; co_await blocking(open);`.
template <class F>
  requires(!std::is_const_v<F>)
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F& job) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  BlockingPool& pool = detail::pool_of(co_await boost::asio::this_coro::executor);
  auto slot = std::make_shared<Slot>();

  auto initiate = [&pool, &job, slot](auto handler) {
    using Handler = decltype(handler);
    // The handler's executor counts this job as work, so the runtime does not run dry.
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<Handler>(std::move(handler));
    auto submitted = pool.submit([job = std::move(job), slot, held, work]() mutable {
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          *slot = true;
        } else {
          slot->emplace(job());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(work, [held, failure]() mutable { std::move(*held)(failure); });
    });
    // No thread for the job: the task resumes with the failure, and its request fails with it.
    // The exception is made on the thread that resumes the task, not here: the count an
    // exception_ptr keeps is the runtime library's, which ThreadSanitizer does not see, and one
    // handed across threads reads to it as a race.
    if (!submitted) {
      boost::asio::post(work, [held, reason = submitted.error().to_string()]() mutable {
        std::move(*held)(std::make_exception_ptr(NoThread(reason)));
      });
    }
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      initiate, boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(**slot);
}

// For a task that lives as long as the daemon (a watch, a queue's drain): blocking(), except that
// a refused thread neither ends the task nor drops the job. The task says so once for a run of
// refusals and asks again with a copy of the job after refused_thread_pause, for as long as it
// lives. The job's own exceptions reach the task as with blocking().
template <class F>
  requires(!std::is_const_v<F> && std::is_copy_constructible_v<F>)
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_retried(F& job, std::string what) {
  for (bool told = false;; told = true) {
    F attempt = job;
    try {
      co_return co_await blocking(attempt);
    } catch (const NoThread& refusal) {
      if (!told) detail::log_refused(what, refusal.what());
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, refused_thread_pause);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::promise<void> done;
  boost::asio::co_spawn(
      *context_,
      [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr failure) {
        if (failure)
          done.set_exception(failure);
        else
          done.set_value();
      });
  done.get_future().get();
  return std::move(*result);
}

}  // namespace orbrandd
