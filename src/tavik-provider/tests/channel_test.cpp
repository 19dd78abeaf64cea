// The event channel: order, close, a dropped receiver, and waking an awaiting consumer.

#include "tavik_provider/channel.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tavik_provider/receiver_awaitable.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_provider::events::ProviderEvent;

ProviderEvent text(std::string t) { return ProviderEvent::TextDelta{std::move(t)}; }

// Closing has two halves: the sender must be gone and the queue empty. Both are checked apart
// here, with two events sent before the sender goes.
TEST(EventChannel, OrderThenClosed) {
  auto [sender, receiver] = tavik_provider::event_channel();
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_FALSE(receiver.wait_for(10ms));
  EXPECT_TRUE(sender.send(text("a")));
  EXPECT_TRUE(sender.send(ProviderEvent::Exited{"bye"}));
  {
    // The moved sender dies at the closing brace, which ends the sending side while two events are
    // still unread.
    auto gone = std::move(sender);  // the reader thread ends
  }
  EXPECT_FALSE(receiver.is_closed()) << "events are still waiting";
  EXPECT_EQ(receiver.receive(), text("a"));
  EXPECT_EQ(receiver.receive(), ProviderEvent(ProviderEvent::Exited{"bye"}));
  EXPECT_TRUE(receiver.is_closed());
  // Ready also covers closed: wait_for answers true with nothing left to read, so a caller must
  // still look at what receive returns.
  EXPECT_TRUE(receiver.wait_for(0ms));
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(EventChannel, DroppedReceiverRefusesSends) {
  auto [sender, receiver] = tavik_provider::event_channel();
  // Succeeds although the event is not read: send reports whether a receiver exists, not whether
  // the event was taken.
  EXPECT_TRUE(sender.send(text("kept until the receiver goes")));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(text("nobody listens")));
}

TEST(EventChannel, BlockingReceiveWakesOnSendAndOnClose) {
  auto [sender, receiver] = tavik_provider::event_channel();
  // The thread's lambda owns the sender, so the channel closes when the thread ends. The sleeps
  // give receive() time to block, first before the send, then before the close.
  std::thread producer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.send(text("late"));
    std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(receiver.receive(), text("late"));
  EXPECT_EQ(receiver.receive(), std::nullopt);
  producer.join();
}

TEST(EventChannel, AwaitedAcrossThreads) {
  auto [sender, receiver] = tavik_provider::event_channel();
  boost::asio::io_context io;
  std::vector<std::string> got;
  bool closed = false;
  // The coroutine runs inside io.run() on this thread and the producer touches just the sender, so
  // got and closed need no lock.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto event = co_await tavik_provider::receive(receiver))
          got.push_back(std::get<ProviderEvent::TextDelta>(event->variant()).text);
        closed = true;
      },
      boost::asio::detached);
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      s.send(text(std::to_string(i)));
      // Pauses after 0, 100 and so on to 900, ten in all, which lets the consumer drain the
      // channel and suspend again.
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  io.run();  // runs until the channel closes
  producer.join();
  // Fatal on purpose, since the loop below indexes up to got[999].
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_TRUE(closed);
}

TEST(EventChannel, WakerRunsAtOnceWhenReady) {
  struct Count : tavik_provider::Waker {
    explicit Count(std::atomic<int>& n) : n(n) {}
    void wake() override { ++n; }
    std::atomic<int>& n;
  };
  auto [sender, receiver] = tavik_provider::event_channel();
  std::atomic<int> woken{0};
  receiver.notify_when_ready(std::make_unique<Count>(woken));
  EXPECT_EQ(woken, 0);
  sender.send(text("x"));
  EXPECT_EQ(woken, 1);
  sender.send(text("y"));
  EXPECT_EQ(woken, 1) << "a waker runs once";
  // "x" and "y" are both still unread, so this waker has nothing to wait for.
  receiver.notify_when_ready(std::make_unique<Count>(woken));
  EXPECT_EQ(woken, 2) << "ready already: called at once";
}

}  // namespace
