/*
 * Checks the POSIX TZ code from three sides: what a rule string parses into, which offset a rule
 * gives at a moment in UTC, and what the tail of a compiled zone file yields. Small builders make
 * the expected values, so a table row reads as rule text beside its meaning. Each row is parsed on
 * its own, and a failed parse stops the test before the value is used. Most offset rows come in
 * pairs, the last second before a change and the change itself, which catches a change placed by
 * the wrong offset. The zone file test reads the system's zone data and skips when Oslo is not
 * installed.
 */
#include "posix_tz.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using base::posix_tz::ChangeRule;
using base::posix_tz::Rule;
using Form = ChangeRule::Form;

// Offsets and change times are held in seconds, while the rule text writes them in hours with
// optional minutes and seconds.
constexpr std::int32_t hour = 3600;

// Weekday 0 is Sunday, and week 5 means the last such weekday, even in a month that has four of
// them. The weekday goes into the same field that holds the day number in the other two forms, so
// it comes before month and week in the braces. Two hours is what a date without "/time" means.
ChangeRule month_week(int month, int week, int weekday, std::int32_t time = 2 * hour) {
  return {Form::month_week, weekday, month, week, time};
}
// Days run from 1 to 365 and 29 February is not counted. Month and week have no part in this form
// and are 0.
ChangeRule julian(int day, std::int32_t time = 2 * hour) { return {Form::julian, day, 0, 0, time}; }
// Days run from 0 to 365 and 29 February is counted, so day 365 exists in leap years only.
ChangeRule zero_based(int day, std::int32_t time = 2 * hour) { return {Form::zero_based, day, 0, 0, time}; }

// The offset is what is added to UTC, the opposite sign of the rule text: "CET-1" becomes +3600
// and "EST5" becomes -18000.
Rule fixed(std::string name, std::int32_t offset) { return Rule{std::move(name), offset, std::nullopt}; }
Rule with_dst(std::string std_name, std::int32_t std_offset, std::string dst_name, std::int32_t dst_offset,
              ChangeRule start, ChangeRule end) {
  return Rule{std::move(std_name), std_offset, Rule::Dst{std::move(dst_name), dst_offset, start, end}};
}

TEST(PosixTz, ReadsTheRulesZoneFilesCarry) {
  struct Case {
    const char* text;
    Rule want;
  };
  // Where the text gives no daylight-saving offset, one hour more than standard is expected:
  // "EST5EDT" is -5 and -4 hours. "AAA+3:25:45" is 3 * 3600 + 25 * 60 + 45 = 12345 seconds behind
  // UTC, so -12345. The last two rows hold both ends of the offset range.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       with_dst("CET", hour, "CEST", 2 * hour, month_week(3, 5, 0), month_week(10, 5, 0, 3 * hour))},
      {"EST5EDT,M3.2.0,M11.1.0",
       with_dst("EST", -5 * hour, "EDT", -4 * hour, month_week(3, 2, 0), month_week(11, 1, 0))},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
       with_dst("+1030", 10 * hour + 1800, "+11", 11 * hour, month_week(10, 1, 0), month_week(4, 1, 0))},
      // Version 3: change times of 24 hours and more, and before midnight.
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24",
       with_dst("-04", -4 * hour, "-03", -3 * hour, month_week(9, 1, 6, 24 * hour), month_week(4, 1, 6, 24 * hour))},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
       with_dst("-02", -2 * hour, "-01", -hour, month_week(3, 5, 0, -hour), month_week(10, 5, 0, 0))},
      {"IST-2IDT,M3.4.4/26,M10.5.0",
       with_dst("IST", 2 * hour, "IDT", 3 * hour, month_week(3, 4, 4, 26 * hour), month_week(10, 5, 0))},
      // Daylight-saving time behind standard time.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", with_dst("IST", hour, "GMT", 0, month_week(10, 5, 0), month_week(3, 5, 0, hour))},
      {"EST5EDT4,0/0,J365/25", with_dst("EST", -5 * hour, "EDT", -4 * hour, zero_based(0, 0), julian(365, 25 * hour))},
      {"AAA+3:25:45BBB-0:00:01,J1/-167:59:59,365/+167",
       with_dst("AAA", -(3 * hour + 25 * 60 + 45), "BBB", 1, julian(1, -(167 * hour + 59 * 60 + 59)),
                zero_based(365, 167 * hour))},
      {"<+0330>-3:30", fixed("+0330", 3 * hour + 1800)},
      {"UTC0", fixed("UTC", 0)},
      {"<A-1>1", fixed("A-1", -hour)},
      {"XXX-24", fixed("XXX", 24 * hour)},
      {"XXX+24:00:00", fixed("XXX", -24 * hour)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base::posix_tz::parse(c.text);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PosixTz, RefusesMalformedRules) {
  // Several rows go one step past what the test above accepts: a change time of 167 hours passes
  // there and 168 is refused here, and days J365 and 365 pass where J366 and 366 do not.
  const char* cases[] = {
      "",
      "CE-1",                              // names have three characters at least
      "<+3>-3",
      "<+03-3",                            // no closing ">"
      "<+0_3>-3",                          // only letters, digits, "+" and "-" inside "<>"
      "CET",                               // the standard offset is required
      "CET-25",                            // offsets reach 24 hours
      "CET-24:00:01",
      "CET-1:60",
      "CET-1:30:60",
      "CET-1:",
      "CET-1000",
      "CET-1 CEST,M3.5.0,M10.5.0/3",       // no spaces
      "CET-1CEST",                         // a daylight-saving name needs its dates
      "CET-1CEST,M3.5.0",
      "CET-1,M3.5.0,M10.5.0/3",            // dates without a daylight-saving name
      "CET-1CEST,M13.5.0,M10.5.0/3",
      "CET-1CEST,M0.5.0,M10.5.0/3",
      "CET-1CEST,M3.6.0,M10.5.0/3",
      "CET-1CEST,M3.0.0,M10.5.0/3",
      "CET-1CEST,M3.5.7,M10.5.0/3",
      "CET-1CEST,M3.5,M10.5.0/3",
      "CET-1CEST,J0,J365",                 // "Jn" counts from 1
      "CET-1CEST,J1,J366",
      "CET-1CEST,0,366",
      "CET-1CEST,M3.5.0/168,M10.5.0/3",    // change times reach 167 hours
      "CET-1CEST,M3.5.0/-168,M10.5.0/3",
      "CET-1CEST,M3.5.0/,M10.5.0/3",
      "CET-1CEST,M3.5.0,M10.5.0/3x",
      "CET-1CEST,M3.5.0,M10.5.0/3,",
      "CET-1CEST,M3.5.0,M10.5.0,M11.1.0",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base::posix_tz::parse(text).ok());
  }
  // The message has to name the part at fault: 200 hours is over the limit of 167, and it stands
  // in the first date.
  auto error = base::posix_tz::parse("CET-1CEST,M3.5.0/200,M10.5.0");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().to_string(), "the daylight-saving start time is out of range");
}

std::chrono::sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(PosixTz, OffsetsAroundTheChanges) {
  struct Case {
    const char* name;
    const char* rule;
    std::chrono::sys_seconds at;
    std::int32_t want;
  };
  // The start is read on the standard clock and the end on the daylight-saving clock. In 2050 that
  // is 27 March 02:00 at +1 and 30 October 03:00 at +2, both 01:00 UTC. The new offset holds from
  // that very second.
  const char* oslo = "CET-1CEST,M3.5.0,M10.5.0/3";
  const char* santiago = "<-04>4<-03>,M9.1.6/24,M4.1.6/24";
  // The day is found first and the time added to it, so the change may fall outside that day: one
  // hour before Sunday 27 March is Saturday 23:00 at -2, which is 01:00 UTC on Sunday.
  const char* nuuk = "<-02>2<-01>,M3.5.0/-1,M10.5.0/0";
  // The fourth Thursday of March 2050 is the 24th, and 26 hours into it is Friday 02:00 at +2,
  // midnight UTC.
  const char* jerusalem = "IST-2IDT,M3.4.4/26,M10.5.0";
  // The start comes later in the year than the end, so summer runs across the new year, and the
  // offset must not drop at 1 January.
  const char* auckland = "NZST-12NZDT,M9.5.0,M4.1.0/3";
  const char* dublin = "IST-1GMT0,M10.5.0,M3.5.0/1";
  const char* leap_day = "XXX0YYY,J60/0,J61/0";       // 1 March, every year
  const char* day_59 = "XXX0YYY,59/0,60/0";           // 29 February in leap years, else 1 March
  // In the all-year rule the end is 31 December 25:00 at -4, that is 05:00 UTC on 1 January. The
  // next start, 00:00 at -5, is the same second, so no standard time may show between them.
  const Case cases[] = {
      {"Oslo before the last Sunday of March", oslo, utc(2050, 3, 27, 0, 59, 59), hour},
      {"Oslo summer from 01:00 UTC", oslo, utc(2050, 3, 27, 1, 0, 0), 2 * hour},
      {"Oslo last summer second", oslo, utc(2050, 10, 30, 0, 59, 59), 2 * hour},
      {"Oslo winter again", oslo, utc(2050, 10, 30, 1, 0, 0), hour},
      {"Oslo far ahead", oslo, utc(9999, 7, 1, 0, 0, 0), 2 * hour},
      {"Santiago 24:00 on Saturday", santiago, utc(2050, 9, 4, 3, 59, 59), -4 * hour},
      {"Santiago summer", santiago, utc(2050, 9, 4, 4, 0, 0), -3 * hour},
      {"Santiago summer's end", santiago, utc(2050, 4, 3, 2, 59, 59), -3 * hour},
      {"Santiago winter", santiago, utc(2050, 4, 3, 3, 0, 0), -4 * hour},
      {"Santiago summer across the new year", santiago, utc(2051, 1, 1, 0, 0, 0), -3 * hour},
      {"Nuuk at -1:00, the evening before", nuuk, utc(2050, 3, 27, 0, 59, 59), -2 * hour},
      {"Nuuk summer", nuuk, utc(2050, 3, 27, 1, 0, 0), -hour},
      {"Nuuk summer's last second", nuuk, utc(2050, 10, 30, 0, 59, 59), -hour},
      {"Nuuk winter", nuuk, utc(2050, 10, 30, 1, 0, 0), -2 * hour},
      {"Jerusalem at 26:00 on Thursday", jerusalem, utc(2050, 3, 24, 23, 59, 59), 2 * hour},
      {"Jerusalem summer", jerusalem, utc(2050, 3, 25, 0, 0, 0), 3 * hour},
      {"Jerusalem winter", jerusalem, utc(2050, 10, 29, 23, 0, 0), 2 * hour},
      {"Auckland summer", auckland, utc(2050, 9, 24, 14, 0, 0), 13 * hour},
      {"Auckland summer at the year's end", auckland, utc(2050, 12, 31, 23, 59, 59), 13 * hour},
      {"Auckland summer at the year's start", auckland, utc(2051, 1, 1, 0, 0, 0), 13 * hour},
      {"Auckland summer's end", auckland, utc(2050, 4, 2, 13, 59, 59), 13 * hour},
      {"Auckland winter", auckland, utc(2050, 4, 2, 14, 0, 0), 12 * hour},
      {"Dublin summer is standard time", dublin, utc(2050, 7, 1, 0, 0, 0), hour},
      {"Dublin winter behind it", dublin, utc(2050, 10, 30, 1, 0, 0), 0},
      {"Dublin winter's last second", dublin, utc(2050, 3, 27, 0, 59, 59), 0},
      {"Dublin summer again", dublin, utc(2050, 3, 27, 1, 0, 0), hour},
      {"Jn skips 29 February", leap_day, utc(2052, 2, 29, 12, 0, 0), 0},
      {"J60 is 1 March in a leap year", leap_day, utc(2052, 3, 1, 0, 0, 0), hour},
      {"J61 ends it a day later", leap_day, utc(2052, 3, 1, 23, 0, 0), 0},
      {"J60 is 1 March in a common year", leap_day, utc(2051, 3, 1, 12, 0, 0), hour},
      {"n counts 29 February", day_59, utc(2052, 2, 29, 12, 0, 0), hour},
      {"n is 1 March in a common year", day_59, utc(2051, 3, 1, 12, 0, 0), hour},
      {"n before it", day_59, utc(2051, 2, 28, 12, 0, 0), 0},
      {"daylight-saving time all year: at the new year", "EST5EDT4,0/0,J365/25", utc(2051, 1, 1, 5, 0, 0),
       -4 * hour},
      {"daylight-saving time all year: midsummer", "EST5EDT4,0/0,J365/25", utc(2051, 7, 1, 5, 0, 0), -4 * hour},
      {"no daylight-saving time", "<+0330>-3:30", utc(2050, 7, 1, 0, 0, 0), 3 * hour + 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = base::posix_tz::parse(c.rule);
    ASSERT_TRUE(rule.ok()) << rule.error().to_string();
    EXPECT_EQ(rule->offset_at(c.at).count(), c.want);
  }
}

// A file that cannot be opened gives an empty string, which the Oslo check takes as not installed.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(PosixTz, ZoneFileTail) {
  const std::string oslo = read_file("/usr/share/zoneinfo/Europe/Oslo");
  if (oslo.empty()) GTEST_SKIP() << "skipped: no /usr/share/zoneinfo/Europe/Oslo";
  auto tail = base::posix_tz::zone_file_tail(oslo);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->footer, "CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(tail->last_transition.has_value());
  EXPECT_EQ(*tail->last_transition, utc(2037, 10, 25, 1, 0, 0));

  // A file cut anywhere is no file: the footer is never taken from half a file.
  for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{43}, std::size_t{44}, oslo.size() / 2,
                           oslo.size() - 30, oslo.size() - 1}) {
    SCOPED_TRACE(size);
    // A TZif header has 44 bytes, so 43 cuts into it and 44 leaves it without data. Taking 30 off
    // the end removes the 28-byte footer and two bytes of data, and taking 1 off removes just the
    // newline that closes the footer.
    EXPECT_FALSE(base::posix_tz::zone_file_tail(std::string_view(oslo).substr(0, size)).has_value());
  }

  // Version 1: the 32-bit data alone, and no footer.
  std::string old = oslo;
  // Byte 4 holds the version, and NUL stands for version 1. Signed 32-bit times reach January
  // 2038, so the change of October 2037 is found in that data too.
  old[4] = '\0';
  tail = base::posix_tz::zone_file_tail(old);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->footer, "");
  ASSERT_TRUE(tail->last_transition.has_value());
  EXPECT_EQ(*tail->last_transition, utc(2037, 10, 25, 1, 0, 0));

  // A zone with no transitions at all.
  tail = base::posix_tz::zone_file_tail(read_file("/usr/share/zoneinfo/Etc/UTC"));
  // A zone without changes is still a good file: the result is there, and only the transition
  // inside it is empty.
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->footer, "UTC0");
  EXPECT_FALSE(tail->last_transition.has_value());
}

}  // namespace
