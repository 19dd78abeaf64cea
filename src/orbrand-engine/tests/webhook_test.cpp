// The webhook server on a real store, driven by curl, by raw bytes through socat and by plain
// sockets: its exact answers, what it stores, its bounds and its log lines.

#include "orbrand_engine/webhook.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "base/fd.hpp"
#include "orbrand_browser/lib.hpp"
#include "orbrand_engine/routines.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_store/routines.hpp"
#include "shared_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace webhook = orbrand_engine::webhook;
using testing_support::ScopedEnv;

// One capture serves the whole process and is built on the first call. The server's lines can only
// be caught once it exists, so the tests call this before webhook::serve.
testing_support::LogCapture& webhook_log() {
  static testing_support::LogCapture capture("orbrand_engine::webhook", 512);
  return capture;
}

// Whether the line is logged within a minute: the server's thread writes some lines after the
// event a row waits for (a port bound, a connection closed).
bool logged_soon(std::string_view line) {
  // 1200 looks 50 ms apart make the minute. The loop ends at the first look that finds the line.
  for (int i = 0; i < 1200 && !webhook_log().logged(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Asked once more, so a line that arrives during the last sleep still counts.
  return webhook_log().logged(line);
}

// The server on a runtime of its own, on a port the system chose.
struct Server {
  // Returns once the server has published its port, or after 6000 waits of 10 ms, one minute. In
  // the second case port stays 0, which the tests check before they connect.
  explicit Server(std::shared_ptr<orbrand_engine::Shared> shared, webhook::Limits limits = {}) {
    (void)webhook_log();
    auto task = webhook::serve(std::move(shared), limits);
    boost::asio::co_spawn(runtime, std::move(task), boost::asio::detached);
    // The coroutine is spawned before the thread starts, because run() returns at once on a
    // context that has no work.
    thread = std::thread([this] { runtime.run(); });
    for (int i = 0; i < 6000 && !webhook::bound_port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = webhook::bound_port().value_or(0);
  }
  ~Server() {
    // The stop makes run() return although the server would go on accepting. The join must follow
    // here: destroying a joinable std::thread ends the process, and the runtime may only go once
    // no thread runs it.
    runtime.stop();
    thread.join();
  }
  boost::asio::io_context runtime;
  std::thread thread;
  std::uint16_t port = 0;
};

// A store with one bot and one enabled routine that has a webhook. Make it before the Server,
// which takes its shared state and has to find the port variable set.
struct World {
  World() {
    bot = world.bot("Ada");
    // The token holds a query on purpose, so the whole request target after /hooks/ has to match.
    // Neither /hooks/tok nor /hooks/tok%3Fx=1 reaches this routine.
    routine = MUST(orbrand_engine::routines::create(*world.shared, bot, "Hook", "Read",
                                                    tavik_core::orchestration::Interval{60},
                                                    orbrand_ipc::Condition::Webhook{"tok?x=1"}, {}));
  }
  std::vector<orbrand_store::WebhookCall> calls() {
    // Counting from Unix time 0 asks for all the calls stored for the routine, so a test can
    // compare sizes before and after a request.
    return MUST(world.store->lock()->webhook_calls_since(routine.id, *base::Instant::from_unix(0)));
  }
  // Declared first, so the variable is set before the other members are built and put back after
  // they are gone. Port 0 lets the system choose a free one.
  ScopedEnv port{"ORBRAND_WEBHOOK_PORT", "0"};
  shared_test::World world;
  std::string bot;
  orbrand_ipc::Routine routine;
};

// What came back through socat for the bytes, the client's side closed after them.
std::string raw(std::uint16_t port, const std::string& bytes) {
  // At the end of its input socat closes only its sending side, then waits up to 5 seconds for the
  // rest of the answer. The server thus sees a body that stops early and can still reply. A
  // connection closed without an answer gives an empty string.
  const auto ran =
      testing_support::run({"/usr/bin/socat", "-t", "5", "-", "TCP:127.0.0.1:" + std::to_string(port)}, bytes);
  return ran.out;
}

// The whole answer byte for byte, so a changed header, header order or line end fails a test. The
// length is counted from the body: "Received\n" gives 9.
std::string answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The length is free text and is not taken from the body, so a row can send "+3", or promise 20
// bytes and send 10.
std::string post(std::string_view path, std::string_view length, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::string(length) + "\r\n\r\n" +
         std::string(body);
}

// A client that keeps its side open.
class Client {
 public:
  // A failed connect does not throw. It is only recorded, and a test that depends on the
  // connection asks connected().
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // One send may take only part of the bytes, hence the loop. The server may already have
      // closed on a client past a bound, and without MSG_NOSIGNAL the write would then raise
      // SIGPIPE and end the test process.
      const auto n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes; none when it has not closed within the wait.
  std::optional<std::string> until_closed(std::chrono::milliseconds wait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Checked before poll, since a negative timeout would make poll wait without end. Less than
      // a millisecond left is cut to 0 and counts as over.
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd_.get(), POLLIN, 0};
      // A timeout or an interrupted wait goes round again, and the deadline check above decides
      // whether to go on.
      if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) continue;
      char chunk[4096];
      const auto n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      // 0 is an orderly close and a negative result an error such as a reset, which can follow
      // when the server closes with bytes still unread. Both count as closed, so an empty string
      // means closed unanswered, while nullopt means still open.
      if (n <= 0) return got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  base::Fd fd_;
  bool connected_ = false;
};

// Each row goes over a connection of its own to one server and one store. The row passes when the
// answer matches in full and exactly the listed bodies were added.
TEST(Webhook, AnswersEachRequestAsItMust) {
  REQUIRE_PROGRAM("/usr/bin/socat");
  World w;
  Server server(w.world.shared);
  ASSERT_NE(server.port, 0);
  const auto path = "/hooks/" + std::get<orbrand_ipc::Condition::Webhook>(*w.routine.condition).token;
  const std::string usage = answer("404 Not Found", "POST /hooks/<token>\n");
  const std::string unknown = answer("404 Not Found", "No routine has this webhook\n");
  const std::string received = answer("202 Accepted", "Received\n");
  const std::string too_large = answer("413 Payload Too Large", "Too large\n");
  const std::string bad_length = answer("400 Bad Request", "Bad Content-Length\n");
  const std::string bad_coding = answer("400 Bad Request", "Bad Transfer-Encoding\n");
  // The last coding decides between the two refusals: "gzip, CHUNKED" ends in chunked and gets
  // 501, while "chunked, gzip", "gzip" alone and an empty value get 400. Empty elements do not
  // count, so "chunked, " is still 501.
  const std::string unread_coding = answer("501 Not Implemented", "Transfer-Encoding not supported\n");
  // A POST whose body "0123456789" is framed by the Transfer-Encoding value given, in chunks.
  auto with_coding = [](std::string_view to, std::string_view coding, std::string_view more_headers = "") {
    // Chunk sizes are hexadecimal, so "a" announces the 10 bytes and "0" ends the body. The coding
    // is pasted in as it is, which lets a row put a line end in it and so send a second
    // Transfer-Encoding line.
    return "POST " + std::string(to) + " HTTP/1.1\r\nTransfer-Encoding: " + std::string(coding) + "\r\n" +
           std::string(more_headers) + "\r\na\r\n0123456789\r\n0\r\n\r\n";
  };

  struct Case {
    std::string_view name;
    std::string request;
    // Empty when the server closes the connection without an answer.
    std::string want;
    std::vector<std::string> stored;  // the bodies stored by this request
  };
  // The row that sends this body writes its length as the digits 65536, so the two must stay
  // equal. Only the first 16,000 characters of it are stored.
  const std::string body_64k(webhook::max_body, 'k');
  // Together the rows fix the order of the checks: Transfer-Encoding, then Content-Length, then
  // method and path. So a bad length on a GET is a 400, but beside a chunked coding it is a 501.
  // Lengths are compared as numbers: 2 and 002 agree, 18446744073709551615 still fits 64 bits and
  // is too large, and one more is no length at all. A missing length means an empty body.
  const Case cases[] = {
      {"a valid token and a short body", post(path, "5", "hello"), received, {"hello"}},
      {"a GET", "GET " + path + " HTTP/1.1\r\n\r\n", usage, {}},
      {"another path", post("/hook/tok", "0", ""), usage, {}},
      {"the method in lower case", "post " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", usage, {}},
      {"no request line at all", "", usage, {}},
      {"no token", post("/hooks/", "0", ""), unknown, {}},
      {"an unknown token", post("/hooks/tok", "0", ""), unknown, {}},
      {"the token without its query", post("/hooks/tok%3Fx=1", "0", ""), unknown, {}},
      {"the largest body", post(path, "65536", body_64k), received, {body_64k.substr(0, 16000)}},
      {"one byte more", post(path, "65537", ""), too_large, {}},
      {"the length in capitals with blanks",
       "POST " + path + " HTTP/1.1\r\nCONTENT-LENGTH:  12 \r\n\r\nhello world!and more",
       received,
       {"hello world!"}},
      {"a length with leading zeros", post(path, "0003", "abc"), received, {"abc"}},
      {"the largest 64-bit length", post(path, "18446744073709551615", ""), too_large, {}},
      {"the same length twice",
       "POST " + path + " HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 002\r\n\r\nabcdef",
       received,
       {"ab"}},
      // Two lengths that differ frame the body two ways; neither is taken.
      {"two different lengths",
       "POST " + path + " HTTP/1.1\r\nContent-Length: 9\r\ncontent-length: 2\r\n\r\nabcdef",
       bad_length,
       {}},
      {"a length, then another and the first again",
       "POST " + path + " HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\nContent-Length: 2\r\n\r\nabc",
       bad_length,
       {}},
      // A length that is not one is refused before the path or its token is looked at.
      {"a length with a plus", post(path, "+3", "abc"), bad_length, {}},
      {"a negative length", post(path, "-1", ""), bad_length, {}},
      {"a length beyond 64 bits", post(path, "18446744073709551616", ""), bad_length, {}},
      {"a length that does not read", post(path, "1x", "never read"), bad_length, {}},
      {"an empty length", post(path, "", ""), bad_length, {}},
      {"a length of two numbers", post(path, "1 2", "ab"), bad_length, {}},
      {"a bad length beside a good one",
       "POST " + path + " HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: -2\r\n\r\nab",
       bad_length,
       {}},
      {"a bad length on an unknown token", post("/hooks/tok", "-1", ""), bad_length, {}},
      {"a bad length on a GET", "GET " + path + " HTTP/1.1\r\nContent-Length: +0\r\n\r\n", bad_length, {}},
      // No transfer coding is read, so a body framed by one is never taken as raw bytes.
      {"a chunked body", with_coding(path, "chunked"), unread_coding, {}},
      {"a chunked body with a length too", with_coding(path, "chunked", "Content-Length: 10\r\n"), unread_coding, {}},
      {"chunked in capitals after another coding", with_coding(path, "gzip, CHUNKED"), unread_coding, {}},
      {"chunked on the second of two lines", with_coding(path, "gzip\r\nTransfer-Encoding: chunked"), unread_coding, {}},
      {"chunked with an empty element after it", with_coding(path, "chunked, "), unread_coding, {}},
      {"a chunked body on an unknown token", with_coding("/hooks/tok", "chunked"), unread_coding, {}},
      {"a chunked body on a GET", "GET " + path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", unread_coding, {}},
      {"a last coding that is not chunked", with_coding(path, "chunked, gzip"), bad_coding, {}},
      {"another coding alone", with_coding(path, "gzip", "Content-Length: 10\r\n"), bad_coding, {}},
      {"an empty coding", with_coding(path, ""), bad_coding, {}},
      {"a coding beside a bad length", with_coding(path, "chunked", "Content-Length: -1\r\n"), unread_coding, {}},
      {"no length", "POST " + path + " HTTP/1.1\r\nX: y\r\nno colon here\r\n\r\nnever read", received, {""}},
      {"a body that ends early", post(path, "20", "0123456789"), "", {}},
      {"a request line that is not UTF-8", "POST " + path + "\xff HTTP/1.1\r\n\r\n", "", {}},
      {"a body that is not UTF-8",
       post(path, "3",
            "a\xff"
            "b"),
       received,
       {"a\xEF\xBF\xBD"
        "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls of earlier rows stay in the store, so each row looks only at what was added after
    // this count.
    const auto before = w.calls().size();
    EXPECT_EQ(raw(server.port, c.request), c.want);
    const auto calls = w.calls();
    // An assertion that ends the test, because the loop below would otherwise index past the end
    // of the calls.
    ASSERT_EQ(calls.size(), before + c.stored.size());
    for (std::size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(calls[before + i].body, c.stored[i]);
  }

  // 30,000 one-byte characters: accepted, the first 16,000 stored.
  const std::string long_body(30000, 'a');
  EXPECT_EQ(raw(server.port, post(path, "30000", long_body)), received);
  EXPECT_EQ(w.calls().back().body, std::string(16000, 'a'));
}

TEST(Webhook, CurlsCallMakesTheRoutineDueTellsTheAppsAndWakesTheTick) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  World w;
  // Subscribed before the server starts, so the event of the call cannot be missed.
  auto events = w.world.shared->channels().events.subscribe();
  Server server(w.world.shared);
  ASSERT_NE(server.port, 0);
  // Emptied first, so a signal found after the call can only come from the call.
  while (w.world.shared->tick_signal().try_receive()) {
  }
  const auto url = "http://127.0.0.1:" + std::to_string(server.port) + "/hooks/tok?x=1";
  // --data-binary @- sends the input untouched, with its line end, and -i prints the headers too,
  // so the output can be compared with the whole answer.
  const auto ran = testing_support::run({"/usr/bin/curl", "-sS", "-i", "--data-binary", "@-", url}, "build done\n");
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, answer("202 Accepted", "Received\n"));
  EXPECT_EQ(w.calls().back().body, "build done\n");
  // This also takes the signal, which the check after the refused call below relies on.
  EXPECT_TRUE(w.world.shared->tick_signal().try_receive());

  const auto due = MUST(w.world.store->lock()->routine(w.routine.id));
  // Due at the world's present time, not when its interval would next come round.
  EXPECT_EQ(due.next_run_at, w.world.now());
  const auto told = shared_test::drain(events);
  // Exactly one event must have come before told[0] is read. It has to carry the routine as the
  // store now holds it, new due time included.
  ASSERT_EQ(shared_test::kinds(told), std::vector<std::string>{"routine"});
  EXPECT_EQ(std::get<orbrand_ipc::Event::Routine>(told[0]).routine, due);
  EXPECT_TRUE(webhook_log().logged("webhook for routine " + w.routine.id));

  // The routine's address names the port the server got.
  EXPECT_EQ(orbrand_engine::routines::webhook_note(w.routine),
            " (webhook: POST http://127.0.0.1:" + std::to_string(server.port) + "/hooks/tok?x=1)");

  // A disabled routine's token is no routine's, and nothing is woken.
  MUST(orbrand_engine::routines::set_enabled(*w.world.shared, w.routine.id, false));
  (void)shared_test::drain(events);
  // The drain just above removes whatever disabling the routine sent, so an event found after this
  // call would be the refused request's own.
  const auto off = testing_support::run({"/usr/bin/curl", "-sS", "-i", "-d", "x", url});
  EXPECT_EQ(off.out, answer("404 Not Found", "No routine has this webhook\n"));
  EXPECT_FALSE(w.world.shared->tick_signal().try_receive());
  EXPECT_TRUE(shared_test::drain(events).empty());
}

TEST(Webhook, AFailingStoreIsAnErrorAnswerAndAnErrorLine) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World w;
  Server server(w.world.shared);
  // The table goes after the server has started, through a second process on the same database
  // file. The other tables stay, so what fails is the work on the calls.
  const auto dropped = testing_support::run(
      {"/usr/bin/sqlite3", (w.world.home.path() / "orbrand.db").string(), "DROP TABLE webhook_calls;"});
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;
  const auto url = "http://127.0.0.1:" + std::to_string(server.port) + "/hooks/tok?x=1";
  const auto ran = testing_support::run({"/usr/bin/curl", "-sS", "-i", "-d", "x", url});
  EXPECT_EQ(ran.out, answer("500 Internal Server Error", "Error\n"));
  // The rest of the line is the store's own wording, so only the prefix and the name of the table
  // are looked for.
  bool logged = false;
  for (const auto& line : webhook_log().lines())
    logged |= line.starts_with("webhook: ") && line.find("webhook_calls") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(w.world.shared->tick_signal().try_receive());
}

// Four clients are held open at once, each past a different bound, and a fifth has to be answered
// meanwhile. The time limit would in the end close all four, so the log lines checked below tell
// which bound was met.
TEST(Webhook, ClientsPastABoundAreClosedUnansweredWhileOthersAreServed) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  World w;
  webhook::Limits limits;
  // Short, so the test need not wait long for the idle and the slow client. The other limits keep
  // their defaults.
  limits.time_limit = std::chrono::milliseconds(1500);
  Server server(w.world.shared, limits);
  ASSERT_NE(server.port, 0);
  const auto path = "/hooks/tok?x=1";

  Client idle(server.port);
  Client long_line(server.port);
  Client many_headers(server.port);
  Client slow_body(server.port);
  ASSERT_TRUE(idle.connected() && long_line.connected() && many_headers.connected() && slow_body.connected());
  // 9 * 1024 is 9216 bytes for the token alone, over the 8192 allowed for a line.
  long_line.send("POST /hooks/" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n");
  std::string headers = "POST " + std::string(path) + " HTTP/1.1\r\n";
  // 101 lines, one more than allowed.
  for (int i = 0; i < 101; ++i) headers += "X-" + std::to_string(i) + ": y\r\n";
  many_headers.send(headers + "\r\n");
  // Five of the ten promised bytes, and the client's side stays open, so only the time limit can
  // end the wait.
  slow_body.send(post(path, "10", "12345"));

  // Another client is served while those wait.
  const auto url = "http://127.0.0.1:" + std::to_string(server.port) + std::string(path);
  const auto served = testing_support::run({"/usr/bin/curl", "-sS", "-d", "meanwhile", url});
  EXPECT_EQ(served.out, "Received\n");

  EXPECT_EQ(long_line.until_closed(std::chrono::milliseconds(1000)), "");
  EXPECT_EQ(many_headers.until_closed(std::chrono::milliseconds(1000)), "");
  // 5 seconds leave room for the 1.5 second limit.
  EXPECT_EQ(idle.until_closed(std::chrono::milliseconds(5000)), "");
  EXPECT_EQ(slow_body.until_closed(std::chrono::milliseconds(5000)), "");
  // Only curl's call is there: the half body of the slow client was not stored.
  ASSERT_EQ(w.calls().size(), 1u);
  EXPECT_EQ(w.calls()[0].body, "meanwhile");
  // A connection is closed first and its reason logged after.
  EXPECT_TRUE(logged_soon("webhook: a line longer than 8192 bytes"));
  EXPECT_TRUE(logged_soon("webhook: more than 100 header lines"));
  EXPECT_TRUE(logged_soon("webhook: no whole request within the time limit"));

  // 100 header lines and an 8 KiB line are still read.
  std::string hundred = "POST " + std::string(path) + " HTTP/1.1\r\n";
  // These 98 lines, X-long and Content-Length make exactly 100.
  for (int i = 0; i < 98; ++i) hundred += "X-" + std::to_string(i) + ": y\r\n";
  // "X-long: " is 8 bytes and the line end 2, so with 8182 bytes of value the line is exactly 8192
  // bytes: the bound counts the line end.
  hundred += "X-long: " + std::string(8192 - 10, 'v') + "\r\n";
  hundred += "Content-Length: 2\r\n\r\nok";
  Client full(server.port);
  full.send(hundred);
  // The client never closes its side, so this also shows that the server closes after its answer
  // without waiting for the client.
  EXPECT_EQ(full.until_closed(std::chrono::milliseconds(5000)), answer("202 Accepted", "Received\n"));
}

TEST(Webhook, APortInUseLeavesTheDaemonWithoutWebhooks) {
  World w;
  boost::asio::io_context other;
  // Bound and listening from here to the end of the test, so the server cannot get the same port.
  boost::asio::ip::tcp::acceptor taken(other, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(taken.local_endpoint().port());
  // Replaces the "0" that World set. It is destroyed before w, so the two settings are undone in
  // reverse order.
  ScopedEnv set("ORBRAND_WEBHOOK_PORT", port.c_str());
  (void)webhook_log();
  boost::asio::io_context runtime;
  bool ended = false;
  auto task = webhook::serve(w.world.shared);
  // The handler runs when the coroutine finishes. With the port taken, serve has to return instead
  // of staying to accept.
  boost::asio::co_spawn(runtime, std::move(task), [&ended](std::exception_ptr) { ended = true; });
  // Runs on the test's own thread and returns as soon as no work is left, or after 5 seconds. No
  // second thread touches ended, so a plain bool is enough.
  runtime.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(webhook_log().logged("webhooks: cannot listen on 127.0.0.1:" + port + ": "));
  EXPECT_FALSE(webhook::bound_port());
  // With no port bound, the address falls back to the port that was set.
  EXPECT_EQ(orbrand_engine::routines::webhook_note(w.routine),
            " (webhook: POST http://127.0.0.1:" + port + "/hooks/tok?x=1)");
}

TEST(Webhook, TheInfoLineNamesThePortAsSet) {
  World w;
  Server server(w.world.shared);
  ASSERT_NE(server.port, 0);
  // The line shows the 0 from the variable, not the port the system chose. It may come after the
  // port is published, hence the wait.
  EXPECT_TRUE(logged_soon("webhooks on http://127.0.0.1:0/hooks/…"));
  // The port the system chose is one of the daemon's own, which the bots' browsers may not reach.
  EXPECT_TRUE(orbrand_browser::port_protected(server.port));
}

}  // namespace
