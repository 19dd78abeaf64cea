#pragma once
// The client of a browser's DevTools protocol over the pipe pair Chromium opens with
// --remote-debugging-pipe: it reads commands on its descriptor 3 and writes replies and events on
// its descriptor 4, one JSON object per message, each ended by a NUL byte. No port is opened, so
// no other local process can attach to a bot's browser.
//
// Commands get ids from one sequence; `call` awaits the reply with that id for at most a time
// limit, `send` forgets it. Events go to every subscription made by `events` (which keeps the last
// 1024 and tells a slow reader how many it lost) and, for "Fetch.requestPaused", first to every
// stream made by `paused` (which loses nothing). Waiting from an Asio coroutine is in
// orbrand_browser/cdp_await.hpp, so this header stays free of Asio.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/broadcast.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "base/waker.hpp"

namespace orbrand_browser {

using Json = base::json::Value;

class Cdp;

namespace cdp {

// One event from the browser, copied for every subscriber.
struct Event {
  std::string method;                  // e.g. "Fetch.requestPaused"
  Json params;                         // null when the message had none
  std::optional<std::string> session;  // the message's sessionId when a string; none for the browser's own
};

// Every event that arrives after the subscription was made; the channel keeps 1024.
using Subscription = base::Broadcast<Event>::Receiver;

inline constexpr std::size_t kept_events = 1024;

namespace detail {
struct Slot;
struct PausedQueue;
}  // namespace detail

// The reply to one `call`: the reply's `result`, or an error ("the browser closed", "{method}
// timed out", or the text of the reply's error).
class Reply {
 public:
  using Received = base::Result<Json>;

  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Giving up the reply is allowed: a later delivery is dropped.
  ~Reply();

  // The outcome once it is there (taken once); nothing before.
  std::optional<Received> try_receive();
  // Blocks the calling thread for the outcome.
  Received receive();
  // One call of `waker` once the outcome is there (at once, on this thread, when it is already).
  void notify_when_ready(std::unique_ptr<base::Waker> waker);

 private:
  friend class orbrand_browser::Cdp;
  explicit Reply(std::shared_ptr<detail::Slot> slot);
  std::shared_ptr<detail::Slot> slot_;
};

// The "Fetch.requestPaused" events that arrive after it was made, every one of them, in order.
// It ends once the connection has ended and its `Cdp` is gone.
class PausedStream {
 public:
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Received = std::variant<Event, Closed>;

  PausedStream(PausedStream&&) noexcept;
  PausedStream& operator=(PausedStream&&) noexcept;
  PausedStream(const PausedStream&) = delete;
  PausedStream& operator=(const PausedStream&) = delete;
  // The connection takes it off its list at the next paused request.
  ~PausedStream();

  std::optional<Received> try_receive();
  Received receive();
  // Nothing when the limit passed first.
  std::optional<Received> receive_for(std::chrono::milliseconds limit);
  void notify_when_ready(std::unique_ptr<base::Waker> waker);

 private:
  friend class orbrand_browser::Cdp;
  explicit PausedStream(std::shared_ptr<detail::PausedQueue> queue);
  void release();
  std::shared_ptr<detail::PausedQueue> queue_;
};

// What a subscription's receive gave, read the way every reader must: an event is returned, a
// lag is logged at debug level ("browser events: {} missed") and skipped, the end is reported.
// Nothing: receive again.
enum class Ended { no, yes };
std::optional<std::variant<Event, Ended>> read_received(Subscription::Received received);

// Blocks for the next event of the subscription, skipping over lost ones; nothing when the
// stream has ended.
std::optional<Event> next_event(Subscription& subscription);

}  // namespace cdp

struct CdpOptions {
  // How long `call` waits for its reply, counted from the moment its command was queued.
  std::chrono::milliseconds call_limit = std::chrono::seconds(30);
  // Longer messages are skipped up to their NUL; the connection goes on.
  std::size_t max_message = std::size_t{256} << 20;
};

// One connection to one browser. Handed out shared; any number of threads may use it at once.
// It owns one thread, which writes queued commands and reads and routes what the browser sends;
// the thread is joined when the last holder lets go (commands still queued get a short while
// to leave first).
class Cdp {
 public:
  // Takes over both descriptors (closed with the connection; close-on-exec is set on them).
  // `from_browser` is the read end of the browser's descriptor 4, `to_browser` the write end of its
  // descriptor 3. Fails only when the descriptors cannot be used.
  static base::Result<std::shared_ptr<Cdp>> attach(int from_browser, int to_browser, CdpOptions options = {});

  Cdp(const Cdp&) = delete;
  Cdp& operator=(const Cdp&) = delete;
  ~Cdp();

  // Queues a command and returns its reply slot. `params` goes out unchanged; a session adds
  // `sessionId`. After the browser closed the reply is "the browser closed" at once.
  cdp::Reply call(std::string_view method, Json params, std::optional<std::string_view> session = std::nullopt);
  // Queues a command whose reply nobody awaits; dropped without a word after the browser closed.
  void send(std::string_view method, Json params, std::optional<std::string_view> session = std::nullopt);
  // A new subscription to every event from now on.
  cdp::Subscription events();
  // A new lossless stream of the paused requests from now on.
  cdp::PausedStream paused();

  struct Core;

 private:
  explicit Cdp(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// `call`, then block the calling thread for the outcome.
base::Result<Json> call_and_wait(Cdp& cdp, std::string_view method, Json params,
                                 std::optional<std::string_view> session = std::nullopt);

}  // namespace orbrand_browser
