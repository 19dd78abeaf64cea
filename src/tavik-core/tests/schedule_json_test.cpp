/*
 * Pins the JSON form of Schedule in both directions. One test reads a line for each kind of
 * schedule and event and expects the writer to give back the same bytes; the other covers input
 * that differs from the written form, and the exact text of the errors. Both go through
 * base::json, and neither asks whether a schedule makes sense or when it fires.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavik_core/orchestration/schedule.hpp"

namespace {

using namespace tavik_core::orchestration;

TEST(ScheduleJson, EveryKindWritesBackAsRead) {
  // Byte equality works because these lines are already in the writer's form: tag first, no spaces
  // between tokens, a quarter second as .250. Weekday 255 and the padded " 9:05 " show that
  // reading keeps values as given instead of judging them.
  const std::string_view lines[] = {
      R"({"kind":"once","at":"2030-05-01T12:00:00.250Z"})",
      R"({"kind":"interval","minutes":4294967295})",
      R"({"kind":"daily","time":"09:30","tz":"Europe/Oslo"})",
      R"({"kind":"weekdays","time":" 9:05 ","tz":""})",
      R"({"kind":"weekly","weekday":255,"time":"09:30","tz":"Australia/Lord_Howe"})",
      R"({"kind":"cron","expr":"0 9 * * 1-5","tz":"UTC"})",
      R"({"kind":"on","event":{"kind":"ci_failed","branch":""}})",
      R"({"kind":"on","event":{"kind":"pr_comment"}})",
      R"({"kind":"on","event":{"kind":"issue_opened","label":"bug"}})",
      R"({"kind":"on","event":{"kind":"app_error"}})",
  };
  for (const auto line : lines) {
    SCOPED_TRACE(line);
    auto schedule = base::json::read<Schedule>(line);
    ASSERT_TRUE(schedule.ok()) << schedule.error().to_string();
    EXPECT_EQ(base::json::write(*schedule), line);
  }
}

TEST(ScheduleJson, ReadingRules) {
  // The tag anywhere; a missing branch or label is empty and written back as "".
  auto on = base::json::read<Schedule>(R"({"event":{"kind":"ci_failed"},"kind":"on"})");
  ASSERT_TRUE(on.ok()) << on.error().to_string();
  EXPECT_EQ(std::get<On>(*on).event.describe(), "When CI fails");
  EXPECT_EQ(base::json::write(*on), R"({"kind":"on","event":{"kind":"ci_failed","branch":""}})");
  // The offset is applied and then dropped: 09:30 at +01:00 becomes 08:30Z, so writing this
  // schedule would not give the input back.
  auto at = base::json::read<Schedule>(R"({"kind":"once","at":"2025-03-01T09:30:00+01:00"})");
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(std::get<Once>(*at).at.to_rfc3339(), "2025-03-01T08:30:00Z");

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  // Columns count from 1 and mark where reading stopped: in {"kind":"hourly"} the closing quote of
  // the value is column 16, while a missing field is noticed at the closing brace, column 13 of
  // {"minutes":5}.
  const Case cases[] = {
      {"unknown kind", R"({"kind":"hourly"})",
       "unknown variant `hourly`, expected one of `once`, `interval`, `daily`, `weekdays`, `weekly`, `cron`, `on` at "
       "line 1 column 16"},
      {"no kind", R"({"minutes":5})", "missing field `kind` at line 1 column 13"},
      {"not an object", R"("daily")", "invalid type: string \"daily\", expected internally tagged enum Schedule at line 1 column 7"},
      {"array form", R"(["interval",5])", "invalid type: sequence, expected internally tagged enum Schedule at line 1 column 1"},
      {"kind as a number", R"({"kind":1,"minutes":5})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"missing field", R"({"kind":"daily","time":"09:30"})", "missing field `tz` at line 1 column 31"},
      {"weekday beyond 8 bits", R"({"kind":"weekly","weekday":256,"time":"09:30","tz":""})",
       "invalid value: integer `256`, expected u8 at line 1 column 30"},
      {"negative minutes", R"({"kind":"interval","minutes":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {"unknown event", R"({"kind":"on","event":{"kind":"push"}})",
       "unknown variant `push`, expected one of `ci_failed`, `pr_comment`, `issue_opened`, `app_error` at line 1 column 35"},
      {"event not an object", R"({"kind":"on","event":null})", "invalid type: null, expected internally tagged enum Trigger at line 1 column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schedule = base::json::read<Schedule>(c.text);
    // An assertion, since error() is read next; it ends the test, so later cases go unchecked.
    ASSERT_FALSE(schedule.ok());
    EXPECT_EQ(schedule.error().to_string(), c.want);
  }

  // No position tags from an already parsed value either.
  auto value = base::json::Value::parse(R"({"kind":1,"minutes":5})");
  ASSERT_TRUE(value.ok());
  auto from_value = base::json::read_value<Schedule>(*value);
  ASSERT_FALSE(from_value.ok());
  EXPECT_EQ(from_value.error().to_string(), "invalid type: integer `1`, expected variant identifier");
}

}  // namespace
