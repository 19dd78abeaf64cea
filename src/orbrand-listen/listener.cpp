/*
 * Runs one dictation: run() feeds sound to the recogniser on the calling thread, while watcher
 * threads decide when the listening is over. The input and silence watchers call finish(), which
 * stops the source; the reading loop then gets zero frames, ends the utterance and writes the
 * final line. mutex_ guards the heard text, the time of its last change and the two flags, and
 * changed_ wakes the waiting threads once a flag is set. More than one thread may try to write the
 * last line; Output lets only the first through.
 */
#include "orbrand_listen/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "orbrand_listen/messages.hpp"

namespace orbrand_listen {

Listener::Listener(AudioSource& source, Recogniser& recogniser, Output& output, int input_fd, Timing timing)
    : source_(source), recogniser_(recogniser), output_(output), input_fd_(input_fd), timing_(timing) {}

namespace {

// The watcher threads, asked to stop and joined however run() leaves.
class Watchers {
 public:
  explicit Watchers(std::function<void()> shut_down) : shut_down_(std::move(shut_down)) {}
  // The shutdown must come before the joins, or they would wait on threads that are still blocked
  // in poll or on the condition variable.
  ~Watchers() {
    shut_down_();
    for (auto& thread : threads_) thread.join();
  }
  void start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }

 private:
  std::function<void()> shut_down_;
  std::vector<std::thread> threads_;
};

}  // namespace

int Listener::run() {
  if (auto failure = recogniser_.start()) {
    recognition_failed(messages::recognition_failed(failure->description));
    return output_.status().value_or(1);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;  // the input watcher then polls
  {
    std::lock_guard lock(mutex_);
    heard_.clear();
    last_change_ = Clock::now();
  }
  try {
    // Its scope ends inside the try, so the threads are joined before the handler runs, if a
    // thread cannot be started, and before the pipe they use is closed.
    Watchers watchers([this] { shut_down(); });
    watchers.start([this] { watch_input(); });
    // Written without the lock, so it must precede the start of the silence watcher, which reads
    // it.
    started_ = Clock::now();
    watchers.start([this] { watch_silence(); });
    watchers.start([this] { close_late(); });
    recognise();
  } catch (const std::system_error& e) {
    recognition_failed(messages::recognition_failed(e.what()));
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return output_.status().value_or(0);
}

void Listener::recognise() {
  std::vector<std::int16_t> buffer(frames_per_buffer);
  for (;;) {
    // The closer may have written the final line while this thread was still busy with a buffer.
    if (output_.ended()) return;
    const ReadResult got = source_.read(buffer);
    if (got.failure) {
      recognition_failed(messages::microphone_could_not_start(*got.failure));
      return;
    }
    if (got.frames == 0) break;
    if (auto failure = recogniser_.process(std::span(buffer.data(), got.frames))) {
      recognition_failed(messages::recognition_failed(failure->description));
      return;
    }
    std::string hypothesis = recogniser_.hypothesis();
    {
      std::lock_guard lock(mutex_);
      // An unchanged transcript leaves last_change_ alone, which is how the pause builds up.
      if (hypothesis == heard_) continue;
      heard_ = hypothesis;
      last_change_ = Clock::now();
    }
    // Only this thread writes partial lines, so they leave in the order they were heard.
    output_.say_partial(hypothesis);
  }
  // The sound ran out by itself (a recording) or was stopped; either way the listening is over.
  finish();
  // finish() has already started the closer's delay, so if this call takes longer than that, the
  // closer writes what was heard instead.
  Transcript transcript = recogniser_.end();
  if (transcript.failure)
    recognition_failed(messages::recognition_failed(transcript.failure->description));
  else
    output_.say_final(transcript.text);
}

void Listener::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    source_.stop();
  }
  changed_.notify_all();
}

void Listener::recognition_failed(std::string_view description) {
  // Copied under the lock and written after it is released, so a slow reader of the output does
  // not hold up the other threads.
  std::string heard;
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    heard = heard_;
    finished = finished_;
  }
  if (finished || !heard.empty())
    output_.say_final(heard);
  else
    output_.say_error(description);
}

void Listener::watch_input() {
  // Whatever the line says, and however long it is, only its end matters; nothing is kept.
  char buffer[4096];
  for (;;) {
    pollfd ready[2] = {{input_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // poll skips a negative descriptor, so without the pipe a 100 ms timeout lets the loop look at
    // shutting_down_ instead.
    const int polled = ::poll(ready, 2, wake_[0] < 0 ? 100 : -1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;  // an input that cannot be watched counts as its end
    if (ready[1].revents != 0) return;
    if (polled == 0) {
      std::lock_guard lock(mutex_);
      if (shutting_down_) return;
      continue;
    }
    const ssize_t got = ::read(input_fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    if (std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) break;
  }
  finish();
}

void Listener::watch_silence() {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (changed_.wait_for(lock, timing_.check_every, [this] { return shutting_down_ || finished_; })) return;
      const auto now = Clock::now();
      // With the default timing, checks come every 250 ms, so a 2.5 s pause is noticed roughly 2.5
      // to 2.75 s after the last change. With nothing heard, only the limit applies.
      if (!heard_.empty() && now - last_change_ > timing_.pause) break;
      if (now - started_ > timing_.limit) break;
    }
  }
  finish();
}

void Listener::close_late() {
  std::string heard;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return shutting_down_ || finished_; });
    // Shutting down cuts the delay short, and the thread leaves without a line because run() is
    // already past recognise().
    if (changed_.wait_for(lock, timing_.closer_delay, [this] { return shutting_down_; })) return;
    heard = heard_;
  }
  output_.say_final(heard);
}

void Listener::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  changed_.notify_all();
  // The byte is never read, so the pipe stays readable and the watcher sees it even if it polls
  // later.
  if (wake_[1] >= 0) {
    const char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace orbrand_listen
