#include "orbrandd/runtime.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.hpp"
#include "orbrandd/blocking_pool.hpp"
#include "testing/as_user.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orbrandd::BlockingPool;
using orbrandd::Runtime;

// Waits, bounded, until the condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(BlockingPool, GrowsWhileEveryThreadIsBusy) {
  BlockingPool pool({.max_threads = 512, .idle = 10s});
  // Twenty jobs that each wait for all twenty to run at once: a pool that queued instead of
  // growing would never let them finish.
  constexpr int jobs = 20;
  std::latch all_running(jobs);
  std::atomic<int> finished = 0;
  for (int i = 0; i < jobs; ++i)
    MUST(pool.submit([&] {
      all_running.arrive_and_wait();
      ++finished;
    }));
  ASSERT_TRUE(eventually([&] { return finished == jobs; }));
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(jobs));
}

TEST(BlockingPool, QueuesAtItsCapAndReusesIdleThreads) {
  BlockingPool pool({.max_threads = 2, .idle = 10s});
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<int> started = 0, finished = 0;
  for (int i = 0; i < 5; ++i)
    MUST(pool.submit([&] {
      ++started;
      std::lock_guard pass(gate);
      ++finished;
    }));
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started, 2) << "only two threads may run at the cap";
  EXPECT_EQ(pool.threads(), 2u);
  closed.unlock();
  ASSERT_TRUE(eventually([&] { return finished == 5; }));
  EXPECT_EQ(pool.threads(), 2u);

  // An idle thread takes the next job; the pool does not grow for it.
  std::atomic<bool> ran = false;
  MUST(pool.submit([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.threads(), 2u);
}

// A job goes to the thread that went idle last, the one most likely still awake, not to the one
// that has waited longest.
TEST(BlockingPool, AJobGoesToTheThreadIdleTheShortest) {
  BlockingPool pool({.max_threads = 8, .idle = 60s});
  constexpr int threads = 4;
  std::latch all_running(threads);
  for (int i = 0; i < threads; ++i) MUST(pool.submit([&] { all_running.arrive_and_wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.threads() == threads; }));
  auto run_one = [&] {
    std::promise<std::thread::id> ran;
    MUST(pool.submit([&] { ran.set_value(std::this_thread::get_id()); }));
    return ran.get_future().get();
  };
  // A job's promise is set before its thread goes idle again.
  auto all_idle = [&] { return eventually([&] { return pool.idle_threads() == threads; }); };
  ASSERT_TRUE(all_idle());
  const auto first = run_one();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(all_idle());
    EXPECT_EQ(run_one(), first);
  }
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(threads));
}

// Idle threads retire but for the ones kept, which stay past their idle time and take the next
// job themselves; a pool that kept none grows again for it.
TEST(BlockingPool, IdleThreadsRetireButForTheOnesKept) {
  static thread_local bool ran_before = false;
  for (const std::size_t kept : {0u, 1u, 2u}) {
    SCOPED_TRACE(kept);
    BlockingPool pool({.max_threads = 8, .idle = 0ms, .kept = kept});
    std::latch all(3);
    for (int i = 0; i < 3; ++i) MUST(pool.submit([&] {
      ran_before = true;
      all.arrive_and_wait();
    }));
    ASSERT_TRUE(eventually([&] { return pool.threads() == kept && pool.idle_threads() == kept; }));
    std::promise<bool> next;
    MUST(pool.submit([&] { next.set_value(ran_before); }));
    EXPECT_EQ(next.get_future().get(), kept > 0) << "the next job's thread is one kept";
  }
}

// The mappings of the process now: each thread stack is two, its guard page and the stack.
std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// A thread that retired keeps its stack mapped until it is joined; a process gone idle submits no
// job that would join it, so the rest asks every pool of the process for the join, the runtime's
// and any other (the tool door's host threads; here the test's own).
TEST(BlockingPool, RetiredThreadsGiveBackTheirStacksWhenEveryPoolIsAskedToJoin) {
  BlockingPool pool({.max_threads = 64, .idle = 0ms});
  // Joined stacks beyond 40 MiB of them are unmapped; the C library keeps the others for the
  // next threads.
  pthread_attr_t defaults;
  std::size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_getstacksize(&defaults, &stack);
  pthread_attr_destroy(&defaults);
  const std::size_t kept_for_later = (std::size_t{40} << 20) / std::max<std::size_t>(stack, 1) + 1;
  constexpr std::size_t jobs = 48;
  ASSERT_LT(kept_for_later, jobs / 2);
  std::latch all_running(jobs);
  for (std::size_t i = 0; i < jobs; ++i) MUST(pool.submit([&] { all_running.arrive_and_wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  const std::size_t before = mappings();
  BlockingPool::join_retired_everywhere();
  EXPECT_LE(mappings() + (jobs - kept_for_later), before) << "the retired threads' stacks went";
}

TEST(BlockingPool, ShutDownWaitsForRunningJobsAndDropsTheRest) {
  BlockingPool pool({.max_threads = 1, .idle = 10s});
  std::atomic<bool> running = false, done = false, queued_ran = false;
  MUST(pool.submit([&] {
    running = true;
    std::this_thread::sleep_for(300ms);
    done = true;
  }));
  MUST(pool.submit([&] { queued_ran = true; }));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  pool.shut_down();
  EXPECT_TRUE(done);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(pool.threads(), 0u);
  MUST(pool.submit([&] { queued_ran = true; }));  // after shutting down: dropped
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued_ran);
}

TEST(Runtime, BlockingJobsResumeTheTaskWithTheirResult) {
  Runtime runtime({.threads = 2});
  auto result = runtime.block_on([]() -> boost::asio::awaitable<int> {
    const auto caller = std::this_thread::get_id();
    auto where = [] { return std::this_thread::get_id(); };
    const auto ran_on = co_await orbrandd::blocking(where);
    EXPECT_NE(ran_on, caller);
    // The job is moved to the pool: what it holds lives there, and is freed once.
    auto text = [held = std::string(1000, 'x')] { return held + "y"; };
    const std::string made = co_await orbrandd::blocking(text);
    EXPECT_EQ(made.size(), 1001u);
    int value = 0;
    auto set = [&value] { value = 41; };
    co_await orbrandd::blocking(set);
    co_return value + 1;
  }());
  EXPECT_EQ(result, 42);
}

TEST(Runtime, AJobsExceptionReachesTheTask) {
  Runtime runtime({.threads = 1});
  auto failing = []() -> int { throw std::runtime_error("no"); };
  EXPECT_THROW(runtime.block_on(orbrandd::blocking(failing)), std::runtime_error);
}

// Where the system refuses new threads and processes (the user's processes all taken, by a fork
// bomb say), a pool job, a task's blocking call and a spawn each fail with the reason, and the
// pool and the runtime serve on once processes are there again. The test runs again as its own
// program under a process limit, as nobody when the tests run as root: the kernel never bounds
// root's processes.
TEST(Runtime, NoThreadOrProcessFailsTheWorkAndNotTheProgram) {
  if (!testing_support::in_own_program_as_bounded_user("Runtime.NoThreadOrProcessFailsTheWorkAndNotTheProgram"))
    return;
  Runtime runtime({.threads = 1});  // its own threads start while there is room
  BlockingPool pool({.max_threads = 4, .idle = 10s});
  std::optional<testing_support::NoMoreProcesses> none(std::in_place);

  const std::string reason = "no thread could be started: Resource temporarily unavailable";
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran = false;
  const auto submitted = pool.submit([held, &ran] { ran = true; });
  ASSERT_FALSE(submitted.ok());
  EXPECT_NE(submitted.error().to_string().find(reason), std::string::npos) << submitted.error().to_string();
  EXPECT_EQ(held.use_count(), 1) << "the refused job is not kept";
  EXPECT_EQ(pool.threads(), 0u);

  auto job = [] { return 1; };
  // The message is copied out on the runtime: the exception stays on the thread it was made on.
  auto refused = [&job]() -> boost::asio::awaitable<std::string> {
    try {
      co_await orbrandd::blocking(job);
    } catch (const orbrandd::NoThread& failure) {
      co_return failure.what();
    }
    co_return "ran";
  };
  const std::string said = runtime.block_on(refused());
  EXPECT_NE(said.find(reason), std::string::npos) << said;

  pid_t pid = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(base::Spawn().start(&pid, program, argv, environ), EAGAIN);

  none.reset();
  MUST(pool.submit([&ran] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(runtime.block_on(orbrandd::blocking(job)), 1);
  ASSERT_EQ(base::Spawn().start(&pid, program, argv, environ), 0);
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
}

// A thread refused once some have started ends nothing: a job given to a pool whose thread is
// busy waits for it, and a task that lives as long as the daemon says once that it waits for a
// thread, asks again, and carries on once processes are there again.
TEST(Runtime, ARefusedThreadEndsNoTaskOnceSomeHaveStarted) {
  if (!testing_support::in_own_program_as_bounded_user("Runtime.ARefusedThreadEndsNoTaskOnceSomeHaveStarted")) return;
  const testing_support::LogCapture log("orbrandd", 64);
  Runtime runtime({.threads = 1});
  BlockingPool pool({.max_threads = 4, .idle = 10s});
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<int> ran = 0;
  MUST(pool.submit([&] {
    std::lock_guard pass(gate);
    ++ran;
  }));
  ASSERT_TRUE(eventually([&] { return pool.threads() == 1 && pool.idle_threads() == 0; }));
  std::optional<testing_support::NoMoreProcesses> none(std::in_place);

  // The pool's busy thread takes the job once it is done.
  MUST(pool.submit([&] { ++ran; }));
  // The runtime's pool has no thread yet, and none can start: the task asks again until one does.
  std::atomic<int> asked = 0;
  auto job = [&asked] { return ++asked; };
  auto retried = orbrandd::blocking_retried(job, "the test's job");
  auto answer = boost::asio::co_spawn(runtime.executor(), std::move(retried), boost::asio::use_future);
  const std::string said = "the test's job: no thread could be started: Resource temporarily unavailable";
  ASSERT_TRUE(eventually([&] { return log.logged(said); })) << testing::PrintToString(log.lines());
  closed.unlock();
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

  none.reset();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 1);
  EXPECT_EQ(asked, 1) << "the job runs once";
  std::size_t told = 0;
  for (const auto& line : log.lines()) told += line.find(said) != std::string::npos;
  EXPECT_EQ(told, 1u) << testing::PrintToString(log.lines());
}

// Once a lane runs, a lane that cannot be made leaves the connection on a lane that exists,
// however many come: none is handed a lane past the end. Lanes are made again once processes are.
TEST(Runtime, ConnectionsRefusedALaneShareTheLanesThereAre) {
  if (!testing_support::in_own_program_as_bounded_user("Runtime.ConnectionsRefusedALaneShareTheLanesThereAre"))
    return;
  Runtime runtime({.threads = 1, .connection_lanes = 3});
  auto thread_of = [&](const boost::asio::any_io_executor& executor) {
    std::promise<std::thread::id> ran;
    boost::asio::post(executor, [&] { ran.set_value(std::this_thread::get_id()); });
    return ran.get_future().get();
  };
  const auto first = runtime.connection_executor();
  ASSERT_TRUE(first);
  const auto lane = thread_of(first);

  std::optional<testing_support::NoMoreProcesses> none(std::in_place);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const auto next = runtime.connection_executor();
    ASSERT_TRUE(next);
    EXPECT_EQ(thread_of(next), lane);
  }
  none.reset();
  std::set<std::thread::id> lanes{lane};
  for (int i = 0; i < 6; ++i) lanes.insert(thread_of(runtime.connection_executor()));
  EXPECT_EQ(lanes.size(), 3u);
}

// Leaving: a task still waiting is destroyed without running on, and a blocking job that runs
// is waited for.
TEST(Runtime, LeavingCancelsTasksAndWaitsForRunningJobs) {
  struct Noted {
    std::atomic<bool>* flag;
    ~Noted() { *flag = true; }
  };
  std::atomic<bool> task_destroyed = false, task_resumed = false, job_started = false, job_finished = false;
  {
    Runtime runtime({.threads = 2});
    boost::asio::co_spawn(
        runtime.context(),
        [&]() -> boost::asio::awaitable<void> {
          Noted noted{&task_destroyed};
          boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
          co_await forever.async_wait(boost::asio::use_awaitable);
          task_resumed = true;
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        runtime.context(),
        [&]() -> boost::asio::awaitable<void> {
          auto job = [&] {
            job_started = true;
            std::this_thread::sleep_for(500ms);
            job_finished = true;
          };
          co_await orbrandd::blocking(job);
        },
        boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return job_started.load(); }));
    runtime.leave();
    EXPECT_TRUE(job_finished);
    EXPECT_TRUE(task_destroyed);
  }
  EXPECT_FALSE(task_resumed);
}

// A lane of its own is one thread, bearing the name it was asked with, apart from the runtime's
// and the connections' lanes, each asked for a new one: a task that blocks it holds up nothing
// else, and leaving waits for the blocked thread and destroys what waits on the lane.
TEST(Runtime, ALaneOfItsOwnIsAThreadThatATaskMayBlock) {
  struct Noted {
    std::atomic<bool>* flag;
    ~Noted() { *flag = true; }
  };
  std::atomic<bool> destroyed = false, resumed = false, waiting = false, blocked = false, finished = false;
  {
    Runtime runtime({.threads = 1, .connection_lanes = 1});
    auto thread_of = [&](const boost::asio::any_io_executor& executor) {
      std::promise<std::thread::id> ran;
      boost::asio::post(executor, [&] { ran.set_value(std::this_thread::get_id()); });
      auto answer = ran.get_future();
      EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
      return answer.get();
    };
    const auto own = runtime.lane_of_its_own("own");
    ASSERT_TRUE(own);
    const auto own_thread = thread_of(own);
    std::promise<std::string> named;
    boost::asio::post(own, [&] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      named.set_value(name);
    });
    EXPECT_EQ(named.get_future().get(), "own");
    const std::set<std::thread::id> apart{own_thread, thread_of(runtime.executor()),
                                          thread_of(runtime.connection_executor()),
                                          thread_of(orbrandd::detail::lane_of_its_own_for(runtime.executor(), "other"))};
    EXPECT_EQ(apart.size(), 4u);
    boost::asio::io_context bare;
    EXPECT_TRUE(orbrandd::detail::lane_of_its_own_for(bare.get_executor(), "own") ==
                boost::asio::any_io_executor(bare.get_executor()));

    boost::asio::co_spawn(
        own,
        [&]() -> boost::asio::awaitable<void> {
          Noted noted{&destroyed};
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
          waiting = true;
          co_await timer.async_wait(boost::asio::use_awaitable);
          resumed = true;
        },
        boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    std::promise<void> go;
    boost::asio::post(own, [&, leaving = go.get_future()] {
      blocked = true;
      leaving.wait();
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    // The runtime and the connections' lane answer while the lane is blocked.
    EXPECT_NE(thread_of(runtime.executor()), own_thread);
    EXPECT_NE(thread_of(runtime.connection_executor()), own_thread);
    go.set_value();
    runtime.leave();
    EXPECT_TRUE(finished) << "leaving waits for the blocked lane";
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(runtime.lane_of_its_own("own")) << "none once left";
  }
  EXPECT_FALSE(resumed);
}

// Connections go to the lanes in turn, each lane one thread of its own apart from the runtime's;
// a task on a lane reaches the blocking pool and comes back to its lane; leaving destroys what
// waits on a lane and on the runtime alike, even a task on one that waits for the other.
TEST(Runtime, ConnectionsRunOnLanesOfOneThreadEach) {
  struct Noted {
    std::atomic<int>* count;
    ~Noted() { ++*count; }
  };
  std::atomic<int> destroyed = 0, waiting = 0;
  std::atomic<bool> resumed = false;
  {
    Runtime runtime({.threads = 2, .connection_lanes = 2});
    auto thread_of = [&](const boost::asio::any_io_executor& executor) {
      std::promise<std::thread::id> ran;
      boost::asio::post(executor, [&] { ran.set_value(std::this_thread::get_id()); });
      return ran.get_future().get();
    };
    std::vector<std::thread::id> lanes;
    for (int i = 0; i < 5; ++i) lanes.push_back(thread_of(runtime.connection_executor()));
    EXPECT_NE(lanes[0], lanes[1]);
    EXPECT_EQ(lanes[0], lanes[2]);
    EXPECT_EQ(lanes[1], lanes[3]);
    EXPECT_EQ(lanes[0], lanes[4]);
    // A lane's thread is none of the runtime's own.
    for (int i = 0; i < 20; ++i) {
      const auto main = thread_of(runtime.executor());
      EXPECT_NE(main, lanes[0]);
      EXPECT_NE(main, lanes[1]);
    }
    // From a runtime's executor a connection finds the lanes; from a bare context, that context.
    const auto found = thread_of(orbrandd::detail::connection_executor_for(runtime.executor()));
    EXPECT_TRUE(found == lanes[0] || found == lanes[1]);
    boost::asio::io_context bare;
    EXPECT_TRUE(orbrandd::detail::connection_executor_for(bare.get_executor()) ==
                boost::asio::any_io_executor(bare.get_executor()));

    const auto lane = runtime.connection_executor();
    const auto lane_thread = thread_of(lane);
    std::promise<bool> back_on_lane;
    boost::asio::co_spawn(
        lane,
        [&]() -> boost::asio::awaitable<void> {
          auto where = [] { return std::this_thread::get_id(); };
          const auto pool_thread = co_await orbrandd::blocking(where);
          back_on_lane.set_value(pool_thread != lane_thread && std::this_thread::get_id() == lane_thread);
        },
        boost::asio::detached);
    EXPECT_TRUE(back_on_lane.get_future().get());

    // A task on a lane waiting for one on the runtime, and one on the runtime waiting forever.
    auto forever = [&]() -> boost::asio::awaitable<void> {
      Noted noted{&destroyed};
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      ++waiting;
      co_await timer.async_wait(boost::asio::use_awaitable);
      resumed = true;
    };
    boost::asio::co_spawn(
        lane,
        [&]() -> boost::asio::awaitable<void> {
          Noted noted{&destroyed};
          co_await boost::asio::co_spawn(runtime.executor(), forever(), boost::asio::use_awaitable);
          resumed = true;
        },
        boost::asio::detached);
    boost::asio::co_spawn(runtime.connection_executor(), forever(), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    runtime.leave();
    EXPECT_EQ(destroyed, 3);
    // After leaving no lane is started.
    EXPECT_FALSE(runtime.connection_executor());
  }
  EXPECT_FALSE(resumed);
}

}  // namespace
