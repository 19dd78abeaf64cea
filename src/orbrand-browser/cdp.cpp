/*
 * Exchanges DevTools messages with the browser over two pipes, as JSON texts ended by a NUL byte.
 * A caller's thread files its call under an id, then writes the command itself while the pipe has
 * room. One I/O thread writes what is left over, reads the browser's messages, hands replies to
 * the waiting slots and passes events to subscribers. A call ends with its reply, its time limit
 * or the end of the connection, whichever comes first. Destruction joins the I/O thread before the
 * calls and paused queues still open are told of the end.
 */
#include "orbrand_browser/cdp.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json_detail.hpp"
#include "base/start_thread.hpp"
#include "base/json_nlohmann.hpp"
#include "log.hpp"

namespace orbrand_browser {

namespace asio = boost::asio;
using cdp::Event;

namespace cdp::detail {

// The one-shot reply slot of a call.
struct Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<base::Result<Json>> value;
  std::unique_ptr<base::Waker> waker;

  // The first delivery counts; later ones (a reply after the time-out) change nothing.
  void deliver(base::Result<Json> outcome) {
    // Moved out under the lock but woken after it, so that a waker which goes straight to
    // try_receive does not lock the same mutex twice.
    std::unique_ptr<base::Waker> woken;
    {
      std::lock_guard lock(mutex);
      if (value || delivered) return;
      value.emplace(std::move(outcome));
      delivered = true;
      woken = std::move(waker);
      changed.notify_all();
    }
    if (woken) woken->wake();
  }
  // Stays true once the receiver has emptied value; without it a late second outcome would look
  // like the first.
  bool delivered = false;
};

// Paused requests for one stream. The queue has no length limit, unlike the broadcast channel,
// whose readers can be told of missed events: a request whose event was lost would stay paused in
// the browser.
struct PausedQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  bool closed = false;
  // Set by the stream without taking paused_mutex; the reader removes the queue when the next
  // paused request comes in.
  std::atomic<bool> dropped{false};
  std::unique_ptr<base::Waker> waker;

  void push(Event event) {
    std::unique_ptr<base::Waker> woken;
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      woken = std::move(waker);
      changed.notify_all();
    }
    if (woken) woken->wake();
  }
  void close() {
    std::unique_ptr<base::Waker> woken;
    {
      std::lock_guard lock(mutex);
      closed = true;
      woken = std::move(waker);
      changed.notify_all();
    }
    if (woken) woken->wake();
  }
  // Under the mutex.
  std::optional<PausedStream::Received> take_locked() {
    // Events go before the closed mark: with two queued at close, three takes give event, event,
    // ended, and later takes give ended again.
    if (!events.empty()) {
      PausedStream::Received got(std::in_place_index<0>, std::move(events.front()));
      events.pop_front();
      return got;
    }
    if (closed) return PausedStream::Received(std::in_place_index<1>);
    return std::nullopt;
  }
};

}  // namespace cdp::detail

namespace {

// Browser::launch compares an error's text with these words to tell a browser that went away from
// other failures, so both places must change together.
const char* const browser_closed = "the browser closed";

// The text of one outgoing command, NUL included: keys id, method, params, then sessionId.
std::string command_text(std::uint64_t id, std::string_view method, const Json& params,
                         const std::optional<std::string_view>& session) {
  // Id 7, method Page.enable, empty params and session S give
  // {"id":7,"method":"Page.enable","params":{},"sessionId":"S"} and a NUL.
  std::string out = "{\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  // Going through Json quotes and escapes the name.
  Json(method).dump_to(out, base::json::MemberOrder::as_held);
  out += ",\"params\":";
  params.dump_to(out, base::json::MemberOrder::as_held);
  if (session) {
    out += ",\"sessionId\":";
    Json(*session).dump_to(out, base::json::MemberOrder::as_held);
  }
  out += "}";
  // The NUL is the message boundary; it cannot occur inside, because JSON strings escape control
  // characters.
  out += '\0';
  return out;
}

// A reply's id: a JSON integer from 0 to 2^64 - 1 written without a fraction or an exponent.
std::optional<std::uint64_t> reply_id(const nlohmann::ordered_json& message) {
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  // The parser holds 7 as unsigned, while 7.0, 7e0 and numbers above the 64-bit range become
  // floating point and are refused, as is -1.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

// One message as JSON, or nothing when it is not JSON or nests deeper than the JSON toolkit's
// records may (so no message is held that the rest of the daemon could not read).
std::optional<nlohmann::ordered_json> parse_message(std::string_view text) {
  // Returning false from the callback discards only the value at hand, so the flag is what marks
  // the whole message as refused.
  bool too_deep = false;
  auto watch = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
    if (depth > static_cast<int>(base::json::detail::max_depth)) too_deep = true;
    return !too_deep;
  };
  // The last argument turns exceptions off: malformed text comes back as a discarded value.
  auto json = nlohmann::ordered_json::parse(text, watch, false);
  if (too_deep || json.is_discarded()) return std::nullopt;
  return json;
}

}  // namespace

// Everything the I/O thread and the callers share. Handlers hold a bare pointer to it, which stays
// valid because the Cdp destructor joins the thread before it lets the core go.
struct Cdp::Core {
  struct Pending {
    std::shared_ptr<cdp::detail::Slot> slot;
    std::string method;
    std::chrono::steady_clock::time_point deadline;
  };

  Core(int from_browser, int to_browser, CdpOptions options)
      : work(io.get_executor()), in(io, from_browser), out(io, to_browser), options(options) {}

  // Declared first, so the descriptors and timers that use it go before it.
  asio::io_context io;
  // Keeps io.run() going when no read, write or timer is waiting, for instance after the reader
  // has ended, so that the posted shutdown still finds a thread.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  const CdpOptions options;
  std::thread thread;

  // Calls and plain sends share these numbers; a send's id is not filed in pending, so its reply
  // finds no entry and is dropped.
  std::atomic<std::uint64_t> next_id{1};

  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, Pending> pending;
  bool reader_ended = false;
  bool timer_armed = false;  // the deadline timer waits for the earliest call

  base::Broadcast<Event> channel{cdp::kept_events};

  // Held while events are pushed and wakers run, so a waker must not call paused() on the same
  // connection.
  std::mutex paused_mutex;
  std::vector<std::shared_ptr<cdp::detail::PausedQueue>> paused;

  std::mutex out_mutex;
  std::deque<std::string> queue;
  // True from the moment write_next is posted until the queue is found empty. While it is false
  // the queue is empty, which is what lets a caller write directly without overtaking an earlier
  // command.
  bool writing = false;
  bool writer_ended = false;

  // The I/O thread's own.
  std::string write_buffer;
  std::vector<char> chunk = std::vector<char>(256 * 1024);
  std::string message;
  // Set while the rest of an overlong message is being thrown away, up to its NUL.
  bool skipping = false;
  bool closing = false;
  bool stopped = false;
  asio::steady_timer deadline_timer{io};
  std::unique_ptr<asio::steady_timer> drain_timer;

  void run() {
    // A write to a browser that has gone fails with EPIPE rather than ending the process.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    read_next();
    io.run();
  }

  // ---- writer ----

  bool enqueue(std::string text) {
    // Held across the direct write as well, so commands from two threads cannot mix their bytes.
    // True means the command was accepted, not that the browser has read it.
    std::lock_guard lock(out_mutex);
    if (writer_ended) return false;
    if (!writing) {
      // Nothing is on its way: the pipe takes the command from this thread at once, which
      // spares a trip through the I/O thread; what does not fit goes to the writer.
      const auto wrote = write_now(text);
      if (!wrote) {
        writer_ended = true;
        return false;
      }
      if (*wrote == text.size()) return true;
      // If the pipe takes 60 bytes of 100, the other 40 are queued, and later commands line up
      // behind them. A full pipe takes 0 and the whole text is queued.
      text.erase(0, *wrote);
    }
    queue.push_back(std::move(text));
    if (!writing) {
      writing = true;
      asio::post(io, [this] { write_next(); });
    }
    return true;
  }

  // Under out_mutex with no write in flight. The bytes written (0 when the pipe is full), or
  // nothing on an error. A write to a browser that has gone raises SIGPIPE, which is held back
  // in this thread for the write and taken back when the write raised it.
  std::optional<std::size_t> write_now(std::string_view bytes) {
    sigset_t sigpipe;
    sigset_t previous;
    sigset_t pending_signals;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigemptyset(&pending_signals);
    ::sigpending(&pending_signals);
    // A SIGPIPE that was pending before the write has another cause and must still be there
    // afterwards.
    const bool was_pending = sigismember(&pending_signals, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
    ssize_t wrote = 0;
    do {
      wrote = ::write(out.native_handle(), bytes.data(), bytes.size());
    } while (wrote < 0 && errno == EINTR);
    // Saved here because the signal calls below may change errno.
    const int error = errno;
    if (wrote < 0 && error == EPIPE && !was_pending) {
      // A zero time limit: the signal is collected if it is there, without waiting for one.
      const timespec no_wait{};
      while (::sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (wrote >= 0) return static_cast<std::size_t>(wrote);
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    return std::nullopt;
  }

  void write_next() {
    {
      std::lock_guard lock(out_mutex);
      write_buffer.clear();
      // Several queued commands leave in one write, in the order they were queued.
      while (!queue.empty() && (write_buffer.empty() || write_buffer.size() + queue.front().size() <= 1 << 20)) {
        // The first command is taken whatever its size, later ones while the sum stays within
        // 1,048,576 bytes. Commands of 900,000 and 200,000 bytes would make 1,100,000, so they
        // leave in two writes.
        write_buffer += queue.front();
        queue.pop_front();
      }
      // Decided under the same lock that saw the queue empty; otherwise a command queued in
      // between would wait with nobody to write it.
      writing = !write_buffer.empty();
    }
    if (write_buffer.empty()) {
      // During shutdown an empty queue ends the wait early, before the drain timer runs out.
      if (closing) stop();
      return;
    }
    // The write reads from write_buffer until its handler runs, so the next batch is built only
    // from that handler.
    asio::async_write(out, asio::buffer(write_buffer), [this](const boost::system::error_code& error, std::size_t) {
      if (error) {
        {
          std::lock_guard lock(out_mutex);
          // New calls now fail at once. Calls already filed are left to the end of the reader or
          // to their time limit.
          writer_ended = true;
          writing = false;
          queue.clear();
        }
        if (closing) stop();
        return;
      }
      write_next();
    });
  }

  // ---- reader ----

  void read_next() {
    // The next read starts after the last chunk has been consumed, so chunk and message have one
    // user at a time.
    in.async_read_some(asio::buffer(chunk), [this](const boost::system::error_code& error, std::size_t size) {
      if (error) {
        // The browser closing its end arrives here as an error too, and no further read is
        // started.
        reader_end();
        return;
      }
      consume(std::string_view(chunk.data(), size));
      read_next();
    });
  }

  // Cuts the byte stream at NULs. The chunks "ab\0cd" and "ef\0" give "ab" at once, keep "cd",
  // then give "cdef".
  void consume(std::string_view data) {
    while (!data.empty()) {
      const void* found = std::memchr(data.data(), '\0', data.size());
      const std::size_t end = found ? static_cast<const char*>(found) - data.data() : data.size();
      const std::string_view part = data.substr(0, end);
      data.remove_prefix(found ? end + 1 : end);
      if (skipping) {
        if (found) skipping = false;
        continue;
      }
      // Tested before appending, so message does not grow past the limit. With a limit of 10 and 8
      // bytes held, a part of 2 fits and a part of 3 drops the message.
      if (message.size() + part.size() > options.max_message) {
        detail::log()->debug("browser message longer than {} bytes skipped", options.max_message);
        message.clear();
        // Gives the large buffer back, which clear() alone would keep.
        message.shrink_to_fit();
        // When the NUL was in this chunk the overlong message is already over, and the next one
        // must not be skipped.
        skipping = !found;
        continue;
      }
      if (!found) {
        message.append(part);
      } else if (message.empty()) {
        // A message that lies within one chunk is handled in place, without a copy.
        handle(part);
      } else {
        message.append(part);
        handle(message);
        message.clear();
      }
    }
  }

  void handle(std::string_view text) {
    if (text.empty()) return;
    auto parsed = parse_message(text);
    if (!parsed || !parsed->is_object()) return;
    auto& json = *parsed;

    if (auto id = reply_id(json)) {
      std::optional<Pending> waiting;
      {
        std::lock_guard lock(pending_mutex);
        auto entry = pending.find(*id);
        // Replies to plain sends and to calls that have timed out end here.
        if (entry == pending.end()) return;
        waiting.emplace(std::move(entry->second));
        // Taken out under the lock but answered after it, so a waker may make a new call without
        // blocking on pending_mutex.
        pending.erase(entry);
      }
      auto error = json.find("error");
      if (error != json.end()) {
        auto text_of = error->is_object() ? error->find("message") : error->end();
        // An error that is not an object, or has no text in message, is still a failure and gets
        // the general wording.
        const bool has_text = error->is_object() && text_of != error->end() && text_of->is_string();
        waiting->slot->deliver(base::fail(has_text ? text_of->get<std::string>() : std::string("CDP error")));
        return;
      }
      auto result = json.find("result");
      // A reply with neither error nor result counts as a success with an empty Json.
      waiting->slot->deliver(result == json.end() ? Json() : base::json::from_raw(std::move(*result)));
      return;
    }

    auto method = json.find("method");
    if (method == json.end() || !method->is_string()) return;
    Event event;
    event.method = std::move(method->get_ref<std::string&>());
    if (auto params = json.find("params"); params != json.end()) event.params = base::json::from_raw(std::move(*params));
    if (auto session = json.find("sessionId"); session != json.end() && session->is_string()) {
      event.session = std::move(session->get_ref<std::string&>());
    }
    if (event.method == "Fetch.requestPaused") {
      std::lock_guard lock(paused_mutex);
      std::erase_if(paused, [](const auto& queue) { return queue->dropped.load(); });
      // Queues get copies, as the event itself is moved into the channel below; channel
      // subscribers therefore see paused requests too.
      for (auto& queue : paused) queue->push(event);
    }
    channel.send(std::move(event));
  }

  // May run twice, on the read error and again from the destructor; the second run finds no calls
  // left.
  void reader_end() {
    std::unordered_map<std::uint64_t, Pending> failed;
    {
      std::lock_guard lock(pending_mutex);
      // Set in the same locked step that empties pending, so no call can be filed after the sweep
      // and wait for a reader that has gone.
      reader_ended = true;
      failed.swap(pending);
    }
    for (auto& [id, waiting] : failed) waiting.slot->deliver(base::fail(browser_closed));
  }

  // ---- time limit ----

  // One timer serves every waiting call: it waits for the earliest deadline. Every call has the
  // same limit, so a new call never comes due before those already waiting.
  void arm_timer() {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    {
      std::lock_guard lock(pending_mutex);
      for (const auto& [id, waiting] : pending) {
        if (!earliest || waiting.deadline < *earliest) earliest = waiting.deadline;
      }
      // Settled under the lock that scanned the calls: if it turns false, the next call sees that
      // and posts arm_timer itself.
      timer_armed = earliest.has_value() && !stopped;
    }
    if (!timer_armed) return;
    deadline_timer.expires_at(*earliest);
    deadline_timer.async_wait([this](const boost::system::error_code& error) {
      // A cancelled wait is not a deadline.
      if (error) return;
      std::vector<Pending> expired;
      {
        std::lock_guard lock(pending_mutex);
        const auto now = std::chrono::steady_clock::now();
        // The call the timer was set for may have been answered meanwhile. With a limit of 10 s
        // and calls at 0 s and 4 s, the first answered, the timer fires at 10 s, expires nothing
        // and is set again for 14 s.
        for (auto entry = pending.begin(); entry != pending.end();) {
          if (entry->second.deadline <= now) {
            expired.push_back(std::move(entry->second));
            entry = pending.erase(entry);
          } else {
            ++entry;
          }
        }
      }
      for (auto& waiting : expired) waiting.slot->deliver(base::fail(waiting.method + " timed out"));
      arm_timer();
    });
  }

  // ---- shutdown ----

  // On the I/O thread: let queued commands leave for a short while, then stop.
  void begin_close() {
    closing = true;
    bool idle = false;
    {
      std::lock_guard lock(out_mutex);
      idle = !writing;
    }
    if (idle) {
      stop();
      return;
    }
    // Bounds the time the destructor can be held up by a browser that no longer reads its pipe.
    drain_timer = std::make_unique<asio::steady_timer>(io, std::chrono::seconds(2));
    drain_timer->async_wait([this](const boost::system::error_code& error) {
      if (!error) stop();
    });
  }

  void stop() {
    // The drained writer and the drain timer can both lead here.
    if (stopped) return;
    stopped = true;
    {
      std::lock_guard lock(out_mutex);
      // Comes before the pipe is closed: callers write under this mutex, so none can use the
      // descriptor's number once it is free for another file.
      writer_ended = true;
    }
    boost::system::error_code ignored;
    in.close(ignored);
    out.close(ignored);
    deadline_timer.cancel();
    drain_timer.reset();
    work.reset();
    io.stop();
  }
};

// Takes ownership of both descriptors, on failure as well: the caller must not close them
// afterwards.
base::Result<std::shared_ptr<Cdp>> Cdp::attach(int from_browser, int to_browser, CdpOptions options) {
  auto owned = [](int fd) {
    // Setting the flag fails on a number that is not an open descriptor, so this also checks
    // validity; children started later do not inherit the pipe across exec.
    return fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  };
  // Callers write to the browser from their own threads when the pipe has room, never waiting.
  auto non_blocking = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  };
  if (!owned(from_browser) || !owned(to_browser) || from_browser == to_browser || !non_blocking(to_browser)) {
    if (from_browser >= 0) ::close(from_browser);
    // The same number given twice is closed once, as a second close could hit a file opened in
    // between.
    if (to_browser >= 0 && to_browser != from_browser) ::close(to_browser);
    return base::fail("the browser's pipe descriptors cannot be used");
  }
  auto core = std::make_shared<Core>(from_browser, to_browser, options);
  // Without its thread the connection closes its pipes with the core, and the browser's start fails.
  auto thread = base::start_thread([raw = core.get()] { raw->run(); });
  if (!thread) return std::move(thread).error().context("starting the browser's connection");
  core->thread = std::move(*thread);
  return std::shared_ptr<Cdp>(new Cdp(std::move(core)));
}

Cdp::Cdp(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Cdp::~Cdp() {
  // Descriptors, timers and the closing flags belong to the I/O thread, so the shutdown is handed
  // to it.
  asio::post(core_->io, [core = core_.get()] { core->begin_close(); });
  // A thread cannot join itself, so the last reference must not be dropped on the I/O thread, for
  // example inside a waker.
  if (core_->thread.joinable()) core_->thread.join();
  // The thread has gone: what it would have told is told here.
  core_->reader_end();
  std::lock_guard lock(core_->paused_mutex);
  // Wakes receivers blocked on a stream; the streams share ownership of their queues and can be
  // read after the connection has gone.
  for (auto& queue : core_->paused) queue->close();
  core_->paused.clear();
}

cdp::Reply Cdp::call(std::string_view method, Json params, std::optional<std::string_view> session) {
  const std::uint64_t id = core_->next_id.fetch_add(1);
  auto slot = std::make_shared<cdp::detail::Slot>();
  bool arm = false;
  {
    std::lock_guard lock(core_->pending_mutex);
    if (core_->reader_ended) {
      slot->deliver(base::fail(browser_closed));
      return cdp::Reply(slot);
    }
    // Counted from the moment the command is queued, which is just below.
    const auto deadline = std::chrono::steady_clock::now() + core_->options.call_limit;
    // Filed before the command is written, since the reply can reach the I/O thread before enqueue
    // returns.
    core_->pending.emplace(id, Core::Pending{slot, std::string(method), deadline});
    // Of several callers arriving together, the one that finds the flag false posts arm_timer; the
    // others rely on it.
    arm = !core_->timer_armed;
    core_->timer_armed = true;
  }
  if (!core_->enqueue(command_text(id, method, params, session))) {
    {
      std::lock_guard lock(core_->pending_mutex);
      core_->pending.erase(id);
    }
    // The end of the reader may have answered the slot already, in which case this changes
    // nothing.
    slot->deliver(base::fail(browser_closed));
  }
  // Needed even when the write failed: the flag is already true and other calls count on it, and
  // arm_timer clears it if none is waiting.
  if (arm) asio::post(core_->io, [core = core_.get()] { core->arm_timer(); });
  return cdp::Reply(slot);
}

// For commands whose outcome nobody waits for: no slot or deadline is kept, and a failed write
// goes unreported.
void Cdp::send(std::string_view method, Json params, std::optional<std::string_view> session) {
  const std::uint64_t id = core_->next_id.fetch_add(1);
  {
    std::lock_guard lock(core_->pending_mutex);
    if (core_->reader_ended) return;
  }
  core_->enqueue(command_text(id, method, params, session));
}

cdp::Subscription Cdp::events() { return core_->channel.subscribe(); }

cdp::PausedStream Cdp::paused() {
  // The queue receives what arrives after it is registered here, so a stream must be taken before
  // interception is enabled.
  auto queue = std::make_shared<cdp::detail::PausedQueue>();
  std::lock_guard lock(core_->paused_mutex);
  core_->paused.push_back(queue);
  return cdp::PausedStream(std::move(queue));
}

base::Result<Json> call_and_wait(Cdp& cdp, std::string_view method, Json params,
                                 std::optional<std::string_view> session) {
  // Blocks the calling thread. On the I/O thread it would not return, since that thread delivers
  // both replies and time-outs.
  return cdp.call(method, std::move(params), session).receive();
}

namespace cdp {

Reply::Reply(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

std::optional<Reply::Received> Reply::try_receive() {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->value) return std::nullopt;
  std::optional<Received> got(std::move(slot_->value));
  // A moved-from optional still counts as holding a value; without the reset a second take would
  // return an emptied result.
  slot_->value.reset();
  return got;
}

Reply::Received Reply::receive() {
  std::unique_lock lock(slot_->mutex);
  // A slot is filled once, so calling this again after the answer has been taken waits without
  // end.
  slot_->changed.wait(lock, [this] { return slot_->value.has_value(); });
  Received got = std::move(*slot_->value);
  slot_->value.reset();
  return got;
}

void Reply::notify_when_ready(std::unique_ptr<base::Waker> waker) {
  {
    std::lock_guard lock(slot_->mutex);
    // Checked and stored under one lock, so a delivery cannot slip in between and leave the waker
    // unused. When the answer is there already, the waker runs at once on the caller's thread.
    if (!slot_->value) {
      slot_->waker = std::move(waker);
      return;
    }
  }
  waker->wake();
}

PausedStream::PausedStream(std::shared_ptr<detail::PausedQueue> queue) : queue_(std::move(queue)) {}
PausedStream::PausedStream(PausedStream&&) noexcept = default;
PausedStream& PausedStream::operator=(PausedStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is given up first, or its queue would go on collecting events that
    // nobody reads.
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
PausedStream::~PausedStream() { release(); }

void PausedStream::release() {
  // A moved-from stream has no queue, so it can be destroyed or assigned to but not read from.
  if (queue_) queue_->dropped.store(true);
  queue_.reset();
}

std::optional<PausedStream::Received> PausedStream::try_receive() {
  std::lock_guard lock(queue_->mutex);
  return queue_->take_locked();
}

PausedStream::Received PausedStream::receive() {
  std::unique_lock lock(queue_->mutex);
  std::optional<Received> got;
  // The condition takes the event itself, under the mutex, so another receiver cannot take it
  // between the wake-up and the return.
  queue_->changed.wait(lock, [&] { return (got = queue_->take_locked()).has_value(); });
  return std::move(*got);
}

std::optional<PausedStream::Received> PausedStream::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  std::optional<Received> got;
  // An empty result means the limit passed; the end of the connection is a value of its own. The
  // navigation guard uses this to look at its stop flag every 100 ms.
  queue_->changed.wait_for(lock, limit, [&] { return (got = queue_->take_locked()).has_value(); });
  return got;
}

void PausedStream::notify_when_ready(std::unique_ptr<base::Waker> waker) {
  {
    std::lock_guard lock(queue_->mutex);
    // A closed queue counts as ready, as no later push would wake the waker. One waker serves one
    // wake-up and must be set again for the next.
    if (queue_->events.empty() && !queue_->closed) {
      queue_->waker = std::move(waker);
      return;
    }
  }
  waker->wake();
}

std::optional<std::variant<Event, Ended>> read_received(Subscription::Received received) {
  switch (received.index()) {
    case 0:
      return std::variant<Event, Ended>(std::in_place_index<0>, std::get<0>(std::move(received)));
    case 1:
      orbrand_browser::detail::log()->debug("browser events: {} missed", std::get<1>(received).missed);
      // An empty result stands for a gap in the events, not for the end, so the caller should read
      // on.
      return std::nullopt;
    default:
      return std::variant<Event, Ended>(std::in_place_index<1>, Ended::yes);
  }
}

std::optional<Event> next_event(Subscription& subscription) {
  for (;;) {
    auto read = read_received(subscription.receive());
    // Gaps are logged and passed over, so an empty result from this function means the connection
    // has ended.
    if (!read) continue;
    if (read->index() == 1) return std::nullopt;
    return std::get<0>(std::move(*read));
  }
}

}  // namespace cdp

}  // namespace orbrand_browser
