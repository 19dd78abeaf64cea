// A bank's transaction list read into transactions: the columns found by words in their
// headings, six date layouts, the usual ways of writing a negative amount, and every row that
// cannot be read skipped rather than failing the list.

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_engine/matching.hpp"
#include "orbrand_gateway/flags.hpp"

namespace orbrand_engine::matching {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// Reads the text in one pass and never fails as a whole: a malformed record carries an error and
// reading goes on after it. Fields may be quoted, and a quoted field may hold separators and line
// ends. With ';' the line `a;"b;c";` gives three fields: `a`, `b;c` and an empty one.
std::vector<Record> read_records(std::string_view text, char separator) {
  std::vector<Record> records;
  std::size_t i = 0;
  // `line` counts physical lines and serves the error texts; `row` counts records and empty lines,
  // so a quoted field running over two lines adds two to `line` but one to `row`.
  std::size_t line = 1;
  std::size_t row = 0;
  // A carriage return ends a line only before a line feed or at the end of the text; elsewhere it
  // stays in the field.
  const auto at_line_end = [&](std::size_t at) {
    return at >= text.size() || text[at] == '\n' || (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] == '\n'));
  };
  const auto skip_line_end = [&] {
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
    ++line;
  };
  while (i < text.size()) {
    ++row;
    if (at_line_end(i)) {  // an empty line
      skip_line_end();
      continue;
    }
    Record record;
    record.row = row;
    std::string field;
    const std::size_t started = line;
    for (;;) {
      // A quote opens a quoted field only as the field's first character; in `5" pipe` it is kept
      // as text.
      if (i < text.size() && text[i] == '"' && field.empty()) {
        ++i;
        bool closed = false;
        while (i < text.size()) {
          if (text[i] == '"') {
            // A doubled quote stands for one quote and does not close the field: `"a ""b"""` reads
            // as `a "b"`.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        if (!closed) {
          record.error = "the quoted field on line " + std::to_string(started) + " is not closed";
          break;
        }
        // Only a separator or a line end may follow the closing quote. Otherwise the rest of the
        // line is passed over, so that the next record starts on a line of its own.
        if (!at_line_end(i) && text[i] != separator) {
          record.error = "text after a closing quote on line " + std::to_string(line);
          while (!at_line_end(i)) ++i;
          break;
        }
      }
      while (!at_line_end(i) && text[i] != separator) field += text[i++];
      record.fields.push_back(std::move(field));
      field.clear();
      // The field was stored before this test, so a separator at the end of a line still yields a
      // last, empty field.
      if (at_line_end(i)) break;
      ++i;  // the separator
    }
    // Reached by failed records too; without it the next round would begin at the old line's end
    // and count an empty row.
    if (i < text.size()) skip_line_end();
    records.push_back(std::move(record));
  }
  return records;
}

// Judges by the first line alone, where the headings stand. `Dato;Beløp, NOK;Tekst` has two
// semicolons against one comma and gives ';'. Semicolons must win outright, a tie between tabs and
// semicolons goes to the tab, and a tie with commas, or no separator at all, gives the comma.
char separator_of(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto semicolons = std::count(line.begin(), line.end(), ';');
  const auto tabs = std::count(line.begin(), line.end(), '\t');
  const auto commas = std::count(line.begin(), line.end(), ',');
  if (semicolons > tabs && semicolons > commas) return ';';
  if (tabs >= semicolons && tabs > commas) return '\t';
  return ',';
}

namespace {

// White space trimmed from both ends; ASCII ends are settled without decoding the text, which
// is most of what a statement's cells hold.
std::string_view trimmed(std::string_view text) {
  const auto ascii_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  // A byte of 0x80 or more at either end may belong to a wider space such as the no-break space,
  // which needs the Unicode trim.
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80))
    return base::utf8::trim_white_space(text);
  return text;
}

// Headings and the names asked for both pass through here, so they compare equal whatever their
// case and outer spaces. Text that cannot be lower-cased is used trimmed but otherwise as it
// stands.
std::string lowered(std::string_view text) {
  const auto trimmed = base::utf8::trim_white_space(text);
  auto lower = base::utf8::lower_case(trimmed);
  return lower ? std::move(lower).value() : std::string(trimmed);
}

// Matches parts of words, so "dato" is found in "bokføringsdato". The words must be in lower case,
// as the headings are.
bool has_any(std::string_view heading, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return heading.find(word) != std::string_view::npos; });
}

using Test = std::function<bool(std::string_view)>;

// The leftmost passing heading wins when several would do.
std::optional<std::size_t> first_passing(const std::vector<std::string>& headings, const Test& test) {
  for (std::size_t i = 0; i < headings.size(); ++i)
    if (test(headings[i])) return i;
  return std::nullopt;
}

// The heading named under `key`, when the object names one; its error when it names a missing one.
base::Result<std::optional<std::size_t>> named_heading(const std::vector<std::string>& headings, const Json& named,
                                                       std::string_view key) {
  // No object, no such key or a value that is not a string all count as nothing named, which
  // leaves `columns` to search by words.
  if (!named.is_object()) return std::optional<std::size_t>();
  const auto found = named.find(key);
  if (found == named.end() || !found->is_string()) return std::optional<std::size_t>();
  const auto& value = found->get_ref<const std::string&>();
  const auto wanted = lowered(value);
  const auto at = std::find(headings.begin(), headings.end(), wanted);
  if (at == headings.end()) return base::fail("there is no column «" + value + "» in the first row");
  return std::optional<std::size_t>(static_cast<std::size_t>(at - headings.begin()));
}

// A number of `min` to `max` ASCII digits.
std::optional<int> number_in(std::string_view text, std::size_t min, std::size_t max) {
  // The length is checked before the digits are added up, so with the callers' limit of four
  // digits the value cannot overflow.
  if (text.size() < min || text.size() > max) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

enum class Part { Year, ShortYear, Month, Day };

// Cuts the word at the first two marks and leaves the rest to the third piece. A mark too many
// therefore fails the digit check: `1.2.3.2024` leaves `3.2024` as its year.
std::optional<std::chrono::year_month_day> with_layout(std::string_view word, char mark, std::array<Part, 3> layout) {
  std::array<std::string_view, 3> pieces;
  std::size_t start = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    const auto end = p < 2 ? word.find(mark, start) : word.size();
    if (end == std::string_view::npos) return std::nullopt;
    pieces[p] = word.substr(start, end - start);
    start = end + 1;
  }
  int year = 0;
  int month = 0;
  int day = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    std::optional<int> value;
    switch (layout[p]) {
      case Part::Year: value = number_in(pieces[p], 4, 4); break;
      case Part::ShortYear:
        value = number_in(pieces[p], 2, 2);
        // Two digits up to 68 fall in the 2000s and the rest in the 1900s: 68 is 2068, 69 is 1969.
        if (value) *value += *value <= 68 ? 2000 : 1900;
        break;
      case Part::Month:
      case Part::Day: value = number_in(pieces[p], 1, 2); break;
    }
    if (!value) return std::nullopt;
    (layout[p] == Part::Month ? month : layout[p] == Part::Day ? day : year) = *value;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The digits alone allow days such as 31.02.2024; the calendar check refuses them.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Takes the trimmed text after the last digit and drops a dash that belongs to the decimal mark,
// so that `signed_amount` does not read `1 490,-` as negative. What follows is kept: `,- kr`
// leaves `kr`.
std::string_view strip_sign_mark(std::string_view suffix) {
  // "1 490,-": the decimal mark and a dash that stands for zero øre.
  if (suffix.size() >= 2 && (suffix[0] == ',' || suffix[0] == '.')) {
    auto rest = suffix.substr(1);
    if (rest.starts_with("-")) return trimmed(rest.substr(1));
    // The minus sign U+2212 takes three bytes in UTF-8.
    if (rest.starts_with("\u2212")) return trimmed(rest.substr(3));
  }
  if (suffix == "," || suffix == ".") return {};
  return suffix;
}

// Both the ASCII hyphen and the minus sign U+2212 count as a minus.
bool is_minus_start(std::string_view text) { return text.starts_with("-") || text.starts_with("\u2212"); }
bool is_minus_end(std::string_view text) { return text.ends_with("-") || text.ends_with("\u2212"); }

}  // namespace

// Cuts the cell into what stands before the first digit, the span from first to last digit, and
// what stands after. The sign is read from the outer parts and the size from the middle. `(250)`,
// `kr -250`, `250-` and `250- kr` are all negative.
std::optional<std::int64_t> signed_amount(std::string_view text) {
  text = trimmed(text);
  const auto first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_of("0123456789");
  // The text was trimmed, so trimming the prefix removes only what stands before the digits.
  const std::string_view prefix = trimmed(text.substr(0, first));
  const auto suffix = strip_sign_mark(trimmed(text.substr(last + 1)));
  const bool negative = prefix.ends_with("(") || is_minus_end(prefix) || is_minus_start(suffix) || is_minus_end(suffix);
  // Spaces and marks between the digits are left to `parse_amount`; if it refuses them, the cell
  // has no amount.
  const auto amount = orbrand_gateway::flags::parse_amount(text.substr(first, last - first + 1));
  if (!amount) return std::nullopt;
  return negative ? -*amount : *amount;
}

// Takes the whole text as the date and trims nothing, unlike `statement_day`: a leading space
// makes the year five characters long and is refused.
std::optional<std::chrono::year_month_day> iso_day(std::string_view text) {
  return with_layout(text, '-', {Part::Year, Part::Month, Part::Day});
}

// Reads the first word only, so the time in `05.03.2024 14:30` is ignored. The mark and the width
// of the year tell the layouts apart, so no word fits two of them. With slashes the day comes
// before the month: 03/04/2024 is 3 April.
std::optional<std::chrono::year_month_day> statement_day(std::string_view cell) {
  const auto words = trimmed(cell);
  const auto word = words.substr(0, words.find_first_of(" \t"));
  if (word.empty()) return std::nullopt;
  using enum Part;
  if (auto day = with_layout(word, '-', {Year, Month, Day})) return day;
  if (auto day = with_layout(word, '.', {Day, Month, Year})) return day;
  if (auto day = with_layout(word, '.', {Day, Month, ShortYear})) return day;
  if (auto day = with_layout(word, '/', {Day, Month, Year})) return day;
  if (auto day = with_layout(word, '/', {Year, Month, Day})) return day;
  return with_layout(word, '-', {Day, Month, Year});
}

// A column named by the caller comes first, then a search by words. The date, the text and at
// least one of the three amount columns are required. The headings must already be lower-cased,
// and the results are positions in that list.
base::Result<Columns> columns(const std::vector<std::string>& headings, const base::json::Value& named_value) {
  const Json& named = base::json::raw(named_value);
  Columns found;
  // Settled in this order, so that the date's error comes before the text's.
  auto date = TRY(named_heading(headings, named, "date"));
  if (!date)
    date = first_passing(headings, [](std::string_view h) {
      // Interest and value dates are passed over at first, so `rentedato` does not win over a
      // `bokført` column to its right.
      return has_any(h, {"dato", "date", "bokført", "tidspunkt"}) && !has_any(h, {"rente", "valør"});
    });
  // A second, looser search accepts them after all when the list has no better date.
  if (!date) date = first_passing(headings, [](std::string_view h) { return has_any(h, {"dato", "date"}); });
  if (!date) return base::fail("found no date column; name it in `columns`");
  found.date = *date;

  auto text = TRY(named_heading(headings, named, "text"));
  if (!text)
    text = first_passing(headings, [](std::string_view h) {
      return has_any(h, {"tekst", "beskrivelse", "description", "forklaring", "merchant", "mottaker", "butikk",
                         "spesifikasjon"});
    });
  if (!text) return base::fail("found no text column; name it in `columns`");
  found.text = *text;

  found.original = TRY(named_heading(headings, named, "original"));
  if (!found.original)
    found.original = first_passing(headings, [](std::string_view h) {
      return has_any(h, {"valutabeløp", "original", "beløp i valuta", "foreign"});
    });

  found.amount = TRY(named_heading(headings, named, "amount"));
  if (!found.amount)
    found.amount = first_passing(headings, [](std::string_view h) {
      // `valutabeløp` also contains "beløp"; without the exclusion it would be taken for the
      // amount when it stands first.
      return has_any(h, {"beløp", "amount", "sum", "kroner"}) && !has_any(h, {"valuta", "original", "foreign"});
    });

  // Searched for even when there is an amount column, since `transactions` falls back on these for
  // a row whose amount cannot be read.
  found.out = first_passing(headings, [](std::string_view h) {
    return has_any(h, {"ut fra", "ut av", "uttak", "debit", "belastet"});
  });
  // The short word must be the whole heading: as a part it would also match `valuta`.
  if (!found.out) found.out = first_passing(headings, [](std::string_view h) { return h == "ut"; });
  found.in = first_passing(headings, [](std::string_view h) {
    return has_any(h, {"inn på", "innskudd", "credit", "godskrevet"});
  });
  if (!found.in) found.in = first_passing(headings, [](std::string_view h) { return h == "inn"; });

  if (!found.amount && !found.out && !found.in) return base::fail("found no amount column; name it in `columns`");
  return found;
}

// Turns a file into the text that `transactions` reads. The name decides whether it is an Excel
// file; other files are told apart by their bytes.
base::Result<std::string> list_text(std::string_view file_name, std::string_view bytes) {
  auto lower = lowered(file_name);
  if (lower.ends_with(".xlsx") || lower.ends_with(".xlsm")) {
    auto sheets = orbrand_connectors::attachment::sheets(bytes);
    if (!sheets) return base::fail("the Excel file could not be read");
    std::string_view first(*sheets);
    // Only the first sheet is used: the text is cut where the next one begins, and then its own
    // first line is dropped. A sheet with no further lines gives an empty text.
    first = first.substr(0, first.find("\n\nSheet «"));
    const auto heading_end = first.find('\n');
    first = heading_end == std::string_view::npos ? std::string_view() : first.substr(heading_end + 1);
    return std::string(first);
  }
  // Byte order marks at the start are removed, as they would otherwise become part of the first
  // heading.
  if (base::utf8::is_valid(bytes)) {
    while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return std::string(bytes);
  }
  // Bytes that are not valid UTF-8 are read as Latin-1, where each byte is the code point of the
  // same number: 0xF8 becomes ø. Those from 0x80 up grow to two bytes, hence the extra eighth
  // reserved.
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  for (const char byte : bytes) base::utf8::append(text, static_cast<unsigned char>(byte));
  return text;
}

// The first record must be readable, as it gives the headings. Later records that lack a date or
// an amount are skipped, and it is an error only if none is left.
base::Result<std::vector<Transaction>> transactions(std::string_view text, const base::json::Value& named,
                                                    const Period& period) {
  const auto records = read_records(text, separator_of(text));
  if (records.empty()) return base::fail("the list is empty");
  if (records.front().error) return base::fail("the list is not valid CSV: " + *records.front().error);
  std::vector<std::string> headings;
  headings.reserve(records.front().fields.size());
  for (const auto& heading : records.front().fields) headings.push_back(lowered(heading));
  const auto found = TRY(columns(headings, named));

  // Lets `cell` return a reference even when there is no such field.
  static const std::string empty;
  std::vector<Transaction> list;
  // Reading stops at the limit without an error, and the limit counts the transactions kept, not
  // the rows read.
  for (std::size_t r = 1; r < records.size() && list.size() < transaction_limit; ++r) {
    const auto& record = records[r];
    if (record.error) continue;
    // A column that was not found, or a row too short to reach it, reads as an empty cell.
    const auto cell = [&](std::optional<std::size_t> at) -> const std::string& {
      return at && *at < record.fields.size() ? record.fields[*at] : empty;
    };
    const auto date = statement_day(cell(found.date));
    if (!date) continue;
    // Both ends of the period are included, and an end that is not set does not limit.
    if ((period.from && *date < *period.from) || (period.to && *date > *period.to)) continue;
    std::optional<std::int64_t> amount;
    if (found.amount) amount = signed_amount(cell(found.amount));
    // With separate columns the column decides the sign, not the cell: both `250` and `-250` under
    // money out give -250, and under money in 250.
    if (!amount && found.out)
      if (auto out = signed_amount(cell(found.out))) amount = -std::abs(*out);
    if (!amount && found.in)
      if (auto in = signed_amount(cell(found.in))) amount = std::abs(*in);
    if (!amount) continue;
    Transaction transaction;
    // The original amount is kept without its sign, and one that cannot be read leaves it unset
    // without dropping the row.
    if (found.original)
      if (auto original = signed_amount(cell(found.original))) transaction.original = std::abs(*original);
    transaction.text = std::string(trimmed(cell(found.text)));
    // Counts the heading and empty lines too, so it points to the place in the list and not in the
    // result.
    transaction.row = record.row;
    transaction.amount = *amount;
    transaction.date = *date;
    list.push_back(std::move(transaction));
  }
  if (list.empty())
    return base::fail("No transactions with a day and an amount were found in the list (or in the days asked for).");
  return list;
}

}  // namespace orbrand_engine::matching
