// Threads that run one job each and are joined by their owner: every job runs, the owner can wait
// for them with a limit, and an owner let go of inside one of its own jobs ends without a fault.

#include "base/thread_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;

TEST(ThreadSet, EveryJobRunsAndTheOwnerWaitsForThem) {
  std::atomic<int> ran{0};
  {
    base::ThreadSet set;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    EXPECT_TRUE(set.start([&, open] {
      open.wait();
      ++ran;
    }));
    EXPECT_FALSE(set.wait_idle(50ms));
    EXPECT_EQ(set.running(), 1u);
    gate.set_value();
    EXPECT_TRUE(set.wait_idle(60s));
    // Later starts join the ended threads as they go.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(set.start([&] { ++ran; }));
  }  // the rest are joined here
  EXPECT_EQ(ran.load(), 201);
}

TEST(ThreadSet, AnOwnerLetGoInsideItsOwnJobEndsCleanly) {
  struct Owner {
    base::ThreadSet threads;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> done;
  auto finished = done.get_future();
  auto* set = &owner->threads;
  // The job holds the last reference once the owner lets go: the set goes away in its own thread.
  ASSERT_TRUE(set->start([owner, open, done = std::make_shared<std::promise<void>>(std::move(done))]() mutable {
    open.wait();
    owner.reset();
    done->set_value();
  }));
  owner.reset();
  gate.set_value();
  EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
  // Its thread was handed over, and another set's start joins it once it has ended.
  base::ThreadSet later;
  EXPECT_TRUE(later.start([] {}));
  later.join_all();
}

}  // namespace
