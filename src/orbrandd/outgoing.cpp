#include "orbrandd/outgoing.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <spdlog/spdlog.h>
#include <utility>

#include "orbrandd/logging.hpp"
#include "orbrandd/sizes.hpp"

namespace orbrandd {

Outgoing::Outgoing(std::size_t limit, std::function<void()> shut_down)
    : limit_(limit), shut_down_(std::move(shut_down)) {}

Outgoing::Sender::Sender(std::shared_ptr<Outgoing> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex_);
  ++queue_->senders_;
}

Outgoing::Sender::Sender(const Sender& other) : Sender(other.queue_) {}

Outgoing::Sender::~Sender() { release(); }

void Outgoing::Sender::release() {
  if (!queue_) return;
  std::unique_ptr<base::Waker> waker;
  {
    std::lock_guard lock(queue_->mutex_);
    if (--queue_->senders_ == 0) waker = std::move(queue_->waker_);
  }
  if (waker) waker->wake();
  queue_.reset();
}

bool Outgoing::queue_locked(OutgoingLine line, std::vector<OutgoingLine>& dropped,
                            std::unique_ptr<base::Waker>& waker, bool part) {
  const std::size_t size = line.bytes->size() - line.sent;
  if (waiting_bytes_ + size > limit_) {
    log()->warn("closing a client connection: more than {} of lines wait to be written to it", size_text(limit_));
    dropped.push_back(std::move(line));
    close_locked(dropped, waker);
    return false;
  }
  waiting_bytes_ += size;
  most_waiting_ = std::max(most_waiting_, waiting_bytes_);
  // Behind a reply going out in parts a line waits for its end, and the writer is not woken for it.
  if (streaming_ && !part) {
    held_.push_back(std::move(line));
    return true;
  }
  queue_.push_back(std::move(line));
  waker = std::move(waker_);
  return true;
}

bool Outgoing::begin_stream() {
  std::lock_guard lock(mutex_);
  if (refusing_) return false;
  streaming_ = true;
  return true;
}

bool Outgoing::push_part(OutgoingLine line) {
  std::unique_ptr<base::Waker> waker;
  std::vector<OutgoingLine> dropped;  // freed after the lock
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (refusing_) return false;
    queued = queue_locked(std::move(line), dropped, waker, true);
  }
  if (waker) waker->wake();
  return queued;
}

void Outgoing::end_stream() {
  std::unique_ptr<base::Waker> waker;
  {
    std::lock_guard lock(mutex_);
    streaming_ = false;
    if (held_.empty()) return;
    for (auto& line : held_) queue_.push_back(std::move(line));
    held_.clear();
    waker = std::move(waker_);
  }
  if (waker) waker->wake();
}

// The buffers of parts written, kept for the parts still to be made; a few are enough while the
// writer keeps up.
struct Outgoing::ReplyStream::Spare {
  static constexpr std::size_t most = 4;
  std::mutex mutex;
  std::vector<std::string> buffers;
};

Outgoing::ReplyStream::ReplyStream(Sender sender) : sender_(std::move(sender)), spare_(std::make_shared<Spare>()) {}

Outgoing::ReplyStream::~ReplyStream() {
  if (begun_ && !ended_) sender_.queue_->close();
}

bool Outgoing::ReplyStream::send(std::string part) {
  if (ended_) return false;
  if (!begun_) {
    if (!sender_.queue_->begin_stream()) return false;
    begun_ = true;
  }
  // Once written (or dropped) the part's buffer is kept for the next, up to a few.
  std::shared_ptr<const std::string> bytes(new std::string(std::move(part)), [spare = spare_](const std::string* done) {
    std::unique_ptr<std::string> buffer(const_cast<std::string*>(done));
    std::lock_guard lock(spare->mutex);
    if (spare->buffers.size() >= Spare::most) return;
    buffer->clear();
    spare->buffers.push_back(std::move(*buffer));
  });
  return sender_.queue_->push_part({std::move(bytes), false, true});
}

std::string Outgoing::ReplyStream::room() {
  std::lock_guard lock(spare_->mutex);
  if (spare_->buffers.empty()) return {};
  std::string buffer = std::move(spare_->buffers.back());
  spare_->buffers.pop_back();
  return buffer;
}

void Outgoing::ReplyStream::end() {
  if (begun_ && !ended_) sender_.queue_->end_stream();
  ended_ = true;
}

void Outgoing::write_events_directly(int socket) {
  std::lock_guard lock(mutex_);
  socket_ = socket;
}

bool Outgoing::push(OutgoingLine line) {
  // An event may go out at once through the socket given for it, and what the socket does not
  // take now waits for the writer. A failed write leaves it all to the writer, which meets the
  // failure itself. Frames and replies always go through the writer.
  Write write;
  if (!line.frame && !line.reply)
    write = [this](std::string_view bytes) -> std::size_t {
      if (socket_ < 0) return 0;
      const auto n = ::send(socket_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    };
  return send_now(std::move(line), write) != Sent::refused;
}

Outgoing::Sent Outgoing::send_now(OutgoingLine line, const Write& write) {
  std::unique_ptr<base::Waker> waker;
  std::vector<OutgoingLine> dropped;  // freed after the lock
  bool queued = false;
  {
    // The write happens under the lock, so a line pushed meanwhile from another thread waits
    // behind this one, and the rest of this one goes out before it.
    std::lock_guard lock(mutex_);
    if (refusing_) return Sent::refused;
    if (write && queue_.empty() && !writing_ && !streaming_) {
      const std::string_view bytes = *line.bytes;
      line.sent = std::min(write(bytes), bytes.size());
      if (line.sent == bytes.size()) return Sent::written;
    }
    queued = queue_locked(std::move(line), dropped, waker);
  }
  if (waker) waker->wake();
  return queued ? Sent::waiting : Sent::refused;
}

Outgoing::Taken Outgoing::take(std::vector<OutgoingLine>& batch, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  while (!queue_.empty() && (batch.empty() || bytes + queue_.front().bytes->size() <= max_bytes)) {
    bytes += queue_.front().bytes->size();
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  writing_ = !batch.empty();
  if (writing_) return Taken::lines;
  return senders_ == 0 || refusing_ ? Taken::finished : Taken::empty;
}

bool Outgoing::ready_locked() const { return !queue_.empty() || senders_ == 0 || refusing_; }

void Outgoing::notify_when_ready(std::unique_ptr<base::Waker> waker) {
  std::unique_ptr<base::Waker> replaced;
  {
    std::lock_guard lock(mutex_);
    if (!ready_locked()) {
      replaced = std::move(waker_);
      waker_ = std::move(waker);
      return;
    }
  }
  waker->wake();
}

void Outgoing::written(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  waiting_bytes_ -= bytes < waiting_bytes_ ? bytes : waiting_bytes_;
  writing_ = false;
}

void Outgoing::writer_ended() {
  std::deque<OutgoingLine> dropped;
  std::unique_ptr<base::Waker> waker;
  std::lock_guard lock(mutex_);
  refusing_ = true;
  dropped.swap(queue_);
  for (auto& line : held_) dropped.push_back(std::move(line));
  held_.clear();
  waiting_bytes_ = 0;
  waker = std::move(waker_);
}

std::size_t Outgoing::most_waiting() {
  std::lock_guard lock(mutex_);
  return most_waiting_;
}

void Outgoing::close() {
  std::vector<OutgoingLine> dropped;
  std::unique_ptr<base::Waker> waker;
  {
    std::lock_guard lock(mutex_);
    close_locked(dropped, waker);
  }
  if (waker) waker->wake();
}

void Outgoing::close_locked(std::vector<OutgoingLine>& dropped, std::unique_ptr<base::Waker>& waker) {
  if (refusing_) return;
  refusing_ = true;
  for (auto& line : queue_) dropped.push_back(std::move(line));
  queue_.clear();
  for (auto& line : held_) dropped.push_back(std::move(line));
  held_.clear();
  waiting_bytes_ = 0;
  waker = std::move(waker_);
  // Ends a write stuck on a client that reads nothing, and the read of its requests.
  if (shut_down_) shut_down_();
}

}  // namespace orbrandd
