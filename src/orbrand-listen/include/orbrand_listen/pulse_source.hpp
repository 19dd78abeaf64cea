#pragma once
// Sound from the default capture source of the sound server (PulseAudio, or PipeWire's pulse
// server), resampled by the server to 16 kHz mono.

#include <memory>
#include <optional>
#include <string>

#include "orbrand_listen/audio_source.hpp"

namespace orbrand_listen {

struct OpenedSource {
  std::unique_ptr<AudioSource> source;
  bool no_microphone = false;        // no server to reach, or no capture source on it
  std::optional<std::string> failure;  // the stream could not start; the server's description
};

OpenedSource open_pulse_source();

}  // namespace orbrand_listen
