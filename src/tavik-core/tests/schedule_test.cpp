/*
 * Fixes the behaviour of Schedule and Trigger through tables of cases: next_after gives the first
 * instant strictly later than the one passed, or none; validate gives success or an exact message;
 * describe puts an event into words. A row carries its own input and expected text, so rows share
 * no state and their order does not matter. The instants are fixed, not taken from the clock, but
 * the zone cases depend on the time zone data for places such as Europe/Oslo.
 */
#include "tavik_core/orchestration/schedule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace tavik_core::orchestration;
using base::Instant;

// Reads an instant for a table row. The check is an EXPECT because gtest's ASSERT macros need a
// function returning void; on unreadable text the failure is recorded and a default Instant takes
// its place, so the table still builds.
Instant t(std::string_view text) {
  auto parsed = Instant::parse_rfc3339(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value_or(Instant());
}

// Turns a result into text, so that one string column can hold an instant or "none". Fractions are
// padded, which the expected texts must follow: .5 comes out as .500.
std::string text(const std::optional<Instant>& at) { return at ? at->to_rfc3339() : "none"; }

TEST(Schedule, NextAfterTable) {
  struct Case {
    std::string_view name;
    Schedule schedule;
    // The instant passed, itself excluded from the answer: daily 09:30 in Oslo, asked at 08:30Z on
    // 15 January, answers 08:30Z on the 16th, but asked a nanosecond earlier it answers the 15th.
    std::string_view after;
    // In UTC, whatever the schedule's zone. "none" covers schedules that do not read, ones that
    // never fire and answers beyond year 9999: one minute after 9999-12-31T23:59:00Z would be year
    // 10000.
    std::string_view want;
  };
  // Daily and cron part ways in the spring gap: for 02:30 in Oslo on 30 March 2025, daily waits
  // for the 31st, 00:30Z, while cron runs at the jump itself, 01:00Z. In the autumn fold both take
  // the first 02:30, 00:30Z, and do not repeat it at 01:30Z. The same holds for cron's quarter
  // hours: asked at 01:05Z, which is 02:05 in the second pass, it passes over 02:15, 02:30 and
  // 02:45, whose first occurrences are gone, and answers 03:00 local time, 02:00Z.
  const Case cases[] = {
      {"once, later", Once{t("2030-05-01T12:00:00.25Z")}, "2025-01-01T00:00:00Z", "2030-05-01T12:00:00.250Z"},
      {"once, at the instant itself", Once{t("2030-05-01T12:00:00Z")}, "2030-05-01T12:00:00Z", "none"},
      {"once, in the past", Once{t("2020-05-01T12:00:00Z")}, "2025-01-01T00:00:00Z", "none"},
      {"once, the last instant", Once{Instant::max()}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z"},
      {"interval counts from the instant passed", Interval{90}, "2025-01-01T00:00:00.5Z", "2025-01-01T01:30:00.500Z"},
      {"interval 0", Interval{0}, "2025-01-01T00:00:00Z", "none"},
      {"interval beyond year 9999", Interval{4294967295u}, "2025-01-01T00:00:00Z", "none"},
      {"interval reaching the last second", Interval{1}, "9999-12-31T23:58:59Z", "9999-12-31T23:59:59Z"},
      {"interval past the last second", Interval{1}, "9999-12-31T23:59:00Z", "none"},

      // Europe/Oslo is one hour ahead of UTC in winter.
      {"daily, later today", Daily{"09:30", "Europe/Oslo"}, "2025-01-15T08:00:00Z", "2025-01-15T08:30:00Z"},
      {"daily, strictly later", Daily{"09:30", "Europe/Oslo"}, "2025-01-15T08:30:00Z", "2025-01-16T08:30:00Z"},
      {"daily, a nanosecond before", Daily{"09:30", "Europe/Oslo"}, "2025-01-15T08:29:59.999999999Z",
       "2025-01-15T08:30:00Z"},
      {"daily, the date is the zone's", Daily{"01:00", "Europe/Oslo"}, "2025-01-15T23:30:00Z", "2025-01-16T00:00:00Z"},
      {"daily, white space and one-digit hour", Daily{" \t9:05 ", "Europe/Oslo"}, "2025-01-15T00:00:00Z",
       "2025-01-15T08:05:00Z"},
      // The clocks jump from 02:00 to 03:00 on 30 March 2025: 02:30 does not exist that day.
      {"daily in the spring gap skips the day", Daily{"02:30", "Europe/Oslo"}, "2025-03-29T12:00:00Z",
       "2025-03-31T00:30:00Z"},
      {"cron in the spring gap runs when the jump ends", Cron{"30 2 * * *", "Europe/Oslo"}, "2025-03-29T12:00:00Z",
       "2025-03-30T01:00:00Z"},
      {"cron after the spring gap", Cron{"30 2 * * *", "Europe/Oslo"}, "2025-03-30T01:00:00Z",
       "2025-03-31T00:30:00Z"},
      // The clocks go back from 03:00 to 02:00 on 26 October 2025: 02:30 happens twice.
      {"daily in the autumn fold takes the first", Daily{"02:30", "Europe/Oslo"}, "2025-10-25T12:00:00Z",
       "2025-10-26T00:30:00Z"},
      {"daily between the two 02:30s", Daily{"02:30", "Europe/Oslo"}, "2025-10-26T01:00:00Z",
       "2025-10-27T01:30:00Z"},
      {"cron in the autumn fold takes the first", Cron{"30 2 * * *", "Europe/Oslo"}, "2025-10-25T12:00:00Z",
       "2025-10-26T00:30:00Z"},
      // In the second pass the first 02:30 is already past: never a time before `after`.
      {"cron between the two 02:30s", Cron{"30 2 * * *", "Europe/Oslo"}, "2025-10-26T01:15:00Z",
       "2025-10-27T01:30:00Z"},
      {"cron every quarter in the second pass", Cron{"*/15 * * * *", "Europe/Oslo"}, "2025-10-26T01:05:00Z",
       "2025-10-26T02:00:00Z"},
      // After 2037 the zone files list no changes; the rule they end with carries on.
      {"daily in summer 2050", Daily{"09:30", "Europe/Oslo"}, "2050-07-01T00:00:00Z", "2050-07-01T07:30:00Z"},
      {"cron in the 2050 spring gap runs when the jump ends", Cron{"30 2 * * *", "Europe/Oslo"},
       "2050-03-26T12:00:00Z", "2050-03-27T01:00:00Z"},
      {"cron in the 2050 autumn fold takes the first", Cron{"30 2 * * *", "Europe/Oslo"}, "2050-10-29T12:00:00Z",
       "2050-10-30T00:30:00Z"},

      // 3 March 2025 is a Monday, 7 March a Friday.
      {"weekly monday, after today's time", Weekly{0, "09:00", "UTC"}, "2025-03-03T10:00:00Z", "2025-03-10T09:00:00Z"},
      {"weekly monday, before today's time", Weekly{0, "09:00", "UTC"}, "2025-03-03T08:00:00Z",
       "2025-03-03T09:00:00Z"},
      {"weekly sunday", Weekly{6, "09:00", "UTC"}, "2025-03-03T08:00:00Z", "2025-03-09T09:00:00Z"},
      {"weekly weekday 7 never fires", Weekly{7, "09:00", "UTC"}, "2025-03-03T08:00:00Z", "none"},
      {"weekly weekday 255 never fires", Weekly{255, "09:00", "UTC"}, "2025-03-03T08:00:00Z", "none"},
      {"weekdays, friday evening gives monday", Weekdays{"09:00", "Europe/Oslo"}, "2025-03-07T18:00:00Z",
       "2025-03-10T08:00:00Z"},
      {"weekdays, saturday gives monday", Weekdays{"09:00", "UTC"}, "2025-03-08T00:00:00Z", "2025-03-10T09:00:00Z"},
      {"weekdays, tuesday morning", Weekdays{"09:00", "UTC"}, "2025-03-04T00:00:00Z", "2025-03-04T09:00:00Z"},

      // Zones by exact name: aliases count, a wrong case or an empty name is UTC.
      {"lower-case zone is UTC", Daily{"09:30", "europe/oslo"}, "2025-01-15T08:00:00Z", "2025-01-15T09:30:00Z"},
      {"empty zone is UTC", Daily{"09:30", ""}, "2025-01-15T08:00:00Z", "2025-01-15T09:30:00Z"},
      {"unknown zone is UTC", Cron{"30 9 * * *", "Mars/Olympus"}, "2025-01-15T08:00:00Z", "2025-01-15T09:30:00Z"},
      {"alias Etc/UTC", Daily{"09:30", "Etc/UTC"}, "2025-07-15T08:00:00Z", "2025-07-15T09:30:00Z"},
      {"alias GB in summer", Daily{"09:30", "GB"}, "2025-07-15T07:00:00Z", "2025-07-15T08:30:00Z"},
      {"path-like zone is UTC", Daily{"09:30", "Europe/../Europe/Oslo"}, "2025-01-15T08:00:00Z",
       "2025-01-15T09:30:00Z"},

      // Pacific/Apia went from 29 December 2011 straight to the 31st.
      {"daily passes over a skipped date", Daily{"09:00", "Pacific/Apia"}, "2011-12-29T19:00:00Z",
       "2011-12-30T19:00:00Z"},
      {"cron in a skipped day finds no end within an hour", Cron{"0 9 * * *", "Pacific/Apia"}, "2011-12-29T19:00:00Z",
       "none"},

      // The edges of the range of instants.
      {"daily on the last day", Daily{"23:59", "UTC"}, "9999-12-31T00:00:00Z", "9999-12-31T23:59:00Z"},
      {"daily after the last day", Daily{"23:59", "UTC"}, "9999-12-31T23:59:00Z", "none"},
      {"daily whose local date runs past 9999", Daily{"23:59", "Pacific/Honolulu"}, "9999-12-31T12:00:00Z", "none"},
      {"daily from the first instant", Daily{"00:00", "America/New_York"}, "0000-01-01T00:00:00Z",
       "0000-01-01T04:56:02Z"},  // local mean time, 4:56:02 behind
      {"cron on the last day", Cron{"59 23 31 12 *", "UTC"}, "9999-12-30T00:00:00Z", "9999-12-31T23:59:00Z"},
      {"cron past the last day", Cron{"59 23 31 12 *", "Pacific/Honolulu"}, "9999-12-30T00:00:00Z", "none"},

      // Schedules that do not read or never fire.
      {"time with seconds", Daily{"09:30:00", "UTC"}, "2025-01-15T08:00:00Z", "none"},
      {"cron that does not read", Cron{"61 * * * *", "UTC"}, "2025-01-15T08:00:00Z", "none"},
      {"cron with six fields", Cron{"0 9 * * 1-5 2030", "UTC"}, "2025-01-15T08:00:00Z", "none"},
      {"cron for 31 February", Cron{"0 0 31 2 *", "UTC"}, "2025-01-15T08:00:00Z", "none"},
      {"cron for 29 February across 2100", Cron{"0 0 29 2 *", "UTC"}, "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      {"cron one second on", Cron{"* * * * *", "UTC"}, "2025-01-15T08:00:59.5Z", "2025-01-15T08:01:00Z"},
      {"cron never the same minute", Cron{"* * * * *", "UTC"}, "2025-01-15T08:00:00Z", "2025-01-15T08:01:00Z"},
      {"event", On{Trigger{AppError{}}}, "2025-01-15T08:00:00Z", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.schedule.next_after(t(c.after))), c.want);
  }
}

// Validation looks at form, not at whether the schedule will fire. Weekday 7 and a cron line for
// 31 February pass although next_after answers none for them, and the unknown zone "nowhere"
// passes because such names count as UTC.
TEST(Schedule, Validate) {
  struct Case {
    std::string_view name;
    Schedule schedule;
    std::string_view want;  // empty: valid
  };
  // A time is an hour of one or two digits, a colon and a minute, with white space allowed around
  // it: "9:05" and "0:0" read, "009:30", "09:" and "+9:30" do not. The message quotes the text
  // untrimmed, so " 24:00 " keeps its spaces. Cron has two messages: a wrong number of fields,
  // "@daily" included, gives the general hint, while a bad value among five fields is named with
  // its range and field.
  const Case cases[] = {
      {"once in the past", Once{t("2000-01-01T00:00:00Z")}, ""},
      {"interval 0", Interval{0}, "The interval must be at least one minute"},
      {"interval 1", Interval{1}, ""},
      {"largest interval", Interval{4294967295u}, ""},
      {"09:30", Daily{"09:30", "Europe/Oslo"}, ""},
      {"9:05", Daily{"9:05", ""}, ""},
      {"0:0", Daily{"0:0", ""}, ""},
      {"23:59", Weekdays{"23:59", "nowhere"}, ""},
      {"spaces around", Weekly{3, " 09:30 ", "UTC"}, ""},
      {"weekday 7", Weekly{7, "09:30", "UTC"}, ""},
      {"24:00", Daily{"24:00", "UTC"}, "\u201C24:00\u201D is not a time like 09:30"},
      {"untrimmed in the message", Weekdays{" 24:00 ", "UTC"}, "\u201C 24:00 \u201D is not a time like 09:30"},
      {"seconds", Weekly{0, "09:30:00", "UTC"}, "\u201C09:30:00\u201D is not a time like 09:30"},
      {"a point", Daily{"9.30", "UTC"}, "\u201C9.30\u201D is not a time like 09:30"},
      {"pm", Daily{"9:30pm", "UTC"}, "\u201C9:30pm\u201D is not a time like 09:30"},
      {"minute 60", Daily{"09:60", "UTC"}, "\u201C09:60\u201D is not a time like 09:30"},
      {"three digits", Daily{"009:30", "UTC"}, "\u201C009:30\u201D is not a time like 09:30"},
      {"no minute", Daily{"09:", "UTC"}, "\u201C09:\u201D is not a time like 09:30"},
      {"sign", Daily{"+9:30", "UTC"}, "\u201C+9:30\u201D is not a time like 09:30"},
      {"empty", Daily{"", "UTC"}, "\u201C\u201D is not a time like 09:30"},
      {"cron", Cron{"0 9 * * 1-5", "Europe/Oslo"}, ""},
      {"cron nickname", Cron{"@daily", "UTC"}, "Use five cron fields: minute hour day month weekday"},
      {"cron six fields", Cron{"0 9 * * 1-5 2030", "UTC"}, "Use five cron fields: minute hour day month weekday"},
      {"cron minute 61", Cron{"61 9 * * *", "UTC"},
       "Invalid cron expression: 61 is out of range 0-59 in the minute field"},
      {"cron that never fires", Cron{"0 0 31 2 *", "UTC"}, ""},
      {"event", On{Trigger{CiFailed{"main"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.schedule.validate();
    EXPECT_EQ(result.ok() ? "" : result.error().to_string(), c.want);
  }
}

TEST(Schedule, UnreadableTimesGiveNoneAndValidateExplains) {
  // Whatever validate refuses, next_after quietly answers none for.
  for (std::string_view time : {"24:00", "09:30:00", "9.30", "9:30pm", "", "  ", "\xff:30"}) {
    SCOPED_TRACE(time);
    // The three kinds that carry a time must agree on what reads, so each gets the same text. The
    // reverse of the rule does not hold: Weekly with weekday 7 is valid and still never fires.
    for (const Schedule& s : {Schedule{Daily{std::string(time), "UTC"}}, Schedule{Weekdays{std::string(time), "UTC"}},
                              Schedule{Weekly{0, std::string(time), "UTC"}}}) {
      EXPECT_FALSE(s.validate().ok());
      // Midnight UTC on a Monday, and weekday 0 is Monday: with a time like 09:30 all three kinds
      // would fire later that day, so "none" here comes from the time alone.
      EXPECT_EQ(text(s.next_after(t("2025-03-03T00:00:00Z"))), "none");
    }
  }
}

TEST(Trigger, Describe) {
  struct Case {
    Trigger event;
    std::string_view want;
  };
  // An empty branch or label drops out of the sentence, while other text goes in as it stands: the
  // branch " " is not trimmed, so that sentence ends in two spaces.
  const Case cases[] = {
      {CiFailed{}, "When CI fails"},
      {CiFailed{"main"}, "When CI fails on main"},
      {CiFailed{" "}, "When CI fails on  "},
      {PrComment{}, "When your pull requests get comments"},
      {IssueOpened{}, "When an issue is opened"},
      {IssueOpened{"bug"}, "When an issue labelled bug is opened"},
      {AppError{}, "When the app logs an error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.describe(), c.want);
}

}  // namespace
