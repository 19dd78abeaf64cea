#pragma once
// Stand-ins for the sound and the recogniser, and one dictation run with them: the listener's
// timing rules are checked against these, the real engine against a recording.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orbrand_listen/audio_source.hpp"
#include "orbrand_listen/listener.hpp"
#include "orbrand_listen/recogniser.hpp"
#include "testing/support.hpp"

namespace orbrand_listen_test {

using orbrand_listen::Clock;

// Buffers of silence, one every `pace`, until stopped; or a broken capture at one read.
class FakeSource : public orbrand_listen::AudioSource {
 public:
  explicit FakeSource(Clock::duration pace = std::chrono::milliseconds(2), std::optional<int> fail_at_read = {});
  orbrand_listen::ReadResult read(std::span<std::int16_t> buffer) override;
  void stop() override;

  int stops() const;
  std::optional<Clock::time_point> stopped_at() const;

 private:
  Clock::duration pace_;
  std::optional<int> fail_at_read_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_changed_;
  int reads_ = 0;
  int stops_ = 0;
  std::optional<Clock::time_point> stopped_at_;
};

enum class Ending { Deliver, Fail, Never };

struct Script {
  // The hypothesis after the n-th buffer (counted from 1).
  std::function<std::string(int buffer)> hypothesis = [](int) { return std::string(); };
  bool fail_start = false;
  std::optional<int> fail_at_buffer = {};
  Ending ending = Ending::Deliver;
  std::optional<std::string> final_text = {};  // what end() delivers; the last hypothesis when absent
};

class FakeRecogniser : public orbrand_listen::Recogniser {
 public:
  explicit FakeRecogniser(Script script) : script_(std::move(script)) {}
  std::optional<orbrand_listen::Failure> start() override;
  std::optional<orbrand_listen::Failure> process(std::span<const std::int16_t> samples) override;
  std::string hypothesis() override;
  orbrand_listen::Transcript end() override;

  // Lets an end() that never delivers return (what it returns then must not be written).
  void release();
  std::optional<Clock::time_point> last_change() const;

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  int buffers_ = 0;
  std::string current_;
  std::optional<Clock::time_point> last_change_;
};

// What is written to standard input, and when.
struct Input {
  std::string bytes = {};
  bool close = false;
  Clock::duration after = std::chrono::milliseconds(0);
};

struct Outcome {
  int status = -1;
  std::optional<int> ended_with;  // the status the output's end hook was given
  int ends = 0;                   // how often the end hook ran
  std::optional<Clock::time_point> ended_at;
  std::string out;
  std::vector<std::string> lines;  // without their line feeds
  Clock::time_point started;
  std::optional<Clock::time_point> stopped_at;
  int stops = 0;
};

// One dictation through the listener, its lines written to a memory file.
Outcome dictate(orbrand_listen::AudioSource& source, orbrand_listen::Recogniser& recogniser,
                orbrand_listen::Timing timing, const Input& input, std::function<void()> on_end = {});
// The same with the stand-ins, whose stop is noted in the outcome.
Outcome dictate(FakeSource& source, FakeRecogniser& recogniser, orbrand_listen::Timing timing, const Input& input);

}  // namespace orbrand_listen_test

// Skips the test (or fails it under CI=true) when a file of an installed package is missing.
#define REQUIRE_FILE(path)                                                                           \
  do {                                                                                               \
    if (!std::filesystem::exists(path)) {                                                            \
      if (::testing_support::in_ci()) FAIL() << "missing " << (path) << " (see packages.txt)";      \
      GTEST_SKIP() << "skipped: missing " << (path) << " (see packages.txt)";                      \
    }                                                                                                \
  } while (0)

namespace orbrand_listen_test {

}  // namespace orbrand_listen_test
