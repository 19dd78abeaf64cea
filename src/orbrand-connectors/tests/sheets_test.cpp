// Workbooks as CSV text. The ZIP containers are written by Python's zipfile, openpyxl and
// LibreOffice (a workbook it saved is checked in), never by the reader's own library.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "orbrand_connectors/attachment.hpp"
#include "attachment_files.hpp"
#include "testing/support.hpp"
#include "testing/workbooks.hpp"

namespace {

using attachment_files::fixtures;
using attachment_files::slurp;

namespace attachment = orbrand_connectors::attachment;
namespace fs = std::filesystem;
using Members = std::map<std::string, std::string>;

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminating zero fit in the 8 bytes. The cast to unsigned char
      // matters here and in the test above: where char is signed, a byte such as 0xff would be
      // negative and be taken for a control character.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Runs the workbook writer; its standard error goes to `err`.
std::string written(const std::vector<std::string>& args, const std::string& input = {}, std::string* err = nullptr) {
  // The arguments start with the script's mode (raw, big, openpyxl or dates); the workbook comes
  // back as bytes on standard output.
  std::vector<std::string> argv = {"/usr/bin/python3", (fixtures() / "workbooks.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto ran = testing_support::run(argv, input);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  // The dates mode puts the expected CSV on standard error, which is why a caller can ask for it.
  if (err) *err = ran.err;
  return ran.out;
}

// The members zipped as they stand, optionally spoiled ("bzip2", "encrypted", "bad-crc").
std::string zipped(const Members& members, const std::string& spoil = {}) {
  std::string json = "{";
  for (const auto& [name, text] : members) {
    // Only the opening brace is there before the first member, so a length above 1 means a comma
    // is due.
    if (json.size() > 1) json += ',';
    json += json_string(name) + ":" + json_string(text);
  }
  json += "}";
  std::vector<std::string> args = {"raw"};
  if (!spoil.empty()) args.push_back(spoil);
  return written(args, json);
}

constexpr const char* main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The rows go in as they stand. Callers write well-formed XML and escape text themselves, except
// where a test wants a broken sheet.
std::string sheet_xml(std::string_view rows) {
  return "<worksheet xmlns=\"" + std::string(main_ns) + "\"><sheetData>" + std::string(rows) +
         "</sheetData></worksheet>";
}

// A workbook of named sheets, each at xl/worksheets/sheetN.xml.
Members book(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared = {},
             const std::string& styles = {}) {
  Members members;
  std::string listed, rels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // One number ties a sheet together: the second sheet gets sheetId 2, relationship rId2 and the
    // part xl/worksheets/sheet2.xml. The Target leaves out xl/ because it is relative to the
    // folder of the workbook part.
    const std::string n = std::to_string(i + 1);
    listed += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    members["xl/worksheets/sheet" + n + ".xml"] = sheet_xml(sheets[i].second);
  }
  members["xl/workbook.xml"] =
      "<workbook xmlns=\"" + std::string(main_ns) +
      "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" + listed +
      "</sheets></workbook>";
  members["xl/_rels/workbook.xml.rels"] =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rels +
      "</Relationships>";
  // Shared strings and styles are parts of their own and are left out when empty, so the plain
  // books also show that a workbook reads without them.
  if (!shared.empty()) members["xl/sharedStrings.xml"] = "<sst xmlns=\"" + std::string(main_ns) + "\">" + shared + "</sst>";
  if (!styles.empty()) members["xl/styles.xml"] = "<styleSheet xmlns=\"" + std::string(main_ns) + "\">" + styles + "</styleSheet>";
  return members;
}

// An empty reference leaves out the r attribute, so the reader has to place the cell by its
// position in the row. The text is not escaped, hence &quot; in the quoting case.
std::string inline_cell(std::string_view reference, std::string_view text) {
  std::string r = reference.empty() ? std::string() : " r=\"" + std::string(reference) + "\"";
  return "<c" + r + " t=\"inlineStr\"><is><t>" + std::string(text) + "</t></is></c>";
}

// The text expected for one sheet. It ends without a newline after the last row; tests with two
// sheets join the blocks with a blank line.
std::string block(std::string_view name, std::string_view lines) {
  return "Sheet «" + std::string(name) + "» (as CSV):\n" + std::string(lines);
}

// Each case is one sheet in a workbook with the same shared strings and styles, so the cells refer
// to both by index from 0.
TEST(Sheets, CellsOfOneSheet) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // Index 0 is a plain string, index 1 joins two rich-text runs into "B b", and index 2 has a
  // phonetic run whose text is expected to be kept, giving "Cc".
  const std::string shared =
      "<si><t>A</t></si><si><r><t>B</t></r><r><rPr/><t xml:space=\"preserve\"> b</t></r></si>"
      "<si><t>C</t><rPh><t>c</t></rPh></si>";
  // A cell's s attribute counts from 0 in cellXfs: 1 is format 14, 3 is dd.mm.yyyy, 7 is 0.00 and
  // 10 has no format at all. The lone entry in cellStyleXfs must not be counted, or every index
  // would shift by one. The quoted "Day " and the bracketed [Red] hold a letter d that must not
  // make their formats dates.
  const std::string styles =
      "<numFmts><numFmt numFmtId=\"164\" formatCode=\"dd.mm.yyyy\"/><numFmt numFmtId=\"165\" formatCode=\"[h]:mm\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"hh:mm\"/><numFmt numFmtId=\"167\" formatCode=\"&quot;Day &quot;0\"/>"
      "<numFmt numFmtId=\"168\" formatCode=\"0.00\"/><numFmt numFmtId=\"169\" formatCode=\"[Red]0\"/></numFmts>"
      "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"22\"/><xf numFmtId=\"164\"/>"
      "<xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf numFmtId=\"167\"/><xf numFmtId=\"168\"/><xf numFmtId=\"+14\"/>"
      "<xf numFmtId=\"169\"/><xf/></cellXfs>";
  std::string long_row;
  // Rows 1 and 2 are empty and rows 3 to 5003 hold their own number, in cells without references.
  for (int i = 1; i <= 5003; ++i) long_row += i <= 2 ? "<row/>" : "<row>" + inline_cell("", std::to_string(i)) + "</row>";
  std::string long_lines;
  // Empty rows print no line but still use up the limit of 5000: the output runs from 3 to 5000,
  // and 5001 to 5003 are the three left out.
  for (int i = 3; i <= 5000; ++i) long_lines += std::to_string(i) + "\n";
  long_lines += "[… 3 more rows left out]";

  struct Case {
    const char* what;
    std::string rows;
    std::string lines;
  };
  // Day 0 is 1899-12-30, so 45292 is 2024-01-01 and 45292.75 adds 18:00. Serial 2958465.5 still
  // converts, to 9999-12-31 12:00, while 2958467 and -1 stay as stored. A row whose cells all come
  // out empty prints no line. XFD is column 16384, hence 16383 commas before its x, and cells
  // beyond it are dropped. A cell without a reference takes the column of its place in the row:
  // "second" is the second cell, lands in B and replaces "first". The reference "5" has no letters
  // and lands in A.
  const Case cases[] = {
      {"shared strings: plain, rich-text and phonetic runs, indexes out of range",
       "<row><c r=\"C1\" t=\"s\"><v>2</v></c></row><row><c r=\"A2\" t=\"s\"><v>1</v></c></row>"
       "<row><c r=\"A3\" t=\"s\"><v>7</v></c><c r=\"B3\" t=\"s\"><v>x</v></c></row>"
       "<row><c r=\"A4\" t=\"s\"><v>+0</v></c></row>",
       ",,Cc\nB b\nA"},
      {"inline strings and booleans",
       "<row><c r=\"A1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>"
       "<c r=\"B1\" t=\"b\"><v>0</v></c><c r=\"C1\" t=\"b\"><v>1</v></c><c r=\"D1\" t=\"b\"><v>true</v></c>"
       "<c r=\"E1\" t=\"str\"><v>=1</v></c><c r=\"F1\" t=\"e\"><v>#DIV/0!</v></c></row>",
       "inline,FALSE,TRUE,FALSE,=1,#DIV/0!"},
      {"dates by style",
       "<row><c r=\"A1\" s=\"1\"><v>45292</v></c><c r=\"B1\" s=\"1\"><v>45292.5</v></c><c r=\"C1\" s=\"1\"><v>-1</v></c>"
       "<c r=\"D1\" s=\"1\"><v>abc</v></c><c r=\"E1\" s=\"2\"><v>45292.75</v></c><c r=\"F1\" s=\"3\"><v>45292</v></c>"
       "<c r=\"G1\" s=\"4\"><v>1.5</v></c><c r=\"H1\" s=\"8\"><v>0</v></c><c r=\"I1\" s=\"1\"><v>2958465.5</v></c></row>",
       "2024-01-01,2024-01-01 12:00,-1,abc,2024-01-01 18:00,2024-01-01,1899-12-31 12:00,1899-12-30,9999-12-31 12:00"},
      // As LibreOffice and openpyxl write numbers; a date cell that is text, empty or negative
      // keeps what it holds.
      {"dates by style in cells typed as numbers",
       "<row><c r=\"A1\" s=\"1\" t=\"n\"><v>45292</v></c><c r=\"B1\" s=\"2\" t=\"n\"><v>45292.75</v></c>"
       "<c r=\"C1\" s=\"1\" t=\"n\"><v>-1</v></c><c r=\"D1\" s=\"1\" t=\"n\"/><c r=\"E1\" s=\"1\" t=\"n\"><v></v></c>"
       "<c r=\"F1\" s=\"1\" t=\"n\"><v>14.03.2026</v></c><c r=\"G1\" s=\"1\" t=\"s\"><v>0</v></c>"
       "<c r=\"H1\" s=\"1\" t=\"inlineStr\"><is><t>14.03.2026</t></is></c><c r=\"I1\" s=\"1\" t=\"str\"><v>45292</v></c>"
       "<c r=\"J1\" s=\"7\" t=\"n\"><v>45292</v></c></row>",
       "2024-01-01,2024-01-01 18:00,-1,,,14.03.2026,A,14.03.2026,45292,45292"},
      {"numbers that stay as stored",
       "<row><c r=\"A1\" s=\"5\"><v>1.5</v></c><c r=\"B1\" s=\"6\"><v>1.5</v></c><c r=\"C1\" s=\"7\"><v>45292</v></c>"
       "<c r=\"D1\" s=\"7\" t=\"n\"><v>45292</v></c><c r=\"E1\" s=\"99\"><v>45292</v></c>"
       "<c r=\"F1\" s=\"1\"><v>2958467</v></c><c r=\"G1\" s=\"9\"><v>45292</v></c><c r=\"H1\" s=\"10\"><v>45292</v></c>"
       "<c r=\"I1\"><v>1.50</v></c><c r=\"J1\" s=\"x\"><v>45292</v></c></row>",
       "1.5,1.5,45292,45292,45292,2958467,45292,45292,1.50,45292"},
      {"quoting", "<row>" + inline_cell("A1", "a,b") + inline_cell("B1", "say &quot;hi&quot;") +
                      inline_cell("C1", "two\nlines") + inline_cell("D1", "plain") + "</row>",
       "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",plain"},
      {"columns",
       "<row>" + inline_cell("XFD1", "x") + "</row><row>" + inline_cell("XFE2", "y") + inline_cell("ABCDE2", "z") +
           "</row><row>" + inline_cell("", "p") + inline_cell("", "q") + "</row><row>" + inline_cell("B4", "first") +
           inline_cell("", "second") + inline_cell("c4", "third") + inline_cell("5", "fourth") + "</row>",
       std::string(16383, ',') + "x\np,q\nfourth,second,third"},
      {"5,003 rows, two of them empty", long_row, long_lines},
      {"no lines", "<row><c r=\"A1\" t=\"s\"><v>9</v></c></row>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The optional result is compared with a plain string, so a workbook that cannot be read fails
    // here as well.
    EXPECT_EQ(attachment::sheets(zipped(book({{"S1", c.rows}}, shared, styles))), block("S1", c.lines));
  }
}

// Separates damage that costs one sheet from damage that costs the workbook: an unreadable sheet
// is left out while the others are still read, but with no sheet left, or without the workbook
// part or its relationships, the result is nullopt.
TEST(Sheets, WorkbookStructure) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string a = "<row>" + inline_cell("A1", "a") + "</row>";
  const std::string b = "<row>" + inline_cell("A1", "b") + "</row>";

  // Blocks follow the order of the sheets in the workbook part.
  EXPECT_EQ(attachment::sheets(zipped(book({{"One", a}, {"Two", b}}))), block("One", "a") + "\n\n" + block("Two", "b"));

  // The relationships are what lead from a sheet's id to its part, so without them no sheet can be
  // found, even though the part is in the archive.
  Members missing_rels = book({{"One", a}});
  missing_rels.erase("xl/_rels/workbook.xml.rels");
  EXPECT_EQ(attachment::sheets(zipped(missing_rels)), std::nullopt);

  Members one_part_missing = book({{"One", a}, {"Two", b}});
  // The relationship still names sheet1.xml; only the part is gone.
  one_part_missing.erase("xl/worksheets/sheet1.xml");
  EXPECT_EQ(attachment::sheets(zipped(one_part_missing)), block("Two", "b"));

  Members no_workbook = book({{"One", a}});
  no_workbook.erase("xl/workbook.xml");
  EXPECT_EQ(attachment::sheets(zipped(no_workbook)), std::nullopt);

  Members doctype_sheet = book({{"One", a}, {"Two", b}});
  // The XML after the DOCTYPE is a valid sheet, so the DOCTYPE alone is what makes the reader
  // leave it out.
  doctype_sheet["xl/worksheets/sheet1.xml"] = "<!DOCTYPE worksheet>" + sheet_xml(a);
  EXPECT_EQ(attachment::sheets(zipped(doctype_sheet)), block("Two", "b"));

  // An absolute target, a sheet without a relationship id and one whose id is unknown.
  Members odd = book({{"One", a}});
  // A Target that starts with a slash counts from the root of the package and not from xl/.
  odd["xl/_rels/workbook.xml.rels"] =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>";
  // The prefix here is rel where book() uses r, so the reader has to go by the namespace. NoId has
  // a plain id attribute with no namespace; if that were accepted, the same sheet would be printed
  // a second time under that name.
  odd["xl/workbook.xml"] =
      "<workbook xmlns=\"" + std::string(main_ns) +
      "\" xmlns:rel=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
      "<sheet name=\"NoId\" id=\"rId1\"/><sheet name=\"Unknown\" rel:id=\"rId9\"/><sheet name=\"One\" rel:id=\"rId1\"/>"
      "</sheets></workbook>";
  EXPECT_EQ(attachment::sheets(zipped(odd)), block("One", "a"));

  EXPECT_EQ(attachment::sheets("not a zip archive"), std::nullopt);
  EXPECT_EQ(attachment::sheets(""), std::nullopt);
}

TEST(Sheets, MembersThatCountAsMissing) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const Members members = book({{"One", "<row>" + inline_cell("A1", "a") + "</row>"}});
  // Shows that the members read well when nothing is spoiled, so the failures below come from the
  // spoiling alone.
  ASSERT_TRUE(attachment::sheets(zipped(members)).has_value());
  for (const std::string spoil : {"bzip2", "encrypted", "bad-crc"}) {
    SCOPED_TRACE(spoil);
    const std::string bytes = zipped(members, spoil);
    const auto archive = attachment::Archive::open(bytes);
    // The archive itself must open: the spoiling shows only when a member is read, and this keeps
    // the test from passing merely because the ZIP was refused.
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(attachment::part(*archive, "xl/workbook.xml"), std::nullopt);
    EXPECT_EQ(attachment::sheets(bytes), std::nullopt);
  }

  Members not_utf8 = members;
  // 0xff can occur nowhere in UTF-8. The sheet is the only one in the book, so losing it makes the
  // whole result nullopt.
  not_utf8["xl/worksheets/sheet1.xml"] = sheet_xml("<row>" + inline_cell("A1", "\xff") + "</row>");
  EXPECT_EQ(attachment::sheets(zipped(not_utf8)), std::nullopt);

  const std::string bytes = zipped(members);
  const auto archive = attachment::Archive::open(bytes);
  ASSERT_TRUE(archive.has_value());
  // A good member comes back byte for byte, and names must match exactly, case included.
  EXPECT_EQ(attachment::part(*archive, "xl/workbook.xml"), members.at("xl/workbook.xml"));
  EXPECT_EQ(attachment::part(*archive, "XL/workbook.xml"), std::nullopt);
  EXPECT_EQ(attachment::part(*archive, "xl/missing.xml"), std::nullopt);
}

TEST(Sheets, AMemberOver32MiBCountsAsMissing) {
  REQUIRE_PYTHON_MODULE("openpyxl");
  // The result is nullopt, not the rows cut off at the limit.
  EXPECT_EQ(attachment::sheets(written({"big"})), std::nullopt);
}

TEST(Sheets, WorkbookWrittenByOpenpyxl) {
  REQUIRE_PYTHON_MODULE("openpyxl");
  std::string long_lines;
  // No empty rows here, so all 5000 lines are printed before the note about the remaining three.
  for (int i = 1; i <= 5000; ++i) long_lines += std::to_string(i) + "\n";
  long_lines += "[… 3 more rows left out]";
  // A quote inside a field is doubled and the field is quoted, also when it holds a comma or a
  // newline. The empty first cell of the last row leaves only its comma.
  EXPECT_EQ(attachment::sheets(written({"openpyxl"})),
            block("Bank", "Dato,Tekst,Beløp,Bokført\n2024-01-01,\"Kaffe, \"\"svart\"\"\",-49.5,TRUE\n,\"to\nlinjer\",1000,FALSE") +
                "\n\n" + block("Lang", long_lines));
}

TEST(Sheets, WorkbookSavedByLibreOffice) {
  // The workbook is read from disk, so this test needs neither Python nor LibreOffice. The time
  // column holds noon on the day after day 0, and the last row keeps a comma for each of its two
  // empty cells.
  EXPECT_EQ(attachment::sheets(slurp(fixtures() / "book.xlsx")),
            block("Kontoer", "Konto,Dato,Tid,Betalt,Beløp\n\"Leie, kontor\",2024-03-01,1899-12-31 12:00,TRUE,1490.5\n"
                             "\"Strøm \"\"fast\"\"\",,,FALSE,-12") +
                "\n\n" + block("Notater", "\"to\nlinjer\""));
}

// Serials become the times Python counts, in both date systems of a workbook, whether the
// number cells are typed as openpyxl writes them or untyped as Excel writes them.
TEST(Sheets, DatesAgreeWithPython) {
  REQUIRE_PYTHON_MODULE("openpyxl");
  // The 1904 system starts 1462 days later than the other: 2024-01-01 is serial 45292 in the first
  // and 43830 in the second. A reader that ignored the workbook's setting would be about four
  // years off in one of the two rounds.
  for (const std::string system : {"1900", "1904"}) {
    for (const std::string typed : {"typed", "untyped"}) {
      SCOPED_TRACE(system + " " + typed);
      std::string expected;
      // One run gives both the workbook and the text to expect, so the two come from the same
      // dates. Anything else the script prints to standard error would end up in the expected
      // text.
      const std::string bytes = written({"dates", system, typed}, {}, &expected);
      EXPECT_EQ(attachment::sheets(bytes), block("Sheet", expected));
    }
  }
}

// Date and date-time cells of workbooks LibreOffice saved, in both date systems, beside cells
// whose date style holds text, nothing or a day before the system's first.
TEST(Sheets, DatesOfWorkbooksSavedByLibreOffice) {
  REQUIRE_PROGRAM("/usr/bin/soffice");
  testing_support::TempHome temp;
  std::vector<fs::path> sources;
  for (const std::string system : {"1899-12-30", "1904-01-01"}) {
    sources.push_back(temp.path() / ("book-" + system + ".fods"));
    // The temporary stream closes with the statement, so each source is fully written before
    // LibreOffice opens it.
    std::ofstream(sources.back()) << testing_support::statement_fods(system);
  }
  // Both sources are converted in one call, and the results are read from the out folder under the
  // same base names.
  const auto converted = testing_support::convert_with_libreoffice(temp.path(), sources, "xlsx");
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  for (const std::string system : {"1899-12-30", "1904-01-01"}) {
    SCOPED_TRACE(system);
    const auto bytes = slurp(temp.path() / "out" / ("book-" + system + ".xlsx"));
    // Stops at a workbook that was not produced, which would otherwise look like one the reader
    // could not read.
    ASSERT_FALSE(bytes.empty());
    // Both systems must give the same text, since the serials differ but the days do not. Of the
    // cells with a date style, the text stays as typed, the empty one leaves only its comma, and
    // the day before the system's first stays the number -1.
    EXPECT_EQ(attachment::sheets(bytes),
              block("Konto", "Dato,Tekst,Beløp\n2026-03-14,Acme AS,-149\n2026-03-14 09:30,Figma,12.5\n"
                             "14.03.2026,Text date,-1\n,No date,-2\n-1,Before,-3"));
  }
}

}  // namespace
