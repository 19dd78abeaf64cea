/*
 * Reads headerless 16-bit samples from a file as an audio source. The file is opened on
 * construction, but a failure to open surfaces only at read(), which reports it on each call.
 */
#include "orbrand_listen/file_source.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orbrand_listen {

namespace {

class FileSource : public AudioSource {
 public:
  explicit FileSource(const std::filesystem::path& path) : path_(path.string()) {
    file_ = std::fopen(path_.c_str(), "rbe");
    // Copied at once, as later calls may overwrite errno.
    if (file_ == nullptr) open_error_ = std::strerror(errno);
  }
  ~FileSource() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  ReadResult read(std::span<std::int16_t> buffer) override {
    if (file_ == nullptr) return {.frames = 0, .failure = path_ + ": " + open_error_};
    if (stopped_) return {};
    // The samples are little-endian on disk, as they are in memory on the machines this runs on.
    const std::size_t frames = std::fread(buffer.data(), sizeof(std::int16_t), buffer.size(), file_);
    // Samples read before an error are delivered first; the failure is reported once a read yields
    // nothing.
    if (frames == 0 && std::ferror(file_)) return {.frames = 0, .failure = path_ + ": read error"};
    return {.frames = frames, .failure = std::nullopt};
  }

  void stop() override { stopped_ = true; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::string open_error_;
  std::atomic<bool> stopped_ = false;
};

}  // namespace

std::unique_ptr<AudioSource> open_file_source(const std::filesystem::path& path) {
  return std::make_unique<FileSource>(path);
}

}  // namespace orbrand_listen
