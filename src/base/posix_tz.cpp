/*
 * Turns the text of a POSIX TZ rule, such as "CET-1CEST,M3.5.0,M10.5.0/3", into a Rule, tells
 * which UTC offset that rule gives at an instant, and finds the text of such a rule at the end of
 * a TZif zone file. parse hands one Reader to the name, offset and change readers in turn; each
 * consumes its own piece, so their order is the grammar. Offsets are kept as seconds east of
 * Greenwich, the opposite of the text's sign. zone_file_tail returns the footer unparsed, together
 * with the last transition the file lists, so that a caller can tell from when the rule applies.
 */
#include "posix_tz.hpp"

#include <algorithm>
#include <array>

namespace base::posix_tz {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks the text left to right.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }
  char peek() const { return rest_.empty() ? '\0' : rest_.front(); }
  // At the end of the text peek gives '\0', so taking an ordinary character fails there without a
  // separate check. Callers must not pass '\0' itself, which would match at the end.
  bool take(char c) {
    if (peek() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // A run of one to three digits.
  std::optional<int> number() {
    int value = 0;
    std::size_t count = 0;
    while (count < rest_.size() && is_digit(rest_[count])) {
      // A fourth digit refuses the whole run, so "1000" is not read as 100 with a "0" left over.
      // Nothing is consumed on failure, and the value cannot exceed 999.
      if (count == 3) return std::nullopt;
      value = value * 10 + (rest_[count] - '0');
      ++count;
    }
    if (count == 0) return std::nullopt;
    rest_.remove_prefix(count);
    return value;
  }
  std::string_view take_while(bool (*accept)(char)) {
    std::size_t count = 0;
    while (count < rest_.size() && accept(rest_[count])) ++count;
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

 private:
  std::string_view rest_;
};

// The bracketed form admits digits and signs: "<+03>-3" gives the name "+03" and leaves "-3" for
// the offset. Without brackets the name ends at the first character that is not a letter. The
// brackets do not count towards the three characters.
Result<std::string> read_name(Reader& in, std::string_view what) {
  std::string_view name;
  if (in.take('<')) {
    name = in.take_while([](char c) { return is_letter(c) || is_digit(c) || c == '+' || c == '-'; });
    if (!in.take('>')) return fail(std::string(what) + " name has no closing \">\"");
  } else {
    name = in.take_while(is_letter);
  }
  if (name.size() < 3) return fail(std::string(what) + " name is shorter than three characters");
  return std::string(name);
}

// "[+-]hh[:mm[:ss]]" as seconds, the sign kept as written.
Result<std::int32_t> read_clock(Reader& in, int highest_hour, std::string_view what) {
  // The sign is held apart from the hours because it covers the whole time: "-0:30" is -1800
  // seconds, though its hours are zero.
  const bool negative = in.take('-');
  if (!negative) (void)in.take('+');
  const auto hours = in.number();
  if (!hours) return fail(std::string(what) + " has no hours");
  int minutes = 0;
  int secs = 0;
  if (in.take(':')) {
    const auto m = in.number();
    if (!m) return fail(std::string(what) + " has no minutes after \":\"");
    minutes = *m;
    if (in.take(':')) {
      const auto s = in.number();
      if (!s) return fail(std::string(what) + " has no seconds after \":\"");
      secs = *s;
    }
  }
  if (*hours > highest_hour || minutes > 59 || secs > 59) return fail(std::string(what) + " is out of range");
  const std::int32_t total = *hours * 3600 + minutes * 60 + secs;
  return negative ? -total : total;
}

// A UTC offset; the text counts hours west of Greenwich as positive.
Result<std::int32_t> read_offset(Reader& in, std::string_view what) {
  const std::int32_t west = TRY(read_clock(in, 24, what));
  // read_clock checks each field by itself, so "24:30" gets past it; this holds the total to 24
  // hours either way. offset_at relies on that bound when it looks at just the neighbouring years.
  if (west > 24 * 3600 || west < -24 * 3600) return fail(std::string(what) + " is out of range");
  // "EST5" reads as 18000 and is stored as -18000; "CET-1" reads as -3600 and is stored as 3600.
  return -west;
}

// Reads one date, "M3.5.0", "J60" or "59", with an optional "/time". rule.day holds a weekday in
// the first form and a day of the year in the others, so it means nothing without rule.form.
Result<ChangeRule> read_change(Reader& in, std::string_view what) {
  ChangeRule rule;
  const std::string date = std::string(what) + " date";
  if (in.take('M')) {
    rule.form = ChangeRule::Form::month_week;
    int fields[3] = {};  // m, w, d
    for (int i = 0; i < 3; ++i) {
      // The first number follows the "M" directly; the other two each need a dot before them.
      const auto field = i == 0 || in.take('.') ? in.number() : std::nullopt;
      if (!field) return fail(date + " is not of the form Mm.w.d");
      fields[i] = *field;
    }
    const auto [month, week, weekday] = fields;
    if (month < 1 || month > 12 || week < 1 || week > 5 || weekday > 6) return fail(date + " is out of range");
    rule.month = month;
    rule.week = week;
    rule.day = weekday;
  } else {
    const bool julian = in.take('J');
    rule.form = julian ? ChangeRule::Form::julian : ChangeRule::Form::zero_based;
    const auto day = in.number();
    if (!day) return fail(date + " has no day");
    // Days run from 1 to 365 after "J" and from 0 to 365 without it, where 365 is 31 December of a
    // leap year.
    if (*day < (julian ? 1 : 0) || *day > 365) return fail(date + " is out of range");
    rule.day = *day;
  }
  // The time may be negative or exceed a day: "/-1" is 23:00 on the day before the date, and "/26"
  // is 02:00 on the day after.
  if (in.take('/')) rule.time = TRY(read_clock(in, 167, std::string(what) + " time"));
  return rule;
}

// The first year std::chrono counts in, and the last; the rule is read one year either side.
constexpr int first_year = -32767 + 1;
constexpr int last_year = 32767 - 1;

sys_days day_of(const ChangeRule& rule, std::chrono::year year) {
  using namespace std::chrono;
  switch (rule.form) {
    case ChangeRule::Form::julian:
      // 29 February is never counted, so day 60 is always 1 March.
      return sys_days(year / January / 1) + days(rule.day - 1 + (rule.day >= 60 && year.is_leap() ? 1 : 0));
    case ChangeRule::Form::zero_based:
      return sys_days(year / January / 1) + days(rule.day);
    case ChangeRule::Form::month_week:
    default: {
      const month m(static_cast<unsigned>(rule.month));
      const weekday wd(static_cast<unsigned>(rule.day));
      // Week 5 means the last such weekday, even in a month that has four. March 2023 has its last
      // Sunday on the 26th; counting to a fifth would land on 2 April.
      if (rule.week == 5) return sys_days(year / m / wd[last]);
      return sys_days(year / m / wd[static_cast<unsigned>(rule.week)]);
    }
  }
}

}  // namespace

// A rule without daylight-saving time ends after its offset, as "EST5" does, and leaves dst empty.
// Once a second name begins, both changes are required, and an error in any piece fails the whole
// parse.
Result<Rule> parse(std::string_view text) {
  Reader in(text);
  Rule rule;
  rule.std_name = TRY(read_name(in, "the standard time"));
  rule.std_offset = TRY(read_offset(in, "the standard time offset"));
  if (in.done()) return rule;

  Rule::Dst dst;
  dst.name = TRY(read_name(in, "the daylight-saving time"));
  dst.offset = rule.std_offset + 3600;
  // The comma is looked at here and left for the check below to take. Without an offset of its
  // own, daylight-saving time is an hour ahead: "CET-1CEST," gives 3600 + 3600 = 7200.
  if (in.peek() != ',') dst.offset = TRY(read_offset(in, "the daylight-saving time offset"));
  // Zone files always say when daylight-saving time starts and ends; a default would be a guess.
  if (!in.take(',')) return fail("the daylight-saving time has no start and end");
  dst.start = TRY(read_change(in, "the daylight-saving start"));
  if (!in.take(',')) return fail("the daylight-saving time has no end");
  dst.end = TRY(read_change(in, "the daylight-saving end"));
  if (!in.done()) return fail("unexpected text after the daylight-saving end");
  rule.dst = std::move(dst);
  return rule;
}

std::chrono::seconds Rule::offset_at(sys_seconds instant) const {
  if (!dst) return seconds(std_offset);
  using namespace std::chrono;
  constexpr sys_days earliest = sys_days(year(first_year) / January / 1);
  constexpr sys_days latest = sys_days(year(last_year) / December / 31);
  // Clamping comes before the conversion so that this_year - 1 and this_year + 1 stay within what
  // std::chrono::year can hold, however distant the instant.
  const int this_year = static_cast<int>(year_month_day(std::clamp(floor<days>(instant), earliest, latest)).year());

  // A change lies at most a week and a day from its year (times run to 167 hours, offsets to 24),
  // so the changes of the years either side decide every instant of this one.
  struct Change {
    sys_seconds at;
    bool to_dst;
  };
  std::array<Change, 6> changes;
  for (int i = 0; i < 3; ++i) {
    const year y(this_year - 1 + i);
    // Each change is written in the wall-clock time in force just before it, so the start
    // subtracts the standard offset and the end the daylight-saving one. With
    // "CET-1CEST,M3.5.0/2,M10.5.0/3" the start is 02:00 - 1 h and the end 03:00 - 2 h, both 01:00
    // UTC.
    changes[2 * i] = {sys_seconds(day_of(dst->start, y)) + seconds(dst->start.time - std_offset), true};
    changes[2 * i + 1] = {sys_seconds(day_of(dst->end, y)) + seconds(dst->end.time - dst->offset), false};
  }
  // Where one year's end meets the next one's start (daylight-saving time all year), the start
  // goes last so it holds.
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : a.to_dst < b.to_dst; });
  bool in_dst = false;
  for (const Change& change : changes) {
    // The changes are in order, so the last one at or before the instant decides, and the second
    // of a change already has the new offset. Where daylight-saving time runs from October to
    // April, an instant in January is decided by the previous year's start.
    if (change.at <= instant) in_dst = change.to_dst;
  }
  return seconds(in_dst ? dst->offset : std_offset);
}

namespace {

// The counts in a TZif header, in the order the file gives them.
struct Counts {
  std::uint64_t ut_flags, std_flags, leaps, transitions, types, chars;
};

// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bytes
// already read. At most eight bytes fit.
std::uint64_t read_big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

constexpr std::size_t header_size = 44;

std::optional<Counts> header_at(std::string_view file, std::uint64_t at) {
  if (at > file.size() || file.size() - at < header_size || file.substr(at, 4) != "TZif") return std::nullopt;
  // The six four-byte counts start 20 bytes into the header and fill it to its end: 20 + 6 * 4 =
  // 44.
  auto count = [&](int i) { return read_big_endian(file.substr(at + 20 + 4 * i, 4)); };
  return Counts{count(0), count(1), count(2), count(3), count(4), count(5)};
}

// The bytes after a header up to the next header or the footer; `time_size` is 4 or 8.
std::uint64_t data_size(const Counts& c, std::uint64_t time_size) {
  // Each count comes from 32 bits, so these 64-bit sums cannot overflow, even for a damaged file.
  // With time_size 8, two transitions, one type and four chars take 2 * 9 + 6 + 4 = 28 bytes.
  return c.transitions * (time_size + 1) + c.types * 6 + c.chars + c.leaps * (time_size + 4) + c.std_flags +
         c.ut_flags;
}

std::optional<sys_seconds> last_transition(std::string_view file, std::uint64_t data, const Counts& counts,
                                           std::uint64_t time_size) {
  if (counts.transitions == 0) return std::nullopt;
  // The transition times open the data block in ascending order, so the last stands at index
  // transitions - 1. The caller must have checked that the block lies within the file.
  const std::uint64_t bits = read_big_endian(file.substr(data + (counts.transitions - 1) * time_size, time_size));
  // Two's complement of the width the file uses.
  const std::int64_t value = time_size == 4 ? static_cast<std::int32_t>(bits) : static_cast<std::int64_t>(bits);
  return sys_seconds(seconds(value));
}

}  // namespace

std::optional<ZoneFileTail> zone_file_tail(std::string_view file) {
  const auto first = header_at(file, 0);
  if (!first) return std::nullopt;
  const std::uint64_t first_end = header_size + data_size(*first, 4);
  if (first_end > file.size()) return std::nullopt;
  // A zero version byte marks a file with the four-byte block alone and no footer. Other files
  // repeat their data with eight-byte times after a second header, and the first block is measured
  // just to find it.
  if (file[4] == '\0') return ZoneFileTail{last_transition(file, header_size, *first, 4), ""};

  const auto second = header_at(file, first_end);
  if (!second) return std::nullopt;
  const std::uint64_t data = first_end + header_size;
  const std::uint64_t second_end = data + data_size(*second, 8);
  // The bound is tested first so that the index stays within the file. The footer stands between
  // two newlines; two in a row give an empty one, which still counts as success.
  if (second_end >= file.size() || file[second_end] != '\n') return std::nullopt;
  const std::size_t footer_end = file.find('\n', second_end + 1);
  if (footer_end == std::string_view::npos) return std::nullopt;
  return ZoneFileTail{last_transition(file, data, *second, 8),
                      std::string(file.substr(second_end + 1, footer_end - second_end - 1))};
}

}  // namespace base::posix_tz
