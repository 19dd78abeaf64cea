/*
 * Turns the bytes of a zipped workbook into plain text, with one CSV block for each sheet that can
 * be read. `sheets` guards `sheets_of`, which opens an Archive, loads shared strings and styles
 * into a Workbook, maps relationship ids to part names, and then walks the sheets in workbook
 * order. Parts are fetched through `parsed` and `part`, so the size, compression and UTF-8 checks
 * apply to them all. The Workbook must be complete before `sheet_block` runs, because `cell_value`
 * resolves strings and date styles by index into it. Absent strings or styles leave empty tables,
 * while an absent workbook part ends the read with no text.
 */
#include <zip.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "base/utf8.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "xml_read.hpp"

namespace orbrand_connectors::attachment {

// Owns the libzip handle. zip_discard closes it without trying to write anything back, which suits
// an archive opened read-only.
struct Archive::Impl {
  zip_t* zip = nullptr;
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

// The members are defined here because unique_ptr has to see the whole of Impl to delete it.
Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::optional<Archive> Archive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip neither to copy nor to free the buffer, so the bytes behind the view must
  // outlive the Archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return std::nullopt;
  zip_error_init(&error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!zip) {
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // the caller and has to be freed here.
    zip_source_free(source);
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->zip = zip;
  return Archive(std::move(impl));
}

// Gives the whole member or nothing: a missing, encrypted, oversized or broken member, one packed
// with something other than store or deflate, or one that is not UTF-8 yields nullopt.
std::optional<std::string> part(const Archive& archive, std::string_view member) {
  // A moved-from Archive has a null impl_, so it must not be passed in.
  zip_t* zip = archive.impl_->zip;
  const std::string name(member);
  const zip_int64_t index = zip_name_locate(zip, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return std::nullopt;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
      (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
    return std::nullopt;
  // Refuses by the declared size before any unpacking, which also bounds the reserve below by
  // member_limit.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > member_limit) return std::nullopt;

  zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
  if (!file) return std::nullopt;
  std::string data;
  data.reserve((stat.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(stat.size) : 0);
  char buffer[64 * 1024];
  bool failed = false;
  while (true) {
    const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
    // The declared size may lie; what comes out is what counts.
    if (data.size() > member_limit) {
      // By now data is at most one buffer, 64 KiB, over the limit, whatever the member would have
      // unpacked to.
      failed = true;
      break;
    }
  }
  zip_fclose(file);
  // Checked after the close, so the file handle is released on the failing paths too.
  if (failed || !base::utf8::is_valid(data)) return std::nullopt;
  return data;
}

namespace {

// Decimal digits with an optional leading "+" (within the type's range), or for a floating
// type a number as C writes it.
template <class T>
std::optional<T> read_number(std::string_view text) {
  // from_chars does not accept a leading plus, so one is cut off: "+7" reads as 7, while "+" alone
  // becomes empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so without the end check "12a" would
  // pass as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<pugi::xml_document> parsed(const Archive& archive, std::string_view member) {
  auto text = part(archive, member);
  if (!text) return std::nullopt;
  std::optional<pugi::xml_document> document(std::in_place);
  if (!xml::parse(*document, *text)) return std::nullopt;
  return document;
}

bool is_named(pugi::xml_node element, std::string_view local) { return xml::local_name(element.name()) == local; }

// Whether a number format code shows a date: quoted text and bracketed parts ("[h]", "[Red]")
// aside, it has a day or year, or a month-or-minute "m" with no hour beside it.
bool code_shows_date(std::string_view code) {
  // "yyyy-mm-dd" has a day and a year, so it is a date; "h:mm" has m beside h, so it is not; "mmm"
  // alone is. In "[Red]0.00" the d sits in brackets and is passed over, or every red number would
  // turn into a date.
  bool quoted = false;
  bool bracketed = false;
  bool d_or_y = false, m = false, h = false;
  for (char c : code) {
    if (quoted) {
      quoted = c != '"';
    } else if (bracketed) {
      bracketed = c != ']';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      bracketed = true;
    } else {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      d_or_y = d_or_y || c == 'd' || c == 'y';
      m = m || c == 'm';
      h = h || c == 'h';
    }
  }
  return d_or_y || (m && !h);
}

bool builtin_date(std::uint32_t id) {
  // Asked for ids that have no numFmt entry in the workbook. Ids 18 to 21 show a clock time alone
  // and are left out, in line with code_shows_date, which turns down "h:mm".
  return (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58);
}

// `formats` maps a numFmtId to its code. `date` is indexed by the position of an xf within
// cellXfs, the number a cell's "s" attribute carries.
struct Styles {
  std::map<std::uint32_t, std::string> formats;
  std::vector<bool> date;
};

Styles read_styles(const Archive& archive) {
  Styles styles;
  const auto document = parsed(archive, "xl/styles.xml");
  if (!document) return styles;
  // Remembered here and read after the walk, when all the numFmt codes are known, so the order of
  // the two sections doesn't matter. The node is a handle into `document`, which must stay alive
  // until then.
  pugi::xml_node cell_xfs;
  xml::each_element(*document, [&](pugi::xml_node element) {
    if (is_named(element, "numFmt")) {
      const auto id = read_number<std::uint32_t>(element.attribute("numFmtId").value());
      const pugi::xml_attribute code = element.attribute("formatCode");
      if (id && code) styles.formats[*id] = code.value();
    } else if (!cell_xfs && is_named(element, "cellXfs")) {
      cell_xfs = element;
    }
  });
  for (pugi::xml_node xf = cell_xfs.first_child(); xf; xf = xf.next_sibling()) {
    if (xf.type() != pugi::node_element || !is_named(xf, "xf")) continue;
    const auto id = read_number<std::uint32_t>(xf.attribute("numFmtId").value());
    bool date = false;
    if (id) {
      const auto custom = styles.formats.find(*id);
      date = custom != styles.formats.end() ? code_shows_date(custom->second) : builtin_date(*id);
    }
    // Pushed for an xf without a readable id as well; skipping one would shift the styles after it
    // onto the wrong cells.
    styles.date.push_back(date);
  }
  return styles;
}

// The position in the result is the index that cells of type "s" refer to, so an si with no text
// must still take its place.
std::vector<std::string> read_shared_strings(const Archive& archive) {
  std::vector<std::string> strings;
  const auto document = parsed(archive, "xl/sharedStrings.xml");
  if (!document) return strings;
  for (pugi::xml_node si = document->document_element().first_child(); si; si = si.next_sibling())
    if (si.type() == pugi::node_element && is_named(si, "si")) strings.push_back(xml::joined_t(si));
  return strings;
}

// A serial day number as a time counted from the workbook's epoch, to the nearest second.
std::string date_text(double serial, std::chrono::sys_days epoch) {
  // 45000.5 × 86,400 is 3,888,043,200 seconds, which from 1899-12-30 gives "2023-03-15 12:00".
  // Rounding matters because fractions are inexact: 0.33333333 comes to 28,799.9997 seconds and
  // would show as 07:59 instead of 08:00 if cut off.
  const auto seconds = std::chrono::seconds(std::llround(serial * 86'400.0));
  const auto moment = std::chrono::sys_seconds(epoch) + seconds;
  // sys_days counts from 1970, so earlier moments are negative, and a truncating cast would put
  // them on the following day. floor keeps the clock part between 0 and 24 hours.
  const auto day = std::chrono::floor<std::chrono::days>(moment);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss clock(moment - day);
  char out[32];
  // Exact midnight is written as a date alone. Seconds are not written, so half a minute past
  // midnight still shows "00:00".
  if (clock.to_duration().count() == 0)
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
  else
    std::snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return out;
}

// The last column allowed, XFD, is 24 × 676 + 6 × 26 + 4 = 16,384, so zero-based positions end at
// 16,383. The bound also caps how wide a stray reference can make a row.
constexpr std::size_t columns = 16'384;

// The column of an "A1"-style reference: up to four leading letters, base 26 with A = 1.
std::size_t column_of(std::string_view reference) {
  // "AB12" goes 1, then 1 × 26 + 2 = 28, and returns 27, counted from zero. Four letters reach
  // 475,254 at most, so nothing overflows and the caller's column check drops what is too far
  // right. A reference with no leading letter gives 0.
  std::size_t number = 0;
  for (std::size_t i = 0; i < reference.size() && i < 4; ++i) {
    char c = reference[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    number = number * 26 + static_cast<std::size_t>(c - 'A' + 1);
  }
  return number == 0 ? 0 : number - 1;
}

// What cells need from outside their own sheet; filled by sheets_of and read-only afterwards.
struct Workbook {
  std::vector<std::string> strings;
  Styles styles;
  std::chrono::sys_days epoch;
};

std::string cell_value(pugi::xml_node cell, const Workbook& book) {
  const std::string_view v = xml::own_text(xml::child(cell, "v")).value_or("");
  const pugi::xml_attribute type = cell.attribute("t");
  if (type) {
    const std::string_view t = type.value();
    if (t == "b") return v == "1" ? "TRUE" : "FALSE";
    if (t == "s") {
      // An index that is unreadable or past the table gives an empty cell, so the bare index never
      // shows up as if it were content.
      const auto index = read_number<std::size_t>(v);
      return index && *index < book.strings.size() ? book.strings[*index] : std::string();
    }
    if (t == "inlineStr") return xml::joined_t(cell);
    // A number cell: Excel leaves the type out, LibreOffice and openpyxl write "n"; either way
    // its style says whether the number is a date.
    if (t != "n") return std::string(v);
  }
  // A missing "s" attribute reads as empty text, which is no number, so the cell is not taken for
  // a date.
  const auto style = read_number<std::size_t>(cell.attribute("s").value());
  // from_chars also accepts "inf" and "nan" for a double. Both fail these bounds and fall through
  // to the raw text, so llround gets a finite number.
  if (style && *style < book.styles.date.size() && book.styles.date[*style])
    if (const auto serial = read_number<double>(v); serial && *serial >= 0 && *serial <= 2'958'466)
      return date_text(*serial, book.epoch);
  return std::string(v);
}

void append_csv(std::string& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  // Quotes inside are doubled: 5" pipe, red becomes "5"" pipe, red".
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string sheet_block(std::string_view name, const pugi::xml_document& sheet, const Workbook& book) {
  std::string lines;
  bool first_line = true;
  std::size_t rows = 0;
  std::vector<std::string> row_values;
  xml::each_element(sheet, [&](pugi::xml_node row) {
    if (!is_named(row, "row")) return;
    // Rows past the limit are still counted, since the closing note needs the number, but their
    // cells are not read.
    if (++rows > rows_per_sheet) return;
    row_values.clear();
    std::size_t position = 0;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (cell.type() != pugi::node_element || !is_named(cell, "c")) continue;
      const pugi::xml_attribute reference = cell.attribute("r");
      // A cell without a reference takes its place among the row's cells. If two cells name the
      // same column, the later one wins.
      const std::size_t column = reference ? column_of(reference.value()) : position;
      ++position;
      if (column >= columns) continue;
      // Columns the row skips become empty fields, so cells in A and D alone give "a,,,d".
      if (row_values.size() <= column) row_values.resize(column + 1);
      row_values[column] = cell_value(cell, book);
    }
    // A row with no text at all is dropped, so line numbers in the output need not match row
    // numbers in the sheet.
    bool any = false;
    for (const auto& value : row_values) any = any || !value.empty();
    if (!any) return;
    if (!first_line) lines += '\n';
    first_line = false;
    for (std::size_t i = 0; i < row_values.size(); ++i) {
      if (i) lines += ',';
      append_csv(lines, row_values[i]);
    }
  });
  if (rows > rows_per_sheet) {
    if (!first_line) lines += '\n';
    lines += "[… " + std::to_string(rows - rows_per_sheet) + " more rows left out]";
  }
  std::string block = "Sheet «";
  block += name;
  block += "» (as CSV):\n";
  block += lines;
  return block;
}

// Nullopt also comes back when the workbook opens but none of its listed sheets can be read.
std::optional<std::string> sheets_of(std::string_view bytes) {
  const auto archive = Archive::open(bytes);
  if (!archive) return std::nullopt;

  Workbook book;
  book.strings = read_shared_strings(*archive);
  book.styles = read_styles(*archive);

  std::map<std::string, std::string, std::less<>> relationships;
  if (const auto rels = parsed(*archive, "xl/_rels/workbook.xml.rels")) {
    xml::each_element(*rels, [&](pugi::xml_node element) {
      if (!is_named(element, "Relationship")) return;
      const pugi::xml_attribute target = element.attribute("Target");
      const pugi::xml_attribute id = element.attribute("Id");
      if (!target || !id) return;
      std::string_view path = target.value();
      while (path.starts_with('/')) path.remove_prefix(1);
      // "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" all
      // end up as "xl/worksheets/sheet1.xml", the name `part` looks for.
      if (path.starts_with("xl/")) path.remove_prefix(3);
      relationships[id.value()] = "xl/" + std::string(path);
    });
  }

  const auto workbook = parsed(*archive, "xl/workbook.xml");
  if (!workbook) return std::nullopt;
  // Workbooks saved in the 1904 date system count their days from 1904-01-01.
  using namespace std::chrono;
  // Counted from this day, serial 61 is 1900-03-01, as in Excel, whose numbering includes a 29
  // February 1900. Set before the walk so that workbookPr can replace it.
  book.epoch = sys_days(year(1899) / December / 30);
  std::vector<std::pair<std::string, std::string>> listed;
  xml::each_element(*workbook, [&](pugi::xml_node element) {
    if (is_named(element, "workbookPr")) {
      const std::string_view flag = element.attribute("date1904").value();
      if (flag == "1" || flag == "true") book.epoch = sys_days(year(1904) / January / 1);
      return;
    }
    if (!is_named(element, "sheet")) return;
    const pugi::xml_attribute name = element.attribute("name");
    std::optional<std::string_view> rid;
    // The prefix in front of "id" is free for the writer to choose, so it is resolved to its
    // namespace instead of being compared with "r". Plain "sheetId" has no colon and is passed
    // over.
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute && !rid;
         attribute = attribute.next_attribute()) {
      const std::string_view qualified = attribute.name();
      const auto colon = qualified.rfind(':');
      if (colon == std::string_view::npos || qualified.substr(colon + 1) != "id") continue;
      const auto uri = xml::namespace_uri(element, qualified.substr(0, colon));
      if (uri && uri->find("relationships") != std::string_view::npos) rid = attribute.value();
    }
    if (!name || !rid) return;
    const auto member = relationships.find(*rid);
    if (member != relationships.end()) listed.emplace_back(name.value(), member->second);
  });

  std::optional<std::string> text;
  for (const auto& [name, member] : listed) {
    const auto sheet = parsed(*archive, member);
    // One unreadable sheet doesn't cost the others.
    if (!sheet) continue;
    if (text)
      *text += "\n\n";
    else
      text.emplace();
    *text += sheet_block(name, *sheet, book);
    // Every reader keeps far less than this; later sheets would only cost time and memory.
    if (text->size() > sheets_text_limit) break;
  }
  return text;
}

}  // namespace

std::optional<std::string> sheets(std::string_view bytes) {
  // Outside bytes: a failure of the libraries beneath (memory, most likely) makes no text.
  try {
    return sheets_of(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orbrand_connectors::attachment
