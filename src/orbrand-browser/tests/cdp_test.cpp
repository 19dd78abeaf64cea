/*
 * Exercises the Cdp client over real pipes, with FakeBrowser playing the browser in the same
 * process. Tests attach a Cdp to the fake, then either let a script answer on the fake's thread or
 * write messages themselves, and look at replies, event subscriptions and paused streams. Messages
 * travel through one pipe in order, so one that has come out proves the earlier ones were handled;
 * several tests lean on that instead of sleeping. Ids start at 1 for each connection, which is why
 * replies name literal ids such as 1 and 2.
 */
#include "orbrand_browser/cdp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_nlohmann.hpp"
#include "fake_browser.hpp"
#include "orbrand_browser/cdp_await.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"

namespace {

using browser_testing::FakeBrowser;
using orbrand_browser::Cdp;
using orbrand_browser::CdpOptions;
using orbrand_browser::Json;
using orbrand_browser::cdp::Event;
using orbrand_browser::cdp::PausedStream;
using namespace std::chrono_literals;

Json json(std::string_view text) { return MUST(Json::parse(text)); }

// The fake gives each descriptor away once and returns -1 after that, so a fake can serve just one
// attach.
std::shared_ptr<Cdp> attach(FakeBrowser& fake, CdpOptions options = {}) {
  return MUST(Cdp::attach(fake.from_browser(), fake.to_browser(), options));
}

// Answers every command with its own method and params, so a test sees what arrived.
void echo(FakeBrowser& fake, const nlohmann::json& command) {
  // nlohmann::json sorts object keys, so the result dumps with "method" before "params";
  // IdsAndOutgoingText compares against that order.
  fake.reply(command["id"], {{"method", command["method"]}, {"params", command["params"]}});
}

// Waits up to 30 s for one event. A timeout, a loss notice or the end of the subscription marks
// the test failed but lets it go on, so an empty Event is returned instead of reading a variant
// member that is not there.
Event take(orbrand_browser::cdp::Subscription& events) {
  auto got = events.receive_for(30s);
  EXPECT_TRUE(got.has_value() && got->index() == 0);
  if (!got || got->index() != 0) return {};
  return std::get<0>(std::move(*got));
}

TEST(Cdp, IdsAndOutgoingText) {
  FakeBrowser fake(echo);
  auto cdp = attach(fake);
  // Nobody waits for the answer to this one, yet it uses up id 1, so the call after it goes out as
  // 2.
  cdp->send("Page.enable", json("{}"));
  auto reply = MUST(orbrand_browser::call_and_wait(*cdp, "Target.getTargets", json("{}")));
  EXPECT_EQ(reply.dump(), R"({"method":"Target.getTargets","params":{}})");
  MUST(orbrand_browser::call_and_wait(*cdp, "Runtime.evaluate", json(R"({"expression":"1+1","b":[1,{"c":null}]})"),
                                      "S1"));
  // The fake records a command before running its script, so once the third reply is in, the three
  // commands are already there and this returns at once.
  ASSERT_TRUE(fake.wait_for_commands(3));
  const auto sent = fake.commands();
  // One sequence for send and call; keys in order; sessionId last and only with a session.
  EXPECT_EQ(sent[0], R"({"id":1,"method":"Page.enable","params":{}})");
  EXPECT_EQ(sent[1], R"({"id":2,"method":"Target.getTargets","params":{}})");
  EXPECT_EQ(sent[2], R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"1+1","b":[1,{"c":null}]},"sessionId":"S1"})");
}

TEST(Cdp, FirstCommandAloneIsExactlyOneMessage) {
  std::string raw;
  FakeBrowser fake;
  // Taken from the fake only to be closed and replaced by a pipe the test reads itself. The fake's
  // thread then reads the end of input and stops.
  int to_browser = fake.to_browser();
  // Read the bytes straight off the pipe: exactly the object and one NUL.
  int read_end = -1;
  {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(to_browser);
    to_browser = ends[1];
    read_end = ends[0];
  }
  auto cdp = MUST(Cdp::attach(fake.from_browser(), to_browser));
  auto reply = cdp->call("Target.getTargets", json("{}"));
  char buffer[256];
  // A pipe may hand the message over in parts. Whatever was read is kept, so stray bytes that came
  // along after the NUL would show in the comparison.
  while (raw.find('\0') == std::string::npos) {
    const ssize_t got = ::read(read_end, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(raw, std::string(R"({"id":1,"method":"Target.getTargets","params":{}})") + '\0');
  ::close(read_end);
}

// How a reply is sorted into a result or an error.
TEST(Cdp, RepliesTable) {
  // No `result` means the call must fail, with `error` as its message; otherwise the dumped result
  // must match.
  struct Case {
    std::string members;  // after "id"
    std::optional<std::string> result;
    std::string error = "";
  };
  // An absent result counts as null. An error member wins over a result, and "CDP error" is the
  // message whenever the error has no string "message" of its own, as with null, a bare string or
  // the number 7.
  const Case cases[] = {
      {R"("result":{"b":2,"a":[1,"x"]})", R"({"b":2,"a":[1,"x"]})"},
      {R"("result":"text")", R"("text")"},
      {"", "null"},
      {R"("error":{"code":-32000,"message":"No target with given id"})", std::nullopt, "No target with given id"},
      {R"("error":{})", std::nullopt, "CDP error"},
      {R"("error":null)", std::nullopt, "CDP error"},
      {R"("error":"boom")", std::nullopt, "CDP error"},
      {R"("error":{"message":7})", std::nullopt, "CDP error"},
      {R"("error":{"message":"bad"},"result":1)", std::nullopt, "bad"},
      // The id decides: a message with an id and a method is a reply.
      {R"("method":"Page.loadEventFired","result":5)", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    FakeBrowser fake([&](FakeBrowser& f, const nlohmann::json& command) {
      const std::string id = std::to_string(command["id"].get<std::uint64_t>());
      // Spliced as text so that the members reach the client exactly as the table has them: an
      // empty entry gives {"id":1}, the second one {"id":1,"result":"text"}.
      f.write("{\"id\":" + id + (c.members.empty() ? "" : "," + c.members) + "}");
    });
    auto cdp = attach(fake);
    auto events = cdp->events();
    auto outcome = orbrand_browser::call_and_wait(*cdp, "X.y", json("{}"));
    if (c.result) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(outcome->dump(), *c.result);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), c.error);
    }
    // The same message must not also come out as an event; the last row, with its method, is the
    // one that could.
    EXPECT_FALSE(events.try_receive().has_value());
  }
}

// Ids that are not reply ids: the message is an event when it has a string method.
TEST(Cdp, UnusableIdsAreEvents) {
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto events = cdp->events();
  // This call holds id 1, so "1", 1.0 or 1e0 would complete it if ids were read loosely.
  auto waiting = cdp->call("Page.navigate", json("{}"));
  fake.write(R"({"id":"1","method":"A","result":1})");
  fake.write(R"({"id":-1,"method":"B"})");
  fake.write(R"({"id":1.0,"method":"C"})");
  fake.write(R"({"id":1e0,"method":"D"})");
  // This is 2^64, one more than an unsigned 64-bit id can hold.
  fake.write(R"({"id":18446744073709551616,"method":"E"})");
  // Neither a usable id nor a method: it is dropped, so F follows E in the loop below.
  fake.write(R"({"id":"1"})");
  fake.write(R"({"method":"F"})");
  for (const char* method : {"A", "B", "C", "D", "E", "F"}) EXPECT_EQ(take(events).method, method);
  // F has already come out and was written last, so a wrong match by an earlier message would be
  // visible by now without waiting.
  EXPECT_FALSE(waiting.try_receive().has_value());
  fake.reply(1, "done");
  EXPECT_EQ(MUST(waiting.receive()).dump(), R"("done")");
}

TEST(Cdp, EventsReachEverySubscription) {
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto first = cdp->events();
  auto second = cdp->events();
  auto paused = cdp->paused();
  fake.write(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F"}},"sessionId":"S"})");
  // Without params the event carries null, and a sessionId that is not a string counts as no
  // session.
  fake.write(R"({"method":"Target.targetCreated","sessionId":7})");
  for (auto* events : {&first, &second}) {
    auto event = take(*events);
    EXPECT_EQ(event.method, "Page.frameNavigated");
    EXPECT_EQ(event.params.dump(), R"({"frame":{"id":"F"}})");
    EXPECT_EQ(event.session, "S");
    event = take(*events);
    EXPECT_EQ(event.method, "Target.targetCreated");
    EXPECT_TRUE(event.params.is_null());
    EXPECT_FALSE(event.session.has_value());
  }
  // Neither message was a Fetch.requestPaused, so this stream must have stayed empty.
  EXPECT_FALSE(paused.try_receive().has_value());
}

// Paused requests reach the paused streams before the subscriptions; a dropped stream goes and
// the others keep their order.
TEST(Cdp, PausedStreamsFirstAndLossless) {
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto events = cdp->events();
  std::vector<PausedStream> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(cdp->paused());
  // Erasing shifts the third stream into the second's place, so this covers both dropping a stream
  // and moving a live one.
  streams.erase(streams.begin() + 1);
  auto write_paused = [&](int i) {
    fake.write(R"({"method":"Fetch.requestPaused","params":{"requestId":")" + std::to_string(i) + R"("}})");
  };
  for (int i = 0; i < 100; ++i) write_paused(i);
  for (int i = 0; i < 100; ++i) {
    auto event = take(events);
    ASSERT_EQ(event.params.dump(), R"({"requestId":")" + std::to_string(i) + R"("})");
    // The subscription has it, so every paused stream has it already.
    for (auto& stream : streams) {
      auto got = stream.try_receive();
      ASSERT_TRUE(got.has_value() && got->index() == 0) << i;
      EXPECT_EQ(std::get<0>(*got).params.dump(), event.params.dump());
    }
  }
  // Far more than a subscription keeps: the paused streams lose none.
  for (int i = 0; i < 5000; ++i) write_paused(i);
  // The 5000 messages, about 300 KB, were written before anything is received here. That is well
  // past the usual 64 KB pipe buffer, so the writes finish only if the reader keeps taking input
  // while nobody consumes it. The second stream holds its share until the first is drained.
  for (auto& stream : streams) {
    for (int i = 0; i < 5000; ++i) {
      auto got = stream.receive_for(30s);
      ASSERT_TRUE(got.has_value() && got->index() == 0) << i;
      ASSERT_EQ(std::get<0>(*got).params.dump(), R"({"requestId":")" + std::to_string(i) + R"("})");
    }
  }
}

TEST(Cdp, CallTimesOutAndLateReplyChangesNothing) {
  FakeBrowser fake;
  // The fake has no script, so command 1 stays unanswered and the short limit is what ends the
  // call.
  auto cdp = attach(fake, CdpOptions{.call_limit = 300ms});
  auto outcome = orbrand_browser::call_and_wait(*cdp, "Page.navigate", json(R"({"url":"https://example.com/"})"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "Page.navigate timed out");
  auto next = cdp->call("Runtime.evaluate", json("{}"));
  // Id 1 has no waiter any more. Were replies matched by arrival rather than by id, `next` would
  // get "late".
  fake.reply(1, "late");
  fake.reply(2, "right");
  EXPECT_EQ(MUST(next.receive()).dump(), R"("right")");
}

TEST(Cdp, BrowserExitFailsWaitingCalls) {
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto events = cdp->events();
  auto first = cdp->call("Page.navigate", json("{}"));
  auto second = cdp->call("Runtime.evaluate", json("{}"), "S");
  // Both commands must be out before the exit, so that the calls fail while waiting and not for
  // having been made too late.
  ASSERT_TRUE(fake.wait_for_commands(2));
  fake.exit();
  EXPECT_EQ(first.receive().error().message(), "the browser closed");
  EXPECT_EQ(second.receive().error().message(), "the browser closed");
  // A call made after the end fails with the same message instead of waiting out its limit.
  EXPECT_EQ(orbrand_browser::call_and_wait(*cdp, "Page.reload", json("{}")).error().message(), "the browser closed");
  // A send has no reply through which to report the loss; it just has to return.
  cdp->send("Input.insertText", json(R"({"text":"x"})"));
  // Subscriptions end once the connection is released too.
  cdp.reset();
  EXPECT_FALSE(orbrand_browser::cdp::next_event(events).has_value());
}

TEST(Cdp, PausedStreamEndsWithTheConnection) {
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto paused = cdp->paused();
  fake.exit();
  EXPECT_FALSE(paused.receive_for(300ms).has_value());  // the end of input alone leaves it open
  cdp.reset();
  auto got = paused.receive_for(30s);
  ASSERT_TRUE(got.has_value());
  // Index 1 is the end here, while in a subscription 1 stands for lost events and 2 for the end.
  EXPECT_EQ(got->index(), 1u);
}

TEST(Cdp, GarbageIsSkipped) {
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto waiting = cdp->call("X.y", json("{}"));
  // The call above waits on id 1, so the cut-off {"id":1 must not complete it. The empty string
  // arrives as a lone NUL.
  for (const char* bad : {"not json", "[1,2,3]", "", "{", "\"text\"", "42", "{\"id\":1", "{\"method\":5}", "null"}) {
    fake.write(bad);
  }
  fake.reply(1, {{"ok", true}});
  EXPECT_EQ(MUST(waiting.receive()).dump(), R"({"ok":true})");
}

TEST(Cdp, SlowSubscriberIsToldWhatItMissed) {
  // spdlog keeps loggers by name for the whole program, so one left by an earlier test is removed
  // before the capture is set up under that name.
  spdlog::drop("orbrand_browser");
  testing_support::LogCapture log("orbrand_browser", 16);
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto events = cdp->events();
  // Events 0 to 1029 are written and nobody reads them. The subscription keeps the latest 1024, so
  // 0 to 5 are lost and 6 is the first one left.
  for (int i = 0; i < 1025 + 5; ++i) fake.write(R"({"method":"E","params":)" + std::to_string(i) + "}");
  // A reply after the burst: once it is in, every event before it has been routed.
  auto marker = cdp->call("X.y", json("{}"));
  fake.reply(1, nullptr);
  MUST(marker.receive());
  // next_event goes on to the next real event; the loss shows as one log line with the count.
  auto first = orbrand_browser::cdp::next_event(events);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->params.dump(), "6");
  EXPECT_TRUE(log.logged("browser events: 6 missed"));
  for (int i = 7; i < 1030; ++i) {
    auto event = orbrand_browser::cdp::next_event(events);
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->params.dump(), std::to_string(i));
  }
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Cdp, OneEventBehindTheRoomLosesOne) {
  spdlog::drop("orbrand_browser");
  testing_support::LogCapture log("orbrand_browser", 16);
  FakeBrowser fake;
  auto cdp = attach(fake);
  auto events = cdp->events();
  // One more than the 1024 kept: only event 0 goes, and reading starts at 1.
  for (int i = 0; i < 1025; ++i) fake.write(R"({"method":"E","params":)" + std::to_string(i) + "}");
  auto marker = cdp->call("X.y", json("{}"));
  fake.reply(1, nullptr);
  MUST(marker.receive());
  for (int i = 1; i < 1025; ++i) {
    auto event = orbrand_browser::cdp::next_event(events);
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->params.dump(), std::to_string(i));
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.logged("browser events: 1 missed"));
  fake.exit();
  cdp.reset();
  EXPECT_FALSE(orbrand_browser::cdp::next_event(events).has_value());
}

// Many threads calling at once each get their own reply.
TEST(Cdp, ConcurrentCallsGetTheirOwnReplies) {
  FakeBrowser fake(echo);
  auto cdp = attach(fake);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // The name, such as "T3.42", is used once in the whole test, so a reply handed to the
        // wrong caller cannot match. Eight threads of 100 calls make the 800 expected below.
        const std::string method = "T" + std::to_string(t) + "." + std::to_string(i);
        auto reply = orbrand_browser::call_and_wait(*cdp, method, json("{}"));
        if (reply.ok() && base::json::raw(*reply)["method"] == method) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 800);
}

// The same from a coroutine on the daemon's kind of runtime: replies, events and paused requests
// are awaited without holding a thread.
TEST(Cdp, AwaitedFromACoroutine) {
  // Both events are written before the reply, so they are on their way by the time the awaited
  // call resumes and the later awaits have something to find.
  FakeBrowser fake([](FakeBrowser& f, const nlohmann::json& command) {
    f.write(R"({"method":"Fetch.requestPaused","params":{"requestId":"R"},"sessionId":"S"})");
    f.write(R"({"method":"Page.loadEventFired","params":{}})");
    f.reply(command["id"], {{"echo", command["params"]}});
  });
  auto cdp = attach(fake);
  boost::asio::io_context io;
  std::vector<std::string> seen;
  auto events = cdp->events();
  auto paused = cdp->paused();
  auto task = [&]() -> boost::asio::awaitable<void> {
    Json params = json(R"({"a":1})");
    std::optional<std::string> session = "S";
    auto reply = co_await orbrand_browser::call(*cdp, "Page.navigate", std::move(params), session);
    seen.push_back(reply.ok() ? reply->dump() : reply.error().message());
    auto request = co_await orbrand_browser::cdp::next_paused(paused);
    seen.push_back(request ? request->method + " " + request->session.value_or("") : "<none>");
    // Two, because the paused request goes to the subscription as well as to the paused stream.
    for (int i = 0; i < 2; ++i) {
      auto event = co_await orbrand_browser::cdp::next_event_async(events);
      seen.push_back(event ? event->method : "<none>");
    }
  };
  boost::asio::co_spawn(io, task, boost::asio::detached);
  // Returns as soon as the coroutine is done. An await that never resumes ends after 30 s with
  // entries missing from `seen`, instead of hanging the test.
  io.run_for(30s);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"echo":{"a":1}})", "Fetch.requestPaused S", "Fetch.requestPaused",
                                            "Page.loadEventFired"}));
}

}  // namespace
