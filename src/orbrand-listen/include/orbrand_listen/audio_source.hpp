#pragma once
// Where the sound of one dictation comes from: 16 kHz mono signed 16-bit samples, read a buffer
// at a time by the listener's thread and stopped, once, from whichever thread ends the listening.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orbrand_listen {

inline constexpr unsigned sample_rate = 16000;
inline constexpr std::size_t frames_per_buffer = 1024;

struct ReadResult {
  std::size_t frames = 0;               // 0 without a failure: the sound has ended (stopped, or run out)
  std::optional<std::string> failure = {};  // the capture broke; the system's description
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills the front of `buffer` and says how much; blocks for at most about one buffer's time
  // once stop() has been called.
  virtual ReadResult read(std::span<std::int16_t> buffer) = 0;
  // Safe from any thread; later reads give the end of the sound.
  virtual void stop() = 0;
};

}  // namespace orbrand_listen
