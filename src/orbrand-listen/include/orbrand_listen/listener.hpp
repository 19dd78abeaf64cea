#pragma once
// One dictation from the opened sound to its final or error line: the capture feeds the
// recogniser on the calling thread, while three threads end the listening: the input watcher (a
// line or the end of standard input), the silence watcher (a pause after some words, or the time
// limit) and the closer (the final line when the recogniser stays silent after the stop).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "orbrand_listen/audio_source.hpp"
#include "orbrand_listen/output.hpp"
#include "orbrand_listen/recogniser.hpp"

namespace orbrand_listen {

using Clock = std::chrono::steady_clock;

struct Timing {
  Clock::duration check_every = std::chrono::milliseconds(250);
  // Listening stops once something was heard and the transcript stood still this long.
  Clock::duration pause = std::chrono::milliseconds(2500);
  Clock::duration limit = std::chrono::seconds(120);
  // How long after the stop the recogniser may take to deliver the last words.
  Clock::duration closer_delay = std::chrono::seconds(3);
};

class Listener {
 public:
  // `input_fd` is read for the one line that stops the listening; it is not closed.
  Listener(AudioSource& source, Recogniser& recogniser, Output& output, int input_fd, Timing timing = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens until a final or error line is out and every thread is joined; the exit status.
  int run();

  // Stops the sound, once; later calls do nothing. The recogniser's utterance is ended by the
  // thread that feeds it, right after its current buffer.
  void finish();

  // A failure of the recognition or the capture: with nothing heard before the stop it is the
  // error line, otherwise the final line with what was heard.
  void recognition_failed(std::string_view description);

 private:
  void recognise();
  void watch_input();
  void watch_silence();
  void close_late();
  void shut_down();

  AudioSource& source_;
  Recogniser& recogniser_;
  Output& output_;
  int input_fd_;
  Timing timing_;
  int wake_[2] = {-1, -1};  // the input watcher's poll wakes on its read end at shut-down

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string heard_;
  Clock::time_point last_change_;
  bool finished_ = false;
  bool shutting_down_ = false;
  Clock::time_point started_;
};

}  // namespace orbrand_listen
