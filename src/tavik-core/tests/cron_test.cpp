#include "tavik_core/orchestration/cron.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using tavik_core::orchestration::cron_schedule;
using tavik_core::orchestration::LocalDateTime;

LocalDateTime at(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return {y, mo, d, h, mi, s};
}

std::string text(const std::optional<LocalDateTime>& t) {
  if (!t) return "none";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", t->year, t->month, t->day, t->hour, t->minute,
                t->second);
  return buf;
}

TEST(Cron, FirstMatchTable) {
  struct Case {
    std::string_view expr;
    LocalDateTime from;
    std::optional<LocalDateTime> want;
  };
  const Case cases[] = {
      // The search includes `from` itself; seconds past a minute move to the next one.
      {"*/15 * * * *", at(2025, 3, 5, 10, 7, 30), at(2025, 3, 5, 10, 15)},
      {"*/15 * * * *", at(2025, 3, 5, 10, 15, 0), at(2025, 3, 5, 10, 15)},
      {"*/15 * * * *", at(2025, 3, 5, 10, 15, 1), at(2025, 3, 5, 10, 30)},
      {"59 23 31 12 *", at(2025, 12, 31, 23, 59, 1), at(2026, 12, 31, 23, 59)},
      {"5/20 * * * *", at(2025, 3, 5, 10, 46), at(2025, 3, 5, 11, 5)},
      {"0 8-18/4 * * *", at(2025, 3, 5, 12, 1), at(2025, 3, 5, 16, 0)},
      {"0 8-18/4 * * *", at(2025, 3, 5, 16, 1), at(2025, 3, 6, 8, 0)},
      // Friday 2025-03-07 after nine: Monday.
      {"0 9 * * 1-5", at(2025, 3, 7, 9, 0, 1), at(2025, 3, 10, 9, 0)},
      {"0 9 * * mon-FRI", at(2025, 3, 7, 9, 0, 1), at(2025, 3, 10, 9, 0)},
      // Sunday as 0, 7 and sun; the first Sunday of March 2025 is the 2nd.
      {"0 0 * * 0", at(2025, 3, 1), at(2025, 3, 2)},
      {"0 0 * * 7", at(2025, 3, 1), at(2025, 3, 2)},
      {"0 0 * * Sun", at(2025, 3, 1), at(2025, 3, 2)},
      {"0 0 * * 5-7", at(2025, 3, 3), at(2025, 3, 7)},
      {"0 0 1 jan,Jul *", at(2025, 3, 1), at(2025, 7, 1)},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 13 * 5", at(2025, 6, 1), at(2025, 6, 6)},
      {"0 0 13 * 5", at(2025, 6, 7), at(2025, 6, 13)},
      // A day field starting with "*" restricts nothing, so both must match: the 31st is a Monday.
      {"0 0 */10 * 1", at(2025, 3, 2), at(2025, 3, 31)},
      // "1-31" restricts although it names every day, so either matches: every day.
      {"0 0 1-31 * 1", at(2025, 3, 4, 0, 0, 1), at(2025, 3, 5)},
      {"0 12 1-31 * 1", at(2024, 4, 2, 13, 0), at(2024, 4, 3, 12, 0)},
      {"0 0 1-31 * *", at(2025, 3, 4, 0, 0, 1), at(2025, 3, 5)},
      {"0 0 * * 0-6", at(2025, 3, 4, 0, 0, 1), at(2025, 3, 5)},
      // L: the last day; LW: the last Monday–Friday (31 May 2025 is a Saturday).
      {"0 0 L * *", at(2024, 2, 10), at(2024, 2, 29)},
      {"0 0 L * *", at(2025, 2, 10), at(2025, 2, 28)},
      {"0 0 LW * *", at(2025, 5, 1), at(2025, 5, 30)},
      // W: the nearest weekday in the same month.
      {"0 0 15W * *", at(2025, 3, 1), at(2025, 3, 14)},   // the 15th is a Saturday
      {"0 0 16W * *", at(2025, 3, 1), at(2025, 3, 17)},   // the 16th is a Sunday
      {"0 0 1W * *", at(2025, 2, 4), at(2025, 3, 3)},     // 1 March is a Saturday: Monday the 3rd
      {"0 0 30W * *", at(2025, 11, 1), at(2025, 11, 28)}, // Sunday the 30th ends the month: Friday
      {"0 0 31W * *", at(2025, 8, 1), at(2025, 8, 29)},
      {"0 0 31W * *", at(2025, 4, 1), at(2025, 5, 30)},   // April has no 31st; 31 May is a Saturday
      // #: the nth weekday; nL: the last one.
      {"0 0 * * 5#3", at(2025, 3, 1), at(2025, 3, 21)},
      {"0 0 * * fri#3", at(2025, 3, 22), at(2025, 4, 18)},
      {"0 0 * * 1#5", at(2025, 3, 1), at(2025, 3, 31)},
      {"0 0 * * 5L", at(2025, 3, 1), at(2025, 3, 28)},
      {"0 0 * * 0L", at(2025, 3, 1), at(2025, 3, 30)},
      {"0 0 * * 7L", at(2025, 3, 1), at(2025, 3, 30)},
      // 29 February across 2100, which is no leap year.
      {"0 0 29 2 *", at(2097, 1, 1), at(2104, 2, 29)},
      // Never, or not before the end of year 9999.
      {"0 0 31 2 *", at(2025, 1, 1), std::nullopt},
      {"0 0 30 2 *", at(2025, 1, 1), std::nullopt},
      {"0 0 31 2,4,6,9,11 *", at(2025, 1, 1), std::nullopt},
      {"0 0 1 1 *", at(9999, 6, 1), std::nullopt},
      {"59 23 31 12 *", at(9999, 6, 1), at(9999, 12, 31, 23, 59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " from " + text(c.from));
    auto cron = cron_schedule(c.expr);
    ASSERT_TRUE(cron.ok()) << cron.error().to_string();
    EXPECT_EQ(text(cron->first_match_from(c.from)), text(c.want));
  }
}

TEST(Cron, Refusals) {
  const std::string five = "Use five cron fields: minute hour day month weekday";
  struct Case {
    std::string expr;
    std::string want;
  };
  const Case cases[] = {
      {"", five},
      {"   ", five},
      {"@daily", five},
      {"* * * *", five},
      {"0 9 * * 1-5 2030", five},
      {"0 0 9 * * 1-5 2030", five},
      {"61 * * * *", "Invalid cron expression: 61 is out of range 0-59 in the minute field"},
      {"0 24 * * *", "Invalid cron expression: 24 is out of range 0-23 in the hour field"},
      {"0 0 0 * *", "Invalid cron expression: 0 is out of range 1-31 in the day field"},
      {"0 0 32W * *", "Invalid cron expression: 32 is out of range 1-31 in the day field"},
      {"0 0 * 13 *", "Invalid cron expression: 13 is out of range 1-12 in the month field"},
      {"0 0 * * 8", "Invalid cron expression: 8 is out of range 0-7 in the weekday field"},
      {"*/0 * * * *", "Invalid cron expression: a step of 0 in the minute field"},
      {"0 0 1-31/0 * *", "Invalid cron expression: a step of 0 in the day field"},
      {"0 0 * * */x", "Invalid cron expression: the step \"x\" is not a number in the weekday field"},
      {"0 5-1 * * *", "Invalid cron expression: the range 5-1 is reversed in the hour field"},
      {"0 0 * dec-jan *", "Invalid cron expression: the range dec-jan is reversed in the month field"},
      {"0 0 * foo *", "Invalid cron expression: unknown name \"foo\" in the month field"},
      {"0 0 * * sunday", "Invalid cron expression: unknown name \"sunday\" in the weekday field"},
      {"0 0 * * jan", "Invalid cron expression: unknown name \"jan\" in the weekday field"},
      {"a * * * *", "Invalid cron expression: \"a\" is not a number in the minute field"},
      {"L * * * *", "Invalid cron expression: \"L\" is not a number in the minute field"},
      {"-5 * * * *", "Invalid cron expression: a value is missing in the minute field"},
      {"1,,2 * * * *", "Invalid cron expression: an empty list item in the minute field"},
      {"0 0 * * 5,", "Invalid cron expression: an empty list item in the weekday field"},
      {"0 0 * * 5#6", "Invalid cron expression: \"5#6\" needs a week number from 1 to 5 after # in the weekday field"},
      {"0 0 * * 5#", "Invalid cron expression: \"5#\" needs a week number from 1 to 5 after # in the weekday field"},
      {"0 0 * * L", "Invalid cron expression: L needs a weekday before it (like 5L) in the weekday field"},
      {"0 0 L-2 * *", "Invalid cron expression: \"L-2\" is not allowed in the day field"},
      {"0 0 W * *", "Invalid cron expression: a value is missing in the day field"},
      {"99999999999999999999999999999999 * * * *",
       "Invalid cron expression: 999999999999999999999999… is out of range 0-59 in the minute field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto cron = cron_schedule(c.expr);
    ASSERT_FALSE(cron.ok());
    EXPECT_EQ(cron.error().to_string(), c.want);
  }
}

TEST(Cron, HostileTextIsReadWithoutLooping) {
  // A huge list reads (and means the same as one value); a huge garbage field is refused with
  // a short message.
  std::string list = "1";
  while (list.size() < 10000) list += ",1";
  auto many = cron_schedule(list + " * * * *");
  ASSERT_TRUE(many.ok()) << many.error().to_string();
  EXPECT_EQ(many.value(), cron_schedule("1 * * * *").value());

  std::string junk(10000, 'x');
  auto refused = cron_schedule("0 0 * " + junk + " *");
  ASSERT_FALSE(refused.ok());
  EXPECT_LT(refused.error().message().size(), 120u);

  std::string bad_utf8 = "0 0 * \xff\xfe *";
  ASSERT_FALSE(cron_schedule(bad_utf8).ok());

  // Steps far larger than the field keep only the first value.
  auto wide = cron_schedule("0/999999999 0 * * *");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(text(wide->first_match_from(at(2025, 1, 1, 0, 1))), text(at(2025, 1, 2, 0, 0)));
}

TEST(Cron, ImpossibleDaysGiveUpQuickly) {
  // Not a timing test: only that the bounded search ends with none for every impossible day.
  for (std::string_view expr : {"0 0 31 2 *", "0 0 30 2 *", "0 0 31 4,6,9,11 *", "0 0 31W 2 *"}) {
    SCOPED_TRACE(expr);
    EXPECT_EQ(text(cron_schedule(expr)->first_match_from(at(2025, 1, 1))), "none");
  }
}

TEST(Cron, WhiteSpaceBetweenFields) {
  // Runs of any Unicode white space separate fields, as for the field count.
  auto cron = cron_schedule("  0\t9 \u00A0* *\n1-5  ");
  ASSERT_TRUE(cron.ok()) << cron.error().to_string();
  EXPECT_EQ(cron.value(), cron_schedule("0 9 * * 1-5").value());
}

}  // namespace
