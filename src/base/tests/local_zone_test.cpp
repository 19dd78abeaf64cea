#include "base/local_zone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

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

// Wall-clock time as seconds counted like UTC seconds, and back.
std::int64_t local_seconds(const LocalTime& t) {
  using namespace std::chrono;
  const sys_seconds day = sys_days(year(t.year) / month(t.month) / std::chrono::day(t.day));
  return day.time_since_epoch().count() + t.hour * 3600 + t.minute * 60 + t.second;
}

LocalTime local_time_of(std::int64_t local) {
  using namespace std::chrono;
  const sys_seconds at{seconds(local)};
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss clock(at - day);
  return {static_cast<std::int32_t>(date.year()), static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),     static_cast<std::uint32_t>(clock.hours().count()),
          static_cast<std::uint32_t>(clock.minutes().count()), static_cast<std::uint32_t>(clock.seconds().count())};
}

// The instants in a year where the zone's offset changes (the first second of each new offset).
std::vector<std::int64_t> changes_in(const TimeZone& z, int year) {
  using namespace std::chrono;
  const std::int64_t from = sys_seconds(sys_days(std::chrono::year(year) / 1 / 1)).time_since_epoch().count();
  const std::int64_t to = sys_seconds(sys_days(std::chrono::year(year + 1) / 1 / 1)).time_since_epoch().count();
  std::vector<std::int64_t> found;
  constexpr std::int64_t step = 900;  // offsets change on quarter hours
  for (std::int64_t t = from; t < to; t += step) {
    if (z.offset_at(at(t)) != z.offset_at(at(t + step))) found.push_back(t + step);
  }
  return found;
}

// The zone files list transitions up to 2037 and leave later years to the rule in their footer.
// Python's zoneinfo follows that rule: it gives the offset and wall-clock time of random instants
// up to 2400 and of instants around each change in 2050, and the first instant of wall-clock
// times across each of those changes (nothing inside a skipped stretch).
TEST(LocalZone, AgreesWithPythonZoneinfoPast2037) {
  REQUIRE_PYTHON_MODULE("zoneinfo");
  struct Zone {
    const char* name;
    std::size_t changes_in_2050;
  };
  const Zone zones[] = {
      {"Europe/Oslo", 2},     {"America/New_York", 2}, {"Australia/Lord_Howe", 2},  // half-hour change
      {"America/Santiago", 2},                          // changes at 24:00
      {"Pacific/Auckland", 2},                          // summer across the new year
      {"Asia/Tehran", 0},     {"America/Havana", 2},    // changes at midnight
      {"Africa/Casablanca", 2},                         // listed to 2087, then a fixed offset
      {"UTC", 0},             {"Europe/Dublin", 2},     // standard time in summer
      {"America/Nuuk", 2},                              // changes at -1:00
      {"Asia/Jerusalem", 2},                            // changes at 26:00
  };
  std::mt19937_64 random(20380119);
  std::uniform_int_distribution<std::int64_t> when(std::int64_t{1} << 31, 13'601'087'999);  // 2038 to 2400
  std::ostringstream input;
  struct Probe {
    std::string zone;
    std::optional<std::int64_t> instant;  // else a wall-clock time
    LocalTime wall;
  };
  std::vector<Probe> probes;
  auto instant_probe = [&](const char* z, std::int64_t t) {
    probes.push_back({z, t, {}});
    input << "I " << z << ' ' << t << '\n';
  };
  auto wall_probe = [&](const char* z, std::int64_t local) {
    const LocalTime wall = local_time_of(local);
    probes.push_back({z, std::nullopt, wall});
    input << "L " << z << ' ' << wall.year << ' ' << wall.month << ' ' << wall.day << ' ' << wall.hour << ' '
          << wall.minute << ' ' << wall.second << '\n';
  };
  for (const auto& z : zones) {
    for (int i = 0; i < 60; ++i) instant_probe(z.name, when(random));
    const auto changes = changes_in(zone(z.name), 2050);
    EXPECT_EQ(changes.size(), z.changes_in_2050) << z.name;
    for (const std::int64_t c : changes) {
      for (std::int64_t d : {-3600, -1, 0, 1, 3600}) instant_probe(z.name, c + d);
      // Wall-clock times from an hour before the old clock leaves off to an hour after the new one
      // starts, and the seconds at both edges.
      const std::int64_t before = local_seconds(zone(z.name).local_time(at(c - 1)));
      const std::int64_t after = local_seconds(zone(z.name).local_time(at(c)));
      const std::int64_t low = std::min(before, after) - 3600;
      const std::int64_t high = std::max(before, after) + 3600;
      for (std::int64_t local = low; local <= high; local += 900) wall_probe(z.name, local);
      for (std::int64_t local : {before, before + 1, after - 1, after}) wall_probe(z.name, local);
    }
  }
  const char* script = R"(
import sys, datetime, zoneinfo
utc = datetime.timezone.utc
def first_instant(z, wall):
    first = wall.replace(tzinfo=z, fold=0)
    exists = first.astimezone(utc).astimezone(z).replace(tzinfo=None) == wall
    return str(int(first.timestamp())) if exists else 'none'
for line in sys.stdin:
    kind, name, *rest = line.split()
    z = zoneinfo.ZoneInfo(name)
    if kind == 'I':
        local = datetime.datetime.fromtimestamp(int(rest[0]), utc).astimezone(z)
        wall = local.replace(tzinfo=None)
        print(int(local.utcoffset().total_seconds()), wall.strftime('%Y %m %d %H %M %S'), first_instant(z, wall))
    else:
        print(first_instant(z, datetime.datetime(*map(int, rest))))
)";
  auto run = testing_support::python(script, {}, input.str());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream out(run.out);
  for (const auto& probe : probes) {
    const TimeZone z = zone(probe.zone.c_str());
    LocalTime wall = probe.wall;
    if (probe.instant) {
      SCOPED_TRACE(probe.zone + " at " + std::to_string(*probe.instant));
      std::int64_t offset = 0;
      out >> offset >> wall.year >> wall.month >> wall.day >> wall.hour >> wall.minute >> wall.second;
      ASSERT_TRUE(out);
      EXPECT_EQ(z.offset_at(at(*probe.instant)).count(), offset);
      EXPECT_EQ(z.local_time(at(*probe.instant)), wall);
    }
    std::string first;
    out >> first;
    ASSERT_TRUE(out);
    SCOPED_TRACE(probe.zone + " wall clock " + std::to_string(wall.year) + "-" + std::to_string(wall.month) + "-" +
                 std::to_string(wall.day) + " " + std::to_string(wall.hour) + ":" + std::to_string(wall.minute) +
                 ":" + std::to_string(wall.second));
    const auto got = z.instant_of(wall);
    EXPECT_EQ(got ? std::to_string(got->time_since_epoch().count()) : "none", first);
  }
}
}  // namespace
