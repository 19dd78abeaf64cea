#pragma once
// The lines the engine logs in this test program, through one capture of the "orbrand_engine"
// logger registered before anything logs; a test reads the lines since its own mark.

#include <string>
#include <string_view>
#include <vector>

#include "testing/log_capture.hpp"

namespace engine_test {

class EngineLog {
 public:
  EngineLog() : mark_(capture().lines().size()) {}
  // "level message" each, since the mark.
  std::vector<std::string> lines() const {
    auto all = capture().lines();
    if (mark_ >= all.size()) return {};
    std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
    for (auto& line : since)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return since;
  }
  bool logged(std::string_view text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static const testing_support::LogCapture& capture() {
    static const testing_support::LogCapture lines("orbrand_engine", 20000, "%l %v");
    return lines;
  }
  std::size_t mark_;
};

}  // namespace engine_test
