#include "orbrand_listen/pulse_source.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <string>

namespace orbrand_listen {

namespace {

std::string describe(int error) {
  const char* text = ::pa_strerror(error);
  return text != nullptr ? text : "error " + std::to_string(error);
}

class PulseSource : public AudioSource {
 public:
  explicit PulseSource(pa_simple* stream) : stream_(stream) {}
  ~PulseSource() override { close(); }

  // A blocking read cannot be woken, so the stop is seen at the next buffer: 64 ms at the most.
  ReadResult read(std::span<std::int16_t> buffer) override {
    if (stopped_) {
      close();
      return {};
    }
    if (stream_ == nullptr) return {};
    int error = 0;
    if (::pa_simple_read(stream_, buffer.data(), buffer.size_bytes(), &error) < 0)
      return {.frames = 0, .failure = describe(error)};
    return {.frames = buffer.size(), .failure = std::nullopt};
  }

  void stop() override { stopped_ = true; }

 private:
  void close() {
    if (stream_ != nullptr) ::pa_simple_free(stream_);
    stream_ = nullptr;
  }

  pa_simple* stream_;
  std::atomic<bool> stopped_ = false;
};

// The answers of a server that is not there, or has nothing to record from.
bool means_no_microphone(int error) {
  switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONTERMINATED:
      return true;
    default:
      return false;
  }
}

}  // namespace

OpenedSource open_pulse_source() {
  const pa_sample_spec format{.format = PA_SAMPLE_S16LE, .rate = sample_rate, .channels = 1};
  // Fragments of one buffer, so the server hands over sound as it comes rather than in the
  // seconds-long blocks it chooses for a recording stream by default.
  pa_buffer_attr buffering{};
  buffering.maxlength = static_cast<std::uint32_t>(-1);
  buffering.tlength = static_cast<std::uint32_t>(-1);
  buffering.prebuf = static_cast<std::uint32_t>(-1);
  buffering.minreq = static_cast<std::uint32_t>(-1);
  buffering.fragsize = static_cast<std::uint32_t>(frames_per_buffer * sizeof(std::int16_t));
  int error = 0;
  pa_simple* stream = ::pa_simple_new(nullptr, "orbrand-listen", PA_STREAM_RECORD, nullptr, "dictation", &format,
                                      nullptr, &buffering, &error);
  OpenedSource opened;
  if (stream == nullptr) {
    opened.no_microphone = means_no_microphone(error);
    opened.failure = describe(error);
    return opened;
  }
  opened.source = std::make_unique<PulseSource>(stream);
  return opened;
}

}  // namespace orbrand_listen
