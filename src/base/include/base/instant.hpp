#pragma once
// A UTC instant with nanosecond precision over the years 0000 to 9999, and its RFC 3339 text.
//
// Stored as whole seconds since the Unix epoch plus nanoseconds, so the range is not limited the
// way a 64-bit nanosecond count is (that one ends in 2262). Arithmetic is checked: a result
// outside the range is nothing, never a wrapped value.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace base {

// A date and time of day in UTC. No leap seconds: `second` is 0 to 59.
struct CivilTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;   // 1 to 12
  std::uint32_t day = 1;     // 1 to the length of the month
  std::uint32_t hour = 0;    // 0 to 23
  std::uint32_t minute = 0;  // 0 to 59
  std::uint32_t second = 0;  // 0 to 59
  std::uint32_t nanos = 0;   // 0 to 999,999,999

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Instant {
 public:
  static constexpr std::int64_t min_unix_seconds = -62167219200;  // 0000-01-01T00:00:00Z
  static constexpr std::int64_t max_unix_seconds = 253402300799;  // 9999-12-31T23:59:59Z
  static constexpr std::uint32_t nanos_per_second = 1'000'000'000;

  // The Unix epoch, 1970-01-01T00:00:00Z.
  constexpr Instant() = default;

  static constexpr Instant min() { return Instant(min_unix_seconds, 0); }
  static constexpr Instant max() { return Instant(max_unix_seconds, nanos_per_second - 1); }

  // The system's real-time clock.
  static Instant now();

  // Seconds since the Unix epoch plus nanoseconds; `nanos` may be negative or a second or more
  // and is carried into the seconds. Nothing when the result is outside the range.
  static std::optional<Instant> from_unix(std::int64_t seconds, std::int64_t nanos = 0);
  static std::optional<Instant> from_unix_millis(std::int64_t millis);
  // Nothing when a field is out of its range (February 30th, hour 24, ...) or the year is
  // outside 0 to 9999.
  static std::optional<Instant> from_civil(const CivilTime& civil);
  static std::optional<Instant> from_sys_seconds(std::chrono::sys_seconds t) {
    return from_unix(t.time_since_epoch().count());
  }

  std::int64_t unix_seconds() const { return seconds_; }
  // The fraction of the second, 0 to 999,999,999.
  std::uint32_t nanos() const { return nanos_; }
  // Whole milliseconds since the Unix epoch, rounded towards the past.
  std::int64_t unix_millis() const;
  CivilTime to_civil() const;
  // The whole second, for the calendar and time-zone library.
  std::chrono::sys_seconds to_sys_seconds() const { return std::chrono::sys_seconds(std::chrono::seconds(seconds_)); }

  // The instant moved by a duration (negative moves back); nothing outside the range. Takes any
  // duration counted in whole seconds or in an exact part of a second (ms, µs, ns).
  template <class Rep, class Period>
  std::optional<Instant> plus(std::chrono::duration<Rep, Period> d) const;
  template <class Rep, class Period>
  std::optional<Instant> minus(std::chrono::duration<Rep, Period> d) const;
  std::optional<Instant> plus_seconds(std::int64_t seconds) const { return plus_parts(seconds, 0); }

  // This instant minus `earlier`, in nanoseconds; nothing when that does not fit (about 292 years).
  std::optional<std::chrono::nanoseconds> since(Instant earlier) const;
  // This instant minus `earlier` in whole seconds, rounded towards the past. Always fits.
  std::int64_t seconds_since(Instant earlier) const;

  // "2025-03-01T08:15:30Z", with ".120", ".000001" or ".123456789" before the Z when there is a
  // fraction: 3, 6 or 9 digits, the fewest that hold it exactly.
  std::string to_rfc3339() const;
  // The same text ending in "+00:00" instead of "Z". Texts of this form sort as their instants.
  std::string to_rfc3339_offset() const;

  // RFC 3339 date-time with any offset ("Z", "z", "+01:00", "-05:30"), converted to UTC. The
  // separator may be "T", "t" or a space; fraction digits beyond nanoseconds are dropped; a leap
  // second (":60") reads as the first moment of the next minute.
  static Result<Instant> parse_rfc3339(std::string_view text);

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
  friend constexpr bool operator==(const Instant&, const Instant&) = default;

 private:
  constexpr Instant(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  // Adds whole seconds and nanoseconds (either sign, |nanos| below a second), checked.
  std::optional<Instant> plus_parts(std::int64_t seconds, std::int64_t nanos) const;

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

namespace detail {
// A duration as whole seconds plus nanoseconds of the same sign; nothing when the seconds
// overflow (far outside any instant's range anyway).
template <class Rep, class Period>
std::optional<std::pair<std::int64_t, std::int64_t>> split_duration(std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep>, "Instant arithmetic takes integral durations");
  constexpr bool whole_seconds = Period::den == 1;
  constexpr bool part_of_second = Period::num == 1 && Instant::nanos_per_second % Period::den == 0;
  static_assert(whole_seconds || part_of_second,
                "Instant arithmetic takes durations of whole seconds or an exact part of a second");
  std::int64_t count = 0;
  if (__builtin_add_overflow(d.count(), 0, &count)) return std::nullopt;
  if constexpr (whole_seconds) {
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(count, static_cast<std::int64_t>(Period::num), &seconds)) return std::nullopt;
    return std::pair{seconds, std::int64_t{0}};
  } else {
    constexpr auto per_second = static_cast<std::int64_t>(Period::den);
    constexpr auto nanos_per_unit = static_cast<std::int64_t>(Instant::nanos_per_second / Period::den);
    return std::pair{count / per_second, (count % per_second) * nanos_per_unit};
  }
}
}  // namespace detail

template <class Rep, class Period>
std::optional<Instant> Instant::plus(std::chrono::duration<Rep, Period> d) const {
  auto parts = detail::split_duration(d);
  if (!parts) return std::nullopt;
  return plus_parts(parts->first, parts->second);
}

template <class Rep, class Period>
std::optional<Instant> Instant::minus(std::chrono::duration<Rep, Period> d) const {
  auto parts = detail::split_duration(d);
  // Negating the seconds of the most negative duration overflows only for whole-second
  // durations, and those are out of range anyway.
  if (!parts || parts->first == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return plus_parts(-parts->first, -parts->second);
}

}  // namespace base
