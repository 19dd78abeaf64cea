/*
 * Expands a strftime-like pattern from the fields of a LocalTime, with English month and weekday
 * names whatever the process's locale. format_time walks the pattern once, copying plain text and
 * handing numbers to append_number and weekdays to a calendar calculation. What it does not
 * recognise stays in the output as written.
 */
#include "base/time_format.hpp"

#include <chrono>
#include <cstdio>

namespace base {
namespace {

// Pads with zeros to at least `width` and does not cut longer values: 7 at width 2 gives "07",
// 2024 at width 1 gives "2024". The buffer holds any 64-bit number with its sign.
void append_number(std::string& out, std::int64_t value, int width) {
  char buffer[24];
  int n = std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
  out.append(buffer, static_cast<std::size_t>(n));
}

// The weekday of the proleptic Gregorian date, Sunday first, as the C locale names them.
unsigned weekday_of(const LocalTime& time) {
  const std::chrono::year_month_day date{std::chrono::year(time.year), std::chrono::month(time.month),
                                         std::chrono::day(time.day)};
  return std::chrono::weekday(std::chrono::sys_days(date)).c_encoding();
}

std::string_view weekday_abbreviation(const LocalTime& time) {
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return days[weekday_of(time)];
}

std::string_view weekday_name(const LocalTime& time) {
  static constexpr std::string_view days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  return days[weekday_of(time)];
}

}  // namespace

std::string format_time(std::string_view pattern, const LocalTime& time) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out;
  out.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone % at the very end has no letter after it and is copied.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    // "%-d" drops the padding, so day 5 gives "5" instead of "05". A pattern ending in "%-" is not
    // read this way, which keeps the next index within the pattern.
    const bool unpadded = pattern[i + 1] == '-' && i + 2 < pattern.size();
    const char spec = pattern[unpadded ? i + 2 : i + 1];
    const int width = unpadded ? 1 : 2;
    bool known = true;
    switch (spec) {
      case 'Y': append_number(out, time.year, unpadded ? 1 : 4); break;
      case 'm': append_number(out, time.month, width); break;
      case 'd': append_number(out, time.day, width); break;
      case 'H': append_number(out, time.hour, width); break;
      case 'M': append_number(out, time.minute, width); break;
      case 'S': append_number(out, time.second, width); break;
      case 'b':
        // The range check guards the table index; a month outside 1 to 12 leaves "%b" in the
        // output.
        if (!unpadded && time.month >= 1 && time.month <= 12) {
          out += months[time.month - 1];
        } else {
          known = false;
        }
        break;
      case 'a':
      case 'A':
        if (!unpadded && time.month >= 1 && time.month <= 12) {
          out += spec == 'a' ? weekday_abbreviation(time) : weekday_name(time);
        } else {
          known = false;
        }
        break;
      case '%':
        if (!unpadded) {
          out += '%';
        } else {
          known = false;
        }
        break;
      default: known = false;
    }
    if (!known) {
      // Just the % is consumed, so "%q" comes out as "%q", and in "%-%d" the later "%d" is still
      // expanded.
      out += '%';
      continue;  // the rest is copied character by character
    }
    // Skips the letter and any hyphen; the loop's own step passes the %.
    i += unpadded ? 2 : 1;
  }
  return out;
}

}  // namespace base
