#include "base/local_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "testing/support.hpp"

namespace {

using base::LocalTime;
using base::TimeZone;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    if (value) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TimeZone zone(const char* name) {
  auto z = TimeZone::named(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(TimeZone());
}

sys_seconds at(std::int64_t unix_seconds) { return sys_seconds(seconds(unix_seconds)); }

TEST(LocalZone, TzNamesTheZoneElseTheSystemZone) {
  std::string fallback;
  {
    ScopedTz tz(nullptr);
    fallback = base::local_zone().name();
  }
  EXPECT_FALSE(fallback.empty());
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"Europe/Oslo", "Europe/Oslo"},
      {":Europe/Oslo", "Europe/Oslo"},
      {"GB", "GB"},
      {"Etc/UTC", "Etc/UTC"},
      {"America/Havana", "America/Havana"},
      {"europe/oslo", fallback},  // names are exact
      {"Nowhere/Land", fallback},
      {"", fallback},
      {":", fallback},
      {"CET-1CEST,M3.5.0,M10.5.0/3", fallback},  // a rule, not a name
      {"../../../etc/passwd", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(base::local_zone().name(), c.want);
  }
}

TEST(LocalZone, UtcWhenNamedNothing) {
  TimeZone utc;
  EXPECT_EQ(utc.name(), "UTC");
  EXPECT_EQ(utc.offset_at(at(1'700'000'000)), seconds(0));
  EXPECT_FALSE(TimeZone::named("").has_value());
  EXPECT_FALSE(TimeZone::named("Mars/Olympus").has_value());
}

TEST(LocalZone, InstantOfWallClockTimes) {
  struct Case {
    const char* name;
    const char* zone;
    LocalTime time;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"Oslo winter", "Europe/Oslo", {2025, 1, 15, 12, 0, 0}, 1736938800},
      {"Oslo summer", "Europe/Oslo", {2025, 7, 1, 0, 0, 0}, 1751320800},
      {"Oslo spring gap", "Europe/Oslo", {2025, 3, 30, 2, 30, 0}, std::nullopt},
      {"Oslo autumn repeat takes the first", "Europe/Oslo", {2025, 10, 26, 2, 30, 0}, 1761438600},
      {"Havana skipped midnight", "America/Havana", {2012, 4, 1, 0, 0, 0}, std::nullopt},
      {"Havana repeated midnight", "America/Havana", {2015, 11, 1, 0, 0, 0}, 1446350400},
      {"Apia skipped day", "Pacific/Apia", {2011, 12, 30, 12, 0, 0}, std::nullopt},
      {"Lord Howe half-hour gap", "Australia/Lord_Howe", {2024, 10, 6, 2, 15, 0}, std::nullopt},
      {"UTC year 0", "Etc/UTC", {0, 1, 1, 0, 0, 0}, -62167219200},
      {"UTC year 9999 end", "Etc/UTC", {9999, 12, 31, 23, 59, 59}, 253402300799},
      {"month 13", "Etc/UTC", {2025, 13, 1, 0, 0, 0}, std::nullopt},
      {"month 0", "Etc/UTC", {2025, 0, 1, 0, 0, 0}, std::nullopt},
      {"29 February in a common year", "Etc/UTC", {2025, 2, 29, 0, 0, 0}, std::nullopt},
      {"29 February 2000", "Etc/UTC", {2000, 2, 29, 0, 0, 0}, 951782400},
      {"hour 24", "Etc/UTC", {2025, 1, 1, 24, 0, 0}, std::nullopt},
      {"second 60", "Etc/UTC", {2025, 1, 1, 0, 0, 60}, std::nullopt},
      {"year beyond the library", "Europe/Oslo", {40000, 1, 1, 0, 0, 0}, std::nullopt},
      {"year far before", "Europe/Oslo", {-40000, 1, 1, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = zone(c.zone).instant_of(c.time);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->time_since_epoch().count(), *c.want);
  }
  // The default zone is UTC and needs no database.
  EXPECT_EQ(TimeZone().instant_of({1970, 1, 2, 0, 0, 1}), at(86401));
}

// Python's zoneinfo reads the same tz files independently: it gives the wall-clock time of
// random instants in several zones, and the first instant of each of those wall-clock times.
TEST(LocalZone, AgreesWithPythonZoneinfo) {
  REQUIRE_PYTHON_MODULE("zoneinfo");
  const char* zones[] = {"Europe/Oslo", "America/Havana", "Australia/Lord_Howe", "Asia/Kolkata",
                         "America/New_York", "Pacific/Apia", "Asia/Tehran", "America/St_Johns"};
  std::mt19937_64 random(20250301);
  // 1902 to 2037: the span the zone files list transitions for.
  std::uniform_int_distribution<std::int64_t> when(-2'100'000'000, 2'140'000'000);
  std::ostringstream input;
  std::vector<std::pair<std::string, std::int64_t>> samples;
  for (const char* z : zones) {
    for (int i = 0; i < 60; ++i) {
      samples.emplace_back(z, when(random));
      input << z << ' ' << samples.back().second << '\n';
    }
  }
  const char* script = R"(
import sys, datetime, zoneinfo
utc = datetime.timezone.utc
for line in sys.stdin:
    name, t = line.split()
    z = zoneinfo.ZoneInfo(name)
    local = datetime.datetime.fromtimestamp(int(t), utc).astimezone(z)
    wall = local.replace(tzinfo=None)
    first = wall.replace(tzinfo=z, fold=0)
    back = int(first.timestamp())
    exists = first.astimezone(utc).astimezone(z).replace(tzinfo=None) == wall
    print(wall.strftime('%Y %m %d %H %M %S'), back if exists else 'none')
)";
  auto run = testing_support::python(script, {}, input.str());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream out(run.out);
  for (const auto& [name, t] : samples) {
    SCOPED_TRACE(name + " " + std::to_string(t));
    LocalTime want;
    std::string first;
    out >> want.year >> want.month >> want.day >> want.hour >> want.minute >> want.second >> first;
    ASSERT_TRUE(out);
    const TimeZone z = zone(name.c_str());
    EXPECT_EQ(z.local_time(at(t)), want);
    auto got = z.instant_of(want);
    ASSERT_TRUE(got.has_value());  // it is the wall-clock time of an instant, so it exists
    EXPECT_EQ(std::to_string(got->time_since_epoch().count()), first);
  }
}

}  // namespace
