/*
 * Converts instants between Unix counts, calendar fields and RFC 3339 text. An instant is held as
 * whole seconds, negative before 1970, plus a nanosecond part that counts forward from that
 * second. from_unix brings raw counts into this form and checks the range, and the clock,
 * millisecond, addition and parsing paths end in it; from_civil checks its fields instead and
 * builds the value directly. Writing goes through to_civil and format, and reading through Reader,
 * a cursor whose steps either advance or give an error.
 */
#include "base/instant.hpp"

#include <time.h>

#include <string>

#include "civil.hpp"

namespace base {
namespace {

using civil::civil_from_days;
using civil::days_from_civil;
using civil::days_in_month;
using civil::floor_div;
using civil::seconds_per_day;

// Fills the buffer from the right, so 7 at width 2 gives "07". A value with more digits than
// `width` would lose its leading ones, and `width` must not exceed the 20 bytes of the buffer.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

std::string format(const Instant& t, std::string_view offset) {
  const CivilTime c = t.to_civil();
  std::string out;
  out.reserve(40);
  append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, c.hour, 2);
  out += ':';
  append_digits(out, c.minute, 2);
  out += ':';
  append_digits(out, c.second, 2);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 ns gives
  // ".500", 120,000 ns ".000120" and 1,500 ns ".000001500". Whole seconds get no fraction.
  if (c.nanos != 0) {
    out += '.';
    if (c.nanos % 1'000'000 == 0) {
      append_digits(out, c.nanos / 1'000'000, 3);
    } else if (c.nanos % 1'000 == 0) {
      append_digits(out, c.nanos / 1'000, 6);
    } else {
      append_digits(out, c.nanos, 9);
    }
  }
  out += offset;
  return out;
}

// A cursor over the text being read; errors name the 1-based position.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // The NUL given at the end is no digit, so digit checks need no end test of their own. literal
  // and accept do test for the end, as they compare with a character the caller chooses.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::size_t position() const { return pos_ + 1; }

  Error error(std::string_view what) const {
    if (at_end()) return fail("invalid RFC 3339 time: expected " + std::string(what) + " at the end of the text");
    return fail("invalid RFC 3339 time: expected " + std::string(what) + " at position " +
                std::to_string(position()));
  }

  // Reads exactly `count` digits. On failure the cursor stays at the offending character, so the
  // error names its position.
  Result<std::uint32_t> digits(int count, std::string_view what) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') return error(what);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      ++pos_;
    }
    return value;
  }

  Result<void> literal(char c, std::string_view what) {
    if (peek() != c || at_end()) return error(what);
    ++pos_;
    return {};
  }

  bool accept(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }

  bool accept_digit(std::uint32_t& digit) {
    const char c = peek();
    if (c < '0' || c > '9') return false;
    digit = static_cast<std::uint32_t>(c - '0');
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Names the value rather than a position, because the cursor has already moved past the field.
Error out_of_range(std::string_view field, std::uint32_t value) {
  return fail("invalid RFC 3339 time: " + std::string(field) + " " + std::to_string(value) + " out of range");
}

}  // namespace

Instant Instant::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix(ts.tv_sec, ts.tv_nsec).value_or(Instant());
}

std::optional<Instant> Instant::from_unix(std::int64_t seconds, std::int64_t nanos) {
  // Flooring keeps the rest non-negative: 5 s and -1 ns carry -1, giving 4 s and 999,999,999 ns.
  const std::int64_t carry = floor_div(nanos, nanos_per_second);
  const std::int64_t rest = nanos - carry * nanos_per_second;
  std::int64_t total = 0;
  if (__builtin_add_overflow(seconds, carry, &total)) return std::nullopt;
  if (total < min_unix_seconds || total > max_unix_seconds) return std::nullopt;
  return Instant(total, static_cast<std::uint32_t>(rest));
}

std::optional<Instant> Instant::from_unix_millis(std::int64_t millis) {
  // The remainder is taken with % so that seconds * 1000 is never formed: it overflows at INT64_MIN.
  std::int64_t rem = millis % 1000;
  // C++ gives the remainder the sign of the dividend, while the seconds are floored. For -1 ms the
  // remainder becomes 999, matching second -1.
  if (rem < 0) rem += 1000;
  return from_unix(floor_div(millis, 1000), rem * 1'000'000);
}

std::optional<Instant> Instant::from_civil(const CivilTime& c) {
  // The month is tested before days_in_month is asked about it. Second 60 is refused here, though
  // parse_rfc3339 takes it.
  if (c.year < 0 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 59 ||
      c.nanos >= nanos_per_second) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(c.year, c.month, c.day);
  return Instant(days * seconds_per_day + c.hour * 3600 + c.minute * 60 + c.second, c.nanos);
}

// Rounds towards the earlier millisecond on both sides of 1970: 1 ns before it is held as -1 s and
// 999,999,999 ns, which gives -1.
std::int64_t Instant::unix_millis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

CivilTime Instant::to_civil() const {
  // Flooring keeps the time of day non-negative: second -1 is day -1 at 86,399 s, so 23:59:59 on
  // 31 December 1969.
  const std::int64_t days = floor_div(seconds_, seconds_per_day);
  const auto of_day = static_cast<std::uint32_t>(seconds_ - days * seconds_per_day);
  const civil::Date date = civil_from_days(days);
  return CivilTime{static_cast<std::int32_t>(date.year), date.month, date.day, of_day / 3600,
                   of_day / 60 % 60, of_day % 60, nanos_};
}

std::optional<Instant> Instant::plus_parts(std::int64_t seconds, std::int64_t nanos) const {
  std::int64_t total = 0;
  if (__builtin_add_overflow(seconds_, seconds, &total)) return std::nullopt;
  // |nanos| is below a second, so the sum stays far inside 64 bits.
  return from_unix(total, static_cast<std::int64_t>(nanos_) + nanos);
}

std::optional<std::chrono::nanoseconds> Instant::since(Instant earlier) const {
  // Both lie inside the range, so the difference of seconds cannot overflow.
  const std::int64_t seconds = seconds_ - earlier.seconds_;
  // Widened to signed 64 bits first, since the difference may be negative.
  const std::int64_t nanos = static_cast<std::int64_t>(nanos_) - earlier.nanos_;
  std::int64_t total = 0;
  // Signed 64-bit nanoseconds span about 292 years, so valid instants further apart give nothing;
  // seconds_since still works for them.
  if (__builtin_mul_overflow(seconds, std::int64_t{nanos_per_second}, &total)) return std::nullopt;
  if (__builtin_add_overflow(total, nanos, &total)) return std::nullopt;
  return std::chrono::nanoseconds(total);
}

std::int64_t Instant::seconds_since(Instant earlier) const {
  // Rounds down: from 1.9 s to 3.1 s is 3 - 1 - 1 = 1, and the other way round is -2.
  return seconds_ - earlier.seconds_ - (nanos_ < earlier.nanos_ ? 1 : 0);
}

std::string Instant::to_rfc3339() const { return format(*this, "Z"); }

std::string Instant::to_rfc3339_offset() const { return format(*this, "+00:00"); }

// The layout is read to its end before date and time are range checked, so "2024-13-01" fails for
// its missing `T`, not its month.
Result<Instant> Instant::parse_rfc3339(std::string_view text) {
  Reader in(text);
  const std::uint32_t year = TRY(in.digits(4, "a four-digit year"));
  TRY(in.literal('-', "`-` after the year"));
  const std::uint32_t month = TRY(in.digits(2, "a two-digit month"));
  TRY(in.literal('-', "`-` after the month"));
  const std::uint32_t day = TRY(in.digits(2, "a two-digit day"));
  if (!in.accept('T') && !in.accept('t') && !in.accept(' ')) return in.error("`T` between date and time");
  const std::uint32_t hour = TRY(in.digits(2, "a two-digit hour"));
  TRY(in.literal(':', "`:` after the hour"));
  const std::uint32_t minute = TRY(in.digits(2, "two-digit minutes"));
  TRY(in.literal(':', "`:` after the minutes"));
  const std::uint32_t second = TRY(in.digits(2, "two-digit seconds"));

  std::uint32_t nanos = 0;
  if (in.accept('.')) {
    std::uint32_t digit = 0;
    if (!in.accept_digit(digit)) return in.error("a digit after the decimal point");
    int taken = 0;
    do {
      // Digits past the ninth are below a nanosecond and dropped.
      if (taken < 9) {
        nanos = nanos * 10 + digit;
        ++taken;
      }
    } while (in.accept_digit(digit));
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight more
    // factors of ten make 500,000,000.
    for (; taken < 9; ++taken) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (!in.accept('Z') && !in.accept('z')) {
    std::int64_t sign = 0;
    if (in.accept('+')) {
      sign = 1;
    } else if (in.accept('-')) {
      sign = -1;
    } else {
      return in.error("an offset (`Z`, `+hh:mm` or `-hh:mm`)");
    }
    const std::uint32_t offset_hour = TRY(in.digits(2, "a two-digit offset hour"));
    TRY(in.literal(':', "`:` in the offset"));
    const std::uint32_t offset_minute = TRY(in.digits(2, "two-digit offset minutes"));
    if (offset_hour > 23) return out_of_range("offset hour", offset_hour);
    if (offset_minute > 59) return out_of_range("offset minute", offset_minute);
    offset_seconds = sign * (offset_hour * 3600 + offset_minute * 60);
  }
  if (!in.at_end()) return in.error("the end of the text");

  if (month < 1 || month > 12) return out_of_range("month", month);
  if (day < 1 || day > days_in_month(year, month)) return out_of_range("day", day);
  if (hour > 23) return out_of_range("hour", hour);
  if (minute > 59) return out_of_range("minute", minute);
  // 60 is a leap second; without leap seconds on the time line it is the next minute's start.
  if (second > 60) return out_of_range("second", second);

  const std::int64_t local =
      days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00
  // UTC. This can push valid fields out of range, as 9999-12-31T23:30:00-01:00 does.
  auto instant = from_unix(local - offset_seconds, nanos);
  if (!instant) return fail("invalid RFC 3339 time: outside the years 0000 to 9999 in UTC");
  return *instant;
}

}  // namespace base
