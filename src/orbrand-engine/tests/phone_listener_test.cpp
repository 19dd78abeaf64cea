// The phone listener against the fake ntfy server (tests/fakes/ntfy.py) and, for streams no real
// server would send, a loopback server that writes chosen bytes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/guarded.hpp"
#include "orbrand_engine/notify.hpp"
#include "orbrand_engine/phone_listener.hpp"
#include "shared_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_engine::NtfySettings;
using orbrand_engine::notify::Notifier;
using orbrand_engine::notify::PhoneListener;
using orbrand_engine::notify::ReplyMessage;

// Asks every 20 ms and once more at the end. The limit counts the sleeps alone, so 60 s means 3000
// of them and a slow condition makes the wait longer. A condition that comes true ends the wait at
// once, so the long default costs time only when a test fails.
template <class F>
bool eventually(F&& holds, std::chrono::milliseconds limit = 60s) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

// Collects what a listener hands over. The handler keeps a pointer to this object, so a Heard must
// outlive its listener; the tests declare it first, and it is therefore destroyed last.
struct Heard {
  base::Guarded<std::vector<ReplyMessage>> messages;
  PhoneListener::Handler handler() {
    return [this](const ReplyMessage& message) { messages.lock()->push_back(message); };
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& message : *messages.lock()) out.push_back(message.text);
    return out;
  }
};

// A short pause between connections lets a test see several reconnections without waiting long.
const PhoneListener::Options quick{.reconnect = 100ms};

// Publishes a text on the reply topic of `topic`.
void reply(const std::string& server, const std::string& topic, const std::string& text,
           std::optional<std::string> token = std::nullopt) {
  // A notifier of its own, given its settings with the call, leaves the settings of the listener's
  // notifier alone. The "-reply" added to the topic matches what the listener adds: orbrand-a is
  // followed at /orbrand-a-reply/json.
  Notifier publisher;
  MUST(publisher.publish(NtfySettings{server, topic + "-reply", std::move(token)}, {"", text, std::nullopt}));
}

std::vector<std::string> stream_paths(const std::string& server) {
  std::vector<std::string> out;
  // The fake server also records the publishing requests that reply() makes, so the method tells
  // the listener's streams apart from them.
  for (const auto& request : nlohmann::json::parse(testing_support::http_fake::requests(server)))
    if (request["method"] == "GET") out.push_back(request["path"]);
  return out;
}

TEST(PhoneListener, FollowsTheReplyTopicInOrderFromTheStart) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::FakeService ntfy("ntfy");
  ASSERT_TRUE(ntfy.ok()) << ntfy.error();
  reply(ntfy.url(), "orbrand-a", "first");
  reply(ntfy.url(), "orbrand-a", "second");
  // Published on another topic; had it been heard, the exact list of texts below would not match.
  reply(ntfy.url(), "orbrand-other", "not ours");
  auto notifier = std::make_shared<Notifier>(Notifier::Options{}, NtfySettings{ntfy.url(), "orbrand-a", std::nullopt});
  Heard heard;
  PhoneListener listener(notifier, heard.handler(), quick);
  MUST(listener.start());
  // Both texts were published before the listener started and still arrive, because the first
  // request asks for since=all.
  ASSERT_TRUE(eventually([&] { return heard.texts().size() == 2; }));
  // Sent while the stream is open: the check on the paths below finds a single request, so this
  // text came over the same connection as the first two.
  reply(ntfy.url(), "orbrand-a", "third");
  ASSERT_TRUE(eventually([&] { return heard.texts().size() == 3; }));
  EXPECT_EQ(heard.texts(), (std::vector<std::string>{"first", "second", "third"}));
  const auto first = heard.messages.lock()->front();
  ASSERT_TRUE(first.time);
  // The time is in Unix seconds; a minute either way leaves room for a slow machine.
  EXPECT_LE(std::abs(*first.time - base::Instant::now().unix_seconds()), 60);
  EXPECT_EQ(stream_paths(ntfy.url()), std::vector<std::string>{"/orbrand-a-reply/json?since=all"});
}

TEST(PhoneListener, ARefusedTokenIsWarnedEachTimeAndAStoredTokenIsSent) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  auto& log = shared_test::engine_log();
  testing_support::FakeService ntfy("ntfy", {"--token", "tk_right"});
  ASSERT_TRUE(ntfy.ok()) << ntfy.error();
  auto notifier = std::make_shared<Notifier>(Notifier::Options{}, NtfySettings{ntfy.url(), "orbrand-b", "tk_wrong"});
  Heard heard;
  PhoneListener listener(notifier, heard.handler(), quick);
  MUST(listener.start());
  // Counts the refusals in the engine's log, where the listener's own thread adds lines while the
  // test waits.
  const auto warnings = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("ntfy: 401 Unauthorized"); });
  };
  // Three warnings show that the listener keeps trying after a refusal and warns again on later
  // tries.
  ASSERT_TRUE(eventually([&] { return warnings() >= 3; }));
  EXPECT_GE(stream_paths(ntfy.url()).size(), 3u);
  // The new token goes in before the recorded requests are cleared. The other way round, a stream
  // request with the wrong token could be the first one found below.
  notifier->set_ntfy(NtfySettings{ntfy.url(), "orbrand-b", "tk_right"});
  testing_support::http_fake::reset(ntfy.url());
  reply(ntfy.url(), "orbrand-b", "with the token", "tk_right");
  ASSERT_TRUE(eventually([&] { return heard.texts() == std::vector<std::string>{"with the token"}; }));
  const auto requests = nlohmann::json::parse(testing_support::http_fake::requests(ntfy.url()));
  bool bearer = false;
  // Publishing carried the same token, so the header is looked for in a stream request and not in
  // just any request.
  const auto stream = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r["method"] == "GET"; });
  ASSERT_NE(stream, requests.end());
  // Headers come as pairs of name and value, so the list is walked instead of looked up by name.
  for (const auto& [name, value] : (*stream)["headers"].get<std::vector<std::pair<std::string, std::string>>>())
    bearer = bearer || (name == "Authorization" && value == "Bearer tk_right");
  EXPECT_TRUE(bearer);
}

// Serves each connection one of the bodies in turn (then empty bodies), and records the request
// lines.
class RawServer {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // then reads back. The socket listens before the thread starts, so a client that connects early
  // waits in the queue.
  explicit RawServer(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the socket and the bodies at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread from accept4, and the join comes before the close so that the
  // thread cannot use a descriptor already given back. The join also waits for a connection being
  // served, so the listener should end first; the tests see to that by declaring the server before
  // it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() { return *requests_.lock(); }

 private:
  void serve() {
    // Connections are served one after another: the first gets bodies_[0], the second bodies_[1],
    // and later ones get headers with nothing after them. Closing the connection ends the stream
    // and makes the listener reconnect.
    for (std::size_t served = 0; served < 1000; ++served) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The way out when the destructor shuts the socket down.
      if (client < 0) return;
      std::string request;
      char chunk[4096];
      // A request can arrive in pieces, so reading goes on to the blank line that ends the
      // headers, or until the client is gone.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      // Recorded before the answer is sent, so once a client has seen the body its request line is
      // already in the list.
      requests_.lock()->push_back(request.substr(0, request.find("\r\n")));
      // No Content-Length is given: the body lasts until the connection closes.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
      if (served < bodies_.size()) answer += bodies_[served];
      for (std::size_t sent = 0; sent < answer.size();) {
        // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
        // gone into an error return; without it SIGPIPE could end the test program.
        const auto wrote = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::close(client);
    }
  }

  std::vector<std::string> bodies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the serving thread and read by the test, hence the guard; the bodies are not
  // changed after construction and need none.
  base::Guarded<std::vector<std::string>> requests_;
  std::thread thread_;
};

// One line of the stream. The id and text go in unescaped, so they must hold no quotes or
// backslashes. The fixed time of 5 is checked later.
std::string message(const std::string& id, const std::string& text) {
  return R"({"id":")" + id + R"(","time":5,"event":"message","topic":"t-reply","message":")" + text + "\"}\n";
}

// With pushes off the listener sleeps until the settings change, so a phone turned on is followed
// at once however long pushes were off, and a listener stopped while it sleeps ends.
TEST(PhoneListener, PushesTurnedOnAreFollowedAtOnceAfterAnyTimeOff) {
  RawServer server({message("c1", "hello")});
  auto notifier = std::make_shared<Notifier>();
  Heard heard;
  {
    // Destroyed at the end of this block without ever having had settings; if stopping did not
    // wake it, the test would hang here.
    PhoneListener asleep(notifier, heard.handler(), quick);
    MUST(asleep.start());
  }
  PhoneListener listener(notifier, heard.handler(), quick);
  MUST(listener.start());
  // Turned off again before anything was asked: still nothing to follow.
  notifier->set_ntfy(std::nullopt);
  // Twice the reconnect pause, so a listener that polled instead of sleeping would have had time
  // to ask.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.requests().empty());
  notifier->set_ntfy(NtfySettings{server.url(), "t", std::nullopt});
  ASSERT_TRUE(eventually([&] { return heard.texts() == std::vector<std::string>{"hello"}; }));
  EXPECT_EQ(server.requests().front(), "GET /t-reply/json?since=all HTTP/1.1");
}

TEST(PhoneListener, BadLinesAreSkippedOrEndTheStreamAndSinceFollowsTheLastId) {
  // Ten characters over the limit. The line is skipped and the stream goes on, as "two" after it
  // is still heard.
  const std::string too_long(PhoneListener::line_limit + 10, 'x');
  // The first body passes over text that is not JSON, an array and an overlong line, and takes id
  // a3 from the keepalive. The line that is not UTF-8 ends the stream, so a4 is not heard and the
  // next request asks from a3. In the second body "three" is heard, but its id "b 1" holds a space
  // and is not used.
  RawServer server({"not json\n" + message("a1", "one") + "[1,2]\n" + too_long + "\r\n" + message("a2", "two") +
                        R"({"id":"a3","event":"keepalive"})" "\n" "\xff\xfe\n" + message("a4", "never"),
                    message("b 1", "three") + message("b2", "four")});
  auto notifier = std::make_shared<Notifier>();
  Heard heard;
  PhoneListener listener(notifier, heard.handler(), quick);
  MUST(listener.start());
  // Pushes off: nothing is asked until settings come.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.requests().empty());
  notifier->set_ntfy(NtfySettings{server.url(), "t", std::nullopt});
  // The third request is made after the second body has been read to its end, so the texts are
  // complete and can be compared at once.
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 3; }));
  EXPECT_EQ(heard.texts(), (std::vector<std::string>{"one", "two", "three", "four"}));
  // Copied once, because the listener keeps reconnecting and the list grows during the checks.
  const auto requests = server.requests();
  EXPECT_EQ(requests[0], "GET /t-reply/json?since=all HTTP/1.1");
  // The keepalive's id counts; an id that would change the address does not.
  EXPECT_EQ(requests[1], "GET /t-reply/json?since=a3 HTTP/1.1");
  EXPECT_EQ(requests[2], "GET /t-reply/json?since=b2 HTTP/1.1");
  EXPECT_EQ(heard.messages.lock()->front().time, 5);
  // A new topic is followed from the next reconnection on, after the last id seen.
  notifier->set_ntfy(NtfySettings{server.url(), "u", std::nullopt});
  // A request for the old topic may still come after the change, so the newest one is asked about
  // until it names the new topic.
  ASSERT_TRUE(eventually([&] { return server.requests().back().starts_with("GET /u-reply/"); }));
  EXPECT_EQ(server.requests().back(), "GET /u-reply/json?since=b2 HTTP/1.1");
}

}  // namespace
