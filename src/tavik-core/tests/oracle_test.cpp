// Outside oracles: Debian's croniter for cron expressions in UTC, Python's zoneinfo for
// daily, weekday and weekly schedules across the clock changes of several zones.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tavik_core/orchestration/schedule.hpp"
#include "testing/support.hpp"

namespace {

using namespace tavik_core::orchestration;
using base::Instant;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string unix_text(const std::optional<Instant>& at) {
  return at ? std::to_string(at->unix_seconds()) : "none";
}

TEST(Oracle, CronAgreesWithCroniterInUtc) {
  REQUIRE_PYTHON_MODULE("croniter");
  // Ours, then croniter's spelling where it differs (it writes the last Friday as L5). Both day
  // fields are read as the traditional cron daemon reads them: they restrict together (either
  // matches) only when neither starts with "*", which croniter is told through `day_or`.
  // croniter takes "1-31" for "*", so that row's answer is written out as every day.
  struct Expr {
    std::string ours;
    std::string theirs;
  };
  const std::vector<Expr> exprs = {
      {"* * * * *", ""},
      {"*/5 * * * *", ""},
      {"5/20 * * * *", ""},
      {"0 9 * * 1-5", ""},
      {"0 9 * * mon-fri", ""},
      {"30 2 * * *", ""},
      {"0 22 * * 1-5", ""},
      {"0 8-18/4 * * *", ""},
      {"15 10 * jan,jul mon", ""},
      {"0 0 1,15 * *", ""},
      {"0 0 1 */3 *", ""},
      {"59 23 31 12 *", ""},
      {"0 0 L * *", ""},
      {"0 12 * * 5#3", ""},
      {"0 12 * * 1#5", ""},
      {"0 0 * * 5L", "0 0 * * L5"},
      {"0 0 13 * 5", ""},
      {"0 0 */2 * 1", ""},
      {"0 0 1-7 * 1", ""},
      {"0 0 1-31 * 1", "0 0 * * *"},
      {"0 0 * * 7", ""},
      {"0 0 * * 5-7", ""},
      {"0 0 * * sun", ""},
      {"0 0 * * 0-7", ""},
      {"0 0 29 2 *", ""},
      {"0 0 31 * *", ""},
  };
  const std::vector<std::string> starts = {"2025-01-15T08:00:00Z", "2025-02-28T23:59:30Z", "2024-02-28T12:00:00Z",
                                           "2025-12-31T23:59:59Z", "2030-07-04T13:37:00Z", "2099-06-01T00:00:00Z"};
  constexpr int chain = 6;

  // Input lines: "<expr>\t<unix seconds>\t<day_or>"; croniter gives `chain` successive runs for each.
  auto either_day = [](const std::string& expr) {
    std::istringstream fields(expr);
    std::string minute, hour, day, month, weekday;
    fields >> minute >> hour >> day >> month >> weekday;
    return !day.starts_with('*') && !weekday.starts_with('*');
  };
  std::string input;
  for (const auto& e : exprs)
    for (const auto& s : starts)
      input += (e.theirs.empty() ? e.ours : e.theirs) + "\t" +
               std::to_string(Instant::parse_rfc3339(s)->unix_seconds()) + "\t" + (either_day(e.ours) ? "1" : "0") +
               "\n";
  const std::string script = R"(
import sys
from datetime import datetime, timezone
from croniter import croniter
chain = int(sys.argv[1])
for line in sys.stdin.read().splitlines():
    expr, start, day_or = line.split("\t")
    it = croniter(expr, datetime.fromtimestamp(int(start), timezone.utc), day_or=day_or == "1")
    print(" ".join(str(int(it.get_next(datetime).timestamp())) for _ in range(chain)))
)";
  auto result = testing_support::python(script, {std::to_string(chain)}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto expected = lines(result.out);
  ASSERT_EQ(expected.size(), exprs.size() * starts.size());

  std::size_t row = 0;
  for (const auto& e : exprs) {
    for (const auto& s : starts) {
      SCOPED_TRACE(e.ours + " after " + s);
      const Schedule schedule = Cron{e.ours, "UTC"};
      std::string ours;
      std::optional<Instant> at = Instant::parse_rfc3339(s).value();
      for (int i = 0; i < chain; ++i) {
        at = schedule.next_after(*at);
        ours += (i ? " " : "") + unix_text(at);
        if (!at) break;
      }
      EXPECT_EQ(ours, expected[row++]);
    }
  }
}

TEST(Oracle, DailyAndWeeklyAgreeWithZoneinfo) {
  REQUIRE_PYTHON_MODULE("zoneinfo");
  // Zones with clock changes of an hour, of half an hour (Lord Howe), in either hemisphere,
  // with odd offsets, and without changes; before 2038, where the zone files' listed changes
  // end, and after, where the rule the files end with takes over.
  const std::vector<std::string> zones = {"Europe/Oslo",      "America/New_York",   "Australia/Lord_Howe",
                                          "Australia/Sydney", "America/St_Johns",   "Pacific/Chatham",
                                          "Asia/Kolkata",     "America/Santiago",   "Europe/London",
                                          "Pacific/Apia",     "Asia/Kathmandu",     "UTC"};
  const std::vector<std::string> times = {"00:00", "01:30", "01:45", "02:00", "02:15", "02:30",
                                          "02:45", "03:00", "03:30", "09:30", "23:59"};
  struct Window {
    const char* from;
    const char* to;
  };
  const Window windows[] = {{"2025-03-01T00:00:00Z", "2025-04-12T00:00:00Z"},
                            {"2025-09-03T00:00:00Z", "2025-11-08T00:00:00Z"},
                            {"2011-12-26T00:00:00Z", "2012-01-03T00:00:00Z"},
                            {"2050-03-01T00:00:00Z", "2050-04-12T00:00:00Z"},
                            {"2050-09-03T00:00:00Z", "2050-11-08T00:00:00Z"}};

  struct Case {
    Schedule schedule;
    std::string kind;
    int weekday;
    std::string time;
    std::string tz;
    Instant after;
  };
  std::vector<Case> cases;
  int n = 0;
  for (const auto& w : windows) {
    const Instant end = Instant::parse_rfc3339(w.to).value();
    // An odd step walks the instants across every time of day; each step lands within a day
    // before every time, so every clock change is met by a daily schedule at every time.
    for (Instant after = Instant::parse_rfc3339(w.from).value(); after < end;
         after = *after.plus_seconds(12 * 3600 + 17 * 60 + 13)) {
      for (const auto& tz : zones) {
        for (const auto& time : times) cases.push_back({Daily{time, tz}, "daily", 0, time, tz, after});
        const std::string& time = times[n % times.size()];
        const int weekday = n % 8;  // 7 never fires
        cases.push_back({Weekdays{time, tz}, "weekdays", 0, time, tz, after});
        cases.push_back({Weekly{static_cast<std::uint8_t>(weekday), time, tz}, "weekly", weekday, time, tz, after});
        ++n;
      }
    }
  }

  std::string input;
  for (const auto& c : cases)
    input += c.kind + " " + std::to_string(c.weekday) + " " + c.time + " " + c.tz + " " +
             std::to_string(c.after.unix_seconds()) + "\n";
  // The same rule told with zoneinfo: eight dates from the zone's date of `after`; a local time
  // the clocks skip passes over the date, a repeated one takes the earlier instant (fold 0).
  const std::string script = R"(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
zones = {}
for line in sys.stdin.read().splitlines():
    kind, weekday, time, tz, after = line.split(" ")
    z = zones.setdefault(tz, ZoneInfo(tz))
    a = datetime.fromtimestamp(int(after), timezone.utc)
    hour, minute = map(int, time.split(":"))
    first = a.astimezone(z).date()
    found = "none"
    for k in range(8):
        day = first + timedelta(days=k)
        if kind == "weekdays" and day.weekday() >= 5:
            continue
        if kind == "weekly" and day.weekday() != int(weekday):
            continue
        local = datetime(day.year, day.month, day.day, hour, minute, tzinfo=z, fold=0)
        utc = local.astimezone(timezone.utc)
        if utc.astimezone(z).replace(tzinfo=None) != local.replace(tzinfo=None):
            continue
        if utc > a:
            found = str(int(utc.timestamp()))
            break
    print(found)
)";
  auto result = testing_support::python(script, {}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto expected = lines(result.out);
  ASSERT_EQ(expected.size(), cases.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string ours = unix_text(c.schedule.next_after(c.after));
    if (ours != expected[i] && ++mismatches <= 20)
      ADD_FAILURE() << c.kind << " " << c.weekday << " " << c.time << " " << c.tz << " after "
                    << c.after.to_rfc3339() << ": ours " << ours << ", zoneinfo " << expected[i];
  }
  EXPECT_EQ(mismatches, 0) << "of " << cases.size() << " cases";
}

}  // namespace
