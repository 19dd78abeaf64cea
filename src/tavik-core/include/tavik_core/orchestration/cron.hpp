#pragma once
// The cron reader: five fields (minute hour day month weekday) in the standard meaning, with
// lists, ranges, steps, the names jan–dec and sun–sat, and the marks L (last), W (nearest
// weekday) and # (nth weekday). It knows nothing of time zones: it matches wall-clock times.
//
// Weekday 0 and 7 are both Sunday. `5/15` is every 15th from 5 to the end of the field. As the
// traditional cron daemon reads them, a day field whose text starts with `*` (`*`, `*/2`)
// restricts nothing and any other (`1-31`, `0-6`) restricts; when both day fields restrict, a
// day matches when either does (the 13th or a Friday), otherwise both must.
// `15W` is the Monday–Friday nearest the 15th within its month, `LW` the last Monday–Friday,
// `5L` the last Friday, `5#3` the third Friday.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tavik_core::orchestration {

// A wall-clock date and time without a zone, to the second.
struct LocalDateTime {
  int year = 1970;
  unsigned month = 1;   // 1–12
  unsigned day = 1;     // 1–31
  unsigned hour = 0;    // 0–23
  unsigned minute = 0;  // 0–59
  unsigned second = 0;  // 0–59
  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

class CronExpression {
 public:
  // How far ahead the search looks. Wide enough for 29 February across a skipped leap year
  // (2096 to 2104) and for rare weekday marks; small enough that an expression that never
  // matches (31 February) gives up quickly.
  static constexpr int search_years = 100;

  // The first wall-clock minute at or after `from` that matches (its seconds are 0), or none
  // within `search_years` years or before the end of year 9999.
  std::optional<LocalDateTime> first_match_from(const LocalDateTime& from) const;

  friend bool operator==(const CronExpression&, const CronExpression&) = default;

 private:
  friend base::Result<CronExpression> read_cron(std::string_view text);

  // Bit n set when day n of the month matches both day fields as they combine.
  std::uint32_t matching_days(int year, unsigned month) const;
  // The first matching (hour, minute) at or after the given one on a matching day.
  std::optional<std::pair<unsigned, unsigned>> first_time_from(unsigned hour, unsigned minute) const;

  std::uint64_t minutes_ = 0;   // bit n: minute n
  std::uint32_t hours_ = 0;     // bit n: hour n
  std::uint32_t days_ = 0;      // bit n: day of the month n
  std::uint16_t months_ = 0;    // bit n: month n (1–12)
  std::uint8_t weekdays_ = 0;   // bit n: weekday n, 0 = Sunday
  bool last_day_ = false;           // L: the last day of the month
  bool last_workday_ = false;       // LW: the last Monday–Friday of the month
  std::uint32_t nearest_workday_ = 0;  // bit n: nW, the Monday–Friday nearest day n
  std::uint8_t last_weekdays_ = 0;     // bit n: nL, the last weekday n of the month
  std::uint64_t nth_weekdays_ = 0;     // bit 5 * w + n - 1: w#n, the nth weekday w of the month
  // Both day fields restricted: a day matches when either field does; otherwise both must.
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

// Reads the five fields. On failure the message describes the fault in the reader's own words
// (e.g. "61 is out of range 0-59 in the minute field"), without a prefix.
base::Result<CronExpression> read_cron(std::string_view text);

// The check a schedule's cron text gets before it is stored, with the messages users see:
// "Use five cron fields: minute hour day month weekday" unless there are exactly five fields
// (so nicknames and six- or seven-field forms fail here), else "Invalid cron expression: "
// followed by the reader's description.
base::Result<CronExpression> cron_schedule(std::string_view expr);

}  // namespace tavik_core::orchestration
