// One client connection as python3 clients on the real socket see it: replies in request order,
// lines that get no reply, the end of reading, events and pictures after subscribe, the count
// of present clients, failures, and the limits that close one stuck client alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orbrand_ipc/protocol.hpp"
#include "orbrandd/connection.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/version.hpp"
#include "served.hpp"
#include "testing/as_user.hpp"
#include "testing/must.hpp"

namespace {

using namespace orbrandd_test;
using namespace std::chrono_literals;
using testing::_;
namespace ipc = orbrand_ipc;

// Holds an operation until the test lets it go.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Waits, bounded, for a condition another thread makes true.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The lines a python client printed, its own marks ("#...") apart.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    lines.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> server_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (auto& line : lines_of(out))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// Runs a python client to its end and gives what it printed.
std::string run_client(const Served& served, const std::vector<std::string>& steps) {
  auto client = python_client(served.socket(), steps);
  const auto status = client->wait_exit(120s);
  EXPECT_EQ(status, 0) << client->out() << client->err();
  return client->out();
}

ipc::Event delta(std::string text) { return ipc::Event(ipc::Event::Delta{"b1", std::move(text)}); }

ipc::Event frame(int number, std::size_t bytes) {
  std::string jpeg = std::to_string(number) + ":";
  jpeg.resize(bytes, 'A');
  return ipc::Event(ipc::Event::Frame{"b1", std::move(jpeg), 1280, 800});
}

// The texts of the delta events among the lines, in order.
std::vector<std::string> deltas_in(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    auto message = ipc::read_server_message(line);
    if (!message || !std::holds_alternative<ipc::Event>(*message)) continue;
    if (const auto* d = std::get_if<ipc::Event::Delta>(&std::get<ipc::Event>(*message))) texts.push_back(d->text);
  }
  return texts;
}

// The numbers of the frames among the lines, in order.
std::vector<int> frames_in(const std::vector<std::string>& lines) {
  std::vector<int> numbers;
  for (const auto& line : lines) {
    const auto at = line.find(R"("event":"frame")");
    if (at == std::string::npos) continue;
    const auto jpeg = line.find(R"("jpeg":")");
    numbers.push_back(std::stoi(line.substr(jpeg + 8)));
  }
  return numbers;
}

std::string reply_ids(const std::vector<std::string>& lines) {
  std::string ids;
  for (const auto& line : lines) {
    auto message = ipc::read_server_message(line);
    if (message && std::holds_alternative<ipc::Reply>(*message))
      ids += (ids.empty() ? "" : " ") + std::to_string(std::get<ipc::Reply>(*message).id);
  }
  return ids;
}

std::string search(int id, const std::string& query) {
  return "send:{\"id\":" + std::to_string(id) + R"(,"method":"search","params":{"query":")" + query + "\"}}";
}

// The bytes as the python client's raw step takes them.
std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

const std::string hello = R"(send:{"id":9,"method":"hello","params":{"version":1}})";
const std::string subscribe = R"(send:{"id":1,"method":"subscribe"})";

// A second request is read only once the first has its reply, and replies keep request order.
TEST(Connection, ServesOneRequestAtATimeInOrder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Latch latch;
  std::atomic<bool> first_started = false, first_done = false, second_started = false;
  // Read once the client has gone, which ThreadSanitizer does not see as an order.
  std::atomic<bool> second_after_first = false;
  Served served({}, [&](Mock& mock) {
    EXPECT_CALL(mock, search("first")).WillOnce([&](const std::string&) {
      first_started = true;
      latch.wait();
      first_done = true;
      return base::Result<std::vector<ipc::SearchHit>>(std::vector<ipc::SearchHit>{});
    });
    EXPECT_CALL(mock, search("second")).WillOnce([&](const std::string&) {
      second_after_first = first_done.load();
      second_started = true;
      return base::Result<std::vector<ipc::SearchHit>>(std::vector<ipc::SearchHit>{});
    });
  });
  ASSERT_TRUE(served.listening());
  auto client = python_client(served.socket(), {search(1, "first"), search(2, "second"), "read:2"});
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  std::this_thread::sleep_for(300ms);  // room for a wrong second start to show
  EXPECT_FALSE(second_started);
  latch.open();
  ASSERT_EQ(client->wait_exit(120s), 0) << client->out() << client->err();
  EXPECT_TRUE(second_after_first);
  EXPECT_EQ(reply_ids(server_lines(client->out())), "1 2");
}

// A reply that the connection answers at once waits behind a reply still being written: with a
// 1 MiB reply that the socket takes only in part while the client does not read, the hello
// after it and the request after that are answered in order, every line whole.
TEST(Connection, AReplyAnsweredAtOnceWaitsForTheLineBeingWritten) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string big(orbrandd::MiB, 'b');
  std::atomic<bool> after = false;
  Served served({}, [&](Mock& mock) {
    EXPECT_CALL(mock, search("big")).WillOnce([&](const std::string&) {
      ipc::SearchHit hit{"b1", "i1", 1, base::Instant{}, big};
      return base::Result<std::vector<ipc::SearchHit>>(std::vector<ipc::SearchHit>{hit});
    });
    // Read only once the hello before it has its reply.
    EXPECT_CALL(mock, search("after")).WillOnce([&](const std::string&) {
      after = true;
      return base::Result<std::vector<ipc::SearchHit>>(std::vector<ipc::SearchHit>{});
    });
  });
  ASSERT_TRUE(served.listening());
  const auto go = served.home() / "go";
  auto client = python_client(served.socket(), {search(1, "big"), hello, search(3, "after"), "mark:sent",
                                                "await:" + go.string(), "read:3"});
  ASSERT_TRUE(eventually([&] { return after.load(); }));
  std::ofstream(go).flush();
  ASSERT_EQ(client->wait_exit(120s), 0) << client->err();
  const auto lines = server_lines(client->out());
  EXPECT_EQ(reply_ids(lines), "1 9 3");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(big), std::string::npos);
}

// Lines that cannot be read get no reply, not even when they carry an id, and are logged
// without the texts they hold; the next good line is answered.
TEST(Connection, UnreadableLinesGetNoReply) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  ASSERT_TRUE(served.listening());
  const LogLines log;
  const std::string out = run_client(
      served, {"send:not json", "send:", R"(send:{"id":3,"method":"shout"})",
               R"(send:{"id":4,"method":"connect_token","params":{"bot":"b1","token":"ghp_secret_in_a_bad_line"}})",
               R"(send:{"id":5,"method":"list_bots"} x)", R"(send:{"id":6,"method":"subscribe","params":{}})", hello,
               "read:1"});
  const auto lines = server_lines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_EQ(reply_ids(lines), "9");
  EXPECT_EQ(log.count("bad message: "), 6u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("ghp_secret"), std::string::npos) << line;
  EXPECT_EQ(served.mock().event_subscriptions(), 0);
}

// Bytes that are not UTF-8 end the reading of requests. A client that has not subscribed gets
// the replies already queued, then the end.
TEST(Connection, InvalidUtf8EndsAnUnsubscribedClientAfterItsReplies) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served({}, [](Mock& mock) {
    EXPECT_CALL(mock, search("slow")).WillOnce([](const std::string&) {
      std::this_thread::sleep_for(200ms);
      return base::Result<std::vector<ipc::SearchHit>>(std::vector<ipc::SearchHit>{});
    });
  });
  ASSERT_TRUE(served.listening());
  const LogLines log;
  // The request, the bad line and a hello that must stay unanswered, in one write.
  const std::string bytes = R"({"id":1,"method":"search","params":{"query":"slow"}})"
                            "\n\xff\xfe\n"
                            R"({"id":2,"method":"hello","params":{"version":1}})"
                            "\n";
  const std::string out = run_client(served, {"raw:" + hex_of(bytes), "end:60"});
  EXPECT_EQ(reply_ids(server_lines(out)), "1");
  EXPECT_NE(out.find("#end"), std::string::npos) << out;
  EXPECT_TRUE(log.logged("client connection: stream did not contain valid UTF-8"));
}

// A subscribed client whose reading ended still gets events, until a write to it fails; then
// the connection lets go of the engine's channels.
TEST(Connection, InvalidUtf8LeavesASubscribedClientItsEvents) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  ASSERT_TRUE(served.listening());
  const LogLines log;
  auto client = python_client(served.socket(), {subscribe, "reply:1", "raw:c328ff0a", hello, "until:third", "close"});
  ASSERT_TRUE(log.wait_for("client connection: stream did not contain valid UTF-8"));
  for (const char* text : {"first", "second", "third"}) EXPECT_EQ(served.mock().emit(delta(text)), 1u);
  ASSERT_EQ(client->wait_exit(120s), 0) << client->out() << client->err();
  const auto lines = server_lines(client->out());
  EXPECT_EQ(reply_ids(lines), "1");  // no reply to the hello after the bad line
  EXPECT_EQ(deltas_in(lines), (std::vector<std::string>{"first", "second", "third"}));
  // Gone: the next event written to it fails, and its forwarders let go.
  EXPECT_TRUE(eventually([&] {
    served.mock().emit(delta("more"));
    served.mock().emit(frame(0, 100));
    return served.mock().channels().events.receiver_count() == 0 &&
           served.mock().channels().frames.receiver_count() == 0;
  }));
}

// Events may come before subscribe's own reply; each arrives once however often the client
// subscribes.
TEST(Connection, SubscribedClientsGetEachEventOnce) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served({}, [](Mock& mock) {
    mock.after_event_subscription = [&mock] { mock.emit(delta("at once")); };
  });
  ASSERT_TRUE(served.listening());
  auto client = python_client(served.socket(), {subscribe, R"(send:{"id":2,"method":"subscribe"})", "reply:2",
                                                "until:e5", "drain:0.5"});
  ASSERT_TRUE(eventually([&] { return served.mock().channels().events.receiver_count() == 1; }));
  ASSERT_TRUE(client->wait_for_out(R"("id":2)"));
  for (int i = 1; i <= 5; ++i) served.mock().emit(delta("e" + std::to_string(i)));
  ASSERT_EQ(client->wait_exit(120s), 0) << client->out() << client->err();
  const auto lines = server_lines(client->out());
  EXPECT_EQ(deltas_in(lines), (std::vector<std::string>{"at once", "e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(reply_ids(lines), "1 2");
  EXPECT_EQ(served.mock().event_subscriptions(), 1);
}

// Events sent from several threads at once reach every subscriber once each and in the one order
// the channel gave them, whole lines among the replies of a subscriber that asks meanwhile, and
// in full to one that reads nothing for a while: large events its socket cannot take at once
// wait for its writer, and what comes after waits behind them.
TEST(Connection, EverySubscriberGetsEveryEventOnceInTheChannelsOrder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  ASSERT_TRUE(served.listening());
  std::vector<std::string> asking = {subscribe, "reply:1", "mark:ready"};
  for (int i = 0; i < 30; ++i) asking.insert(asking.end(), {hello, "reply:9"});
  asking.insert(asking.end(), {"mark:asked", "until:the end"});
  const std::vector<std::vector<std::string>> scripts = {
      {subscribe, "reply:1", "mark:ready", "until:the end"},
      {subscribe, "reply:1", "mark:ready", "until:the end"},
      asking,
      {subscribe, "reply:1", "mark:ready", "sleep:1", "until:the end"},
  };
  std::vector<std::unique_ptr<Child>> clients;
  for (const auto& steps : scripts) clients.push_back(python_client(served.socket(), steps));
  for (auto& client : clients) ASSERT_TRUE(client->wait_for_out("#ready"));

  constexpr int senders = 4, each = 150;
  const std::string large(64 * 1024, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        served.mock().emit(delta("t" + std::to_string(t) + "-" + std::to_string(i) + (i % 10 == 0 ? large : "")));
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(clients[2]->wait_for_out("#asked"));
  served.mock().emit(delta("the end"));

  std::vector<std::vector<std::string>> seen;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    ASSERT_EQ(clients[c]->wait_exit(120s), 0) << "subscriber " << c << "\n" << clients[c]->out() << clients[c]->err();
    seen.push_back(deltas_in(server_lines(clients[c]->out())));
  }
  ASSERT_EQ(seen[0].size(), static_cast<std::size_t>(senders * each + 1));
  EXPECT_EQ(seen[0].back(), "the end");
  // Each sender's events in the order it sent them.
  std::vector<int> next(senders, 0);
  for (std::size_t i = 0; i + 1 < seen[0].size(); ++i) {
    const auto& text = seen[0][i];
    const int t = text[1] - '0';
    ASSERT_EQ(text.substr(0, text.find('x')), "t" + std::to_string(t) + "-" + std::to_string(next[t])) << i;
    ++next[t];
  }
  for (std::size_t c = 1; c < seen.size(); ++c) EXPECT_TRUE(seen[c] == seen[0]) << "subscriber " << c;
  EXPECT_EQ(reply_ids(server_lines(clients[2]->out())), "1" + [] {
    std::string nines;
    for (int i = 0; i < 30; ++i) nines += " 9";
    return nines;
  }());
}

// The count of present clients follows what each connection last said, and its end.
TEST(Connection, PresenceCountsEachClientOnce) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  ASSERT_TRUE(served.listening());
  auto& count = served.mock().present_clients();
  const auto signal = served.home() / "go";
  const std::string active = R"(send:{"id":1,"method":"presence","params":{"active":true}})";
  const std::string inactive = R"(send:{"id":2,"method":"presence","params":{"active":false}})";

  auto twice = python_client(served.socket(), {active, active, "read:2", "mark:said", "await:" + signal.string()});
  ASSERT_TRUE(twice->wait_for_out("#said")) << twice->err();
  EXPECT_EQ(count.load(), 1u);
  // A fresh client saying it is away changes nothing.
  run_client(served, {inactive, "read:1"});
  EXPECT_EQ(count.load(), 1u);
  std::ofstream(signal).flush();
  ASSERT_EQ(twice->wait_exit(120s), 0);
  EXPECT_TRUE(eventually([&] { return count.load() == 0; }));

  // Never below zero: a client present while the count already went to 0.
  std::filesystem::remove(signal);
  auto late = python_client(served.socket(), {active, "read:1", "mark:said", "await:" + signal.string(), inactive,
                                              "read:1"});
  ASSERT_TRUE(late->wait_for_out("#said")) << late->err();
  count = 0;
  std::ofstream(signal).flush();
  ASSERT_EQ(late->wait_exit(120s), 0);
  EXPECT_EQ(count.load(), 0u);
  EXPECT_EQ(reply_ids(server_lines(late->out())), "1 2");
}

// A failure is replied with its causes, "message: cause: cause"; an operation that throws gives
// a reply naming what went wrong, and the connection goes on.
TEST(Connection, FailuresAreRepliedAndTheConnectionGoesOn) {
  Served served;
  ASSERT_TRUE(served.listening());
  auto& m = served.mock();
  EXPECT_CALL(m, bots())
      .WillOnce(testing::Return(base::Result<std::vector<ipc::Bot>>(
          base::fail("disk I/O error").context("reading the bots").context("listing the bots"))));
  EXPECT_CALL(m, search("boom")).WillOnce([](const std::string&) -> base::Result<std::vector<ipc::SearchHit>> {
    throw std::runtime_error("the index is gone");
  });
  EXPECT_CALL(m, suggest_bot("x")).WillOnce([](std::string) -> boost::asio::awaitable<base::Result<ipc::Suggestion>> {
    throw std::runtime_error("no designer");
  });
  EXPECT_CALL(m, phones()).WillOnce(testing::Return(base::Result<std::vector<ipc::PhoneInfo>>(std::vector<ipc::PhoneInfo>{})));
  Session session(served);
  EXPECT_EQ(session.ask(R"({"id":1,"method":"list_bots"})"),
            R"({"kind":"reply","id":1,"error":"listing the bots: reading the bots: disk I/O error"})");
  EXPECT_EQ(session.ask(R"({"id":2,"method":"search","params":{"query":"boom"}})"),
            R"({"kind":"reply","id":2,"error":"search failed unexpectedly: the index is gone"})");
  EXPECT_EQ(session.ask(R"({"id":3,"method":"suggest_bot","params":{"description":"x"}})"),
            R"({"kind":"reply","id":3,"error":"suggest_bot failed unexpectedly: no designer"})");
  EXPECT_EQ(session.ask(R"({"id":4,"method":"phones"})"), R"({"kind":"reply","id":4,"result":{"type":"phones","data":[]}})");
  expect_sound_lines(session.written());
}

// Bots with long instructions, enough for a list of them to go out in several parts.
std::vector<ipc::Bot> long_bots(int count) {
  std::vector<ipc::Bot> bots;
  std::string text;
  while (text.size() < 20 * 1024) text += "Svar \"kunden\"\npå fredag, Blåbærveien 3. ";
  for (int i = 0; i < count; ++i) {
    ipc::Bot bot;
    bot.id = "b" + std::to_string(i);
    bot.name = "Bot " + std::to_string(i);
    bot.instructions = text + std::to_string(i);
    bots.push_back(std::move(bot));
  }
  return bots;
}

// A list of bots long enough to be sent while it is read comes as the one line it would be whole,
// with the events sent meanwhile after it, whole and in order.
TEST(Connection, ALongListOfBotsComesWholeWithTheEventsSentMeanwhileAfterIt) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const auto bots = long_bots(120);
  Served served({}, [&](Mock& mock) {
    // An event after each bot: before the list's first part is sent, and while it is sent.
    mock.each_bot_instead = [&](const std::function<void(ipc::Bot&&)>& take) -> base::Result<void> {
      for (const auto& bot : bots) {
        take(ipc::Bot(bot));
        mock.emit(delta("after " + bot.id));
      }
      return {};
    };
  });
  ASSERT_TRUE(served.listening());
  const std::string out =
      run_client(served, {subscribe, "reply:1", R"(send:{"id":2,"method":"list_bots"})", "until:after b119\"",
                          R"(send:{"id":3,"method":"hello","params":{"version":1}})", "reply:3"});
  const auto lines = server_lines(out);
  const std::string whole = ipc::write_server_message(ipc::Reply{2, ipc::Response(ipc::response::Bots{bots}), std::nullopt});
  ASSERT_GT(whole.size(), 2 * orbrandd::MiB);
  const auto listed = std::find(lines.begin(), lines.end(), whole.substr(0, whole.size() - 1));
  ASSERT_NE(listed, lines.end()) << out.substr(0, 2000);
  std::vector<std::string> deltas;
  for (const auto& bot : bots) deltas.push_back("after " + bot.id);
  EXPECT_EQ(deltas_in(lines), deltas);
  // Some came before the list began, the rest waited for its end.
  const auto before = deltas_in(std::vector<std::string>(lines.begin(), listed));
  EXPECT_GT(before.size(), 0u);
  EXPECT_LT(before.size(), 20u);
  EXPECT_EQ(reply_ids(lines), "1 2 3");
}

// A list that fails after its first part went out cannot be finished: its connection is closed
// with a warning, and the daemon serves on. One that fails before that is replied with the failure.
TEST(Connection, AListThatFailsPartWayClosesItsConnection) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const auto bots = long_bots(60);
  std::atomic<int> listed_before_failing = 60;
  Served served({}, [&](Mock& mock) {
    mock.each_bot_instead = [&](const std::function<void(ipc::Bot&&)>& take) -> base::Result<void> {
      for (int i = 0; i < listed_before_failing.load(); ++i) take(ipc::Bot(bots[static_cast<std::size_t>(i)]));
      return base::fail("disk I/O error").context("reading the bots");
    };
  });
  ASSERT_TRUE(served.listening());
  const LogLines log;
  const std::string out = run_client(served, {R"(send:{"id":2,"method":"list_bots"})", "end:60"});
  EXPECT_NE(out.find("#end"), std::string::npos);
  EXPECT_EQ(reply_ids(server_lines(out)), "");
  EXPECT_TRUE(log.wait_for(
      "closing a client connection: the list of bots failed after part of it was sent: reading the bots: disk I/O error"));
  listed_before_failing = 2;
  Session session(served);
  EXPECT_EQ(session.ask(R"({"id":3,"method":"list_bots"})"),
            R"({"kind":"reply","id":3,"error":"reading the bots: disk I/O error"})");
}

// A client that closes its socket has what it sent carried out as far as it changes something:
// the request in flight runs to its end and its reply is dropped, the deletions it queued after
// it are carried out and the searches are not started, and the daemon serves on.
TEST(Connection, AClientThatLeftHasOnlyItsChangesCarriedOut) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  ASSERT_TRUE(served.listening());
  const LogLines log;
  Latch latch;
  const auto started = served.home() / "started";
  std::atomic<bool> finished = false;
  EXPECT_CALL(served.mock(), delete_bot("b1")).WillOnce([&](const std::string&) {
    std::ofstream(started).flush();
    latch.wait();
    finished = true;
    return base::Result<void>{};
  });
  // The queued requests in one write, which the socket's buffer takes whole: deletions and
  // searches in turn.
  std::string queued;
  int deletions = 0;
  for (int id = 2; id <= 500; ++id) {
    if (id % 2 == 0) {
      queued += "{\"id\":" + std::to_string(id) + R"(,"method":"delete_bot","params":{"bot":"queued"}})" "\n";
      ++deletions;
    } else {
      queued += "{\"id\":" + std::to_string(id) + R"(,"method":"search","params":{"query":"queued"}})" "\n";
    }
  }
  EXPECT_CALL(served.mock(), delete_bot("queued"))
      .Times(deletions)
      .WillRepeatedly(testing::Return(base::Result<void>{}));
  EXPECT_CALL(served.mock(), search("queued")).Times(0);
  run_client(served, {R"(send:{"id":1,"method":"delete_bot","params":{"bot":"b1"}})", "raw:" + hex_of(queued),
                      "await:" + started.string(), "close"});
  latch.open();
  EXPECT_TRUE(log.wait_for("client connection: the client left"));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(log.logged("client connection: 249 of its requests only read"));
  testing::Mock::VerifyAndClearExpectations(&served.mock());
  Session session(served);
  EXPECT_EQ(session.ask(R"({"id":1,"method":"hello","params":{"version":1}})"), hello_reply(orbrandd::VERSION));

  // One that only shuts its writing side has not left: every request it sent is answered.
  const std::string out = run_client(served, {hello, R"(send:{"id":10,"method":"hello","params":{"version":1}})",
                                              "shut", "read:2", "end:60"});
  EXPECT_EQ(reply_ids(server_lines(out)), "9 10");
}

// Requests that only read, from clients nobody reads for any more, are not served: twenty clients
// that closed their sockets, and twenty that shut their reading side so that the reply to their
// hello could not be written. The save_memory each wrote after its read is carried out, so it
// also tells when the read before it was passed over.
TEST(Connection, ReadsOfAClientNobodyReadsForAreNotServed) {
  Served served;
  ASSERT_TRUE(served.listening());
  auto& m = served.mock();
  const std::string reads[] = {
      R"({"id":2,"method":"items","params":{"bot":"b1","before":null,"limit":50}})",
      R"({"id":2,"method":"list_bots"})",
      R"({"id":2,"method":"actions","params":{"bot":null,"all":true}})",
      R"({"id":2,"method":"search","params":{"query":"q"}})",
      R"({"id":2,"method":"status"})",
      R"({"id":2,"method":"explain","params":{"action":"a1"}})",
      R"({"id":2,"method":"memories","params":{"bot":"b1"}})",
      R"({"id":2,"method":"subscribe"})",
  };
  // A status not known at once goes to the engine, which it must not reach.
  EXPECT_CALL(m, spoken_status_at_once()).WillRepeatedly(testing::Return(std::nullopt));
  auto save = [](const std::string& text) {
    return R"({"id":3,"method":"save_memory","params":{"bot":"b1","id":null,"text":")" + text + "\"}}\n";
  };
  std::atomic<int> saved = 0;
  EXPECT_CALL(m, save_memory("b1", std::optional<std::string>(), _))
      .WillRepeatedly([&](const std::string&, const std::optional<std::string>&, const std::string&) {
        ++saved;
        return base::Result<void>{};
      });
  constexpr int clients = 20;

  // Closed: each connection is held in a save of its own until every client has gone, so that
  // what it sent after it is read once nobody is there.
  Latch latch;
  EXPECT_CALL(m, save_memory("b1", std::optional<std::string>(), testing::StartsWith("held")))
      .Times(clients)
      .WillRepeatedly([&](const std::string&, const std::optional<std::string>&, const std::string&) {
        latch.wait();
        return base::Result<void>{};
      });
  {
    const LogLines log;
    for (int i = 0; i < clients; ++i) {
      Client client(served.socket());
      ASSERT_TRUE(client.send(save("held " + std::to_string(i)) + reads[i % std::size(reads)] + "\n" +
                              save("after " + std::to_string(i))));
    }
    latch.open();
    ASSERT_TRUE(eventually([&] { return log.count("client connection: the client left") == clients; }));
    EXPECT_EQ(saved.load(), clients);
    EXPECT_EQ(log.count("client connection: 1 of its requests only read"), clients);
  }

  // Shut its reading side: the hello's reply fails to be written, and the client stays until its
  // last request is carried out.
  {
    const LogLines log;
    saved = 0;
    std::vector<std::unique_ptr<Client>> deaf;
    for (int i = 0; i < clients; ++i) {
      deaf.push_back(std::make_unique<Client>(served.socket()));
      deaf.back()->shut(SHUT_RD);
      ASSERT_TRUE(deaf.back()->send(std::string(hello_request) + reads[i % std::size(reads)] + "\n" +
                                    save("after " + std::to_string(i))));
    }
    ASSERT_TRUE(eventually([&] { return saved.load() == clients; }));
    deaf.clear();
    ASSERT_TRUE(eventually(
        [&] { return log.count("client connection: 1 of its requests only read") == clients; }));
  }
  testing::Mock::VerifyAndClearExpectations(&m);
  EXPECT_EQ(m.event_subscriptions(), 0);
}

// A client that sends without reading has its requests read until the bound of bytes of replies
// waits for it: past it its connection is read no further, while other clients are served; once
// it reads, the rest of its requests are served in order.
TEST(Connection, AClientThatDoesNotReadIsReadNoFurtherPastTheBound) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  constexpr std::size_t reply = 64 * 1024;
  constexpr std::size_t bound = 8;  // replies of `reply` bytes
  constexpr int sent = 100;
  // Replies of 64 KB, so the socket's own buffers hold only a few of them.
  std::atomic<int> searched = 0;
  Served served(orbrandd::ConnectionLimits{.line = 64 * orbrandd::MiB,
                                           .waiting = 256 * orbrandd::MiB,
                                           .replies = bound * reply},
                [&](Mock& mock) {
                  EXPECT_CALL(mock, search("big")).WillRepeatedly([&](const std::string&) {
                    ++searched;
                    ipc::SearchHit hit{"b1", "i1", 1, base::Instant{}, std::string(reply, 's')};
                    return base::Result<std::vector<ipc::SearchHit>>(std::vector<ipc::SearchHit>{hit});
                  });
                });
  ASSERT_TRUE(served.listening());
  const LogLines log;
  const auto go = served.home() / "go";
  std::vector<std::string> steps;
  for (int id = 1; id <= sent; ++id) steps.push_back(search(id, "big"));
  steps.insert(steps.end(), {"mark:sent", "await:" + go.string(), "reply:" + std::to_string(sent)});
  auto client = python_client(served.socket(), steps);
  ASSERT_TRUE(client->wait_for_out("#sent")) << client->err();
  ASSERT_TRUE(log.wait_for("its requests are read once it reads them"));
  // Others are served meanwhile; the stuck client's requests stay unread all the while.
  Session other(served);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(other.ask(R"({"id":1,"method":"hello","params":{"version":1}})"), hello_reply(orbrandd::VERSION));
  // The bound, the few replies the socket's buffers took, and the request being served.
  EXPECT_GE(searched.load(), static_cast<int>(bound));
  EXPECT_LE(searched.load(), static_cast<int>(bound) + 16);
  std::ofstream(go).flush();
  ASSERT_EQ(client->wait_exit(120s), 0) << client->err();
  EXPECT_EQ(searched.load(), sent);
  std::string want;
  for (int id = 1; id <= sent; ++id) want += (id > 1 ? " " : "") + std::to_string(id);
  EXPECT_EQ(reply_ids(server_lines(client->out())), want);
}

// A subscriber that stops reading while pictures stream has at most two waiting for it: the
// rest are dropped for it alone, every other event still comes, and pictures resume once it
// reads again.
TEST(Connection, ASlowSubscriberHasAtMostTwoFramesWaiting) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  ASSERT_TRUE(served.listening());
  const auto resume = served.home() / "resume";
  auto client = python_client(served.socket(), {subscribe, "reply:1", "mark:stopped", "await:" + resume.string(),
                                                "until:d59", "mark:caught up", "until:the end"});
  ASSERT_TRUE(client->wait_for_out("#stopped")) << client->err();
  // Pictures larger than the socket's buffers, at 30 a second, with an event after each.
  constexpr std::size_t big = 1 << 20;
  for (int i = 0; i < 60; ++i) {
    served.mock().emit(frame(i, big));
    served.mock().emit(delta("d" + std::to_string(i)));
    std::this_thread::sleep_for(33ms);
  }
  std::ofstream(resume).flush();
  ASSERT_TRUE(client->wait_for_out("#caught up")) << client->err();
  for (int i = 100; i < 105; ++i) {
    served.mock().emit(frame(i, 1000));
    std::this_thread::sleep_for(100ms);
  }
  served.mock().emit(delta("the end"));
  ASSERT_EQ(client->wait_exit(120s), 0) << client->err();

  const auto lines = lines_of(client->out());
  const auto caught_up = std::find(lines.begin(), lines.end(), "#caught up");
  const std::vector<std::string> before(lines.begin(), caught_up), after(caught_up, lines.end());
  const auto stopped_frames = frames_in(before);
  EXPECT_LE(stopped_frames.size(), 2u);
  EXPECT_GE(stopped_frames.size(), 1u);
  std::vector<std::string> all_deltas;
  for (int i = 0; i < 60; ++i) all_deltas.push_back("d" + std::to_string(i));
  EXPECT_EQ(deltas_in(before), all_deltas);
  const auto resumed = frames_in(after);
  EXPECT_FALSE(resumed.empty());
  for (int number : resumed) EXPECT_GE(number, 100);
}

// An event forwarder that falls more than the channel's room behind says by how much, and goes
// on with the oldest event still held.
TEST(Connection, AForwarderFarBehindSaysHowFar) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // Sent after the receiver was taken and before its forwarder ran.
  Served served({}, [](Mock& mock) {
    mock.after_event_subscription = [&mock] {
      for (int i = 0; i < 1500; ++i) mock.emit(delta("n" + std::to_string(i)));
    };
  });
  ASSERT_TRUE(served.listening());
  const LogLines log;
  const std::string out = run_client(served, {subscribe, "until:n1499\"", "drain:0.3"});
  const auto texts = deltas_in(server_lines(out));
  ASSERT_EQ(texts.size(), 1024u);
  EXPECT_EQ(texts.front(), "n476");
  EXPECT_TRUE(log.logged("warning a client fell 476 events behind"));
}

// A subscriber that never reads is closed once more than the limit waits for it, with a
// warning; another subscriber gets every event all the while.
TEST(Connection, AStuckSubscriberIsClosedAtTheLimit) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served(orbrandd::ConnectionLimits{.line = 64 * orbrandd::MiB, .waiting = 2 * orbrandd::MiB});
  ASSERT_TRUE(served.listening());
  const LogLines log;
  const auto look = served.home() / "look";
  auto stuck = python_client(served.socket(), {subscribe, "reply:1", "mark:stuck", "await:" + look.string(), "end:60"});
  auto reader = python_client(served.socket(), {subscribe, "reply:1", "mark:reading", "until:the end"});
  ASSERT_TRUE(stuck->wait_for_out("#stuck"));
  ASSERT_TRUE(reader->wait_for_out("#reading"));
  const std::string text(10000, 'x');
  int sent = 0;
  const char* warning = "closing a client connection: more than 2 MiB of lines wait to be written to it";
  for (; sent < 5000 && !log.logged(warning); ++sent) {
    served.mock().emit(delta(std::to_string(sent) + text));
    if (sent % 50 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log.logged(warning));
  served.mock().emit(delta("the end"));
  std::ofstream(look).flush();
  ASSERT_EQ(stuck->wait_exit(120s), 0) << stuck->err();
  EXPECT_NE(stuck->out().find("#end"), std::string::npos);
  ASSERT_EQ(reader->wait_exit(120s), 0) << reader->err();
  const auto texts = deltas_in(server_lines(reader->out()));
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(sent) + 1);
  for (int i = 0; i < sent; ++i) ASSERT_EQ(texts[i].substr(0, texts[i].size() - text.size()), std::to_string(i));
  EXPECT_EQ(log.count(warning), 1u);
}

// A line that grows past the limit without its line feed closes that connection alone.
TEST(Connection, ALineOverTheLimitClosesOnlyItsConnection) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served(orbrandd::ConnectionLimits{.line = orbrandd::MiB, .waiting = 256 * orbrandd::MiB});
  ASSERT_TRUE(served.listening());
  const LogLines log;
  Session other(served);
  EXPECT_EQ(other.ask(R"({"id":1,"method":"hello","params":{"version":1}})"), hello_reply(orbrandd::VERSION));
  const std::string out = run_client(served, {"fill:2097152", "end:60"});
  EXPECT_NE(out.find("#end"), std::string::npos) << out;
  EXPECT_TRUE(log.logged("warning closing a client connection: a request line longer than 1 MiB"));
  EXPECT_EQ(other.ask(R"({"id":1,"method":"hello","params":{"version":1}})"), hello_reply(orbrandd::VERSION));
  // A line just at the limit is read as usual.
  const std::string padded = R"({"id":1,"method":"hello","params":{"version":1},"pad":")";
  std::string line = padded + std::string(orbrandd::MiB - padded.size() - 2, ' ') + "\"}";
  ASSERT_EQ(line.size(), orbrandd::MiB);
  EXPECT_EQ(other.ask(line), hello_reply(orbrandd::VERSION));
}

// One client accepted on the socket, served by the connection alone.
boost::asio::awaitable<void> serve_one(boost::asio::local::stream_protocol::acceptor acceptor,
                                       std::shared_ptr<orbrandd::EngineOperations> engine) {
  auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
  co_await orbrandd::connection(std::move(socket), std::move(engine), {});
}

// A line long enough to be read on the blocking pool, when the system refuses the thread for it
// (the user out of processes, a runaway build say) once the connection's lane runs: it is read
// all the same, its request fails with the reason in its reply and the connection serves on,
// where the connection ended without a reply. Once processes are there again the same line is
// served.
TEST(Connection, ALongLineRefusedItsThreadFailsItsRequestAndNotTheConnection) {
  if (!testing_support::in_own_program_as_bounded_user(
          "Connection.ALongLineRefusedItsThreadFailsItsRequestAndNotTheConnection"))
    return;
  const testing_support::TempHome home;
  const std::string query(300 * 1024, 'q');
  auto mock = std::make_shared<Mock>();
  EXPECT_CALL(*mock, search(query)).WillOnce(testing::Return(base::Result<std::vector<ipc::SearchHit>>(std::vector<ipc::SearchHit>{})));
  orbrandd::Runtime runtime({.threads = 1, .connection_lanes = 1, .blocking = {.max_threads = 4, .idle = 20ms}});
  const auto path = home.path() / "test.sock";
  boost::asio::local::stream_protocol::acceptor acceptor(runtime.context(),
                                                         boost::asio::local::stream_protocol::endpoint(path.string()));
  boost::asio::co_spawn(runtime.executor(), serve_one(std::move(acceptor), mock), boost::asio::detached);

  Client client(path);
  ASSERT_TRUE(client.connected());
  const std::string hello = R"({"id":1,"method":"hello","params":{"version":1}})";
  const std::string long_line = R"({"id":2,"method":"search","params":{"query":")" + query + "\"}}";
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(client.send(line + "\n"));
    return client.read_line().value_or("(no reply)");
  };
  ASSERT_EQ(ask(hello), hello_reply(orbrandd::VERSION));
  ASSERT_TRUE(eventually([&] { return runtime.blocking_pool().threads() == 0; }));
  {
    testing_support::NoMoreProcesses none;
    EXPECT_EQ(ask(long_line),
              R"({"kind":"reply","id":2,"error":"search could not be served: no thread could be started: )"
              R"(Resource temporarily unavailable"})");
    EXPECT_EQ(ask(hello), hello_reply(orbrandd::VERSION));
  }
  EXPECT_EQ(ask(long_line), R"({"kind":"reply","id":2,"result":{"type":"search_hits","data":[]}})");
  EXPECT_EQ(ask(hello), hello_reply(orbrandd::VERSION));
  runtime.leave();
}

}  // namespace
