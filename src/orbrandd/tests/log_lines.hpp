#pragma once
// The lines the daemon's code logs in this test program, through one capture of the "orbrandd"
// logger registered before anything logs. Lines of earlier tests stay, so a test counts from a
// mark it takes first.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testing/log_capture.hpp"

namespace orbrandd_test {

class LogLines {
 public:
  // Marks the lines logged so far as seen.
  LogLines();
  // The lines logged since the mark, "level message" each.
  std::vector<std::string> lines() const;
  // How many lines since the mark hold the text.
  std::size_t count(std::string_view text) const;
  bool logged(std::string_view text) const { return count(text) > 0; }
  // Waits, bounded, until a line since the mark holds the text.
  bool wait_for(std::string_view text, int seconds = 60) const;

 private:
  std::size_t mark_;
};

}  // namespace orbrandd_test
