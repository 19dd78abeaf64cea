/*
 * Checks format_time in two ways: against a table of patterns with the text written out by hand,
 * and against the output of the system's date program for a spread of instants.
 */
#include "base/time_format.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/support.hpp"

namespace {

using base::format_time;
using base::LocalTime;

TEST(TimeFormat, Patterns) {
  // Every field but the year is a single digit, so padding shows: %d gives 05 where %-d gives 5.
  const LocalTime march{2025, 3, 5, 4, 7, 9};
  struct Case {
    const char* pattern;
    LocalTime time;
    const char* want;
  };
  const Case cases[] = {
      {"%b %-d at %H:%M", {2025, 3, 5, 14, 30, 0}, "Mar 5 at 14:30"},
      {"%d.%m.%Y", march, "05.03.2025"},
      {"%-d.%-m. kl. %H:%M:%S", march, "5.3. kl. 04:07:09"},
      {"%Y-%m-%d", {99, 12, 31, 0, 0, 0}, "0099-12-31"},
      {"%b", {2025, 12, 1, 0, 0, 0}, "Dec"},
      {"%a %d.%m. %H:%M", {2025, 3, 5, 4, 7, 9}, "Wed 05.03. 04:07"},
      {"%a", {2024, 2, 29, 0, 0, 0}, "Thu"},
      {"%a", {-1, 12, 31, 0, 0, 0}, "Fri"},  // before year 0 the weekdays keep their cycle
      {"%-a", march, "%-a"},
      {"%A %Y-%m-%d %H:%M", {2026, 3, 29, 3, 0, 0}, "Sunday 2026-03-29 03:00"},
      {"%A", {2024, 2, 29, 0, 0, 0}, "Thursday"},
      {"%A", {2025, 3, 1, 0, 0, 0}, "Saturday"},
      {"%-A", march, "%-A"},
      {"100%%", march, "100%"},
      {"%q %-q %", march, "%q %-q %"},  // unknown and unfinished sequences stay
      {"%-", march, "%-"},
      {"", march, ""},
      {"blåbær %-d", march, "blåbær 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(format_time(c.pattern, c.time), c.want);
  }
}

// GNU date in the C locale gives the same text for every conversion we support.
TEST(TimeFormat, AgreesWithGnuDate) {
  REQUIRE_PROGRAM("/usr/bin/date");
  const char* pattern = "%a|%A|%b|%-d|%-m|%d|%m|%Y|%H|%M|%S|%%";
  // Seconds since the epoch, picked at edges: -86400 is the last day of 1969, 951782399 the last
  // second of 28 February 2000, 1709164800 the start of 29 February 2024.
  const std::int64_t instants[] = {0, 1741185000, 951782399, 1000000000, 1709164800, 253402300799,
                                   -86400, 1325203200, 1704067200, 1735603200, 1751241600};
  // With -f - date reads one instant per line and prints one line for each, so the answers come
  // back in the order of instants.
  std::ostringstream input;
  for (auto t : instants) input << '@' << t << '\n';
  // The C locale fixes the English names and TZ the zone, whatever the machine is set to.
  auto run = testing_support::run({"/usr/bin/date", "-f", "-", std::string("+") + pattern}, input.str(),
                                  {"LC_ALL=C", "TZ=UTC"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream out(run.out);
  const base::TimeZone utc;
  for (auto t : instants) {
    SCOPED_TRACE(t);
    std::string line;
    // Stops at a missing line instead of comparing against empty text.
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(format_time(pattern, utc.local_time(std::chrono::sys_seconds(std::chrono::seconds(t)))), line);
  }
}

}  // namespace
