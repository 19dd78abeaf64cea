#pragma once
// The speech recogniser of one dictation: one utterance fed buffer by buffer, whose best
// hypothesis so far can be asked after every buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orbrand_listen {

// A recogniser's failure in its own words.
struct Failure {
  std::string description;
};

// The words of the ended utterance, or why it could not be ended.
struct Transcript {
  std::string text = {};
  std::optional<Failure> failure = {};
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  virtual std::optional<Failure> start() = 0;
  virtual std::optional<Failure> process(std::span<const std::int16_t> samples) = 0;
  // The whole transcript so far (empty before any words).
  virtual std::string hypothesis() = 0;
  virtual Transcript end() = 0;
};

}  // namespace orbrand_listen
