/*
 * Checks the two instants month_period gives as a month's bounds: the local midnight that starts
 * it and the one that starts the next month, both compared as UTC text. One test walks a fixed
 * table of zones and dates; the other sends zones and years to Python and compares month by month.
 * month_period takes only a year and a month, so both tests put the zone in place with ScopedTz
 * before the call. No value is expected when either midnight does not exist or falls outside the
 * years 0000 to 9999 in UTC.
 */
#include "orbrand_ipc/month_period.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>

#include "testing/support.hpp"

namespace {

using orbrand_ipc::month_period;

using testing_support::ScopedTz;

TEST(MonthPeriod, BoundsInTheLocalZone) {
  struct Case {
    const char* name;
    const char* tz;
    std::int32_t year;
    std::uint32_t month;
    std::optional<std::pair<const char*, const char*>> want;
  };
  // Oslo's March 2025 starts at 23:00Z the day before (one hour ahead of UTC) and ends at 22:00Z
  // (two hours ahead in summer). Havana's midnight of 1 November 2015 comes at 04:00Z and again at
  // 05:00Z; the earlier one counts.
  const Case cases[] = {
      {"UTC March", "UTC", 2025, 3, std::pair{"2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"}},
      {"Oslo March spans the spring change", "Europe/Oslo", 2025, 3, std::pair{"2025-02-28T23:00:00Z", "2025-03-31T22:00:00Z"}},
      {"December ends in the next year", "Europe/Oslo", 2024, 12, std::pair{"2024-11-30T23:00:00Z", "2024-12-31T23:00:00Z"}},
      {"leading colon", ":America/New_York", 2024, 2, std::pair{"2024-02-01T05:00:00Z", "2024-03-01T05:00:00Z"}},
      {"Havana skips the midnight that ends March", "America/Havana", 2012, 3, std::nullopt},
      {"and the one that starts April", "America/Havana", 2012, 4, std::nullopt},
      {"Havana repeats 1 November midnight: the earlier", "America/Havana", 2015, 11,
       std::pair{"2015-11-01T04:00:00Z", "2015-12-01T05:00:00Z"}},
      {"month 13", "UTC", 2025, 13, std::nullopt},
      {"month 0", "UTC", 2025, 0, std::nullopt},
      {"year 0 in UTC", "UTC", 0, 1, std::pair{"0000-01-01T00:00:00Z", "0000-02-01T00:00:00Z"}},
      {"year 0 east of Greenwich starts before the range", "Asia/Tokyo", 0, 1, std::nullopt},
      {"year 0 west of Greenwich", "America/New_York", 0, 1, std::pair{"0000-01-01T04:56:02Z", "0000-02-01T04:56:02Z"}},
      {"December 9999 ends after the range", "UTC", 9999, 12, std::nullopt},
      {"November 9999", "UTC", 9999, 11, std::pair{"9999-11-01T00:00:00Z", "9999-12-01T00:00:00Z"}},
      {"year 10000", "UTC", 10000, 1, std::nullopt},
      {"year -1", "UTC", -1, 12, std::nullopt},
      {"largest year", "UTC", std::numeric_limits<std::int32_t>::max(), 12, std::nullopt},
      {"smallest year", "UTC", std::numeric_limits<std::int32_t>::min(), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    auto got = month_period(c.year, c.month);
    // A failed assert leaves the test, so c.want is not dereferenced below when only one side has
    // a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first.to_rfc3339(), c.want->first);
    EXPECT_EQ(got->second.to_rfc3339(), c.want->second);
  }
}

// Python's zoneinfo gives the first instant of each local midnight that exists.
TEST(MonthPeriod, AgreesWithPythonZoneinfo) {
  REQUIRE_PYTHON_MODULE("zoneinfo");
  const char* zones[] = {"Europe/Oslo", "America/Havana", "America/Sao_Paulo", "Asia/Tehran", "Australia/Lord_Howe",
                         "Pacific/Apia", "America/St_Johns"};
  const int years[] = {1970, 1999, 2011, 2012, 2015, 2024, 2037};
  std::ostringstream input;
  // The output names neither zone nor year, so the reading loops below must go through both in
  // this same order.
  for (const char* z : zones) {
    for (int y : years) input << z << ' ' << y << '\n';
  }
  // Month 13 is January of the next year: (13 - 1) // 12 adds one year and 12 % 12 + 1 gives 1. A
  // midnight that the clocks skip comes back from UTC as another wall time and prints none.
  const char* script = R"(
import sys, datetime, zoneinfo
utc = datetime.timezone.utc
for line in sys.stdin:
    name, year = line.split()
    z = zoneinfo.ZoneInfo(name)
    out = []
    for month in range(1, 14):
        y, m = int(year) + (month - 1) // 12, (month - 1) % 12 + 1
        wall = datetime.datetime(y, m, 1)
        first = wall.replace(tzinfo=z, fold=0)
        exists = first.astimezone(utc).astimezone(z).replace(tzinfo=None) == wall
        out.append(first.astimezone(utc).strftime('%Y-%m-%dT%H:%M:%SZ') if exists else 'none')
    print(' '.join(out))
)";
  auto run = testing_support::python(script, {}, input.str());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream out(run.out);
  for (const char* z : zones) {
    ScopedTz tz(z);
    for (int y : years) {
      std::vector<std::string> midnights(13);
      for (auto& m : midnights) out >> m;
      // Fails when the output holds fewer than 13 words for this zone and year.
      ASSERT_TRUE(out);
      for (std::uint32_t month = 1; month <= 12; ++month) {
        SCOPED_TRACE(std::string(z) + " " + std::to_string(y) + "-" + std::to_string(month));
        auto got = month_period(y, month);
        const std::string& start = midnights[month - 1];
        // December, month 12, ends at midnights[12], the extra thirteenth entry.
        const std::string& end = midnights[month];
        ASSERT_EQ(got.has_value(), start != "none" && end != "none");
        if (!got) continue;
        EXPECT_EQ(got->first.to_rfc3339(), start);
        EXPECT_EQ(got->second.to_rfc3339(), end);
      }
    }
  }
}

}  // namespace
