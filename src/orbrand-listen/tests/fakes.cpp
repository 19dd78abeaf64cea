/*
 * Runs one real listener over scripted sound and recognition and gathers what came of it.
 * dictate() hands the listener a pipe as input and a memory file for its lines, feeds the pipe
 * from a separate thread while run() blocks, then reads the file back and splits it. Both fakes
 * keep their counters and times under a mutex, so one thread can stop or release them while
 * another waits inside them. The overload taking the fakes also ties the end hook to release() and
 * copies the stop details into the outcome.
 */
#include "fakes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "orbrand_listen/output.hpp"

namespace orbrand_listen_test {

using namespace std::chrono_literals;

FakeSource::FakeSource(Clock::duration pace, std::optional<int> fail_at_read)
    : pace_(pace), fail_at_read_(fail_at_read) {}

orbrand_listen::ReadResult FakeSource::read(std::span<std::int16_t> buffer) {
  std::unique_lock lock(mutex_);
  // reads_ counts only reads that delivered sound: with 30 here, 29 reads succeed and the 30th
  // fails. The count then stays at 29, so later reads fail as well.
  if (fail_at_read_ && reads_ + 1 == *fail_at_read_) return {.frames = 0, .failure = "Connection terminated"};
  // Waiting on the condition rather than sleeping lets stop() cut the pace short, and a read after
  // stop() returns at once with no frames and no failure.
  stopped_changed_.wait_for(lock, pace_, [this] { return stops_ > 0; });
  if (stops_ > 0) return {};
  ++reads_;
  std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
  return {.frames = buffer.size(), .failure = std::nullopt};
}

void FakeSource::stop() {
  std::lock_guard lock(mutex_);
  // The time is that of the first stop; repeats raise the count but do not move it.
  if (++stops_ == 1) stopped_at_ = Clock::now();
  stopped_changed_.notify_all();
}

int FakeSource::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

std::optional<Clock::time_point> FakeSource::stopped_at() const {
  std::lock_guard lock(mutex_);
  return stopped_at_;
}

std::optional<orbrand_listen::Failure> FakeRecogniser::start() {
  if (script_.fail_start) return orbrand_listen::Failure{"no decoder"};
  return std::nullopt;
}

std::optional<orbrand_listen::Failure> FakeRecogniser::process(std::span<const std::int16_t>) {
  std::lock_guard lock(mutex_);
  ++buffers_;
  // A failing buffer is counted but leaves the hypothesis and its time of change as they were.
  if (script_.fail_at_buffer && buffers_ == *script_.fail_at_buffer) return orbrand_listen::Failure{"search failed"};
  std::string next = script_.hypothesis(buffers_);
  // The time moves only when the text differs, so it marks where a pause began. While the script
  // gives empty text from the start it stays unset.
  if (next != current_) {
    current_ = std::move(next);
    last_change_ = Clock::now();
  }
  return std::nullopt;
}

std::string FakeRecogniser::hypothesis() {
  std::lock_guard lock(mutex_);
  return current_;
}

orbrand_listen::Transcript FakeRecogniser::end() {
  std::unique_lock lock(mutex_);
  switch (script_.ending) {
    case Ending::Fail:
      return {.text = {}, .failure = orbrand_listen::Failure{"end of utterance failed"}};
    case Ending::Never:
      // The wait lets go of the mutex, so release() and hypothesis() can get in meanwhile. The
      // time limit keeps an unreleased run from hanging for good.
      released_changed_.wait_for(lock, 30s, [this] { return released_; });
      return {.text = "too late", .failure = std::nullopt};
    case Ending::Deliver:
      break;
  }
  return {.text = script_.final_text.value_or(current_), .failure = std::nullopt};
}

void FakeRecogniser::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  released_changed_.notify_all();
}

std::optional<Clock::time_point> FakeRecogniser::last_change() const {
  std::lock_guard lock(mutex_);
  return last_change_;
}

namespace {

// Writing left the shared file offset at the end, so it must go back to the start or nothing would
// be read.
std::string read_back(int fd) {
  std::string all;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(got));
  return all;
}

}  // namespace

Outcome dictate(orbrand_listen::AudioSource& source, orbrand_listen::Recogniser& recogniser,
                orbrand_listen::Timing timing, const Input& input, std::function<void()> on_end) {
  Outcome outcome;
  const int lines = ::memfd_create("lines", MFD_CLOEXEC);
  int pipe[2];
  if (lines < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no descriptors for a dictation";
    return outcome;
  }
  std::mutex ended_mutex;
  orbrand_listen::Output output(lines, [&](int status) {
    std::lock_guard lock(ended_mutex);
    outcome.ended_with = status;
    ++outcome.ends;
    outcome.ended_at = Clock::now();
    // With the fakes this calls release(), so an end() held by Ending::Never can return without
    // waiting out its 30 seconds.
    if (on_end) on_end();
  });
  orbrand_listen::Listener listener(source, recogniser, output, pipe[0], timing);
  // Input the listener no longer reads after its line is left in the pipe once the run is over.
  std::atomic<bool> over = false;
  ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
  // Input may be larger than a pipe holds, so it has to be written while run() is reading.
  std::thread feeder([&, write_end = pipe[1]] {
    std::this_thread::sleep_for(input.after);
    std::string_view rest = input.bytes;
    while (!rest.empty() && !over) {
      const ssize_t wrote = ::write(write_end, rest.data(), rest.size());
      if (wrote > 0) {
        rest.remove_prefix(static_cast<std::size_t>(wrote));
      } else if (wrote < 0 && errno == EAGAIN) {
        // Waiting at most 50 ms at a time lets the loop notice `over` even when nobody drains the
        // pipe.
        pollfd ready{write_end, POLLOUT, 0};
        ::poll(&ready, 1, 50);
      } else {
        break;
      }
    }
    // Without this close the write end stays open until after the join, so the listener meets no
    // end of input during the run.
    if (input.close) ::close(write_end);
  });
  outcome.started = Clock::now();
  outcome.status = listener.run();
  // This must come before the join, or a feeder facing a full pipe would never leave its loop.
  over = true;
  feeder.join();
  if (!input.close) ::close(pipe[1]);
  ::close(pipe[0]);
  outcome.out = read_back(lines);
  ::close(lines);
  std::string_view rest = outcome.out;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    outcome.lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // Text after the last feed still counts as a line: "a\nb" gives "a" and "b", "a\n" just "a".
  if (!rest.empty()) outcome.lines.emplace_back(rest);
  return outcome;
}

Outcome dictate(FakeSource& source, FakeRecogniser& recogniser, orbrand_listen::Timing timing, const Input& input) {
  Outcome outcome = dictate(static_cast<orbrand_listen::AudioSource&>(source),
                            static_cast<orbrand_listen::Recogniser&>(recogniser), timing, input,
                            [&recogniser] { recogniser.release(); });
  outcome.stopped_at = source.stopped_at();
  outcome.stops = source.stops();
  return outcome;
}

}  // namespace orbrand_listen_test
