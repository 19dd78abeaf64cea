#pragma once
// Sound from a file of raw 16 kHz mono signed 16-bit little-endian samples, read as fast as the
// reader asks: a recording stands in for the microphone in tests and measurements.

#include <filesystem>
#include <memory>

#include "orbrand_listen/audio_source.hpp"

namespace orbrand_listen {

std::unique_ptr<AudioSource> open_file_source(const std::filesystem::path& path);

}  // namespace orbrand_listen
