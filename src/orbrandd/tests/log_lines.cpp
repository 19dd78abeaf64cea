/*
 * Keeps one capture for the whole test program and gives each LogLines object a starting index
 * into its growing list of lines; counting and waiting both go through lines(), which copies what
 * came after that index.
 */
#include "log_lines.hpp"

#include <chrono>
#include <thread>

namespace orbrandd_test {
namespace {

constexpr std::size_t kept = 20000;  // the ring keeps room for every line up front

const testing_support::LogCapture& capture() {
  static const testing_support::LogCapture lines("orbrandd", kept, "%l %v");
  return lines;
}

}  // namespace

LogLines::LogLines() : mark_(capture().lines().size()) {}

std::vector<std::string> LogLines::lines() const {
  auto all = capture().lines();
  // Nothing new since the mark gives an empty list.
  if (mark_ >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
}

std::size_t LogLines::count(std::string_view text) const {
  std::size_t found = 0;
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) ++found;
  return found;
}

bool LogLines::wait_for(std::string_view text, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!logged(text)) {
    // Checked only after a failed look, so even a limit of zero seconds looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orbrandd_test
