/*
 * Drives a broadcast channel through scripted cases and then through wakers, threads and
 * coroutines. Outcomes of a receive are mostly turned into short texts, so expectations are plain
 * strings such as "missed 2" or "closed". The scripts run on one thread against a fresh channel
 * each, and weak pointers show when a value is freed. In these tests, closing means destroying the
 * channel object, while receivers already taken live on and drain what is left.
 */
#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio_ready.hpp"

namespace {

using namespace std::chrono_literals;
using Value = std::shared_ptr<const int>;
using Channel = base::Broadcast<Value>;

// The alternatives are picked by index, so their order in the variant matters: 0 is a value, 1 a
// lag, anything else the close. An empty optional, meaning nothing to read yet, becomes "nothing".
// A value is dereferenced twice, once for the pointer into the variant and once for the shared
// pointer.
std::string text_of(const std::optional<Channel::Received>& got) {
  if (!got) return "nothing";
  if (const auto* value = std::get_if<0>(&*got)) return std::to_string(**value);
  if (const auto* lagged = std::get_if<1>(&*got)) return "missed " + std::to_string(lagged->missed);
  return "closed";
}

// One step of a script run against one channel; receivers are named by a letter.
struct Step {
  enum Kind { send, take, receive, drop, close, held } kind;
  int value = 0;      // send: the value; held: the value asked about
  char receiver = 0;  // take, receive, drop
  std::string want;   // send: receivers reached; receive: what comes; held: "yes" or "no"
};

// These builders fill Step by position, so they must follow its field order. The count reached is
// kept as text, since every kind of step compares with the same string field.
Step send(int value, int reached) { return {Step::send, value, 0, std::to_string(reached)}; }
Step take(char receiver) { return {Step::take, 0, receiver, {}}; }
Step receive(char receiver, std::string want) { return {Step::receive, 0, receiver, std::move(want)}; }
Step drop(char receiver) { return {Step::drop, 0, receiver, {}}; }
Step close() { return {Step::close, 0, 0, {}}; }
Step held(int value, bool yes) { return {Step::held, value, 0, yes ? "yes" : "no"}; }

// With capacity 3 and five sends, values 1 and 2 are overwritten, so an unread receiver first gets
// "missed 2" and then 3, 4 and 5.
struct Case {
  std::string_view name;
  std::size_t capacity;
  std::vector<Step> steps;
};

TEST(Broadcast, FollowsItsRules) {
  const Case cases[] = {
      {"a receiver gets what is sent after it was taken, in order",
       4,
       {send(1, 0), take('a'), send(2, 1), take('b'), send(3, 2), receive('a', "2"), receive('a', "3"),
        receive('a', "nothing"), receive('b', "3"), receive('b', "nothing")}},
      {"a send with no receiver is dropped, and a later receiver never sees it",
       4,
       {send(1, 0), held(1, false), take('a'), receive('a', "nothing"), send(2, 1), receive('a', "2")}},
      {"one that falls behind loses the oldest and learns how many",
       3,
       {take('a'), send(1, 1), send(2, 1), send(3, 1), send(4, 1), send(5, 1), receive('a', "missed 2"),
        receive('a', "3"), receive('a', "4"), receive('a', "5"), receive('a', "nothing")}},
      {"a receiver that falls behind costs the others nothing",
       2,
       {take('a'), take('b'), send(1, 2), receive('b', "1"), send(2, 2), receive('b', "2"), send(3, 2),
        receive('b', "3"), receive('a', "missed 1"), receive('a', "2"), receive('a', "3")}},
      {"once the sender goes, what is left is taken, then the channel is closed",
       4,
       {take('a'), send(1, 1), close(), receive('a', "1"), receive('a', "closed"), receive('a', "closed")}},
      {"a lag is told before the close",
       1,
       {take('a'), send(1, 1), send(2, 1), close(), receive('a', "missed 1"), receive('a', "2"),
        receive('a', "closed")}},
      {"a receiver that goes no longer counts", 4, {take('a'), take('b'), drop('a'), send(1, 1), receive('b', "1")}},
      {"a value goes with its last reader",
       4,
       {take('a'), take('b'), send(1, 2), receive('a', "1"), held(1, true), receive('b', "1"), held(1, false)}},
      {"a receiver that goes frees what it had not read",
       4,
       {take('a'), take('b'), send(1, 2), send(2, 2), receive('b', "1"), receive('b', "2"), held(1, true),
        held(2, true), drop('a'), held(1, false), held(2, false)}},
      {"the oldest value is freed when the channel overwrites it",
       1,
       {take('a'), send(1, 1), send(2, 1), held(1, false), held(2, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that a close step can destroy the channel while its receivers remain.
    auto channel = std::make_unique<Channel>(c.capacity);
    std::map<char, Channel::Receiver> receivers;
    // Weak, so that the test itself keeps no value alive and a held step sees only the channel's
    // and receivers' references.
    std::map<int, std::weak_ptr<const int>> sent;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.kind) {
        case Step::send: {
          auto value = std::make_shared<const int>(step.value);
          // Noted before the move below, after which the local pointer can't be relied on.
          sent[step.value] = value;
          EXPECT_EQ(std::to_string(channel->send(std::move(value))), step.want);
          break;
        }
        case Step::take:
          // A letter still in use keeps its old receiver, as emplace doesn't replace; a script
          // drops it before taking it again.
          receivers.emplace(step.receiver, channel->subscribe());
          break;
        case Step::receive:
          // The result is a temporary gone by the end of this statement, so a following held step
          // doesn't count it as a reader. A letter never taken makes at() throw.
          EXPECT_EQ(text_of(receivers.at(step.receiver).try_receive()), step.want);
          break;
        case Step::drop:
          receivers.erase(step.receiver);
          break;
        case Step::close:
          // No send or take may follow in a script, since the pointer is null from here on.
          channel.reset();
          break;
        case Step::held:
          // A value that was never sent reads as "no", because the lookup adds an empty weak
          // pointer.
          EXPECT_EQ(sent[step.value].expired() ? "no" : "yes", step.want);
          break;
      }
    }
  }
}

// A waker may call back into the channel: sending wakes with no lock held.
TEST(Broadcast, WakesWithNoLockHeld) {
  Channel channel(8);
  auto receiver = channel.subscribe();
  struct Reentering final : base::Waker {
    Channel* channel;
    Channel::Receiver* receiver;
    std::string* seen;
    // Runs inside send and calls both the receiver and the channel, which could deadlock if send
    // still held a lock they need.
    void wake() override {
      *seen = text_of(receiver->try_receive()) + " of " + std::to_string(channel->receiver_count());
    }
  };
  std::string seen;
  auto waker = std::make_unique<Reentering>();
  waker->channel = &channel;
  waker->receiver = &receiver;
  waker->seen = &seen;
  receiver.notify_when_ready(std::move(waker));
  EXPECT_EQ(seen, "");
  channel.send(std::make_shared<const int>(7));
  // Checked straight after send, so the wake must have run before send returned, with the value 7
  // already there to read.
  EXPECT_EQ(seen, "7 of 1");
}

// Threads that read while another sends see every value in order, or learn what they missed;
// one receiver that never reads holds up neither the sender nor them.
TEST(Broadcast, ReadersOnThreadsMissNothingUntold) {
  constexpr int count = 20000;
  Channel channel(64);
  auto idle = channel.subscribe();
  std::vector<Channel::Receiver> receivers;
  for (int i = 0; i < 4; ++i) receivers.push_back(channel.subscribe());
  std::vector<std::thread> readers;
  // One slot for each reader, written only by its thread and read after the joins, so no lock is
  // needed.
  std::vector<std::string> faults(receivers.size());
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t told = 0;  // missed since the last value, as the lags said
      std::uint64_t taken = 0;
      std::uint64_t missed = 0;
      int last = -1;
      for (;;) {
        // The time limit turns a lost wake-up into a reported fault instead of a test that hangs.
        auto got = receivers[r].receive_for(60s);
        if (!got) {
          faults[r] = "no news for a minute";
          return;
        }
        if (std::holds_alternative<base::broadcast::Closed>(*got)) break;
        if (const auto* lagged = std::get_if<base::broadcast::Lagged>(&*got)) {
          told += lagged->missed;  // lags may come one after another
          missed += lagged->missed;
          continue;
        }
        const int value = *std::get<0>(*got);
        // If the last value was 4 and lags told of 3, the next must be 8, as 8 - 4 - 1 = 3.
        // Starting last at -1 makes a first value of 0 a gap of 0. A repeated or older value gives
        // a negative difference, which wraps to a huge number and is caught too.
        if (static_cast<std::uint64_t>(value - last - 1) != told) faults[r] = "a gap nobody told of";
        told = 0;
        last = value;
        ++taken;
      }
      // Also catches values lost at the very end, where no later value would reveal the gap.
      if (taken + missed != count) faults[r] = "accounted for " + std::to_string(taken + missed);
    });
  }
  // Moved while the readers already wait on it: receivers taken earlier must keep working with the
  // channel's new place.
  auto sender = std::make_unique<Channel>(std::move(channel));
  // Five are the four readers and the idle one; the count holds to the end because the vector
  // keeps the receivers.
  for (int i = 0; i < count; ++i) EXPECT_EQ(sender->send(std::make_shared<const int>(i)), 5u);
  // The close is what ends the readers' loops, so it comes before the joins.
  sender.reset();
  for (auto& reader : readers) reader.join();
  for (const auto& fault : faults) EXPECT_EQ(fault, "");
  // The idle receiver can still read the last 64 of 20000, so it is told of 19936 missed.
  EXPECT_EQ(text_of(idle.try_receive()), "missed " + std::to_string(count - 64));
}

// A coroutine awaits the receiver on an io_context run by its own thread.
TEST(Broadcast, IsAwaitedFromACoroutine) {
  boost::asio::io_context context;
  auto channel = std::make_unique<Channel>(16);
  auto receiver = channel->subscribe();
  std::vector<std::string> got;
  std::atomic<bool> done = false;
  // The coroutine reaches its captures through this closure, which therefore has to outlive it; a
  // temporary lambda would leave them dangling.
  auto reader = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto next = co_await base::receive(receiver);
      got.push_back(text_of(next));
      if (std::holds_alternative<base::broadcast::Closed>(next)) break;
    }
    done = true;
  };
  boost::asio::co_spawn(context, reader(), boost::asio::detached);
  std::thread runner([&] { context.run(); });
  for (int i = 1; i <= 3; ++i) {
    // Gives the reader time to wait again between sends; the result doesn't depend on it, as 16
    // places hold all three values.
    std::this_thread::sleep_for(5ms);
    channel->send(std::make_shared<const int>(i));
  }
  channel.reset();
  runner.join();  // run() returns once the reader has ended: the wait kept the context busy
  EXPECT_TRUE(done);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "closed"}));
}

// A coroutine still waiting when its context goes is destroyed with it, releasing its receiver;
// the channel's later sends and its close touch nothing of the context.
TEST(Broadcast, AWaitOutlivedByTheChannelIsDroppedWithItsContext) {
  auto channel = std::make_unique<Channel>(4);
  {
    auto context = std::make_unique<boost::asio::io_context>();
    // The receiver is a parameter, so it lives in the coroutine's frame and goes when that frame
    // is destroyed.
    auto waiter = [](Channel::Receiver receiver) -> boost::asio::awaitable<void> {
      for (;;) co_await base::receive(receiver);
    };
    boost::asio::co_spawn(*context, waiter(channel->subscribe()), boost::asio::detached);
    context->run_for(50ms);  // parked by now
    EXPECT_EQ(channel->receiver_count(), 1u);
    // Destroys the suspended coroutine, and its receiver with it, which brings the count below
    // from 1 to 0.
    context.reset();
  }
  EXPECT_EQ(channel->receiver_count(), 0u);
  EXPECT_EQ(channel->send(std::make_shared<const int>(1)), 0u);
  channel.reset();
}

}  // namespace
