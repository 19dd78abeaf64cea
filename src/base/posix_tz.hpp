#pragma once
// The POSIX TZ rule a zone file carries in its footer ("CET-1CEST,M3.5.0,M10.5.0/3"): the zone's
// clock for every instant after the last transition the file lists. The tz database writes
// transitions only up to 2037 and leaves later years to this rule, which the tz library ignores.
// Private to base: local_zone.cpp and the tests use it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base::posix_tz {

// The day of a year a clock change falls on, and the local time of day it happens.
struct ChangeRule {
  enum class Form {
    julian,      // "Jn": day 1 to 365, 29 February never counted
    zero_based,  // "n": day 0 to 365, 29 February counted
    month_week,  // "Mm.w.d": weekday d (0 Sunday to 6) of week w (1 to 4, 5 the last) of month m
  };
  Form form = Form::month_week;
  int day = 0;    // n of "Jn" and "n", d of "Mm.w.d"
  int month = 0;  // "Mm.w.d" only
  int week = 0;   // "Mm.w.d" only
  // Seconds after the local midnight that starts the day, -167 to 167 hours: 24:00 means
  // midnight at the day's end.
  std::int32_t time = 2 * 3600;

  friend bool operator==(const ChangeRule&, const ChangeRule&) = default;
};

struct Rule {
  struct Dst {
    std::string name;
    std::int32_t offset = 0;  // seconds east of UTC
    ChangeRule start;         // told in standard time
    ChangeRule end;           // told in daylight-saving time

    friend bool operator==(const Dst&, const Dst&) = default;
  };

  std::string std_name;
  std::int32_t std_offset = 0;  // seconds east of UTC (the text counts west as positive)
  std::optional<Dst> dst;

  // The offset from UTC at an instant.
  std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Reads a whole TZ rule: std name and offset, then optionally a daylight-saving name, its offset
// (one hour ahead of standard when left out) and the start and end of daylight-saving time.
// Names are three or more letters, or "<...>" around letters, digits, "+" and "-". Change times
// take the wider range ("/-1", "/26") that zone files of version 3 may use.
Result<Rule> parse(std::string_view text);

// What follows a zone file's transitions.
struct ZoneFileTail {
  // The last transition the file lists; nothing when it lists none.
  std::optional<std::chrono::sys_seconds> last_transition;
  // The footer's TZ rule as text; empty when the file gives none (version 1, or an empty footer).
  std::string footer;
};

// Reads the 64-bit part of a TZif file (version 2 or later). Nothing when the bytes are not a
// whole TZif file.
std::optional<ZoneFileTail> zone_file_tail(std::string_view file);

}  // namespace base::posix_tz
