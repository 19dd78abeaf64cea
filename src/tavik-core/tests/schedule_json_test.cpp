// The JSON forms of schedules and events: objects with the kind first, every field written;
// readers take the kind anywhere but only as its name, and never the array form.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace {

using namespace tavik_core::orchestration;

std::string outcome(std::string_view text) {
  auto read = base::json::read<Schedule>(text);
  return read.ok() ? base::json::write(*read) : read.error().to_string();
}

std::string outcome_of_value(std::string_view text) {
  auto value = base::json::Value::parse(text);
  if (!value.ok()) return value.error().to_string();
  auto read = base::json::read_value<Schedule>(*value);
  return read.ok() ? base::json::write(*read) : read.error().to_string();
}

TEST(ScheduleJson, WrittenWithTheKindFirstAndEveryField) {
  struct Case {
    std::string_view name;
    Schedule schedule;
    std::string_view want;
  };
  const Case cases[] = {
      {"once, fraction only when there is one", Once{*base::Instant::from_unix(1741185000, 250'000'000)},
       R"({"kind":"once","at":"2025-03-05T14:30:00.250Z"})"},
      {"interval", Interval{4294967295u}, R"({"kind":"interval","minutes":4294967295})"},
      {"daily", Daily{"09:30", "Europe/Oslo"}, R"({"kind":"daily","time":"09:30","tz":"Europe/Oslo"})"},
      {"weekdays, empty zone written", Weekdays{"8:00", ""}, R"({"kind":"weekdays","time":"8:00","tz":""})"},
      {"weekly", Weekly{255, "08:00", "UTC"}, R"({"kind":"weekly","weekday":255,"time":"08:00","tz":"UTC"})"},
      {"cron", Cron{"*/5 * * * *", "GB"}, R"({"kind":"cron","expr":"*/5 * * * *","tz":"GB"})"},
      {"on, empty branch written", On{CiFailed{}}, R"({"kind":"on","event":{"kind":"ci_failed","branch":""}})"},
      {"on, unit event", On{PrComment{}}, R"({"kind":"on","event":{"kind":"pr_comment"}})"},
      {"on, label", On{IssueOpened{"bug"}}, R"({"kind":"on","event":{"kind":"issue_opened","label":"bug"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = base::json::write(c.schedule);
    EXPECT_EQ(text, c.want);
    auto back = base::json::read<Schedule>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.schedule);
  }
}

TEST(ScheduleJson, Reading) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;  // written form, or the error
  };
  const Case cases[] = {
      {"kind last, offset turned into UTC", R"({"at":"2025-03-05T15:30:00+01:00","kind":"once"})",
       R"({"kind":"once","at":"2025-03-05T14:30:00Z"})"},
      {"other members ignored", R"({"kind":"interval","minutes":5,"time":"x"})", R"({"kind":"interval","minutes":5})"},
      {"event without branch", R"({"kind":"on","event":{"kind":"ci_failed"}})",
       R"({"kind":"on","event":{"kind":"ci_failed","branch":""}})"},
      {"event without label, extra members", R"({"kind":"on","event":{"x":1,"kind":"issue_opened"}})",
       R"({"kind":"on","event":{"kind":"issue_opened","label":""}})"},
      {"no kind", R"({"minutes":5})", "missing field `kind` at line 1 column 13"},
      {"kind twice", R"({"kind":"daily","kind":"daily"})", "duplicate field `kind` at line 1 column 22"},
      {"unknown kind", R"({"kind":"Daily"})",
       "unknown variant `Daily`, expected one of `once`, `interval`, `daily`, `weekdays`, `weekly`, `cron`, `on` at line 1 column 15"},
      {"every field required", R"({"kind":"daily","time":"09:30"})", "missing field `tz` at line 1 column 31"},
      {"the zone too", R"({"kind":"weekly","time":"09:30","tz":""})", "missing field `weekday` at line 1 column 40"},
      {"minutes negative", R"({"kind":"interval","minutes":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {"minutes beyond 32 bits", R"({"kind":"interval","minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {"weekday beyond 8 bits", R"({"kind":"weekly","weekday":256,"time":"09:30","tz":""})",
       "invalid value: integer `256`, expected u8 at line 1 column 30"},
      {"time not a string", R"({"kind":"daily","time":930,"tz":""})",
       "invalid type: integer `930`, expected a string at line 1 column 26"},
      {"a string for the schedule", R"("daily")",
       "invalid type: string \"daily\", expected internally tagged enum Schedule at line 1 column 7"},
      {"null for the schedule", "null", "invalid type: null, expected internally tagged enum Schedule at line 1 column 4"},
      {"array form refused", R"(["interval",5])",
       "invalid type: sequence, expected internally tagged enum Schedule at line 1 column 1"},
      {"event array form refused", R"({"kind":"on","event":["app_error"]})",
       "invalid type: sequence, expected internally tagged enum Trigger at line 1 column 22"},
      {"kind as a number", R"({"kind":1,"minutes":5})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

// A message's parsed value gets no positions either: schedules take their kind by name only.
TEST(ScheduleJson, NumberKindRefusedFromParsedValues) {
  EXPECT_EQ(outcome_of_value(R"({"kind":1,"minutes":5})"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(outcome_of_value(R"({"kind":"on","event":{"kind":3}})"),
            "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(outcome_of_value(R"({"kind":"interval","minutes":5})"), R"({"kind":"interval","minutes":5})");
}

}  // namespace
