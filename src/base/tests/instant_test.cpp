/*
 * Checks a UTC time point held as Unix seconds plus nanoseconds: writing and reading RFC 3339
 * text, range-checked arithmetic, and conversion to and from civil fields. Tables pin down exact
 * texts and error messages, while seeded random samples are compared with std::chrono's calendar
 * and with python's datetime. Two rules run through the tests: nanoseconds count forward from the
 * second even before 1970, and a result outside the years 0000 to 9999 is refused, not wrapped or
 * clamped. Most expected values are built with one helper that reports a bad input and lets the
 * test go on.
 */
#include "base/instant.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace {

using base::CivilTime;
using base::Instant;
using namespace std::chrono_literals;

// Uses EXPECT because ASSERT needs a function returning void. After a bad input the test continues
// with a default Instant, so later mismatches in the same case may only follow from this first
// failure.
Instant at(std::int64_t seconds, std::int64_t nanos = 0) {
  auto t = Instant::from_unix(seconds, nanos);
  EXPECT_TRUE(t.has_value()) << seconds << " s " << nanos << " ns";
  return t.value_or(Instant());
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing. 100,000 ns is
// 0.1 ms, so three digits would not hold it and it is written as .000100. Each text must also
// parse back to the same instant.
TEST(Instant, WritesFewestExactFractionDigits) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    std::int64_t nanos;
    const char* want;
  };
  // The row half a second before the epoch shows the representation: second -1 plus 500,000,000 ns
  // forward gives 23:59:59.500, so the nanoseconds are never negative.
  const Case cases[] = {
      {"epoch, no fraction", 0, 0, "1970-01-01T00:00:00Z"},
      {"120 ms", 1740816930, 120'000'000, "2025-03-01T08:15:30.120Z"},
      {"500 ms", 1740816930, 500'000'000, "2025-03-01T08:15:30.500Z"},
      {"1 µs", 1740816930, 1'000, "2025-03-01T08:15:30.000001Z"},
      {"100 µs is not whole ms", 1740816930, 100'000, "2025-03-01T08:15:30.000100Z"},
      {"123456 µs", 1740816930, 123'456'000, "2025-03-01T08:15:30.123456Z"},
      {"1 ns", 1740816930, 1, "2025-03-01T08:15:30.000000001Z"},
      {"all nine digits", 1740816930, 123'456'789, "2025-03-01T08:15:30.123456789Z"},
      {"last nanosecond of a second", 1740816930, 999'999'999, "2025-03-01T08:15:30.999999999Z"},
      {"half a second before the epoch", -1, 500'000'000, "1969-12-31T23:59:59.500Z"},
      {"leap day 2024", 1709164800, 0, "2024-02-29T00:00:00Z"},
      {"leap day 2000", 951782400 + 86399, 0, "2000-02-29T23:59:59Z"},
      {"1900 has no leap day", -2203977600 + 86400, 0, "1900-03-01T00:00:00Z"},
      {"year 0001", -62135596800, 0, "0001-01-01T00:00:00Z"},
      {"first instant", Instant::min_unix_seconds, 0, "0000-01-01T00:00:00Z"},
      {"last instant", Instant::max_unix_seconds, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant t = at(c.seconds, c.nanos);
    EXPECT_EQ(t.to_rfc3339(), c.want);
    // Only the last character, the Z, is replaced, so 08:15:30.120Z becomes 08:15:30.120+00:00 and
    // both writers are held to the same fraction digits.
    std::string offset_form = c.want;
    offset_form.replace(offset_form.size() - 1, 1, "+00:00");
    EXPECT_EQ(t.to_rfc3339_offset(), offset_form);
    auto back = Instant::parse_rfc3339(c.want);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(Instant::min().to_rfc3339(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(Instant::max().to_rfc3339(), "9999-12-31T23:59:59.999999999Z");
}

// The offset is subtracted to reach UTC: 09:15:30+01:00 is 08:15:30Z, and 02:45:30-05:30 is
// 08:15:30Z as well. The original offset is not kept, since the result is written back with Z.
TEST(Instant, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Digits after the ninth are cut, not rounded: .1234567899999 becomes .123456789. The range
  // applies to the UTC result, so a local time near either end is accepted when its offset leads
  // back inside. Second 60 is read as second 0 of the next minute.
  const Case cases[] = {
      {"plus one hour writes back with Z", "2025-03-01T09:15:30+01:00", "2025-03-01T08:15:30Z"},
      {"minus five thirty", "2025-03-01T02:45:30-05:30", "2025-03-01T08:15:30Z"},
      {"plus zero", "2025-03-01T08:15:30+00:00", "2025-03-01T08:15:30Z"},
      {"minus zero", "2025-03-01T08:15:30-00:00", "2025-03-01T08:15:30Z"},
      {"lower-case t and z", "2025-03-01t08:15:30z", "2025-03-01T08:15:30Z"},
      {"space between date and time", "2025-03-01 08:15:30Z", "2025-03-01T08:15:30Z"},
      {"largest offsets", "2025-03-01T23:59:30+23:59", "2025-03-01T00:00:30Z"},
      {"one fraction digit", "2025-03-01T08:15:30.1Z", "2025-03-01T08:15:30.100Z"},
      {"zero fraction is dropped", "2025-03-01T08:15:30.000000Z", "2025-03-01T08:15:30Z"},
      {"nine digits that are whole µs", "2025-03-01T08:15:30.000001000Z", "2025-03-01T08:15:30.000001Z"},
      {"digits below a nanosecond are dropped", "2025-03-01T08:15:30.1234567899999Z",
       "2025-03-01T08:15:30.123456789Z"},
      {"offset moves across the year", "2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"offset moves onto a leap day", "2024-02-29T23:00:00-02:00", "2024-03-01T01:00:00Z"},
      {"offset moves off a leap day", "2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
      {"year 0 is a leap year", "0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      {"leap day 2000", "2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"first instant", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"first instant through an offset", "0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z"},
      {"last instant", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"last instant through an offset", "9999-12-31T22:59:59.999999999-01:00", "9999-12-31T23:59:59.999999999Z"},
      {"leap second is the next minute's start", "2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"leap second with a fraction", "2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Instant::parse_rfc3339(c.text);
    // Stops before the value is used, because a refused text has no Instant to write.
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->to_rfc3339(), c.want);
  }
}

// The full message is compared, so the wording and the reported position are both part of what
// callers may rely on. A change to either has to be made here too.
TEST(Instant, RefusesMalformedAndOutOfRangeTexts) {
  struct Case {
    const char* name;
    // A std::string and not a C string, so that the text with an embedded NUL reaches the parser
    // at its full 21 bytes.
    std::string text;
    const char* want;
  };
  // Positions count bytes from 1 and name the first one that does not fit. In "2025-3-01..." the
  // month starts at byte 6 with a digit, so byte 7, the hyphen, is reported. Text that stops too
  // early is reported at its end instead. A well-formed field with a bad value is named with that
  // value and no position.
  const Case cases[] = {
      {"empty", "", "invalid RFC 3339 time: expected a four-digit year at the end of the text"},
      {"date only", "2025-03-01", "invalid RFC 3339 time: expected `T` between date and time at the end of the text"},
      {"no seconds", "2025-03-01T08:15Z", "invalid RFC 3339 time: expected `:` after the minutes at position 17"},
      {"no offset", "2025-03-01T08:15:30", "invalid RFC 3339 time: expected an offset (`Z`, `+hh:mm` or `-hh:mm`) at the end of the text"},
      {"one-digit month", "2025-3-01T08:15:30Z", "invalid RFC 3339 time: expected a two-digit month at position 7"},
      {"five-digit year", "10000-01-01T00:00:00Z", "invalid RFC 3339 time: expected `-` after the year at position 5"},
      {"negative year", "-001-01-01T00:00:00Z", "invalid RFC 3339 time: expected a four-digit year at position 1"},
      {"other separator", "2025-03-01X08:15:30Z", "invalid RFC 3339 time: expected `T` between date and time at position 11"},
      {"offset without colon", "2025-03-01T08:15:30+0100", "invalid RFC 3339 time: expected `:` in the offset at position 23"},
      {"offset hours only", "2025-03-01T08:15:30+01", "invalid RFC 3339 time: expected `:` in the offset at the end of the text"},
      {"one-digit offset hour", "2025-03-01T08:15:30+1:00", "invalid RFC 3339 time: expected a two-digit offset hour at position 22"},
      {"point without digits", "2025-03-01T08:15:30.Z", "invalid RFC 3339 time: expected a digit after the decimal point at position 21"},
      {"comma fraction", "2025-03-01T08:15:30,5Z", "invalid RFC 3339 time: expected an offset (`Z`, `+hh:mm` or `-hh:mm`) at position 20"},
      {"trailing space", "2025-03-01T08:15:30Z ", "invalid RFC 3339 time: expected the end of the text at position 21"},
      {"leading space", " 2025-03-01T08:15:30Z", "invalid RFC 3339 time: expected a four-digit year at position 1"},
      {"text after the offset", "2025-03-01T08:15:30+01:00[Europe/Oslo]", "invalid RFC 3339 time: expected the end of the text at position 26"},
      {"full-width digits", "\xEF\xBC\x92" "025-03-01T08:15:30Z", "invalid RFC 3339 time: expected a four-digit year at position 1"},
      {"embedded NUL", std::string("2025-03-01T08:15:30Z\0", 21), "invalid RFC 3339 time: expected the end of the text at position 21"},
      {"month 13", "2025-13-01T08:15:30Z", "invalid RFC 3339 time: month 13 out of range"},
      {"month 0", "2025-00-10T08:15:30Z", "invalid RFC 3339 time: month 0 out of range"},
      {"day 0", "2025-03-00T08:15:30Z", "invalid RFC 3339 time: day 0 out of range"},
      {"April 31st", "2025-04-31T08:15:30Z", "invalid RFC 3339 time: day 31 out of range"},
      {"February 29th, 2025", "2025-02-29T08:15:30Z", "invalid RFC 3339 time: day 29 out of range"},
      {"February 29th, 1900", "1900-02-29T08:15:30Z", "invalid RFC 3339 time: day 29 out of range"},
      {"February 29th, 2100", "2100-02-29T08:15:30Z", "invalid RFC 3339 time: day 29 out of range"},
      {"hour 24", "2025-03-01T24:00:00Z", "invalid RFC 3339 time: hour 24 out of range"},
      {"minute 60", "2025-03-01T08:60:00Z", "invalid RFC 3339 time: minute 60 out of range"},
      {"second 61", "2025-03-01T08:15:61Z", "invalid RFC 3339 time: second 61 out of range"},
      {"offset hour 24", "2025-03-01T08:15:30+24:00", "invalid RFC 3339 time: offset hour 24 out of range"},
      {"offset minute 60", "2025-03-01T08:15:30-01:60", "invalid RFC 3339 time: offset minute 60 out of range"},
      {"before year 0000 in UTC", "0000-01-01T00:59:59+01:00", "invalid RFC 3339 time: outside the years 0000 to 9999 in UTC"},
      {"after year 9999 in UTC", "9999-12-31T23:00:00-01:00", "invalid RFC 3339 time: outside the years 0000 to 9999 in UTC"},
      {"one minute after year 9999", "9999-12-31T23:59:59-00:01", "invalid RFC 3339 time: outside the years 0000 to 9999 in UTC"},
      {"leap second past the last instant", "9999-12-31T23:59:60Z", "invalid RFC 3339 time: outside the years 0000 to 9999 in UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Instant::parse_rfc3339(c.text);
    // The streamed text is evaluated only when this check fails, which is when a value exists, so
    // the dereference is valid.
    ASSERT_FALSE(t.ok()) << t->to_rfc3339();
    EXPECT_EQ(t.error().to_string(), c.want);
  }
}

TEST(Instant, ArithmeticIsCheckedAtTheEndsOfTheRange) {
  // The fraction is one nanosecond short of a full second, so adding 1 ns has to carry into the
  // seconds.
  const Instant mid = at(1740816930, 999'999'999);
  EXPECT_EQ(mid.plus(1ns), at(1740816931, 0));
  // 30.999999999 s less 1.000000001 s is 29.999999998 s: one whole second and one nanosecond are
  // taken off, with no borrow needed.
  EXPECT_EQ(mid.plus(-1'000'000'001ns), at(1740816929, 999'999'998));
  EXPECT_EQ(mid.plus(-1500ms), at(1740816929, 499'999'999));
  // 1500 µs is 1,500,000 ns, which comes off the fraction alone: 999,999,999 becomes 998,499,999.
  EXPECT_EQ(mid.minus(1500us), at(1740816930, 998'499'999));
  EXPECT_EQ(mid.plus(std::chrono::days(1)), at(1740816930 + 86400, 999'999'999));
  EXPECT_EQ(mid.plus(-std::chrono::hours(2)), at(1740816930 - 7200, 999'999'999));
  // Whole seconds leave the fraction untouched, so this lands on second 0 with the same
  // nanoseconds.
  EXPECT_EQ(mid.plus_seconds(-1740816930), at(0, 999'999'999));
  // Going below zero nanoseconds borrows a second: the result is second -1 with 999,999,999 ns.
  EXPECT_EQ(at(0).minus(1ns), at(-1, 999'999'999));

  // Both ends belong to the range: adding zero at the end succeeds, while one nanosecond or one
  // second further gives nullopt.
  EXPECT_EQ(Instant::max().plus(0ns), Instant::max());
  EXPECT_EQ(Instant::max().plus(1ns), std::nullopt);
  EXPECT_EQ(Instant::max().plus_seconds(1), std::nullopt);
  EXPECT_EQ(Instant::min().minus(1ns), std::nullopt);
  EXPECT_EQ(Instant::min().plus_seconds(-1), std::nullopt);
  EXPECT_EQ(Instant::min().plus(1ns)->nanos(), 1u);
  // Inputs whose conversion to seconds overflows are refused, not wrapped.
  EXPECT_EQ(mid.plus(std::chrono::seconds(std::numeric_limits<std::int64_t>::max())), std::nullopt);
  // About 9.2e15 hours times 3600 is about 3.3e19 seconds, beyond the 9.2e18 that a signed 64-bit
  // count can hold.
  EXPECT_EQ(mid.plus(std::chrono::hours(std::numeric_limits<std::int64_t>::max() / 1000)), std::nullopt);
  // The smallest 64-bit value has no positive counterpart, so subtracting cannot be done by simply
  // negating the argument.
  EXPECT_EQ(mid.minus(std::chrono::seconds(std::numeric_limits<std::int64_t>::min())), std::nullopt);
  // A plain cast of this unsigned count to a signed one would give -1 and quietly move the time
  // back by one second.
  EXPECT_EQ(mid.plus(std::chrono::duration<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())), std::nullopt);
  // The most negative nanosecond count is about 292 years, well inside the range when subtracted.
  const auto far = Instant::min().minus(std::chrono::nanoseconds::min());
  // The later lines dereference far, so the test has to stop here if it is empty.
  ASSERT_TRUE(far.has_value());
  // The gap is 2^63 ns, one more than a signed 64-bit count can hold, so there is no answer. One
  // nanosecond less gives exactly the maximum, and the reversed difference, -2^63, still fits.
  EXPECT_EQ(far->since(Instant::min()), std::nullopt);
  EXPECT_EQ(far->minus(1ns)->since(Instant::min()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Instant::min().since(*far), std::chrono::nanoseconds::min());
  // 2^63 ns is 9,223,372,036 whole seconds and 854,775,808 ns.
  EXPECT_EQ(far->unix_seconds(), Instant::min_unix_seconds + 9223372036);
  EXPECT_EQ(far->nanos(), 854775808u);

  EXPECT_EQ(at(10, 0).since(at(9, 999'999'999)), 1ns);
  // 9 s less 10.0000005 s is -1.0000005 s, so the sign covers the seconds and the fraction
  // together.
  EXPECT_EQ(at(9, 0).since(at(10, 500)), -1'000'000'500ns);
  EXPECT_EQ(Instant::max().since(Instant::min()), std::nullopt);
  // Whole seconds are rounded down, not towards zero. The true differences are 0.999999999 s and
  // -0.999999999 s, which give 0 here and -1 in the reversed case below.
  EXPECT_EQ(at(10, 0).seconds_since(at(9, 1)), 0);
  EXPECT_EQ(at(9, 1).seconds_since(at(10, 0)), -1);
  // The full range is far too long for a nanosecond count but fits easily in seconds, so this
  // difference always has an answer.
  EXPECT_EQ(Instant::max().seconds_since(Instant::min()), Instant::max_unix_seconds - Instant::min_unix_seconds);

  // Order goes by the seconds first and by the nanoseconds only within the same second: -1 s with
  // a nearly full fraction is still before 0.
  EXPECT_LT(at(-1, 999'999'999), at(0, 0));
  EXPECT_LT(at(5, 1), at(5, 2));
  EXPECT_GT(Instant::max(), at(Instant::max_unix_seconds, 999'999'998));
}

// Unlike civil fields, the nanoseconds here may be negative or exceed a second; they are carried.
// -1 ns becomes second -1 with 999,999,999 ns, and 2,500,000,000 ns becomes 2 s and 500,000,000
// ns.
TEST(Instant, ConstructsFromUnixTimeAndCarriesNanoseconds) {
  EXPECT_EQ(Instant::from_unix(0, -1), at(-1, 999'999'999));
  EXPECT_EQ(Instant::from_unix(0, 2'500'000'000), at(2, 500'000'000));
  // The carry of one second would overflow the 64-bit seconds, so it must be refused before the
  // addition can wrap.
  EXPECT_EQ(Instant::from_unix(std::numeric_limits<std::int64_t>::max(), 1'000'000'000), std::nullopt);
  EXPECT_EQ(Instant::from_unix(Instant::max_unix_seconds + 1), std::nullopt);
  // The fraction does not help: the instant is still one nanosecond before the first one allowed.
  EXPECT_EQ(Instant::from_unix(Instant::min_unix_seconds - 1, 999'999'999), std::nullopt);
  EXPECT_EQ(Instant::from_unix(Instant::min_unix_seconds, 0), Instant::min());

  EXPECT_EQ(Instant::from_unix_millis(1645557742000)->to_rfc3339(), "2022-02-22T19:22:22Z");
  EXPECT_EQ(Instant::from_unix_millis(-1), at(-1, 999'000'000));
  EXPECT_EQ(at(-1, 999'000'000).unix_millis(), -1);
  // Milliseconds are rounded down as well. One nanosecond before the epoch is millisecond -1, not
  // 0, and 1.001999999 s is millisecond 1001.
  EXPECT_EQ(at(-1, 999'999'999).unix_millis(), -1);
  EXPECT_EQ(at(1, 1'999'999).unix_millis(), 1001);
  EXPECT_EQ(Instant::from_unix_millis(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  // The last instant loses its final 999,999 ns in milliseconds, so it comes back with 999,000,000
  // ns and not as Instant::max().
  EXPECT_EQ(Instant::from_unix_millis(Instant::max().unix_millis()), at(Instant::max_unix_seconds, 999'000'000));

  EXPECT_EQ(Instant::from_sys_seconds(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29)), at(1709164800));
  // The conversion to whole seconds drops the 5 ns.
  EXPECT_EQ(at(1709164800, 5).to_sys_seconds().time_since_epoch().count(), 1709164800);
}

// The reading must lie between two readings of the system clock. The bounds are inclusive because
// all three often fall in the same millisecond; a clock set back in between would break the check.
TEST(Instant, NowFollowsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const Instant now = Instant::now();
  const auto after = std::chrono::system_clock::now();
  const auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(now.unix_millis(), ms(before));
  EXPECT_LE(now.unix_millis(), ms(after));
}

TEST(Instant, CivilFieldsAgreeWithTheStandardCalendar) {
  // std::chrono's calendar is an independent implementation of the proleptic Gregorian rules.
  std::mt19937_64 rng(7);
  // Seconds are drawn from the whole range, so most samples fall before 1970, where rounding in
  // the wrong direction would show.
  std::uniform_int_distribution<std::int64_t> seconds(Instant::min_unix_seconds, Instant::max_unix_seconds);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 20000; ++i) {
    const Instant t = at(seconds(rng), nanos(rng));
    const CivilTime c = t.to_civil();
    const auto sys = t.to_sys_seconds();
    // floor, not duration_cast, which rounds towards zero. For second -1 floor gives day -1,
    // 1969-12-31, and a time of 23:59:59; a cast would give day 0 and a negative time of day.
    const auto day = std::chrono::floor<std::chrono::days>(sys);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(sys - day);
    // ASSERT stops at the first sample that disagrees, where EXPECT could report up to 20,000 of
    // them.
    ASSERT_EQ(c.year, static_cast<int>(ymd.year()));
    ASSERT_EQ(c.month, static_cast<unsigned>(ymd.month()));
    ASSERT_EQ(c.day, static_cast<unsigned>(ymd.day()));
    ASSERT_EQ(c.hour, hms.hours().count());
    ASSERT_EQ(c.minute, hms.minutes().count());
    ASSERT_EQ(c.second, hms.seconds().count());
    ASSERT_EQ(c.nanos, t.nanos());
    // The way back is tested on the same sample, from the civil fields and from the text, so both
    // must keep all nine fraction digits.
    ASSERT_EQ(Instant::from_civil(c), t);
    auto back = Instant::parse_rfc3339(t.to_rfc3339());
    ASSERT_TRUE(back.ok()) << t.to_rfc3339();
    ASSERT_EQ(*back, t);
  }

  struct Bad {
    const char* name;
    CivilTime civil;
  };
  // Civil fields are refused, never normalised: February 29th, 2023 does not turn into March 1st,
  // and a full 1,000,000,000 ns is not carried as from_unix does. Second 60 is refused here too,
  // although the text parser accepts it.
  const Bad bad[] = {
      {"year -1", {-1, 12, 31, 23, 59, 59, 0}},
      {"year 10000", {10000, 1, 1, 0, 0, 0, 0}},
      {"month 0", {2025, 0, 1, 0, 0, 0, 0}},
      {"month 13", {2025, 13, 1, 0, 0, 0, 0}},
      {"day 0", {2025, 1, 0, 0, 0, 0, 0}},
      {"February 29th, 2023", {2023, 2, 29, 0, 0, 0, 0}},
      {"hour 24", {2025, 1, 1, 24, 0, 0, 0}},
      {"minute 60", {2025, 1, 1, 0, 60, 0, 0}},
      {"leap second", {2016, 12, 31, 23, 59, 60, 0}},
      {"a whole second of nanoseconds", {2025, 1, 1, 0, 0, 0, 1'000'000'000}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(Instant::from_civil(b.civil), std::nullopt);
  }
  EXPECT_EQ(Instant::from_civil({9999, 12, 31, 23, 59, 59, 999'999'999}), Instant::max());
  EXPECT_EQ(Instant::from_civil({0, 1, 1, 0, 0, 0, 0}), Instant::min());
  EXPECT_EQ(Instant::from_civil({2024, 2, 29, 0, 0, 0, 0}), at(1709164800));
}

// "+00:00" makes this work where Z would not. In ASCII "+" sorts before "." and before the digits,
// so 08:15:30+00:00 comes before 08:15:30.120+00:00. Z sorts after both and would put the whole
// second behind its own fractions.
TEST(Instant, StoreFormSortsAsTime) {
  // Plain text order of the "+00:00" form must be time order, fractions of any length included.
  std::vector<Instant> times = {at(1740816930), at(1740816930, 1), at(1740816930, 1'000), at(1740816930, 120'000'000),
                                at(1740816930, 999'999'999), at(1740816931), at(-1, 500'000'000), Instant::min(),
                                Instant::max()};
  for (const auto& a : times) {
    // Each pair is compared in both orders, and each time with itself, where neither side may be
    // less.
    for (const auto& b : times) {
      EXPECT_EQ(a < b, a.to_rfc3339_offset() < b.to_rfc3339_offset()) << a.to_rfc3339() << " " << b.to_rfc3339();
    }
  }
}

// Python's datetime reads what we write, and we read what it writes in any offset.
TEST(InstantOracle, PythonDatetimeAgrees) {
  REQUIRE_PYTHON_MODULE("datetime");
  // An R line asks for the epoch seconds and microseconds of a text we wrote; any other line asks
  // for python's text of a time in a given offset. In a negative timedelta only the days are
  // negative, so seconds and microseconds count forward, as they do in Instant.
  const char* script = R"(
import sys, datetime as d
utc = d.timezone.utc
epoch = d.datetime(1970, 1, 1, tzinfo=utc)
out = []
for line in sys.stdin:
    kind, *f = line.split()
    if kind == "R":
        t = d.datetime.fromisoformat(f[0])
        delta = t - epoch
        out.append(f"{delta.days * 86400 + delta.seconds} {delta.microseconds}")
    else:
        s, us, minutes, spec = int(f[0]), int(f[1]), int(f[2]), f[3]
        t = epoch + d.timedelta(seconds=s, microseconds=us)
        out.append(t.astimezone(d.timezone(d.timedelta(minutes=minutes))).isoformat(timespec=spec))
print("\n".join(out))
)";
  // Keep a day from either end so that every offset stays inside Python's years 1 to 9999.
  const std::int64_t first = -62135596800 + 86400;
  // An offset moves the local date by less than a day, so one day of distance from the end is
  // enough.
  const std::int64_t last = Instant::max_unix_seconds - 86400;
  std::mt19937_64 rng(2025);
  std::uniform_int_distribution<std::int64_t> seconds(first, last);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<std::uint32_t> below(0, 999'999'999);
  // The widest offset is 23:59 either way, 1439 minutes, the largest the parser accepts.
  std::uniform_int_distribution<int> offset(-(23 * 60 + 59), 23 * 60 + 59);

  struct Sample {
    Instant t;
    int offset_minutes;
    int spec;
  };
  std::vector<Sample> samples;
  std::ostringstream input;
  // The order matters: a sample's spec indexes this list and also the list of kept fractions
  // further down.
  const char* specs[] = {"auto", "seconds", "milliseconds", "microseconds"};
  for (int i = 0; i < 400; ++i) {
    std::uint32_t nanos = below(rng);
    // Purely random nanoseconds would nearly always need nine digits. Cutting them gives whole
    // seconds, milliseconds and microseconds their share: 123,456,789 becomes 0, 123,000,000 or
    // 123,456,000, so all four fraction lengths get written.
    switch (kind(rng)) {
      case 0: nanos = 0; break;
      case 1: nanos -= nanos % 1'000'000; break;
      case 2: nanos -= nanos % 1'000; break;
      default: break;
    }
    // Every eighth sample has offset zero, which a random choice among 2879 offsets would rarely
    // hit.
    const Sample s{at(seconds(rng), nanos), i % 8 == 0 ? 0 : offset(rng), i % 4};
    samples.push_back(s);
    // Each sample sends three lines, two to read and one to write. The loop over the answers
    // relies on this order and number.
    input << "R " << s.t.to_rfc3339() << "\n";
    input << "R " << s.t.to_rfc3339_offset() << "\n";
    input << "W " << s.t.unix_seconds() << " " << s.t.nanos() / 1000 << " " << s.offset_minutes << " "
          << specs[s.spec] << "\n";
  }
  const auto result = testing_support::python(script, {}, input.str());
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::istringstream lines(result.out);
  for (const auto& s : samples) {
    SCOPED_TRACE(s.t.to_rfc3339());
    // Once for the text ending in Z and once for the one ending in +00:00; both must name the same
    // instant.
    for (int form = 0; form < 2; ++form) {
      std::int64_t py_seconds = 0;
      std::uint32_t py_micros = 0;
      ASSERT_TRUE(lines >> py_seconds >> py_micros);
      EXPECT_EQ(py_seconds, s.t.unix_seconds());
      // Python keeps microseconds and drops finer digits.
      EXPECT_EQ(py_micros, s.t.nanos() / 1000);
    }
    // python's ISO text has a T and no space between date and time, so it arrives as a single
    // token.
    std::string python_text;
    ASSERT_TRUE(lines >> python_text);
    SCOPED_TRACE(python_text);
    auto read = Instant::parse_rfc3339(python_text);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    // Python's text holds what its timespec keeps of the fraction.
    const std::uint32_t kept[] = {s.t.nanos() / 1000 * 1000, 0, s.t.nanos() / 1'000'000 * 1'000'000,
                                  s.t.nanos() / 1000 * 1000};
    // The fraction is cut and not rounded up, so the seconds match under every timespec, and the
    // random offset must cancel out completely. For 123,456,789 ns the kept values are
    // 123,456,000, 0, 123,000,000 and 123,456,000.
    EXPECT_EQ(read->unix_seconds(), s.t.unix_seconds());
    EXPECT_EQ(read->nanos(), kept[s.spec]);
    // Writing and reading once more must change nothing. A refused text falls back to the default
    // Instant and shows as a mismatch.
    EXPECT_EQ(Instant::parse_rfc3339(read->to_rfc3339()).value_or(Instant()), *read);
  }
  std::string rest;
  // Leftover output would mean that the answers and the samples had gone out of step.
  EXPECT_FALSE(lines >> rest) << "unexpected output " << rest;
}

}  // namespace
