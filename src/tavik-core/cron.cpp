/*
 * Turns five-field cron text into sets of bits, where bit v stands for the value v, and finds the
 * first local date and time those sets allow. read_cron splits the text, reads each
 * comma-separated item and merges its bits into a CronExpression; the first fault ends the reading
 * with a message naming the field. For a search, first_match_from walks month by month, asks
 * matching_days which days of the month fit, and lets first_time_from pick the hour and minute. No
 * time zone enters here: input and result are both local times.
 */
#include "tavik_core/orchestration/cron.hpp"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <string>

#include "base/characters.hpp"
#include "base/utf8.hpp"

namespace tavik_core::orchestration {
namespace {

// Describes what one field accepts. Both bounds are inclusive, and each stays below 64 so that a
// value can be a bit position in a 64-bit set.
struct Field {
  const char* name;
  unsigned low;
  unsigned high;
  // Three-letter English names for the values from `names_base` on, or none.
  const std::array<std::string_view, 12>* names = nullptr;
  // Only this many entries of `names` are compared, which keeps the empty filler entries of the
  // weekday table out of the lookup.
  std::size_t name_count = 0;
  // The value of a name is this plus its index: "mar" has index 2 and base 1, which gives 3.
  unsigned names_base = 0;
};

constexpr std::array<std::string_view, 12> month_names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Padded to twelve entries so that it has the same type as the month table and Field can point to
// either.
constexpr std::array<std::string_view, 12> weekday_names = {"sun", "mon", "tue", "wed", "thu", "fri",
                                                            "sat", "", "", "", "", ""};

const Field minute_field{"minute", 0, 59};
const Field hour_field{"hour", 0, 23};
const Field day_field{"day", 1, 31};
const Field month_field{"month", 1, 12, &month_names, 12, 1};
// Accepts 0 to 7 because Sunday may be written both ways; read_cron folds 7 into 0 before storing
// it.
const Field weekday_field{"weekday", 0, 7, &weekday_names, 7, 0};

// Puts a piece of the expression into a message: hostile text may be long or not UTF-8.
std::string shown(std::string_view text) {
  // Counts decoded characters, not bytes, so a long piece is never cut inside a valid character.
  constexpr std::size_t limit = 24;
  std::string out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    // Tested before the next character is taken, so a text of exactly 24 characters is shown whole
    // and only a longer one gets the ellipsis.
    if (count == limit) return base::utf8::repair(out) + "…";
    std::size_t start = pos;
    // Moves `pos` past one character; the loop relies on this to end. The bytes are copied as they
    // are and repaired once at the end.
    base::utf8::decode(text, pos);
    out.append(text.substr(start, pos - start));
    ++count;
  }
  return base::utf8::repair(out);
}

base::Error fault(const Field& field, const std::string& what) {
  return base::fail(what + " in the " + field.name + " field");
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view text) {
  // all_of is true for an empty range, so emptiness is checked separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of at most nine digits, which cannot overflow; larger ones are out of every range.
std::optional<unsigned> small_number(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  // Leading zeros do not count towards the nine digits: "007" is 7, and a text of zeros alone is
  // 0.
  std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return 0u;
  if (text.size() - first > 9) return 1000000000u;
  unsigned value = 0;
  for (char c : text.substr(first)) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// One value of a field: a number in range or one of the field's names.
base::Result<unsigned> read_value(const Field& field, std::string_view text) {
  if (text.empty()) return fault(field, "a value is missing");
  // Digits are tried first; a text with any other character falls through to the names.
  if (auto number = small_number(text)) {
    if (*number < field.low || *number > field.high)
      return fault(field, shown(text) + " is out of range " + std::to_string(field.low) + "-" +
                              std::to_string(field.high));
    return *number;
  }
  if (field.names != nullptr) {
    std::string name = lower_ascii(text);
    for (std::size_t i = 0; i < field.name_count; ++i)
      if ((*field.names)[i] == name) return static_cast<unsigned>(field.names_base + i);
    return fault(field, "unknown name \"" + shown(text) + "\"");
  }
  return fault(field, "\"" + shown(text) + "\" is not a number");
}

base::Result<unsigned> read_step(const Field& field, std::string_view text) {
  auto step = small_number(text);
  if (!step) return fault(field, "the step \"" + shown(text) + "\" is not a number");
  if (*step == 0) return fault(field, "a step of 0");
  return *step;
}

// The plain part of an item: `*`, `v`, `a-b`, each with an optional `/step`. Sets bits low..high.
base::Result<std::uint64_t> read_range(const Field& field, std::string_view item) {
  std::string_view base = item;
  std::optional<unsigned> step;
  // Splits at the first slash, so "1/2/3" has the step "2/3", which is refused as not a number.
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    step = TRY(read_step(field, item.substr(slash + 1)));
  }
  unsigned from = field.low;
  unsigned to = field.high;
  if (base != "*") {
    // "-5" has an empty left side and fails in read_value with a missing value.
    if (auto dash = base.find('-'); dash != std::string_view::npos) {
      from = TRY(read_value(field, base.substr(0, dash)));
      to = TRY(read_value(field, base.substr(dash + 1)));
      // Ranges do not wrap. As "sun" is 0, "sat-sun" is reversed, while "6-7" is accepted.
      if (from > to) return fault(field, "the range " + shown(base) + " is reversed");
    } else {
      from = TRY(read_value(field, base));
      // `5/15` means every 15th from 5 to the end of the field.
      to = step ? field.high : from;
    }
  }
  std::uint64_t bits = 0;
  unsigned every = step.value_or(1);
  // With 5/15 in the minute field this sets bits 5, 20, 35 and 50. The check inside leaves the
  // loop as soon as another step would pass `to`: from 50, only 9 remain.
  for (unsigned v = from; v <= to; v += every) {
    bits |= std::uint64_t{1} << v;
    if (to - v < every) break;
  }
  return bits;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view text) { return base::split_white_space(text); }

// Calls `each` with every comma-separated item; an empty item is a fault.
template <class Each>
base::Result<void> for_each_item(const Field& field, std::string_view text, Each each) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // After a trailing comma `start` equals the text's size, which substr allows; the item is then
    // empty and is reported as a fault.
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return fault(field, "an empty list item");
    TRY(each(item));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// Lets the day field say that a mark is not allowed there, instead of the less helpful message
// that the item is not a number.
bool has_mark(std::string_view item) { return item.find_first_of("LlWw#") != std::string_view::npos; }

// `upper` must be a capital letter, since only the item's last character is converted; either case
// then matches.
bool ends_with_letter(std::string_view item, char upper) {
  return !item.empty() && std::toupper(static_cast<unsigned char>(item.back())) == upper;
}

}  // namespace

base::Result<CronExpression> read_cron(std::string_view text) {
  auto fields = split_fields(text);
  if (fields.size() != 5)
    return base::fail("expected 5 fields (minute hour day month weekday), found " + std::to_string(fields.size()));

  CronExpression cron;
  // Reads a field that has no special marks. The bit sets differ in width, so the result is cast
  // to the type of the member it is merged into.
  auto plain = [](const Field& field, std::string_view text, auto& bits) -> base::Result<void> {
    return for_each_item(field, text, [&](std::string_view item) -> base::Result<void> {
      bits |= static_cast<std::remove_reference_t<decltype(bits)>>(TRY(read_range(field, item)));
      return {};
    });
  };
  TRY(plain(minute_field, fields[0], cron.minutes_));
  TRY(plain(hour_field, fields[1], cron.hours_));
  // Months are read before days, so if both are faulty the message is about the month.
  TRY(plain(month_field, fields[3], cron.months_));

  TRY(for_each_item(day_field, fields[2], [&](std::string_view item) -> base::Result<void> {
    const std::string lower = lower_ascii(item);
    if (lower == "l") {
      cron.last_day_ = true;
    } else if (lower == "lw") {
      // Must be tested before the W form below, which would otherwise try to read the "l" as a day
      // number.
      cron.last_workday_ = true;
    } else if (ends_with_letter(item, 'W') && item.find_first_of("/-,") == std::string_view::npos) {
      // "15W" reads 15; a lone "W" leaves an empty text and fails as a missing value.
      unsigned day = TRY(read_value(day_field, item.substr(0, item.size() - 1)));
      cron.nearest_workday_ |= std::uint32_t{1} << day;
    } else {
      if (has_mark(item)) return fault(day_field, "\"" + shown(item) + "\" is not allowed");
      cron.days_ |= static_cast<std::uint32_t>(TRY(read_range(day_field, item)));
    }
    return {};
  }));

  TRY(for_each_item(weekday_field, fields[4], [&](std::string_view item) -> base::Result<void> {
    auto sunday_is_zero = [](unsigned weekday) { return weekday == 7 ? 0u : weekday; };
    if (auto hash = item.find('#'); hash != std::string_view::npos) {
      unsigned weekday = sunday_is_zero(TRY(read_value(weekday_field, item.substr(0, hash))));
      auto nth = small_number(item.substr(hash + 1));
      if (!nth || *nth < 1 || *nth > 5)
        return fault(weekday_field, "\"" + shown(item) + "\" needs a week number from 1 to 5 after #");
      // Five bits per weekday: "fri#2" sets bit 5 * 5 + 2 - 1 = 26. The highest is 6 * 5 + 4 = 34,
      // hence the 64-bit set.
      cron.nth_weekdays_ |= std::uint64_t{1} << (5 * weekday + *nth - 1);
    } else if (ends_with_letter(item, 'L') && item.size() > 1 && item.find_first_of("/-") == std::string_view::npos) {
      // "5L" or "friL": the last such weekday of the month.
      unsigned weekday = sunday_is_zero(TRY(read_value(weekday_field, item.substr(0, item.size() - 1))));
      cron.last_weekdays_ |= static_cast<std::uint8_t>(1u << weekday);
    } else {
      if (item == "L" || item == "l")
        return base::fail("L needs a weekday before it (like 5L) in the weekday field");
      std::uint64_t bits = TRY(read_range(weekday_field, item));
      // "5-7" arrives with bits 5, 6 and 7 and leaves with 5, 6 and 0.
      if (bits & (1u << 7)) bits = (bits & 0x7F) | 1u;  // 7 is Sunday too
      cron.weekdays_ |= static_cast<std::uint8_t>(bits);
    }
    return {};
  }));

  // As the traditional cron daemon reads them: a day field is unrestricted exactly when its
  // text starts with "*" ("*", "*/2"); "1-31" restricts although it names every day.
  cron.days_restricted_ = !fields[2].starts_with('*');
  cron.weekdays_restricted_ = !fields[4].starts_with('*');
  return cron;
}

// Counts the fields itself first, so that a wrong count gets its own advice without the "Invalid
// cron expression" prefix put on other faults.
base::Result<CronExpression> cron_schedule(std::string_view expr) {
  if (split_fields(expr).size() != 5) return base::fail("Use five cron fields: minute hour day month weekday");
  auto cron = read_cron(expr);
  if (!cron.ok()) return base::fail("Invalid cron expression: " + cron.error().message());
  return cron;
}

// Returns the matching days of one month with bit d for day d; bit 0 is never set. `year` and
// `month` must form a valid month.
std::uint32_t CronExpression::matching_days(int year, unsigned month) const {
  using namespace date;
  const auto first = sys_days(date::year{year} / date::month{month} / 1);
  const unsigned length = static_cast<unsigned>((date::year{year} / date::month{month} / last).day());
  const unsigned first_weekday = weekday(first).c_encoding();  // 0 = Sunday
  // March 2025 begins on a Saturday (6), so the 5th gives (6 + 5 - 1) % 7 = 3, Wednesday.
  auto weekday_of = [&](unsigned day) { return (first_weekday + day - 1) % 7; };
  // Sets bits 1 to `length`. The shift is done in 64 bits because a month of 31 days needs bit 32
  // before the subtraction.
  const std::uint32_t in_month = static_cast<std::uint32_t>(((std::uint64_t{1} << (length + 1)) - 1) & ~1u);

  std::uint32_t by_day = days_ & in_month;
  if (last_day_) by_day |= std::uint32_t{1} << length;
  if (last_workday_) {
    unsigned day = length;
    while (weekday_of(day) == 0 || weekday_of(day) == 6) --day;
    by_day |= std::uint32_t{1} << day;
  }
  // Takes the lowest wanted day and clears it on each pass. A day the month lacks, such as 31W in
  // April, has been masked off and has no effect.
  for (std::uint32_t wanted = nearest_workday_ & in_month; wanted != 0; wanted &= wanted - 1) {
    unsigned day = static_cast<unsigned>(std::countr_zero(wanted));
    unsigned weekday = weekday_of(day);
    // The shift never leaves the month: 1W in March 2025, a Saturday, becomes Monday the 3rd, and
    // 31W in August 2025, a Sunday, becomes Friday the 29th.
    if (weekday == 6) day = day == 1 ? 3 : day - 1;            // Saturday: Friday, or Monday the 3rd
    else if (weekday == 0) day = day == length ? day - 2 : day + 1;  // Sunday: Monday, or Friday
    by_day |= std::uint32_t{1} << day;
  }

  std::uint32_t by_weekday = 0;
  for (unsigned day = 1; day <= length; ++day) {
    unsigned weekday = weekday_of(day);
    bool hit = (weekdays_ >> weekday) & 1;
    // Must mirror the layout used in read_cron. Friday 14 March 2025 gives 5 * 5 + 13 / 7 = 26,
    // the bit of "fri#2".
    hit = hit || ((nth_weekdays_ >> (5 * weekday + (day - 1) / 7)) & 1);
    // A weekday is the last of its kind when a week later is past the month's end: in a month of
    // 31 days, 28 + 7 is past it and 21 + 7 is not.
    hit = hit || (((last_weekdays_ >> weekday) & 1) && day + 7 > length);
    if (hit) by_weekday |= std::uint32_t{1} << day;
  }

  if (days_restricted_ && weekdays_restricted_) return by_day | by_weekday;
  return by_day & by_weekday;
}

// The given time itself counts as a match. Returns nothing when the day has no matching time left.
std::optional<std::pair<unsigned, unsigned>> CronExpression::first_time_from(unsigned hour, unsigned minute) const {
  // The minute bound applies to the starting hour only, so it drops to 0 for the hours after it.
  for (; hour < 24; ++hour, minute = 0) {
    if (!((hours_ >> hour) & 1)) continue;
    std::uint64_t later = minutes_ & (~std::uint64_t{0} << minute);
    if (later != 0) return std::pair{hour, static_cast<unsigned>(std::countr_zero(later))};
  }
  return std::nullopt;
}

// Finds the first match at or after `from`, or nothing if `from` is not a valid date and time or
// the limit is reached.
std::optional<LocalDateTime> CronExpression::first_match_from(const LocalDateTime& from) const {
  using namespace date;
  const year_month_day start = date::year{from.year} / date::month{from.month} / date::day{from.day};
  if (!start.ok() || from.hour > 23 || from.minute > 59 || from.second > 59) return std::nullopt;

  sys_days day = sys_days(start);
  unsigned hour = from.hour;
  unsigned minute = from.minute;
  // Matches fall on whole minutes, so a started minute is rounded up: 10:15:01 searches from
  // 10:16, and 23:59:30 from midnight of the next day.
  if (from.second > 0 && ++minute == 60) {
    minute = 0;
    if (++hour == 24) {
      hour = 0;
      day += days{1};
    }
  }
  // Bounds the search for expressions that never match, such as 31 February, and keeps dates
  // within year 9999.
  const sys_days limit =
      std::min(day + days{search_years * 365 + search_years / 4 + 1}, sys_days(date::year{9999} / December / 31));

  while (day <= limit) {
    const year_month_day ymd(day);
    const int y = static_cast<int>(ymd.year());
    const unsigned m = static_cast<unsigned>(ymd.month());
    const sys_days next_month = sys_days((ymd.year() / ymd.month() / 1) + months{1});
    // A month that is not wanted is skipped in one step, and the search then goes on from 00:00 on
    // the first of the next.
    if (!((months_ >> m) & 1)) {
      day = next_month;
      hour = minute = 0;
      continue;
    }
    // Drops the days before the current one but keeps the current day itself.
    const std::uint32_t wanted = matching_days(y, m) & (~std::uint32_t{0} << static_cast<unsigned>(ymd.day()));
    for (std::uint32_t left = wanted; left != 0; left &= left - 1) {
      const unsigned d = static_cast<unsigned>(std::countr_zero(left));
      const sys_days candidate = sys_days(ymd.year() / ymd.month() / date::day{d});
      if (candidate > limit) return std::nullopt;
      // The starting time of day holds only for the starting day; a later day is searched from
      // midnight.
      if (candidate != day) hour = minute = 0;
      // On the starting day all matching times may already be past; the loop then moves to the
      // next wanted day.
      if (auto time = first_time_from(hour, minute))
        return LocalDateTime{y, m, d, time->first, time->second, 0};
    }
    day = next_month;
    hour = minute = 0;
  }
  return std::nullopt;
}

}  // namespace tavik_core::orchestration
