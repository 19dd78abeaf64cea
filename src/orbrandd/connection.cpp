#include "orbrandd/connection.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio_ready.hpp"
#include "base/utf8.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrandd/dispatch.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/outgoing.hpp"
#include "orbrandd/runtime.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about the large frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orbrandd {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
using Frames = std::atomic<std::size_t>;
using boost::system::error_code;

// A client never has more pictures than this waiting for it; one that comes while they wait is
// dropped for that client, and its picture catches up with the next.
constexpr std::size_t frames_waiting = 2;
// The writer writes what waits in one go, up to this much.
constexpr std::size_t write_batch = MiB;

// Past this a connection's line buffer or its waiting lines leave enough freed memory to give back.
constexpr std::size_t large = 8 * MiB;

// Asks the allocator to return its free memory to the system, a second from now: by then the
// memory a connection held has been freed on every thread that held a part of it.
void give_back_memory_soon(const asio::any_io_executor& executor) {
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(1));
  timer->async_wait([timer](const error_code& error) {
    if (!error) ::malloc_trim(0);
  });
}

// A client's request lines, read into one buffer that grows for a long line and shrinks after.
class LineReader {
 public:
  enum class Status { line, end, failed, too_long };
  struct Outcome {
    Status status;
    std::string_view line;  // valid until the next call
    error_code error;
  };

  // `executor`: where memory freed after a long line is given back from.
  LineReader(std::size_t limit, asio::any_io_executor executor) : limit_(limit), executor_(std::move(executor)) {}

  // The largest the buffer has been, in bytes.
  std::size_t most_held() const { return most_held_; }

  asio::awaitable<Outcome> next(Socket& socket) {
    drop_consumed();
    for (;;) {
      if (scanned_ < end_) {
        if (const void* found = std::memchr(data_.get() + scanned_, '\n', end_ - scanned_)) {
          const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - data_.get());
          scanned_ = consumed_ = at + 1;
          if (at - begin_ > limit_) co_return Outcome{Status::too_long, {}, {}};
          co_return Outcome{Status::line, std::string_view(data_.get() + begin_, at - begin_), {}};
        }
        scanned_ = end_;
      }
      if (end_ - begin_ > limit_) co_return Outcome{Status::too_long, {}, {}};
      if (ended_) {
        // The client's last line may come without its line feed.
        if (end_ == begin_) co_return Outcome{Status::end, {}, {}};
        consumed_ = scanned_ = end_;
        co_return Outcome{Status::line, std::string_view(data_.get() + begin_, end_ - begin_), {}};
      }
      make_room();
      auto [error, read] =
          co_await socket.async_read_some(asio::buffer(data_.get() + end_, capacity_ - end_), as_tuple(use_awaitable));
      if (error == asio::error::eof) {
        ended_ = true;
        continue;
      }
      if (error) co_return Outcome{Status::failed, {}, error};
      end_ += read;
    }
  }

 private:
  static constexpr std::size_t chunk = 8192;

  void drop_consumed() {
    begin_ = consumed_;
    if (begin_ == end_) begin_ = end_ = scanned_ = consumed_ = 0;
    // After a long line the buffer goes back to its usual size; the line has been served, so
    // what its reading and serving took can be given back too.
    if (capacity_ > 16 * chunk && end_ - begin_ <= chunk) {
      if (capacity_ > large) give_back_memory_soon(executor_);
      reallocate(chunk * 2);
    }
  }

  void make_room() {
    if (capacity_ - end_ >= chunk) return;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      consumed_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < chunk) reallocate(std::max(capacity_ * 2, end_ + chunk));
  }

  void reallocate(std::size_t capacity) {
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    const std::size_t kept = end_ - begin_;
    if (kept > 0) std::memcpy(data.get(), data_.get() + begin_, kept);
    scanned_ -= begin_;
    consumed_ -= begin_;
    begin_ = 0;
    end_ = kept;
    data_ = std::move(data);
    capacity_ = capacity;
    most_held_ = std::max(most_held_, capacity);
  }

  const std::size_t limit_;
  const asio::any_io_executor executor_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;     // where the current line starts
  std::size_t end_ = 0;       // where what was read ends
  std::size_t scanned_ = 0;   // searched for a line feed up to here
  std::size_t consumed_ = 0;  // the line handed out last ends here
  std::size_t most_held_ = 0;
  bool ended_ = false;
};

// What a reply waiting to be written holds besides its bytes, about: its line's spare room, its
// shared holder and its place in the queue. Most of a small reply's memory is this.
constexpr std::size_t reply_overhead = 128;

// Takes `amount` off the count, never below none.
template <class Count>
void take_off(std::atomic<Count>& count, Count amount) {
  Count now = count.load();
  while (now > 0 && !count.compare_exchange_weak(now, now - std::min(now, amount))) {
  }
}

// What the replies on the queue and not yet written hold, in bytes, shared by the reader and the
// writer on the connection's lane or strand. The reader waits on `drained` while too much waits;
// the writer wakes it as it writes them, and when it ends. A reply sent in parts (a long list of
// bots) adds its parts from the blocking pool as it puts them on the queue, so the bytes are
// counted atomically.
struct Unanswered {
  explicit Unanswered(const asio::any_io_executor& strand) : drained(strand) {}
  std::atomic<std::size_t> bytes = 0;
  bool writer_ended = false;
  asio::steady_timer drained;
};

// The only writer of the client's socket: the queue's lines in order, until the queue finishes
// or a write fails.
asio::awaitable<void> write_lines(std::shared_ptr<Socket> socket, std::shared_ptr<Outgoing> queue,
                                  std::shared_ptr<Frames> frames, std::shared_ptr<Unanswered> unanswered) {
  // Events may be written by the threads that send them while this writer has nothing in hand.
  // Its end, however it comes (a runtime that goes destroys this frame unrun), stops that while
  // the socket is still open.
  struct EndsDirectWrites {
    Outgoing& queue;
    ~EndsDirectWrites() { queue.writer_ended(); }
  } ends_direct_writes{*queue};
  queue->write_events_directly(socket->native_handle());
  std::vector<OutgoingLine> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    const auto taken = queue->take(batch, write_batch);
    if (taken == Outgoing::Taken::finished) break;
    if (taken == Outgoing::Taken::empty) {
      co_await base::async_ready(*queue, use_awaitable);
      continue;
    }
    buffers.clear();
    std::size_t bytes = 0;
    std::size_t pictures = 0;
    std::size_t replies = 0;
    for (const auto& line : batch) {
      buffers.push_back(asio::buffer(*line.bytes) + line.sent);
      bytes += line.bytes->size() - line.sent;
      if (line.frame) ++pictures;
      if (line.reply) replies += line.bytes->size() - line.sent + reply_overhead;
    }
    auto [error, written] = co_await asio::async_write(*socket, buffers, as_tuple(use_awaitable));
    if (pictures > 0) frames->fetch_sub(pictures);
    queue->written(bytes);
    if (replies > 0) {
      take_off(unanswered->bytes, replies);
      unanswered->drained.cancel();
    }
    if (error) break;
  }
  // From here every sender's push fails; the forwarders end at their next one.
  queue->writer_ended();
  unanswered->writer_ended = true;
  unanswered->drained.cancel();
  error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

// The engine's events into the client's queue, as fast as they come: a client that reads slowly
// lets them pile up in its queue, up to the connection's limit. The thread that sends an event
// puts it on the queue itself, as it wakes this forwarder, so an event costs each subscribed
// client a push and no trip through the runtime. It ends at the channel's close, or at the first
// event the queue refuses (the writer has ended).
class EventForwarder : public std::enable_shared_from_this<EventForwarder> {
 public:
  static void start(base::Broadcast<EventLine>::Receiver receiver, Outgoing::Sender sender) {
    std::shared_ptr<EventForwarder> forwarder(new EventForwarder(std::move(receiver), std::move(sender)));
    forwarder->forward();
  }

 private:
  class Wake final : public base::Waker {
   public:
    explicit Wake(std::shared_ptr<EventForwarder> forwarder) : forwarder_(std::move(forwarder)) {}
    void wake() override {
      // Woken from inside its own arming, on the arming thread: that thread goes round again.
      if (forwarder_->arming_.load() == std::this_thread::get_id()) {
        forwarder_->again_ = true;
        return;
      }
      forwarder_->forward();
    }

   private:
    std::shared_ptr<EventForwarder> forwarder_;
  };

  EventForwarder(base::Broadcast<EventLine>::Receiver receiver, Outgoing::Sender sender)
      : receiver_(std::move(receiver)), sender_(std::move(sender)) {}

  // Everything there is, in the channel's order, then the waker for what comes next. One thread
  // at a time, so the order stays.
  void forward() {
    const auto self = shared_from_this();  // the receiver's waker may hold the last reference
    std::lock_guard lock(mutex_);
    while (receiver_) {
      while (auto got = receiver_->try_receive()) {
        if (auto* line = std::get_if<EventLine>(&*got)) {
          if (!sender_->push({std::move(*line), false})) return end();
        } else if (const auto* lagged = std::get_if<base::broadcast::Lagged>(&*got)) {
          log()->warn("a client fell {} events behind", lagged->missed);
        } else {
          return end();  // the engine is gone
        }
      }
      again_ = false;
      arming_ = std::this_thread::get_id();
      receiver_->notify_when_ready(std::make_unique<Wake>(self));
      arming_ = std::thread::id();
      if (!again_) return;
    }
  }

  void end() {
    receiver_.reset();
    sender_.reset();
  }

  std::mutex mutex_;
  std::optional<base::Broadcast<EventLine>::Receiver> receiver_;
  std::optional<Outgoing::Sender> sender_;
  std::atomic<std::thread::id> arming_;
  bool again_ = false;  // the arming thread's own
};

// The pictures of the bots' browsers, at most two waiting for this client at any time.
asio::awaitable<void> forward_frames(base::Broadcast<EventLine>::Receiver receiver, Outgoing::Sender sender,
                                     std::shared_ptr<Frames> frames) {
  for (;;) {
    auto got = co_await base::receive(receiver);
    if (auto* line = std::get_if<EventLine>(&got)) {
      // Only this task adds to the count, so the test and the addition need not be one step.
      if (frames->load() >= frames_waiting) continue;
      frames->fetch_add(1);
      if (!sender.push({std::move(*line), true})) co_return;
    } else if (std::holds_alternative<base::broadcast::Closed>(got)) {
      co_return;
    }
    // Behind by more than the channel holds: older pictures are worth nothing now.
  }
}

// The connection task's own state.
struct Client {
  asio::any_io_executor runtime;  // the runtime's own executor, not the connection's lane
  std::shared_ptr<EngineOperations> engine;
  std::shared_ptr<Outgoing> queue;
  std::optional<Outgoing::Sender> sender;
  std::shared_ptr<Frames> frames;
  std::shared_ptr<Unanswered> unanswered;
  bool subscribed = false;
  bool present = false;
};

// What `call` gives, or the failure of an operation that threw instead (a reply, or an optional
// one).
template <class Call>
auto guarded(std::string_view method, Call&& call) -> decltype(call()) {
  using Answer = decltype(call());
  try {
    return call();
  } catch (const std::exception& failure) {
    return Answer(failed_unexpectedly(method, failure.what()));
  } catch (...) {
    return Answer(failed_unexpectedly(method, "an exception of unknown kind"));
  }
}

base::Result<orbrand_ipc::Response> presence(Client& client, bool active) {
  if (active != client.present) {
    auto& count = client.engine->present_clients();
    if (active)
      count.fetch_add(1);
    else
      take_off(count, 1u);
    client.present = active;
  }
  return orbrand_ipc::Response(orbrand_ipc::response::Ok{});
}

void start_forwarders(Client& client) {
  const auto& executor = client.runtime;
  client.subscribed = true;
  auto frames = client.engine->subscribe_frames();
  asio::co_spawn(executor, forward_frames(std::move(frames), Outgoing::Sender(client.queue), client.frames),
                 asio::detached);
  EventForwarder::start(client.engine->subscribe_events(), Outgoing::Sender(client.queue));
}

// The reply line of a request answered without waiting on anything (a presence, a hello, a
// status the engine knows at once), or nothing for a request that must be served: answered
// here, the trip to the blocking pool and back would be most of its round trip.
std::optional<std::string> answered_at_once(Client& client, orbrand_ipc::ClientMessage& message) {
  if (const auto* asked = std::get_if<orbrand_ipc::request::Presence>(&message.request))
    return reply_line(message.id, presence(client, asked->active));
  if (place_of(message.request) != Place::generic) return std::nullopt;
  auto answer =
      guarded(message.request.method(), [&] { return answer_at_once(*client.engine, message.request); });
  if (!answer) return std::nullopt;
  return reply_line(message.id, std::move(*answer));
}

// A list of bots whose reply passes this goes out in parts of about this size as it is read.
// Their room stays under the allocator's bound for blocks of their own (serve.cpp), so a part is
// made in memory the parts written before it freed, not in fresh pages from the system.
constexpr std::size_t reply_part = 256 * 1024;

// The reply line of list_bots, each bot written into it as it is read: thousands of bots with
// long instructions held whole beside their line would take twice the fresh memory of the line.
// A reply past `reply_part` is sent in parts while the rest is read, so the client reads the
// first bots while the last are written, and the daemon holds no more of it than the client has
// yet to read; nothing is left then for the connection to send (an empty line). Up to its first
// part a failure is the reply as for any request; after it the line cannot be finished, and the
// connection is closed.
std::string bots_reply_line(EngineOperations& engine, std::uint64_t id, std::shared_ptr<Outgoing> queue,
                            Unanswered& unanswered) {
  std::optional<orbrand_ipc::BotsReplyLine> line;
  Outgoing::ReplyStream stream(Outgoing::Sender(std::move(queue)));
  bool streaming = false;
  bool refused = false;  // nobody is left to read the rest
  auto send = [&](std::string part) {
    const std::size_t bytes = part.size() + reply_overhead;
    // Counted before the writer can see it, which takes it off once written.
    unanswered.bytes += bytes;
    streaming = true;
    if (stream.send(std::move(part))) return true;
    take_off(unanswered.bytes, bytes);
    return false;
  };
  auto listed = guarded("list_bots", [&]() -> base::Result<orbrand_ipc::Response> {
    line.emplace(id);
    TRY(engine.each_bot([&](orbrand_ipc::Bot&& bot) {
      if (refused) return;
      line->add(bot);
      if (line->size() >= reply_part) refused = !send(line->take_part(stream.room()));
    }));
    return orbrand_ipc::Response(orbrand_ipc::response::Bots{});
  });
  if (!streaming) {
    if (!listed) return reply_line(id, std::move(listed));
    return std::move(*line).finish();
  }
  if (!listed) {
    log()->warn("closing a client connection: the list of bots failed after part of it was sent: {}",
                listed.error().to_log_string());
    return {};
  }
  if (!refused && send(std::move(*line).finish())) stream.end();
  return {};
}

// Serves one request and gives its reply line. The engine's work runs on the blocking pool,
// except for the few kinds the connection waits for itself.
asio::awaitable<std::string> serve(Client& client, orbrand_ipc::ClientMessage message) {
  const auto executor = client.runtime;
  const std::uint64_t id = message.id;
  const std::string_view method = message.request.method();
  const Place place = place_of(message.request);

  if (place == Place::connection) {
    std::optional<base::Result<orbrand_ipc::Response>> answer;
    try {
      // The engine's own tasks run on the runtime, never on the connection's lane, which serves
      // other clients too.
      auto served = asio::co_spawn(client.runtime, in_connection(client.engine, std::move(message.request)),
                                   use_awaitable);
      answer.emplace(co_await std::move(served));
    } catch (const std::exception& failure) {
      answer.emplace(failed_unexpectedly(method, failure.what()));
    } catch (...) {
      answer.emplace(failed_unexpectedly(method, "an exception of unknown kind"));
    }
    co_return reply_line(id, std::move(*answer));
  }

  if (std::holds_alternative<orbrand_ipc::request::Subscribe>(message.request) && !client.subscribed)
    start_forwarders(client);
  // The task keeps the engine alive for as long as it runs, even when the client is gone.
  auto job = [engine = client.engine, request = std::move(message.request), id, method, place, executor,
              queue = client.queue, unanswered = client.unanswered]() mutable {
    if (std::holds_alternative<orbrand_ipc::request::ListBots>(request))
      return bots_reply_line(*engine, id, std::move(queue), *unanswered);
    return reply_line(id, guarded(method, [&] {
                        return place == Place::own_task ? own_task(*engine, std::move(request), executor)
                                                        : handle(*engine, std::move(request));
                      }));
  };
  std::optional<std::string> line;
  try {
    line.emplace(co_await blocking(job));
  } catch (const std::exception& failure) {
    // No thread could take it (the user out of processes, say): this request fails, the
    // daemon serves on.
    log()->warn("{} could not be served: {}", method, failure.what());
    line.emplace(reply_line(id, base::fail(std::string(method) + " could not be served: " + failure.what())));
  } catch (...) {
    // The reply could not even be made; say so rather than leave the client waiting.
    line.emplace(reply_line(id, failed_unexpectedly(method, "its reply could not be made")));
  }
  co_return std::move(*line);
}

// As much of `bytes` as the socket takes now without waiting; 0 on any failure, which the writer
// then meets and ends on. `gone` is set when the socket says nobody reads from it any more.
std::size_t write_without_waiting(Socket& socket, std::string_view bytes, bool& gone) {
  for (;;) {
    const auto wrote = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (wrote >= 0) return static_cast<std::size_t>(wrote);
    if (errno == EPIPE || errno == ECONNRESET) gone = true;
    if (errno != EINTR) return 0;
  }
}

// Whether the client has closed its socket, not just its writing side: no reply can reach it.
bool client_left(Socket& socket) {
  pollfd state{socket.native_handle(), 0, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

// A request line as read: its message, or the failure to read one, or a line that is not text.
struct NotText {};
using Read = std::variant<base::Result<orbrand_ipc::ClientMessage>, NotText>;

// Lines this long or longer are read on the blocking pool.
constexpr std::size_t read_in_place = 256 * 1024;

Read read_line(std::string_view line) {
  if (!base::utf8::is_valid(line)) return NotText{};
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return orbrand_ipc::read_client_message(line);
}

bool too_many_replies(const Unanswered& unanswered, std::size_t limit) {
  return unanswered.bytes >= limit && !unanswered.writer_ended;
}

// Waits, without reading, while the replies waiting for the client to read them hold `limit`
// bytes or more; the requests it sent meanwhile stay in the socket, where they wait for it to
// catch up.
asio::awaitable<void> replies_written(Unanswered& unanswered, std::size_t limit) {
  log()->debug("client connection: its replies waiting to be written hold {}; its requests are read once it reads them",
               size_text(unanswered.bytes));
  while (too_many_replies(unanswered, limit)) {
    unanswered.drained.expires_at(asio::steady_timer::time_point::max());
    co_await unanswered.drained.async_wait(as_tuple(use_awaitable));
  }
}

// Reads and serves the client's requests one at a time until its input ends; the most its line
// buffer held. Once nobody is left to read the replies (the client closed its socket, or writing
// to it failed), a request that changes something is still carried out and one that only reads
// is skipped.
asio::awaitable<std::size_t> read_requests(std::shared_ptr<Socket> socket, Client client, ConnectionLimits limits,
                                           std::shared_ptr<Unanswered> unanswered) {
  LineReader reader(limits.line, client.runtime);
  bool write_failed = false;  // a reply written from here found nobody reading
  std::size_t skipped = 0;
  bool cut_off = false;  // closed here, not by the client
  auto nobody_reads = [&] { return write_failed || unanswered->writer_ended || client_left(*socket); };
  for (;;) {
    if (too_many_replies(*unanswered, limits.replies)) co_await replies_written(*unanswered, limits.replies);
    const auto outcome = co_await reader.next(*socket);
    if (outcome.status == LineReader::Status::end) break;
    if (outcome.status == LineReader::Status::failed) {
      log()->debug("client connection: {}", outcome.error.message());
      break;
    }
    if (outcome.status == LineReader::Status::too_long) {
      log()->warn("closing a client connection: a request line longer than {}", size_text(limits.line));
      client.queue->close();
      cut_off = true;
      break;
    }
    // A long line is checked and read on the blocking pool, so the lane's other clients are not
    // kept waiting while it is; the reader's buffer holds it untouched until then. Without a
    // thread for it (the user out of processes, say) it is read here all the same, and its
    // request goes on as any other: one that needs a thread fails with the refusal in its reply,
    // and the connection serves on.
    std::optional<Read> read;
    if (outcome.line.size() >= read_in_place) {
      auto reading = [line = outcome.line] { return read_line(line); };
      try {
        read.emplace(co_await blocking(reading));
      } catch (const NoThread&) {
      }
    }
    if (!read) read.emplace(read_line(outcome.line));
    if (std::holds_alternative<NotText>(*read)) {
      log()->debug("client connection: stream did not contain valid UTF-8");
      break;
    }
    auto& message = std::get<base::Result<orbrand_ipc::ClientMessage>>(*read);
    if (!message) {
      log()->debug("bad message: {}", message.error().to_log_string());
      continue;
    }
    std::string reply;
    if (auto at_once = answered_at_once(client, *message)) {
      // Answering costs less than asking whether the client is still there.
      reply = std::move(*at_once);
    } else {
      if (effect_of(message->request) == Effect::answers && nobody_reads()) {
        ++skipped;
        continue;
      }
      auto served = serve(client, std::move(message).value());
      reply = co_await std::move(served);
    }
    // A reply nobody reads is dropped. With nothing waiting ahead of it, it leaves from this
    // thread rather than the writer's, a hand-over fewer; refused once the writer has ended. A
    // reply sent in parts while it was made has nothing left.
    if (write_failed || reply.empty()) continue;
    std::size_t wrote = 0;
    const auto reply_bytes = reply.size();
    const auto sent = client.sender->send_now(
        {std::make_shared<const std::string>(std::move(reply)), false, true},
        [&](std::string_view bytes) { return wrote = write_without_waiting(*socket, bytes, write_failed); });
    if (sent == Outgoing::Sent::waiting) unanswered->bytes += reply_bytes - wrote + reply_overhead;
  }
  if (!cut_off && client_left(*socket)) {
    log()->debug("client connection: the client left; what waits to be written to it is dropped");
    client.queue->close();
  }
  if (skipped > 0)
    log()->debug("client connection: {} of its requests only read and were not served: nobody was left to read them",
                 skipped);
  if (client.present) take_off(client.engine->present_clients(), 1u);
  client.sender.reset();
  co_return reader.most_held();
}

// The connection on its lane or strand: the reader and the writer share the socket, and every use
// of it (theirs, and the shut-down of a client over its limit) runs there, one at a time.
asio::awaitable<void> serve_client(asio::any_io_executor runtime, std::shared_ptr<Socket> socket,
                                   std::shared_ptr<EngineOperations> engine, ConnectionLimits limits) {
  namespace operators = asio::experimental::awaitable_operators;
  using operators::operator&&;
  auto strand = co_await asio::this_coro::executor;
  auto shut_down = [strand, held = std::weak_ptr<Socket>(socket)] {
    asio::post(strand, [held] {
      if (auto socket = held.lock()) {
        error_code ignored;
        socket->shutdown(asio::socket_base::shutdown_both, ignored);
      }
    });
  };
  auto queue = std::make_shared<Outgoing>(limits.waiting, shut_down);
  auto frames = std::make_shared<Frames>(0);
  auto unanswered = std::make_shared<Unanswered>(strand);
  Client client{runtime, std::move(engine), queue, Outgoing::Sender(queue), frames, unanswered};
  auto reading = read_requests(socket, std::move(client), limits, unanswered);
  auto writing = write_lines(socket, queue, std::move(frames), unanswered);
  const std::size_t line_buffer = co_await (std::move(reading) && std::move(writing));
  // A long line, or many lines that waited for a client, leave freed memory spread over the
  // allocator's arenas, which it keeps unless asked: it is given back a moment after they went.
  if (line_buffer > large || queue->most_waiting() > large) give_back_memory_soon(runtime);
}

}  // namespace

asio::awaitable<void> connection(Socket socket, std::shared_ptr<EngineOperations> engine, ConnectionLimits limits) {
  auto runtime = co_await asio::this_coro::executor;
  // The connection runs on a lane of its own thread, its socket watched by that lane: the thread
  // its client's request wakes reads it, answers it when it can and writes the reply.
  auto lane = detail::connection_executor_for(runtime);
  const bool on_lane = lane != runtime;
  auto moved = std::make_shared<Socket>(lane);
  if (!on_lane) {
    *moved = std::move(socket);
  } else {
    error_code error;
    const int descriptor = socket.release(error);
    if (!error) moved->assign(asio::local::stream_protocol(), descriptor, error);
    if (error) {
      log()->warn("a client connection could not be served: {}", error.message());
      if (descriptor >= 0 && !moved->is_open()) ::close(descriptor);
      co_return;
    }
  }
  // A lane's one thread runs the connection's handlers one at a time already; elsewhere a strand
  // does.
  const asio::any_io_executor place = on_lane ? lane : asio::any_io_executor(asio::make_strand(runtime));
  auto served = serve_client(runtime, std::move(moved), std::move(engine), limits);
  co_await asio::co_spawn(place, std::move(served), use_awaitable);
}

}  // namespace orbrandd
