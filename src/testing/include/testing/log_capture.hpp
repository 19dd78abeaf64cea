#pragma once
// Captures what one named spdlog logger writes, so a test can check that a line was logged.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

class LogCapture {
 public:
  // Registers the logger `name` at debug level, writing `pattern` into a ring of `capacity` lines.
  // The library under test must look its logger up by that name (spdlog::get) after this runs.
  LogCapture(const std::string& name, std::size_t capacity, const std::string& pattern = "%v")
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
    auto logger = std::make_shared<spdlog::logger>(name, sink_);
    logger->set_level(spdlog::level::debug);
    logger->set_pattern(pattern);
    // A logger the code under test already made by that name (an earlier test in the same
    // program) gives way, so later lookups find the capture.
    spdlog::drop(name);
    spdlog::register_logger(logger);
  }

  // Whether any kept line holds the text.
  bool logged(std::string_view text) const {
    for (const auto& line : sink_->last_formatted())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace testing_support
