#pragma once
// When a routine or automation runs: once, every so many minutes, daily, on weekdays, weekly,
// by a cron expression in a time zone, or on an outside event. Everything here is a pure
// function of its arguments: nothing reads the clock, and the caller passes the instant to
// count from. Zones are looked up by exact name in the machine's zone database; a name it
// does not hold (a typo, the wrong case, an empty text) means UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/result.hpp"
#include "tavik_core/orchestration/cron.hpp"

namespace tavik_core::orchestration {

// The outside events a schedule can wait for.
struct CiFailed {
  std::string branch;  // empty: any branch
  friend bool operator==(const CiFailed&, const CiFailed&) = default;
};
struct PrComment {
  friend bool operator==(const PrComment&, const PrComment&) = default;
};
struct IssueOpened {
  std::string label;  // empty: any label
  friend bool operator==(const IssueOpened&, const IssueOpened&) = default;
};
struct AppError {
  friend bool operator==(const AppError&, const AppError&) = default;
};

// Tags, in order: "ci_failed", "pr_comment", "issue_opened", "app_error".
struct Trigger : std::variant<CiFailed, PrComment, IssueOpened, AppError> {
  using Variant = std::variant<CiFailed, PrComment, IssueOpened, AppError>;
  using Variant::Variant;

  // The English sentence shown for the event, e.g. "When CI fails on main". A branch or label
  // counts as named when it is not empty, even when it is only white space.
  std::string describe() const;

  friend bool operator==(const Trigger&, const Trigger&) = default;
};

struct Once {
  base::Instant at;
  friend bool operator==(const Once&, const Once&) = default;
};
struct Interval {
  std::uint32_t minutes = 0;  // counted from the instant passed in; 0 never fires
  friend bool operator==(const Interval&, const Interval&) = default;
};
// `time` is "HH:MM" on the zone's wall clock, white space around it allowed ("9:05" reads).
struct Daily {
  std::string time;
  std::string tz;
  friend bool operator==(const Daily&, const Daily&) = default;
};
// Monday to Friday.
struct Weekdays {
  std::string time;
  std::string tz;
  friend bool operator==(const Weekdays&, const Weekdays&) = default;
};
struct Weekly {
  std::uint8_t weekday = 0;  // 0 = Monday … 6 = Sunday; 7 and above never fire
  std::string time;
  std::string tz;
  friend bool operator==(const Weekly&, const Weekly&) = default;
};
struct Cron {
  std::string expr;  // five fields: minute hour day month weekday
  std::string tz;
  friend bool operator==(const Cron&, const Cron&) = default;
};
struct On {
  Trigger event;
  friend bool operator==(const On&, const On&) = default;
};

// Tags, in order: "once", "interval", "daily", "weekdays", "weekly", "cron", "on".
struct Schedule : std::variant<Once, Interval, Daily, Weekdays, Weekly, Cron, On> {
  using Variant = std::variant<Once, Interval, Daily, Weekdays, Weekly, Cron, On>;
  using Variant::Variant;

  // The first moment strictly after `after` at which the schedule fires, or none: for an event,
  // a time of day or cron text that does not read, a time already past, or one beyond what an
  // instant can hold (year 9999). A wall-clock time the clocks jump over skips that date
  // (a cron time moves to the end of the jump, when the jump is at most an hour); one the
  // clocks pass twice takes its earlier instant.
  std::optional<base::Instant> next_after(base::Instant after) const;

  // Refuses a schedule that cannot work as written, in words for the user. It does not look
  // at the zone, the range of `weekday`, or whether a `Once` lies in the past.
  base::Result<void> validate() const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace tavik_core::orchestration

// JSON: an object with `kind` first, then the variant's fields; every field always written.
// Only objects with string tags read. An event's `branch` and `label` may be missing (empty).
template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::CiFailed> = base::json::record(
    "CiFailed", base::json::field("branch", &tavik_core::orchestration::CiFailed::branch,
                                  base::json::default_when_missing))
    .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::IssueOpened> = base::json::record(
    "IssueOpened", base::json::field("label", &tavik_core::orchestration::IssueOpened::label,
                                     base::json::default_when_missing))
    .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Trigger> =
    base::json::tagged_union<tavik_core::orchestration::Trigger>("Trigger", "kind", "ci_failed", "pr_comment",
                                                                 "issue_opened", "app_error")
        .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Once> =
    base::json::record("Once", base::json::field("at", &tavik_core::orchestration::Once::at)).without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Interval> =
    base::json::record("Interval", base::json::field("minutes", &tavik_core::orchestration::Interval::minutes))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Daily> =
    base::json::record("Daily", base::json::field("time", &tavik_core::orchestration::Daily::time),
                       base::json::field("tz", &tavik_core::orchestration::Daily::tz))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Weekdays> =
    base::json::record("Weekdays", base::json::field("time", &tavik_core::orchestration::Weekdays::time),
                       base::json::field("tz", &tavik_core::orchestration::Weekdays::tz))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Weekly> =
    base::json::record("Weekly", base::json::field("weekday", &tavik_core::orchestration::Weekly::weekday),
                       base::json::field("time", &tavik_core::orchestration::Weekly::time),
                       base::json::field("tz", &tavik_core::orchestration::Weekly::tz))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Cron> =
    base::json::record("Cron", base::json::field("expr", &tavik_core::orchestration::Cron::expr),
                       base::json::field("tz", &tavik_core::orchestration::Cron::tz))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::On> =
    base::json::record("On", base::json::field("event", &tavik_core::orchestration::On::event)).without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_core::orchestration::Schedule> =
    base::json::tagged_union<tavik_core::orchestration::Schedule>("Schedule", "kind", "once", "interval", "daily",
                                                                  "weekdays", "weekly", "cron", "on")
        .without_array_form();

// Compiled once, in schedule.cpp.
BASE_JSON_EXTERN(tavik_core::orchestration::Schedule);
BASE_JSON_EXTERN(tavik_core::orchestration::Trigger);
