#pragma once
// The lines waiting to be written to one client: replies from its connection task, events and
// frames from its forwarders, written in the order they came by its one writer. Putting a line
// on it never waits. Past a limit of bytes waiting (a client that stopped reading) the
// connection is closed, so one stuck client cannot grow the daemon without bound.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/waker.hpp"

namespace orbrandd {

struct OutgoingLine {
  std::shared_ptr<const std::string> bytes;  // line feed included
  bool frame = false;                        // a picture of a bot's browser
  bool reply = false;                        // the reply to one of the client's requests, or a part of one
  std::size_t sent = 0;                      // bytes of it already written
};

class Outgoing {
 public:
  // `limit`: bytes that may wait to be written (queued or being written). `shut_down`: ends the
  // connection both ways; called, at most once, from whichever thread finds it over the limit,
  // so it only hands the work on (an executor post).
  Outgoing(std::size_t limit, std::function<void()> shut_down);
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  class ReplyStream;
  using Write = std::function<std::size_t(std::string_view bytes)>;
  enum class Sent { written, waiting, refused };

  // What may put lines on the queue; the writer finishes once every sender is gone and the
  // queue is empty.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Outgoing> queue);
    Sender(const Sender& other);
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();

    // False once the writer has ended or the connection was closed; the line is then dropped.
    bool push(OutgoingLine line) const { return queue_->push(std::move(line)); }
    // Writes the line through `write` at once, from the caller's thread, when no line waits ahead
    // of it and no write is under way; otherwise, and for what `write` could not take, it waits
    // for the writer like a pushed line. `write` is called at most once, with the line's bytes,
    // and gives how many it wrote (0 when it could write none now, or failed: the writer then
    // tries and sees the failure itself).
    Sent send_now(OutgoingLine line, const Write& write) const { return queue_->send_now(std::move(line), write); }
    // Gives up this sender at once rather than with the object.
    void release();

   private:
    friend class ReplyStream;
    std::shared_ptr<Outgoing> queue_;
  };

  // A reply sent in parts while it is made, so that a reply of many MB neither waits whole in
  // memory nor waits to be whole before its first bytes leave. From its first part to its end,
  // the lines pushed for the client (events, pictures) wait behind it, and none is written at once.
  class ReplyStream {
   public:
    explicit ReplyStream(Sender sender);
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;
    // Left without its end, the reply cannot be finished, and no other line can follow half of
    // one: the connection is closed.
    ~ReplyStream();

    // The next part, put on the queue; false once the queue refuses lines (the writer has ended,
    // or the connection was closed), when the rest of the reply is of no use.
    bool send(std::string part);
    // The reply's last part has been sent: the lines that waited behind it follow it.
    void end();
    // An empty buffer to make the next part in: one whose part has been written where there is
    // one. A reply of many MB is then made in the few blocks the writer is done with, rather than
    // in blocks the allocator has just handed back to the system and must fault in afresh.
    std::string room();

   private:
    struct Spare;
    Sender sender_;
    std::shared_ptr<Spare> spare_;
    bool begun_ = false;
    bool ended_ = false;
  };

  enum class Taken { lines, empty, finished };

  // An event pushed while nothing waits and the writer has nothing in hand is written at once
  // by the pushing thread, to this socket, as far as the socket takes it without waiting; the
  // writer writes the rest. The socket must stay open until writer_ended().
  void write_events_directly(int socket);

  // The writer's side. Moves waiting lines into `batch`, up to about `max_bytes` (at least one
  // line); `finished` when nothing waits and nothing more can come. Lines taken are being written,
  // each from its `sent` bytes on, until written() says they are done.
  Taken take(std::vector<OutgoingLine>& batch, std::size_t max_bytes);
  // One call of `waker` once take() has something to say.
  void notify_when_ready(std::unique_ptr<base::Waker> waker);
  // Bytes the writer has written, or given up on: the lines it took last are done.
  void written(std::size_t bytes);
  // The writer is done: every later push is refused and what waits is dropped.
  void writer_ended();
  // The most bytes that ever waited at once.
  std::size_t most_waiting();

  // Closes the connection both ways at once (a request line over its limit): pushes are
  // refused, the writer and the reader see the end.
  void close();

 private:
  bool push(OutgoingLine line);
  Sent send_now(OutgoingLine line, const Write& write);
  // Queues the line, or closes the connection when it would pass the limit; the writer's waker to
  // call after the lock. False when the line is refused.
  bool queue_locked(OutgoingLine line, std::vector<OutgoingLine>& dropped, std::unique_ptr<base::Waker>& waker,
                    bool part = false);
  bool ready_locked() const;
  bool begin_stream();
  bool push_part(OutgoingLine line);
  void end_stream();
  void close_locked(std::vector<OutgoingLine>& dropped, std::unique_ptr<base::Waker>& waker);

  const std::size_t limit_;
  std::function<void()> shut_down_;
  std::mutex mutex_;
  std::deque<OutgoingLine> queue_;
  std::size_t waiting_bytes_ = 0;
  std::size_t most_waiting_ = 0;
  std::size_t senders_ = 0;
  bool refusing_ = false;
  bool writing_ = false;  // the writer has lines taken and not yet written
  int socket_ = -1;       // for events written at once; -1: never
  bool streaming_ = false;           // a reply goes out in parts
  std::deque<OutgoingLine> held_;    // the lines pushed meanwhile, which follow its end
  std::unique_ptr<base::Waker> waker_;
};

}  // namespace orbrandd
