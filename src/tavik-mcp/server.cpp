// One event-loop thread (Boost Asio, C++20 coroutines) reads and writes every connection, so a
// client that is slow, silent or unauthorised costs a few kilobytes and a timer, never a thread;
// the host is called on a small pool of threads, and only for requests whose token it accepted.
// The head is read with a hand-written parser that follows what agents actually send (no version
// word needed, header lines without ":" skipped, "+" in Content-Length), which a stock HTTP
// parser would refuse; the body is read only after the head was let in.
//
// The server owns every thread it starts: releasing it stops accepting, lets the connections
// being served finish (then cuts them), joins the host's threads and then the event loop's.

#include "tavik_mcp/server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "tavik_mcp/request.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavik_mcp {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// ---------------------------------------------------------------------------------------------
// Reading the head

bool white_at(std::string_view text, std::size_t& pos) {
  std::size_t next = pos;
  auto cp = base::utf8::decode(text, next);
  if (!cp || !base::utf8::is_white_space(*cp)) return false;
  pos = next;
  return true;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && white_at(text, pos)) {
    }
    const std::size_t start = pos;
    while (pos < text.size()) {
      std::size_t probe = pos;
      if (white_at(text, probe)) break;
      base::utf8::decode(text, pos);
    }
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (white_at(text, pos)) continue;
    base::utf8::decode(text, pos);
    end = pos;
  }
  return text.substr(0, end);
}

// An unsigned decimal with an optional "+"; anything else, or a value too large, reads as 0.
std::size_t content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The headers the server and the router look at; of each, the first is kept and the rest of
// the head is read and dropped line by line.
constexpr std::string_view kept_headers[] = {"Authorization", "Content-Length", "Transfer-Encoding", "Expect"};

// The request line and headers, taken line by line from the bytes read so far.
class Head {
 public:
  enum class State { more, done, refused, failed };

  explicit Head(const Limits& limits) : limits_(limits) {}

  // Takes the complete lines at the front of `pending` (what is left of it once the stream has
  // ended); the bytes after the head stay in `pending`.
  State take(std::string& pending, bool ended) {
    std::size_t pos = 0;
    State state = State::more;
    while (state == State::more) {
      const auto lf = pending.find('\n', pos);
      const std::size_t length = (lf == std::string::npos ? pending.size() : lf) - pos;
      if (length > limits_.max_line) {
        state = refuse(seen_first_ ? "431 Request Header Fields Too Large" : "414 URI Too Long",
                       "a line longer than " + std::to_string(limits_.max_line) + " bytes");
        break;
      }
      if (lf == std::string::npos && !ended) break;
      const std::size_t end = lf == std::string::npos ? pending.size() : lf + 1;
      const std::string_view line(pending.data() + pos, end - pos);
      if (line.empty() && seen_first_) {
        state = State::done;  // the stream ended inside the head
        break;
      }
      state = one_line(line);
      pos = end;
    }
    pending.erase(0, pos);
    return state;
  }

  Request request;
  std::string status;   // the refusal, when refused
  std::string failure;  // what went wrong, when refused or failed

 private:
  State refuse(std::string answer, std::string why) {
    status = std::move(answer);
    failure = std::move(why);
    return State::refused;
  }
  State fail(std::string why) {
    failure = std::move(why);
    return State::failed;
  }

  State one_line(std::string_view line) {
    if (!base::utf8::is_valid(line)) return fail("a line that is not UTF-8");
    if (!seen_first_) {
      seen_first_ = true;
      const auto parts = words(line);
      if (parts.empty()) return fail("empty request");
      request.method = parts[0];
      request.target = parts.size() > 1 ? std::string(parts[1]) : std::string("/");
      return State::more;
    }
    const std::string_view text = trim_end(line);
    if (text.empty()) return State::done;
    if (count_++ == limits_.max_headers)
      return refuse("431 Request Header Fields Too Large", "more than " + std::to_string(limits_.max_headers) + " header lines");
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return State::more;
    const std::string_view name = base::utf8::trim_white_space(text.substr(0, colon));
    const bool kept = std::any_of(std::begin(kept_headers), std::end(kept_headers),
                                  [&](std::string_view k) { return ascii_equal_ignoring_case(k, name); });
    if (kept && !request.header(name)) request.headers.emplace_back(name, base::utf8::trim_white_space(text.substr(colon + 1)));
    return State::more;
  }

  const Limits& limits_;
  bool seen_first_ = false;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The running server

// A request or answer past this size leaves enough freed memory behind to give back.
constexpr std::size_t large_request = 1024 * 1024;

// One client's connection. Its timer cancels the socket's operation in progress when a deadline
// passes; `signal` wakes the connection once the host has answered.
struct Connection {
  Connection(asio::io_context& io, tcp::socket s) : socket(std::move(s)), timer(io), signal(io) {}
  tcp::socket socket;
  asio::steady_timer timer;
  asio::steady_timer signal;
  std::uint64_t armed = 0;  // which deadline the timer holds; earlier ones are void
  bool expired = false;
  bool cut = false;
  std::optional<Response> response;
};

}  // namespace

struct Server::Running {
  Running(Limits l, std::shared_ptr<Handler> h)
      : limits(l),
        handler(std::move(h)),
        budget(Budget::Bounds{l.max_held, l.floor_per_identity, l.shared_by_identities, l.max_held_per_identity,
                              l.max_requests_per_identity}),
        calls(base::BlockingPool::Limits{std::max<std::size_t>(l.max_calls, 1), std::chrono::seconds(10)}) {}

  const Limits limits;
  const std::shared_ptr<Handler> handler;
  Budget budget;  // outlives every connection and host thread, which hold its shares

  std::mutex mutex;
  std::condition_variable changed;  // `live` dropped, or the listener closed
  std::size_t live = 0;             // connections accepted and not yet ended
  bool listening = true;
  bool cutting = false;  // event-loop thread only: connections are cut as soon as they start

  base::BlockingPool calls;  // the host's threads

  // One request's call of the host, and the connection that waits for it.
  struct Turn {
    std::shared_ptr<Connection> connection;
    std::function<void()> job;
  };
  // Each identity's calls in the host's hands, and those that wait for one of them to end. Only
  // the event-loop thread touches them.
  struct Turns {
    std::size_t running = 0;
    std::deque<Turn> waiting;
  };
  std::map<std::string, Turns, std::less<>> turns;

  // Everything below belongs to the event-loop thread once it runs; the loop's context outlives
  // the sockets and timers made from it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::list<std::shared_ptr<Connection>> connections;
  std::size_t connections_peak = 0;  // the most at once since memory was last given back
  std::array<char, 64 * 1024> scratch{};  // every read lands here first
  asio::steady_timer trim{io};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread loop;

  // Cuts every connection: its reads and writes end at once, a wait for the host too.
  std::size_t cut_all() {
    cutting = true;
    for (auto& c : connections) {
      c->cut = true;
      error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      c->socket.cancel(ignored);
      c->signal.cancel();
    }
    return connections.size();
  }

  // Gives memory held for large requests or many connections back to the system a second after
  // the last of them, so a burst of them does not leave the daemon big. Each call moves the
  // moment on (the earlier wait ends cancelled), so what the latest one freed is given back too.
  void trim_soon() {
    trim.expires_after(std::chrono::seconds(1));
    trim.async_wait([](const error_code& error) {
      if (!error) ::malloc_trim(0);
    });
  }

  bool wait_until_ended(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return live == 0 && !listening; });
  }
};

namespace {

using Running = Server::Running;

// Counts a connection as live from its accept until its coroutine's frame is gone.
class Live {
 public:
  Live(Running& r, std::shared_ptr<Connection> c) : r_(r) {
    c->cut = r_.cutting;
    r_.connections.push_front(std::move(c));
    at_ = r_.connections.begin();
  }
  ~Live() {
    r_.connections.erase(at_);
    // Once a crowd of connections has gone, the memory it used is given back.
    r_.connections_peak = std::max(r_.connections_peak, r_.connections.size() + 1);
    if (r_.connections_peak >= 256 && r_.connections.size() * 4 <= r_.connections_peak) {
      r_.connections_peak = r_.connections.size();
      r_.trim_soon();
    }
    {
      std::lock_guard lock(r_.mutex);
      --r_.live;
    }
    r_.changed.notify_all();
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

 private:
  Running& r_;
  std::list<std::shared_ptr<Connection>>::iterator at_;
};

// Cancels the connection's operation in progress at `at`.
void arm(const std::shared_ptr<Connection>& c, Clock::time_point at) {
  const std::uint64_t id = ++c->armed;
  c->expired = false;
  c->timer.expires_at(at);
  c->timer.async_wait([c, id](const error_code& error) {
    if (error || c->armed != id) return;
    c->expired = true;
    error_code ignored;
    c->socket.cancel(ignored);
  });
}

void disarm(Connection& c) {
  ++c.armed;
  c.timer.cancel();
}

// When a phase must be over, and what to log when it is not.
struct Deadline {
  Clock::time_point at;
  std::string why;
};

Deadline earlier(Deadline a, Deadline b) { return a.at <= b.at ? a : b; }

// What one read gave: bytes in the scratch buffer, the end of the stream, or a failure.
struct Got {
  std::size_t bytes = 0;
  bool ended = false;
  std::string failure;
};

// Reads at most `most` bytes of what is there; when nothing is, waits for bytes until the deadline
// (or the idle limit, when that comes sooner). Reading before waiting matters: the event loop
// reports a socket when bytes arrive, not while unread ones wait.
asio::awaitable<Got> read_some(Running& r, std::shared_ptr<Connection> c, Deadline deadline, std::size_t most) {
  for (;;) {
    if (c->cut) co_return Got{0, false, "cut as the server is released"};
    error_code error;
    const std::size_t got = c->socket.read_some(asio::buffer(r.scratch.data(), std::min(most, r.scratch.size())), error);
    if (!error) co_return Got{got, false, {}};
    if (error == asio::error::eof) co_return Got{0, true, {}};
    if (error == asio::error::interrupted) continue;
    if (error != asio::error::would_block && error != asio::error::try_again) co_return Got{0, false, error.message()};

    const auto idle_end = Clock::now() + r.limits.read_timeout;
    const bool idle_first = idle_end < deadline.at;
    arm(c, idle_first ? idle_end : deadline.at);
    auto [waited] = co_await c->socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    const bool expired = c->expired;
    disarm(*c);
    if (c->cut) co_return Got{0, false, "cut as the server is released"};
    if (expired) co_return Got{0, false, idle_first ? "no bytes for " + ms(r.limits.read_timeout) : deadline.why};
    if (waited) co_return Got{0, false, waited.message()};
  }
}

// Writes all of `bytes` before the deadline; the failure, or nothing.
asio::awaitable<std::string> write_all(Running& r, std::shared_ptr<Connection> c, std::string_view bytes) {
  if (c->cut) co_return "cut as the server is released";
  arm(c, Clock::now() + r.limits.write_timeout);
  auto [error, written] = co_await asio::async_write(c->socket, asio::buffer(bytes.data(), bytes.size()), as_tuple(use_awaitable));
  const bool expired = c->expired;
  disarm(*c);
  (void)written;
  if (c->cut) co_return "cut as the server is released";
  if (expired) co_return "the answer took longer than " + ms(r.limits.write_timeout) + " to write";
  if (error) co_return error.message();
  co_return std::string();
}

void end_turn(Running& r, const std::string& identity);

// Gives the call to the host's threads; where none can be had, the connection is answered that
// the server is busy, and the identity's turn ends.
void run_turn(Running& r, const std::string& identity, Running::Turn turn) {
  if (auto submitted = r.calls.submit(std::move(turn.job)); !submitted) {
    detail::log()->warn("mcp call: {}", submitted.error().to_string());
    turn.connection->response = unavailable(submitted.error().to_string());
    turn.connection->signal.cancel();
    asio::post(r.io, [&r, identity] { end_turn(r, identity); });
  }
}

// An identity's call ended: its next waiting one, if any, goes to the host.
void end_turn(Running& r, const std::string& identity) {
  const auto turns = r.turns.find(identity);
  if (turns == r.turns.end()) return;
  --turns->second.running;
  auto& waiting = turns->second.waiting;
  while (!waiting.empty()) {
    Running::Turn next = std::move(waiting.front());
    waiting.pop_front();
    if (next.connection->cut) continue;  // no one waits for its answer any more
    ++turns->second.running;
    run_turn(r, identity, std::move(next));
    break;
  }
  if (turns->second.running == 0 && waiting.empty()) r.turns.erase(turns);
}

// Hands the request to the host's threads, after the identity's calls already there beyond its
// share, and waits for its answer.
asio::awaitable<std::string> call_host(Running& r, std::shared_ptr<Connection> c, std::string identity, std::string body) {
  Running* running = &r;
  auto job = [running, c, identity, body = std::move(body)]() mutable {
    Response response = answer(*running->handler, identity, body, running->budget);
    std::string().swap(body);
    auto deliver = [running, c, identity = std::move(identity), response = std::move(response)]() mutable {
      c->response = std::move(response);
      c->signal.cancel();
      end_turn(*running, identity);
    };
    asio::post(running->io, std::move(deliver));
  };
  auto& turns = r.turns[identity];
  if (turns.running >= r.limits.max_calls_per_identity) {
    turns.waiting.push_back({c, std::move(job)});
  } else {
    ++turns.running;
    run_turn(r, identity, {c, std::move(job)});
  }
  while (!c->response && !c->cut) {
    c->signal.expires_at(Clock::time_point::max());
    co_await c->signal.async_wait(as_tuple(use_awaitable));
  }
  if (!c->response) co_return "cut as the server is released";
  co_return std::string();
}

// Reads one request and answers it; what went wrong, or nothing.
asio::awaitable<std::string> exchange(Running& r, std::shared_ptr<Connection> c) {
  const Limits& limits = r.limits;
  const auto accepted = Clock::now();
  const Deadline whole{accepted + limits.request_timeout, "the request took longer than " + ms(limits.request_timeout)};
  const Deadline head_deadline = earlier(
      Deadline{accepted + limits.head_timeout, "the request line and headers took longer than " + ms(limits.head_timeout)}, whole);

  Head head(limits);
  std::string pending;
  bool ended = false;
  for (;;) {
    const auto state = head.take(pending, ended);
    if (state == Head::State::done) break;
    if (state == Head::State::failed) co_return head.failure;
    if (state == Head::State::refused) {
      const std::string wire = Response{head.status, {}}.wire();
      const std::string failure = co_await write_all(r, c, wire);
      co_return failure.empty() ? "refused with " + head.status + ": " + head.failure : failure;
    }
    // Enough for the line in progress to pass the limit, so an over-long one is seen at once.
    const std::size_t most = limits.max_line + 2 - std::min(pending.size(), limits.max_line + 1);
    const Got got = co_await read_some(r, c, head_deadline, most);
    if (!got.failure.empty()) co_return got.failure;
    ended = got.ended;
    pending.append(r.scratch.data(), got.bytes);
  }
  Request& request = head.request;

  // Everything the head decides is answered before a byte of the body is read.
  auto admission = admit(*r.handler, request);
  std::string refusal, why;
  const auto length_text = request.header("Content-Length");
  const std::size_t length = length_text ? content_length(*length_text) : 0;
  if (admission.refusal) {
    refusal = admission.refusal->status;
    why = "the head was refused";
  } else if (request.header("Transfer-Encoding")) {
    refusal = "411 Length Required";
    why = "a body without Content-Length";
  } else if (length > limits.max_body) {
    refusal = "413 Payload Too Large";
    why = "request too large";
  }
  if (!refusal.empty()) {
    const std::string wire = Response{refusal, {}}.wire();
    const std::string failure = co_await write_all(r, c, wire);
    co_return failure.empty() ? "refused with " + refusal + ": " + why : failure;
  }
  // The request's place among its identity's requests, held to the end of its answer.
  auto place = r.budget.enter(admission.identity, length);
  if (!place.ok()) {
    std::string().swap(pending);  // a crowd of refused heads holds no more than it must
    const std::string failure = co_await write_all(r, c, Budget::refusal(place.error()).wire());
    co_return failure.empty() ? "refused with 503 Service Unavailable: " + place.error().to_string() : failure;
  }

  const auto expect = request.header("Expect");
  if (expect && ascii_equal_ignoring_case(*expect, "100-continue") && pending.size() < length) {
    const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string failure = co_await write_all(r, c, go_on);
    if (!failure.empty()) co_return failure;
  }

  // The body's bytes count in the whole budget as they arrive. Room for all of them is set aside
  // with the first read of the body, but the system gives that room memory only as it is written.
  // A body that would pass the budget is still read to its end, and dropped, so that a client
  // that sends it whole reads its refusal instead of a reset.
  const Deadline body_deadline =
      earlier(Deadline{Clock::now() + limits.body_timeout, "the body took longer than " + ms(limits.body_timeout)}, whole);
  std::string body = std::move(pending);
  body.resize(std::min(body.size(), length));
  std::size_t received = body.size();
  base::Result<void> counted = place->grow(received);
  while (received < length) {
    if (!counted.ok()) std::string().swap(body);
    if (ended) co_return "the body ends before its Content-Length";
    const Got got = co_await read_some(r, c, body_deadline, length - received);
    if (!got.failure.empty()) co_return got.failure;
    ended = got.ended;
    received += got.bytes;
    if (!counted.ok()) continue;
    counted = place->grow(got.bytes);
    if (!counted.ok()) continue;
    if (body.capacity() < length) body.reserve(length);
    body.append(r.scratch.data(), got.bytes);
  }
  if (!counted.ok()) {
    const std::string failure = co_await write_all(r, c, Budget::refusal(counted.error()).wire());
    co_return failure.empty() ? "refused with 503 Service Unavailable: " + counted.error().to_string() : failure;
  }
  const std::size_t body_size = body.size();
  if (body.capacity() > large_request) r.trim_soon();

  const std::string failure = co_await call_host(r, c, std::move(admission.identity), std::move(body));
  if (!failure.empty()) co_return failure;
  const std::string wire = c->response->wire();
  c->response.reset();
  std::string write_failure = co_await write_all(r, c, wire);
  // The host's threads have let go of the request's trees by now, not just of its body.
  if (body_size + wire.size() > large_request) r.trim_soon();
  co_return write_failure;
}

asio::awaitable<void> serve(Running& r, std::shared_ptr<Connection> c) {
  Live live(r, c);
  const std::string failure = co_await exchange(r, c);
  if (!failure.empty()) detail::log()->debug("mcp connection: {}", failure);
  // The client reads the end of the answer; what it sent beyond the request and is already here
  // is taken first, so the close does not reset the connection under the answer.
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  for (std::size_t drained = 0; drained < r.scratch.size();) {
    const std::size_t n = c->socket.read_some(asio::buffer(r.scratch), ignored);
    if (ignored || n == 0) break;
    drained += n;
  }
  c->socket.close(ignored);
}

asio::awaitable<void> accept_loop(Running& r) {
  for (;;) {
    auto [waited] = co_await r.acceptor.async_wait(tcp::acceptor::wait_read, as_tuple(use_awaitable));
    if (waited || !r.acceptor.is_open()) break;
    // Everything in the listen queue is taken at once, so no client waits there.
    for (;;) {
      const int fd = ::accept4(r.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: pause briefly instead of spinning on the same error.
          asio::steady_timer pause(r.io, std::chrono::milliseconds(10));
          co_await pause.async_wait(as_tuple(use_awaitable));
          continue;
        }
        break;  // the queue is empty, or the listener was closed
      }
      tcp::socket socket(r.io);
      error_code error;
      socket.assign(tcp::v4(), fd, error);
      if (!error) socket.non_blocking(true, error);  // reads return at once when nothing is there
      if (error) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(r.mutex);
        ++r.live;
      }
      auto connection = std::make_shared<Connection>(r.io, std::move(socket));
      asio::co_spawn(r.io, serve(r, std::move(connection)), asio::detached);
    }
  }
}

void close_listener(Running& r) {
  error_code ignored;
  r.acceptor.close(ignored);
  {
    std::lock_guard lock(r.mutex);
    r.listening = false;
  }
  r.changed.notify_all();
}

base::Result<void> bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  error_code error;
  acceptor.close(error);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // children never inherit it
  if (fd < 0) return base::system_error(errno);
  acceptor.assign(at.protocol(), fd, error);
  if (error) ::close(fd);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(SOMAXCONN, error);
  if (!error) acceptor.non_blocking(true, error);
  if (error) {
    acceptor.close();
    return base::fail(error.message());
  }
  return {};
}

}  // namespace

base::Result<Server> Server::start(std::uint16_t port, std::shared_ptr<Handler> handler) {
  return start(port, std::move(handler), Limits{});
}

base::Result<Server> Server::start(std::uint16_t port, std::shared_ptr<Handler> handler, Limits limits) {
  auto running = std::make_unique<Running>(limits, std::move(handler));
  auto bound = bind_loopback(running->acceptor, port);
  if (!bound.ok()) bound = bind_loopback(running->acceptor, 0);
  if (!bound.ok()) return std::move(bound).error().context("starting the MCP server");
  error_code error;
  const auto local = running->acceptor.local_endpoint(error);
  if (error) return base::fail(error.message()).context("starting the MCP server");

  Running& r = *running;
  asio::co_spawn(r.io, accept_loop(r), asio::detached);
  try {
    r.loop = std::thread([&r] {
      name_thread("mcp-server");
      r.io.run();
    });
  } catch (const std::system_error& e) {
    detail::log()->warn("starting the MCP server: no event-loop thread: {}", e.what());
    return base::fail(e.what());
  }
  return Server(local.port(), std::move(running));
}

Server::Server(std::uint16_t port, std::unique_ptr<Running> running) : port_(port), running_(std::move(running)) {}

Server::Server(Server&& other) noexcept : port_(other.port_), running_(std::move(other.running_)) {}

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    port_ = other.port_;
    running_ = std::move(other.running_);
  }
  return *this;
}

Server::~Server() { stop(); }

std::string Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

void Server::stop() noexcept {
  if (!running_) return;
  Running& r = *running_;
  asio::post(r.io, [&r] { close_listener(r); });

  // Connections being served may finish; past the bound they are cut, which ends any read or
  // write of theirs at once.
  const auto bound = r.limits.finish_timeout;
  if (!r.wait_until_ended(bound)) {
    asio::post(r.io, [&r, bound] {
      const std::size_t cut = r.cut_all();
      detail::log()->debug("mcp server: {} connection(s) cut after {}", cut, ms(bound));
    });
    // A cut connection whose request is inside a tool call ends only when the call returns.
    if (!r.wait_until_ended(bound)) {
      std::lock_guard lock(r.mutex);
      detail::log()->warn("mcp server: waiting for {} connection(s) still in a tool call", r.live);
    }
  }
  // Requests still waiting for a host thread are dropped (their connections were cut above);
  // the ones in a tool call finish before their threads are joined.
  r.calls.shut_down();
  asio::post(r.io, [&r] { r.cut_all(); });
  {
    std::unique_lock lock(r.mutex);
    r.changed.wait(lock, [&] { return r.live == 0 && !r.listening; });
  }
  r.work.reset();
  r.io.stop();
  r.loop.join();
  running_.reset();
}

}  // namespace tavik_mcp
