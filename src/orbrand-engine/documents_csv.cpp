// CSV made into a workbook a person can use at once: a bold, frozen, filtered heading, amounts as
// numbers, account-like columns as text, links to files beside the sheet, and sums.

#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "base/utf8.hpp"
#include "orbrand_engine/documents.hpp"

namespace orbrand_engine::documents {

namespace {

namespace fs = std::filesystem;

using Row = std::vector<std::string>;

// ";" when the first line holds more of them than ","; else ",".
char delimiter_of(std::string_view csv) {
  // Only the first line is weighed, and delimiters inside quoted headings count too. A tie falls
  // to ",", so a one-column sheet with neither sign is read with commas. "Date;Amount,
  // net;Account" has two semicolons against one comma and is split at ";".
  auto line = csv.substr(0, csv.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto semicolons = std::count(line.begin(), line.end(), ';');
  const auto commas = std::count(line.begin(), line.end(), ',');
  return semicolons > commas ? ';' : ',';
}

// RFC 4180 with LF or CRLF line ends, rows of any length, fields untrimmed. A quote inside an
// unquoted field is kept as a character; a quoted field must be closed, and only a delimiter or
// a line end may follow its closing quote. Empty lines are passed over.
base::Result<std::vector<Row>> read_csv(std::string_view csv, char delimiter) {
  // One pass over the bytes. `line` counts line ends for the messages, those inside quoted fields
  // included. `row_started` tells an empty line from a row with one empty field: a line holding
  // just "" (two quotes) gives a row, a blank line gives none.
  std::vector<Row> rows;
  Row row;
  std::string field;
  std::size_t line = 1;
  std::size_t i = 0;
  bool row_started = false;
  // The last field is pushed even when it is empty, so "a," makes two fields. `row` and `field`
  // are reset by hand because a string or vector that was moved from has no promised content.
  const auto end_row = [&] {
    if (row_started) {
      row.push_back(std::move(field));
      rows.push_back(std::move(row));
    }
    row = {};
    field.clear();
    row_started = false;
  };
  while (i < csv.size()) {
    const char c = csv[i];
    if (c == '"' && field.empty()) {
      const auto quoted_at = line;
      row_started = true;
      ++i;
      for (;;) {
        if (i >= csv.size())
          return base::fail("the CSV is not valid: the quoted field that starts on line " + std::to_string(quoted_at) +
                            " is not closed");
        if (csv[i] == '"') {
          // Two quotes in a row are one quote of the text, so this is tested before a quote is
          // taken as the end: "a ""b""" becomes a "b".
          if (i + 1 < csv.size() && csv[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (csv[i] == '\n') ++line;
        field += csv[i++];
      }
      // What follows the closing quote is only looked at here. The delimiter or line end is left
      // for the main loop, which ends the field or the row in one place.
      if (i < csv.size() && csv[i] != delimiter && csv[i] != '\n' && !(csv[i] == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') &&
          !(csv[i] == '\r' && i + 1 == csv.size()))
        return base::fail("the CSV is not valid: text after a closing quote on line " + std::to_string(line));
      continue;
    }
    if (c == delimiter) {
      row.push_back(std::move(field));
      field.clear();
      row_started = true;
      ++i;
      continue;
    }
    // A CR is a line end only before LF or as the last byte; elsewhere it stays in the field. For
    // a CR at the very end the step of two passes the size, which the loop's "<" test allows for.
    if (c == '\n' || (c == '\r' && (i + 1 == csv.size() || csv[i + 1] == '\n'))) {
      end_row();
      i += c == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    field += c;
    row_started = true;
    ++i;
  }
  // A last line without a line end is still a row; after a final line end `row_started` is false
  // and nothing is added.
  end_row();
  return rows;
}

bool digits_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

// Headings and the requested totals both pass through here, so "Amount" finds " amount ". Where
// lower-casing fails the trimmed text stands, and only the same letter case matches.
std::string key_of(std::string_view heading) {
  const auto trim = base::utf8::trim_white_space(heading);
  auto lower = base::utf8::lower_case(trim);
  return lower ? std::move(lower).value() : std::string(trim);
}

bool keeps_text(std::string_view key) {
  // A match anywhere in the lower-cased heading is enough: "Kontonummer" holds "konto". Cells
  // below such a heading skip csv_number.
  for (const std::string_view word : {"konto", "kid", "account", "iban", "org"}) {
    if (key.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The column's letters: 0 is A, 26 is AA.
std::string letters(std::size_t column) {
  // Base 26 without a zero, hence the "- 1" in both places. Column 27 gives n = 28: 27 % 26 is 1,
  // "B", then n = 27 / 26 = 1 gives "A" in front, "AB".
  std::string out;
  for (auto n = column + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

// The names in the sheet's folder, read once: a cell is looked up on disk only when its first
// part is one of them, so a sheet of many text cells costs no file-system call per cell.
class Beside {
 public:
  explicit Beside(const fs::path& folder) : folder_(folder) {
    std::error_code error;
    // A folder that cannot be read gives fewer names or none. Cells are then written as plain
    // text, and the sheet is still made.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      names_.insert(it->path().filename().string());
  }

  // A cell naming a file beside the sheet (inside its folder, no hidden part, no way up or out).
  bool names_file(std::string_view text) const {
    // The tests run from cheap to costly: first the shape of the text, then the set of names, last
    // the disk. Each part between slashes must be non-empty and not start with ".", which turns
    // away "a//b", "a/", "../x" and ".git/x".
    if (text.empty() || text.front() == '/') return false;
    std::size_t start = 0;
    for (;;) {
      const auto slash = text.find('/', start);
      const auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (part.empty() || part.front() == '.') return false;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (!names_.contains(std::string(text.substr(0, text.find('/'))))) return false;
    const auto path = folder_ / fs::path(std::string(text));
    std::error_code error;
    return fs::is_regular_file(path, error) && stays_in(folder_, path);
  }

 private:
  fs::path folder_;
  std::unordered_set<std::string> names_;
};

std::size_t characters(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each character:
  // "blå" is four bytes and three characters.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string writer_error(lxw_error error) { return lxw_strerror(error); }

// Owns the workbook until it is closed; a workbook that failed half-way is closed as well, so
// that its temporary files go, and what it left at the target is removed.
struct Workbook {
  // Non-null means not closed yet, and then the destructor removes the target. `target` is a
  // reference, so the path must outlive this object.
  lxw_workbook* book;
  const fs::path& target;
  ~Workbook() {
    if (book == nullptr) return;
    workbook_close(book);
    std::error_code error;
    fs::remove(target, error);
  }
  // `book` is cleared before the close, because workbook_close frees the workbook whatever it
  // returns and the destructor must not close it a second time.
  lxw_error close() { return workbook_close(std::exchange(book, nullptr)); }
};

}  // namespace

// None means "leave the cell as text". The field is stripped of spaces and sign, split at "," and
// "." and put together again with a single decimal point.
std::optional<double> csv_number(std::string_view field) {
  const auto t = base::utf8::trim_white_space(field);
  std::string c;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Spaces and no-break spaces (bytes C2 A0) are dropped wherever they stand, as they group
    // thousands: "1 234,50" goes on as "1234,50".
    if (t[i] == ' ') continue;
    if (t.substr(i, 2) == "\xC2\xA0") {
      ++i;
      continue;
    }
    c += t[i];
  }
  // Codes would lose their leading zeros or their look as numbers: "0047" and anything of nine
  // digits or more stay text, while "0" and "12345678" are numbers. Spaces are already gone, so
  // "1234 56 78901" is caught as well.
  if (c.size() >= 2 && digits_only(c) && (c.front() == '0' || c.size() > 8)) return std::nullopt;
  std::string_view r = c;
  bool negative = false;
  if (r.starts_with('-')) {
    negative = true;
    r.remove_prefix(1);
  } else if (r.starts_with("\xE2\x88\x92")) {
    // The typographic minus sign, U+2212, is three bytes long.
    negative = true;
    r.remove_prefix(3);
  }
  if (r.empty()) return std::nullopt;
  if (!std::all_of(r.begin(), r.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == ',' || ch == '.'; }))
    return std::nullopt;

  std::vector<std::string_view> parts;
  std::string separators;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= r.size(); ++i) {
    if (i == r.size() || r[i] == ',' || r[i] == '.') {
      parts.push_back(r.substr(start, i - start));
      if (i < r.size()) separators += r[i];
      start = i + 1;
    }
  }
  // An empty part means a separator at an end or two side by side, as in ",5", "5." and "1,,2".
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) return std::nullopt;

  std::string integer;
  std::string_view fraction;
  if (separators.empty()) {
    integer = r;
  } else if (separators.size() == 1) {
    // One separator is ambiguous. Three digits after it and one to three before it, not starting
    // with 0, read as thousands: "1,234" is 1234. Otherwise it is the decimal sign: "0,123" is
    // 0.123 and "1234,567" is 1234.567.
    if (parts[1].size() == 3 && parts[0].size() <= 3 && parts[0].front() != '0') {
      integer = std::string(parts[0]) + std::string(parts[1]);
    } else {
      integer = parts[0];
      fraction = parts[1];
    }
  } else {
    // With several separators, only a last one unlike the one before it is the decimal sign.
    // "1.234,56" has groups = 1 and fraction "56", giving 1234.56; "1.234.567" has groups = 2 and
    // no fraction. The grouping signs must all be the same, and each group after the first must
    // have three digits.
    const auto count = separators.size();
    std::size_t groups = count;
    if (separators[count - 1] != separators[count - 2]) {
      groups = count - 1;
      fraction = parts.back();
    }
    for (std::size_t i = 1; i < groups; ++i) {
      if (separators[i] != separators[0]) return std::nullopt;
    }
    if (parts[0].size() > 3) return std::nullopt;
    integer = parts[0];
    for (std::size_t i = 1; i <= groups; ++i) {
      if (parts[i].size() != 3) return std::nullopt;
      integer += parts[i];
    }
  }
  // from_chars always reads "." as the decimal point, whatever the locale, so the text is rebuilt
  // in that form first.
  const std::string number = integer + "." + (fraction.empty() ? std::string("0") : std::string(fraction));
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

base::Result<void> from_csv(std::string_view csv, const std::filesystem::path& target,
                            const std::vector<std::string>& totals) {
  const auto rows = TRY(read_csv(csv, delimiter_of(csv)));
  std::vector<std::string> keys;
  if (!rows.empty()) {
    for (const auto& field : rows.front()) keys.push_back(key_of(field));
  }

  // The columns to sum, checked before anything is written.
  std::vector<bool> summed(keys.size(), false);
  for (const auto& total : totals) {
    const auto name = key_of(total);
    bool found = false;
    // The search goes on after a match: columns that share a heading are all summed.
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j] == name) summed[j] = found = true;
    }
    if (!found) return base::fail("there is no column «" + name + "» to sum in the first row");
  }

  const Beside beside(target.parent_path());
  // Every early return from here on passes through the Workbook's destructor. It is made after the
  // CSV and the totals are checked, so a bad request creates nothing at the target.
  Workbook workbook{workbook_new(target.c_str()), target};
  if (workbook.book == nullptr) return base::fail("could not make the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook.book, nullptr);
  lxw_format* heading = workbook_add_format(workbook.book);
  format_set_bold(heading);
  lxw_format* sum = workbook_add_format(workbook.book);
  format_set_bold(sum);
  format_set_num_format(sum, "#,##0.00");
  lxw_format* link_format = workbook_add_format(workbook.book);
  format_set_underline(link_format, LXW_UNDERLINE_SINGLE);
  format_set_font_color(link_format, 0x0563C1);
  lxw_format* total_column = workbook_add_format(workbook.book);
  format_set_num_format(total_column, "#,##0.00");
  if (sheet == nullptr || heading == nullptr || sum == nullptr || link_format == nullptr || total_column == nullptr)
    return base::fail("could not make the workbook");

  std::size_t widest = 0;
  for (const auto& row : rows) widest = std::max(widest, row.size());
  std::vector<std::size_t> widths(widest, 0);
  // Sized by the heading row. Cells beyond the last heading are written but never summed, hence
  // the bounds tests on `keys` and `sums` below.
  std::vector<double> sums(keys.size(), 0.0);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto row_number = static_cast<lxw_row_t>(i);
    // One row of the sheet's limit is kept free for the row of sums.
    if (i > LXW_ROW_MAX - 2) return base::fail(writer_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const auto& field = rows[i][j];
      if (j >= LXW_COL_MAX) return base::fail(writer_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
      const auto column = static_cast<lxw_col_t>(j);
      widths[j] = std::max(widths[j], characters(field) + (i == 0 ? 1 : 0));
      lxw_error error = LXW_NO_ERROR;
      if (i == 0) {
        error = worksheet_write_string(sheet, row_number, column, field.c_str(), heading);
      } else if (field.empty()) {
        continue;
      } else if (auto value = (j < keys.size() && keeps_text(keys[j])) ? std::nullopt : csv_number(field)) {
        // Numbers are tried before file names, so a cell "2024" is a number even when a file of
        // that name lies beside the sheet.
        error = worksheet_write_number(sheet, row_number, column, *value, nullptr);
        if (j < sums.size()) sums[j] += *value;
      } else if (const auto text = trimmed(field); beside.names_file(text)) {
        // The writer turns the link's "/" into "\\" and shows that; the cell is written again
        // with the text as the bot gave it, which keeps the link.
        const auto link = "external:" + text;
        error = worksheet_write_url(sheet, row_number, column, link.c_str(), link_format);
        if (error == LXW_NO_ERROR)
          error = worksheet_write_string(sheet, row_number, column, text.c_str(), link_format);
      } else {
        error = worksheet_write_string(sheet, row_number, column, field.c_str(), nullptr);
      }
      if (error != LXW_NO_ERROR) return base::fail(writer_error(error));
    }
  }

  const auto n = rows.size();
  const bool any_summed = std::find(summed.begin(), summed.end(), true) != summed.end();
  if (n > 1 && any_summed) {
    const auto sum_row = static_cast<lxw_row_t>(n);
    if (auto error = worksheet_write_string(sheet, sum_row, 0, "Sum", sum); error != LXW_NO_ERROR)
      return base::fail(writer_error(error));
    for (std::size_t j = 0; j < summed.size(); ++j) {
      if (!summed[j]) continue;
      const auto l = letters(j);
      // The heading is the sheet's row 1, so the data are rows 2 to n. With three rows read,
      // column 1 gets "=SUM(B2:B3)" in row 4. The sum worked out here is stored as the formula's
      // result, for readers that do not calculate.
      const auto formula = "=SUM(" + l + "2:" + l + std::to_string(n) + ")";
      if (auto error = worksheet_write_formula_num(sheet, sum_row, static_cast<lxw_col_t>(j), formula.c_str(), sum,
                                                   sums[j]);
          error != LXW_NO_ERROR)
        return base::fail(writer_error(error));
    }
  }
  if (n > 0 && widest > 0) {
    worksheet_freeze_panes(sheet, 1, 0);
    // The filter ends at the last data row, so the sums below it are neither sorted nor hidden
    // with the data.
    if (auto error = worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(n - 1), static_cast<lxw_col_t>(widest - 1));
        error != LXW_NO_ERROR)
      return base::fail(writer_error(error));
  }
  // The writer cannot fit widths itself: they are estimated from the longest text in each column.
  for (std::size_t j = 0; j < widest; ++j) {
    // 20 characters give 20 * 1.1 + 2 = 24. Short columns keep at least 8.43, the usual default
    // width, and long texts stop at 80.
    const double width = std::clamp(static_cast<double>(widths[j]) * 1.1 + 2.0, 8.43, 80.0);
    // Number cells were written without a format and take their column's; the heading and the sum
    // have formats of their own.
    lxw_format* format = j < summed.size() && summed[j] ? total_column : nullptr;
    worksheet_set_column(sheet, static_cast<lxw_col_t>(j), static_cast<lxw_col_t>(j), width, format);
  }
  if (auto error = workbook.close(); error != LXW_NO_ERROR) return base::fail(writer_error(error));
  return {};
}

}  // namespace orbrand_engine::documents
