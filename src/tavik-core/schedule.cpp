/*
 * Works out when a schedule next fires, checks the parts of it that must read, and words outside
 * events for display. For the kinds tied to a wall clock, the starting instant becomes local
 * seconds in the zone, a search over dates or cron matches proposes a local time, and the zone
 * places that back on the time line. A candidate counts only when it lies strictly after the
 * starting instant. Searching and checking share the same time and cron parsers, so a change to
 * either parser alters both. No state is kept between calls.
 */
#include "tavik_core/orchestration/schedule.hpp"

#include <date/date.h>

#include "base/utf8.hpp"
#include "zone.hpp"

namespace tavik_core::orchestration {
namespace {

using detail::LocalSeconds;
using detail::Placement;
using detail::Zone;

constexpr std::int64_t seconds_per_day = 86400;

// Joins several lambdas into one overload set, so std::visit picks the lambda by the type the
// variant holds. A new alternative without a lambda for it fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// "HH:MM" after trimming: one or two digits each, hour 0–23, minute 0–59, nothing else.
// Gives the minute of the day.
std::optional<int> read_time_of_day(std::string_view text) {
  text = base::utf8::trim_white_space(text);
  // Reads at most two digits and leaves `pos` on the first character not taken. A third digit is
  // left over, so "123:00" fails at the check for the colon.
  auto digits = [&](std::size_t& pos) -> std::optional<int> {
    std::size_t start = pos;
    int value = 0;
    while (pos < text.size() && pos - start < 2 && text[pos] >= '0' && text[pos] <= '9')
      value = value * 10 + (text[pos++] - '0');
    if (pos == start) return std::nullopt;
    return value;
  };
  std::size_t pos = 0;
  auto hour = digits(pos);
  if (!hour || pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  auto minute = digits(pos);
  // `pos` must have reached the end, which refuses seconds as in "09:30:00". "9:5" passes and
  // gives 9 * 60 + 5 = 545.
  if (!minute || pos != text.size() || *hour > 23 || *minute > 59) return std::nullopt;
  return *hour * 60 + *minute;
}

// Rounds towards minus infinity, where plain division rounds towards zero. One second before 1970
// is then day -1 (0 - 1), not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

LocalDateTime to_civil(LocalSeconds t) {
  const std::int64_t day = floor_div(t, seconds_per_day);
  // Lies in 0 to 86399 because the day was rounded down: t = -1 gives -1 + 86400 = 86399, which is
  // 23:59:59 on 1969-12-31.
  const std::int64_t second_of_day = t - day * seconds_per_day;
  const date::year_month_day ymd{date::sys_days{date::days{day}}};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(second_of_day / 3600),
          static_cast<unsigned>(second_of_day / 60 % 60),
          static_cast<unsigned>(second_of_day % 60)};
}

// The inverse of to_civil; the fields must name a real date. The day count is widened before
// multiplying, since seconds since 1970 outgrow 32 bits in 2038.
LocalSeconds from_civil(const LocalDateTime& t) {
  const auto day = date::sys_days{date::year{t.year} / date::month{t.month} / date::day{t.day}};
  return std::int64_t{day.time_since_epoch().count()} * seconds_per_day + t.hour * 3600 + t.minute * 60 + t.second;
}

// Which dates a daily, weekday or weekly schedule takes, by weekday 0 = Monday … 6 = Sunday.
template <class Takes>
std::optional<base::Instant> next_by_date(base::Instant after, std::string_view time, std::string_view tz,
                                          Takes takes_weekday) {
  const auto minute_of_day = read_time_of_day(time);
  if (!minute_of_day) return std::nullopt;
  const Zone zone = Zone::find(tz);
  // Counts from the date in the zone, not in UTC: late in the evening in UTC it can already be
  // tomorrow there.
  const std::int64_t first_day = floor_div(zone.local(after.unix_seconds()), seconds_per_day);
  // Eight dates, not seven: a weekly time that has already passed today comes round again on
  // first_day + 7.
  for (std::int64_t day = first_day; day <= first_day + 7; ++day) {
    // The ISO numbering runs from 1 = Monday to 7 = Sunday; taking one off gives the 0 to 6 that
    // the callers' tests expect.
    const unsigned weekday = date::weekday{date::sys_days{date::days{day}}}.iso_encoding() - 1;
    if (!takes_weekday(weekday)) continue;
    const Placement placed = zone.place(day * seconds_per_day + *minute_of_day * 60);
    if (placed.skipped) continue;
    const auto at = base::Instant::from_unix(placed.instant);
    // Today's time may be past or equal to `after`; the loop then tries later dates.
    if (at && *at > after) return at;
  }
  return std::nullopt;
}

std::optional<base::Instant> next_by_cron(base::Instant after, std::string_view expr, std::string_view tz) {
  const auto cron = cron_schedule(expr);
  if (!cron.ok()) return std::nullopt;
  const Zone zone = Zone::find(tz);
  // The cron search includes its starting second. Without the extra second, asking at exactly
  // 09:00:00 would match 09:00 again.
  LocalSeconds from = zone.local(after.unix_seconds()) + 1;
  // Each round moves at least a minute on; more than a day of rounds would mean a repeated
  // stretch of wall-clock time longer than any zone has had.
  for (int round = 0; round <= 24 * 60; ++round) {
    const auto match = cron->first_match_from(to_civil(from));
    if (!match) return std::nullopt;
    const LocalSeconds wall = from_civil(*match);
    // With clocks going from 02:00 to 03:00, a match at 02:00 lies 3600 seconds before the end of
    // the gap and still runs; the limit is passed only beyond that.
    const Placement placed = zone.place(wall);
    // A time the clocks jump over runs when the jump ends, unless the jump is over an hour.
    if (placed.skipped && placed.first_after_gap - wall > 3600) return std::nullopt;
    const auto at = base::Instant::from_unix(placed.instant);
    if (!at) return std::nullopt;
    if (*at > after) return at;
    // The earlier instant of a repeated time lies before `after` when `after` falls in the
    // second pass: that time has been had already, so the search goes on after it.
    from = wall + 60;
  }
  return std::nullopt;
}

}  // namespace

std::string Trigger::describe() const {
  // The cast at the end hands std::visit the std::variant base itself rather than the derived
  // struct.
  return std::visit(overloaded{
                        [](const CiFailed& e) {
                          return e.branch.empty() ? std::string("When CI fails") : "When CI fails on " + e.branch;
                        },
                        [](const PrComment&) { return std::string("When your pull requests get comments"); },
                        [](const IssueOpened& e) {
                          return e.label.empty() ? std::string("When an issue is opened")
                                                 : "When an issue labelled " + e.label + " is opened";
                        },
                        [](const AppError&) { return std::string("When the app logs an error"); },
                    },
                    static_cast<const Variant&>(*this));
}

std::optional<base::Instant> Schedule::next_after(base::Instant after) const {
  return std::visit(
      overloaded{
          [&](const Once& s) -> std::optional<base::Instant> {
            // A moment equal to `after` does not count, so passing a fired instant back in does
            // not fire it again.
            if (s.at > after) return s.at;
            return std::nullopt;
          },
          [&](const Interval& s) -> std::optional<base::Instant> {
            // Zero minutes would give back `after` itself, breaking the rule that the result lies
            // strictly later.
            if (s.minutes == 0) return std::nullopt;
            // Beyond year 9999 there is no instant, and no text a stored routine could hold.
            return after.plus_seconds(std::int64_t{s.minutes} * 60);
          },
          [&](const Daily& s) { return next_by_date(after, s.time, s.tz, [](unsigned) { return true; }); },
          [&](const Weekdays& s) { return next_by_date(after, s.time, s.tz, [](unsigned w) { return w < 5; }); },
          [&](const Weekly& s) {
            // `w` stays within 0 to 6, so a stored weekday of 7 or more matches no date and the
            // result is none.
            return next_by_date(after, s.time, s.tz, [&](unsigned w) { return w == s.weekday; });
          },
          [&](const Cron& s) { return next_by_cron(after, s.expr, s.tz); },
          [](const On&) -> std::optional<base::Instant> { return std::nullopt; },
      },
      static_cast<const Variant&>(*this));
}

// Passing does not promise a firing: the cron text "0 0 31 2 *" reads, yet next_after finds no
// date for it.
base::Result<void> Schedule::validate() const {
  auto time_reads = [](const std::string& time) -> base::Result<void> {
    if (read_time_of_day(time)) return {};
    // Quotes the text as given, before trimming, so the user sees what was typed.
    return base::fail("\u201C" + time + "\u201D is not a time like 09:30");
  };
  return std::visit(overloaded{
                        [](const Once&) -> base::Result<void> { return {}; },
                        [](const Interval& s) -> base::Result<void> {
                          if (s.minutes == 0) return base::fail("The interval must be at least one minute");
                          return {};
                        },
                        [&](const Daily& s) { return time_reads(s.time); },
                        [&](const Weekdays& s) { return time_reads(s.time); },
                        [&](const Weekly& s) { return time_reads(s.time); },
                        [](const Cron& s) -> base::Result<void> {
                          // Only the parser's verdict matters here; its error goes to the caller
                          // unchanged and the parsed schedule is dropped.
                          TRY(cron_schedule(s.expr));
                          return {};
                        },
                        [](const On&) -> base::Result<void> { return {}; },
                    },
                    static_cast<const Variant&>(*this));
}

}  // namespace tavik_core::orchestration

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(tavik_core::orchestration::Schedule);
BASE_JSON_COMPILE(tavik_core::orchestration::Trigger);
