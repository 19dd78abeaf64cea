#include "orbrand_gateway/undo.hpp"

#include <cstdint>

namespace orbrand_gateway {

std::optional<std::chrono::seconds> undo_window_from(std::optional<std::string_view> text, base::Instant now) {
  if (!text) return default_undo_window;
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return default_undo_window;
  // A number past the largest count still reads as a whole number, which only matters for its
  // sign: any negative number turns the window off.
  bool too_large = false;
  std::int64_t seconds = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return default_undo_window;
    if (__builtin_mul_overflow(seconds, 10, &seconds) || __builtin_add_overflow(seconds, c - '0', &seconds))
      too_large = true;
  }
  if (negative || (!too_large && seconds == 0)) return std::nullopt;
  // A window whose end no instant can hold is as unusable as text that does not read.
  if (too_large || !now.plus_seconds(seconds)) return default_undo_window;
  return std::chrono::seconds(seconds);
}

}  // namespace orbrand_gateway
