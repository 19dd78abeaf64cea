/*
 * Builds the error texts by joining a fixed lead and a detail into a new string, so the result
 * does not depend on the views passed in.
 */
#include "orbrand_listen/messages.hpp"

namespace orbrand_listen::messages {

namespace {

std::string joined(std::string_view lead, std::string_view detail) {
  std::string text(lead);
  text += detail;
  return text;
}

// A failure the library told nothing about keeps the lead alone.
std::string explained(std::string_view lead, std::string_view description) {
  // The lead "speech recognition failed" with the description "bad frame" gives "speech
  // recognition failed: bad frame"; without a description the colon goes too.
  return description.empty() ? std::string(lead) : joined(joined(lead, ": "), description);
}

}  // namespace

std::string does_not_know(std::string_view locale) { return joined("speech recognition does not know ", locale); }

std::string recognition_could_not_start(std::string_view description) {
  return explained("speech recognition could not start", description);
}

std::string recognition_failed(std::string_view description) {
  return explained("speech recognition failed", description);
}

std::string microphone_could_not_start(std::string_view description) {
  return joined("the microphone could not start: ", description);
}

}  // namespace orbrand_listen::messages
