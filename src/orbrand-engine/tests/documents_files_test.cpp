// The files the documents tools make, read back by independent readers: python-docx, odfpy,
// unrtf and LibreOffice for the word-processor documents, openpyxl and LibreOffice for the
// workbooks. Nothing the Markdown names may be read or fetched.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/uuid.hpp"
#include "orbrand_engine/documents.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orbrand_engine::documents;
using Json = nlohmann::json;

// Binary mode keeps every byte as it is on disk. A file that cannot be opened gives an empty
// string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Binary again, so archive bytes go out unaltered. An existing file is replaced, and a failed
// write is not reported here.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a Python script and parses what it prints. A bad exit code is recorded with the script's
// stderr but does not stop the test. Empty output becomes JSON null, because parsing an empty
// string would throw and hide that message.
Json python_json(const std::string& script, const std::vector<std::string>& args) {
  const auto run = testing_support::python(script, args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return Json::parse(run.out.empty() ? "null" : run.out);
}

// unrtf writes its text in the document's character set, here Latin-1.
std::string from_latin1(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Plain char may be signed, in which case a byte such as 0xF8 would be negative and wrongly
    // pass the ASCII test below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // A Latin-1 byte is its own code point, so 0x80 to 0xFF always takes two UTF-8 bytes. For ø,
      // 0xF8: the top two bits give 0xC0 | 3 = 0xC3, the low six give 0x80 | 0x38 = 0xB8.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// Words of a text, so that readers that lay tables and lists out differently compare alike.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) {
    // Only a token that is wholly a column rule or a bullet is dropped; a word that merely
    // contains such a character stays as it is.
    if (word != "|" && word != "•") out.push_back(word);
  }
  return out;
}

// A loopback listener that tells whether anyone connected to it.
struct Listener {
  // Non-blocking, so that connected() answers at once instead of waiting for a client;
  // close-on-exec, so that the programs the tests start do not inherit the socket.
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the zeroed address is 0, which makes the kernel choose a free one. getsockname
    // below then reads back which one it was.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  bool connected() const {
    // The kernel completes connections into the listen backlog by itself, so one made earlier is
    // still found here. With none waiting, accept fails and gives an invalid descriptor. A call
    // that finds a connection takes it off the queue, so a second call reports only a further one.
    base::Fd accepted(::accept(fd.get(), nullptr, nullptr));
    return accepted.valid();
  }
  base::Fd fd;
  int port = 0;
};

// Headings are recognised by their style name, links by the type of the part's relationships. The
// document's paragraphs are those of the body alone; text in tables comes from the cells.
constexpr std::string_view docx_reader = R"(
import docx, json, sys
d = docx.Document(sys.argv[1])
print(json.dumps({
  "headings": [[p.style.name, p.text] for p in d.paragraphs if p.style.name.startswith("Heading")],
  "paragraphs": [p.text for p in d.paragraphs],
  "cells": [[c.text for c in row.cells] for t in d.tables for row in t.rows],
  "links": [r.target_ref for r in d.part.rels.values() if r.reltype.endswith("/hyperlink")],
}))
)";

// Here a heading is an element of its own with an outline level, turned into a string for the
// JSON. The search by type goes through the whole tree, so paragraphs inside table cells are
// listed as well.
constexpr std::string_view odt_reader = R"(
import json, sys
from odf.opendocument import load
from odf import text, table, teletype
d = load(sys.argv[1])
print(json.dumps({
  "headings": [[str(h.getAttribute("outlinelevel")), teletype.extractText(h)] for h in d.getElementsByType(text.H)],
  "paragraphs": [teletype.extractText(p) for p in d.getElementsByType(text.P)],
  "cells": [[teletype.extractText(c) for c in row.getElementsByType(table.TableCell)]
            for row in d.getElementsByType(table.TableRow)],
}))
)";

// One Markdown text is written in three formats, and each file is then read by a tool that shares
// no code with the writer. The same text also names two local files and a loopback address, so one
// run checks both the content and that none of those were opened.
TEST(DocumentsWord, IndependentReadersSeeTheSameDocument) {
  REQUIRE_PYTHON_MODULE("docx");
  REQUIRE_PYTHON_MODULE("odf");
  REQUIRE_PROGRAM("/usr/bin/unrtf");
  REQUIRE_PROGRAM("/usr/bin/unzip");
  REQUIRE_PROGRAM("/usr/bin/soffice");

  testing_support::TempHome temp;
  // A fresh random value for each run: finding it in an output can only mean that the file was
  // read, not that the words happened to match.
  const auto secret = "hemmelighet-" + base::Uuid::v4().to_simple();
  write_file(temp.path() / "secret.txt", secret);
  // Must be listening before the Markdown is built, since its port becomes part of the logo's
  // address.
  Listener listener;
  // Covers headings, inline styles, a table, both kinds of list, a link, a hard line break (the
  // two spaces before a newline) and a quotation. The three images each have an alternative text,
  // which is what should remain of them in the document.
  const std::string markdown =
      "# Rapport for oktober\n\n"
      "## Utlegg\n\n"
      "Utlegg med **fet** og *kursiv* tekst, `kode` og ~~struck~~ tekst. Blåbærsyltetøy ÆØÅ.\n\n"
      "| Dato | Beløp | Tekst |\n"
      "|------|------:|-------|\n"
      "| 14.05.2026 | 1 490,00 | Taxi til Gardermoen |\n"
      "| 15.05.2026 | 75 | Kaffe |\n\n"
      "- første punkt\n"
      "- andre punkt\n\n"
      "1. ett\n"
      "2. to\n\n"
      "Se [Orbrand](https://example.com/orbrand) for mer.  \nNy linje.\n\n"
      "<img src=\"file:///etc/hostname\" alt=\"vertsnavn\">\n"
      "<p><img src=\"file://" + (temp.path() / "secret.txt").string() + "\" alt=\"bilde\"></p>\n\n"
      "![logo](http://127.0.0.1:" + std::to_string(listener.port) + "/logo.png)\n\n"
      "> Et sitat\n\n"
      "### Til slutt\n";

  const fs::path out = temp.path() / "out";
  fs::create_directories(out);
  for (const auto* ext : {"docx", "odt", "rtf"}) write_file(out / (std::string("Rapport.") + ext), MUST(word_document(markdown, ext)));
  // Asked directly after the files are made and before any reader starts, so a connection could
  // only come from the making itself.
  EXPECT_FALSE(listener.connected());

  const std::vector<std::vector<std::string>> table = {
      {"Dato", "Beløp", "Tekst"}, {"14.05.2026", "1 490,00", "Taxi til Gardermoen"}, {"15.05.2026", "75", "Kaffe"}};
  const auto docx = python_json(std::string(docx_reader), {(out / "Rapport.docx").string()});
  EXPECT_EQ(docx["headings"], Json::parse(R"([["Heading 1","Rapport for oktober"],["Heading 2","Utlegg"],["Heading 3","Til slutt"]])"));
  // The heading row counts as a row, and amounts must come back as written: "1 490,00" stays text
  // with its space and comma.
  EXPECT_EQ(docx["cells"], Json(table));
  // Dumping the whole list lets one search cover all paragraphs. The dump keeps letters such as å
  // as UTF-8 but escapes a line break into a backslash and an n, which is why the text expected
  // below has "\\n".
  const auto docx_paragraphs = docx["paragraphs"].dump();
  // This python-docx leaves the text of links out of a paragraph's text: the link is read apart.
  EXPECT_EQ(docx["links"], Json::parse(R"(["https://example.com/orbrand"])"));
  for (const auto* expected : {"~~struck~~", "Blåbærsyltetøy ÆØÅ", "første punkt", "for mer.\\nNy linje.",
                               "vertsnavn", "bilde", "logo", "Et sitat"})
    EXPECT_NE(docx_paragraphs.find(expected), std::string::npos) << expected << " in " << docx_paragraphs;

  const auto odt = python_json(std::string(odt_reader), {(out / "Rapport.odt").string()});
  EXPECT_EQ(odt["headings"], Json::parse(R"([["1","Rapport for oktober"],["2","Utlegg"],["3","Til slutt"]])"));
  EXPECT_EQ(odt["cells"], Json(table));
  const auto odt_paragraphs = odt["paragraphs"].dump();
  for (const auto* expected : {"~~struck~~", "Blåbærsyltetøy ÆØÅ", "første punkt", "vertsnavn", "Et sitat"})
    EXPECT_NE(odt_paragraphs.find(expected), std::string::npos) << expected << " in " << odt_paragraphs;

  const auto rtf = testing_support::run({"/usr/bin/unrtf", "--text", (out / "Rapport.rtf").string()});
  EXPECT_EQ(rtf.exit_code, 0) << rtf.err;
  for (const auto* expected : {"Rapport for oktober", "~~struck~~", "Blåbærsyltetøy ÆØÅ", "Taxi til Gardermoen", "første punkt"})
    EXPECT_NE(from_latin1(rtf.out).find(expected), std::string::npos) << expected << " in " << rtf.out;

  // The archives pass their checks, hold no picture, and nothing named in the Markdown is in any
  // file.
  for (const auto* name : {"Rapport.docx", "Rapport.odt"}) {
    // The -t option unpacks every entry in memory and compares its checksum; -l below only lists
    // the names.
    const auto test = testing_support::run({"/usr/bin/unzip", "-t", (out / name).string()});
    EXPECT_EQ(test.exit_code, 0) << test.out;
    const auto list = testing_support::run({"/usr/bin/unzip", "-l", (out / name).string()});
    // Pictures in a .docx lie under word/media and those in an .odt under Pictures, so neither
    // name may occur in the listing.
    EXPECT_EQ(list.out.find("media"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Pictures"), std::string::npos) << list.out;
  }
  const auto hostname = read_file("/etc/hostname");
  for (const auto* name : {"Rapport.docx", "Rapport.odt", "Rapport.rtf"}) {
    const auto bytes = read_file(out / name);
    EXPECT_EQ(bytes.find(secret), std::string::npos) << name;
    // A short host name could turn up in the bytes by chance, so the search is made only when the
    // file holds more than eight bytes.
    if (hostname.size() > 8) {
      EXPECT_EQ(bytes.find(hostname), std::string::npos) << name;
    }
  }
  // The .odt names its kind first and uncompressed.
  EXPECT_EQ(read_file(out / "Rapport.odt").substr(30, 47), "mimetypeapplication/vnd.oasis.opendocument.text");

  // LibreOffice opens all three and finds the same words.
  const auto profile = "-env:UserInstallation=file://" + (temp.path() / "profile").string();
  // One start of LibreOffice converts the three, each copied under a base name of its own so
  // their outputs do not meet: a start is most of what a conversion costs on a busy machine.
  const fs::path texts_dir = temp.path() / "texts";
  // The filter options ask for UTF-8 text whatever the locale. The profile inside the temporary
  // directory keeps this run apart from the user's own LibreOffice settings and from an instance
  // already open on them.
  std::vector<std::string> convert = {"/usr/bin/soffice", profile, "--headless", "--convert-to",
                                      "txt:Text (encoded):UTF8", "--outdir", texts_dir.string()};
  for (const auto* ext : {"docx", "odt", "rtf"}) {
    // The output takes the base name of its input: Rapport-docx.docx becomes Rapport-docx.txt.
    // With the plain names all three would be written to Rapport.txt.
    const auto copy = temp.path() / (std::string("Rapport-") + ext + "." + ext);
    fs::copy_file(out / (std::string("Rapport.") + ext), copy);
    convert.push_back(copy.string());
  }
  const auto converted = testing_support::run(convert, {}, {"HOME=" + temp.path().string()});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  std::vector<std::vector<std::string>> texts;
  for (const auto* ext : {"docx", "odt", "rtf"}) {
    const std::string name = std::string("Rapport.") + ext;
    const auto text = read_file(texts_dir / (std::string("Rapport-") + ext + ".txt"));
    EXPECT_NE(text.find("~~struck~~"), std::string::npos) << name << ": " << text;
    EXPECT_NE(text.find("Taxi til Gardermoen"), std::string::npos) << name << ": " << text;
    texts.push_back(words(text));
  }
  // Compared word by word and in order, with the .docx as the yardstick, so a word lost, added or
  // moved in one format shows even if no search above names it.
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], texts[2]);
}

// Inputs at the limits: empty text, unclosed tags, bytes that are not UTF-8, a code fence that
// never ends, extreme nesting, awkward link addresses and an unknown format.
TEST(DocumentsWord, EdgesOfTheMarkdown) {
  // Nothing, only raw HTML, and scripts: each gives a document, never an error.
  for (const auto* markdown : {"", "<script>alert(1)</script>", "<div>", "<table><tr><td>x", "\xff\xfe", "````\ncode"}) {
    for (const auto* ext : {"docx", "odt", "rtf"}) {
      SCOPED_TRACE(std::string(ext) + ": " + markdown);
      const auto bytes = MUST(word_document(markdown, ext));
      EXPECT_FALSE(bytes.empty());
      EXPECT_EQ(bytes.find("alert"), std::string::npos);
    }
  }
  // Nesting no document needs is refused before it is parsed, in Markdown and in raw HTML alike;
  // as deep as a person would go is written.
  std::string divs;
  for (int i = 0; i < 100'000; ++i) divs += "<div>";
  std::string items;
  // Each "- " on the same line opens a list inside the item before it, so 300 repeats make 300
  // levels from only 600 characters.
  for (int i = 0; i < 300; ++i) items += "- ";
  // Block quotes, raw HTML and lists nest through different syntax, so each is tried on its own.
  // The error expected names only the format, not the cause.
  for (const auto& deep : {std::string(100'000, '>') + " x", divs, items + "x"}) {
    const auto got = word_document(deep, "docx");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "could not make a .docx file");
  }
  std::string paragraphs;
  for (int i = 0; i < 5'000; ++i) paragraphs += "<p>unclosed ";
  // Sixty levels must pass, in quotes and in lists; the list text is cut at 2 * 60 because a level
  // takes two characters. The 5,000 unclosed paragraphs are long but not deep: in HTML a new <p>
  // ends the one before, so they must not count as nesting.
  for (const auto& fine : {std::string(60, '>') + " x", items.substr(0, 2 * 60) + "x", paragraphs}) {
    MUST(word_document(fine, "odt"));
  }

  // An address with a quotation mark and braces stays inside the link of every format; other
  // schemes are no links at all.
  const auto rtf = MUST(word_document("<a href='https://x.no/\"}{x'>lenke</a> <a href='javascript:alert(2)'>nei</a>", "rtf"));
  // In RTF the address stands between quotation marks inside a group marked by braces. The
  // quotation mark therefore becomes %22, or it would end the address early, and each brace gets a
  // backslash, or it would open or close a group.
  EXPECT_NE(rtf.find("HYPERLINK \"https://x.no/%22\\}\\{x\""), std::string::npos) << rtf;
  EXPECT_EQ(rtf.find("javascript"), std::string::npos) << rtf;

  const auto refused = word_document("a", "pdf");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "could not make a .pdf file");
}

// --- workbooks ---

constexpr std::string_view workbook_reader = R"(
import json, sys, openpyxl
path = sys.argv[1]
book = openpyxl.load_workbook(path)
cached = openpyxl.load_workbook(path, data_only=True)
sheet, values = book.active, cached.active
cells = []
for row in sheet.iter_rows():
  for c in row:
    if c.value is None: continue
    cells.append({"at": c.coordinate, "type": c.data_type, "value": c.value,
                  "cached": values[c.coordinate].value, "bold": bool(c.font.b), "format": c.number_format,
                  "link": c.hyperlink.target if c.hyperlink else None})
print(json.dumps({"title": sheet.title, "freeze": sheet.freeze_panes, "filter": sheet.auto_filter.ref,
                  "cells": cells, "sheets": len(book.sheetnames)}, default=str))
)";

// The script loads the workbook twice because openpyxl gives either a cell's formula or the result
// stored with it, not both. Cells without a value are left out of the list.
Json read_workbook(const fs::path& path) { return python_json(std::string(workbook_reader), {path.string()}); }

// Returns a pointer into the given workbook, so it holds only until that JSON is changed or
// reassigned. Null means the cell has no value, which tests use to show that nothing was written
// there.
const Json* cell(const Json& book, std::string_view at) {
  for (const auto& c : book["cells"]) {
    if (c["at"] == at) return &c;
  }
  return nullptr;
}

TEST(DocumentsSheet, NumbersTextLinksAndSums) {
  REQUIRE_PYTHON_MODULE("openpyxl");
  REQUIRE_PROGRAM("/usr/bin/soffice");
  testing_support::TempHome temp;
  const auto folder = temp.path() / "Regnskap";
  fs::create_directories(folder / "Bilag okt");
  fs::create_directories(folder / ".hidden");
  write_file(folder / "Bilag okt/Taxi.pdf", "%PDF");
  write_file(folder / ".hidden/x.pdf", "%PDF");
  // This file exists, so that "../x.pdf" below is left without a link for pointing outside the
  // folder and not for lack of a file. The one in .hidden does the same for hidden folders.
  write_file(temp.path() / "x.pdf", "%PDF");

  struct Row {
    std::string amount;  // the Beløp field
    Json want;           // the cell's value: a number, or the text as written
  };
  // A lone separator before three digits is read as grouping when a first group could precede it:
  // "12,345" is 12345. After a lone zero or four digits it is a decimal sign: "0,500" is 0.5 and
  // "1234,567" is 1234.567. Eight digits still make a number, nine stay text, as do leading zeros,
  // dates and formulas. The doubled quotation marks are CSV escapes, since the field is written
  // between quotes.
  const Row rows[] = {
      {"1 490", 1490},           {"1 490,50", 1490.5},         {"1,490.50", 1490.5},   {"1.234.567,89", 1234567.89},
      {"12,345", 12345},         {"0,500", 0.5},               {"1234,567", 1234.567}, {"\xE2\x88\x92" "75", -75},
      {"-75", -75},              {"12345678", 12345678},       {"123456789", "123456789"}, {"0047", "0047"},
      {"14.05.2026", "14.05.2026"}, {"2026-05-14", "2026-05-14"}, {"10:00", "10:00"},  {"25%", "25%"},
      {"kr 100", "kr 100"},      {"=1+1", "=1+1"},             {"=HYPERLINK(\"\"http://x\"\",\"\"y\"\")", "=HYPERLINK(\"http://x\",\"y\")"},
      {"1,2,3", "1,2,3"},        {"1.23,4.5", "1.23,4.5"},     {"", nullptr},
  };
  // Used in turn down the rows. Only the first is both inside the folder and free of hidden parts
  // or odd separators, so every fifth row should get a link.
  const std::string bilag[] = {"Bilag okt/Taxi.pdf", "../x.pdf", "/Users/x.pdf", "a//b.pdf", ".hidden/x.pdf"};
  std::string csv = "Dato;Beløp;Tekst;Kontonummer;KID;Bilag\n";
  std::size_t i = 0;
  for (const auto& row : rows) {
    csv += "14.05.2026;\"" + row.amount + "\";tekst " + std::to_string(i) + ";12345678;123456;" + bilag[i % 5];
    if (i == 3) csv += ";ekstra;felt";  // wider than the heading: widens the filter
    csv += "\r\n";
    ++i;
  }
  const auto target = folder / "Utlegg.xlsx";
  // The total is asked for as "beløp " while the heading reads "Beløp": names match regardless of
  // case and surrounding space.
  MUST(from_csv(csv, target, {"beløp "}));
  const auto book = read_workbook(target);
  const auto n = std::size(rows) + 1;  // CSV rows with the heading

  EXPECT_EQ(book["sheets"], 1);
  EXPECT_EQ(book["title"], "Sheet1");
  EXPECT_EQ(book["freeze"], "A2");
  // Column H comes from the row with two extra fields, 6 + 2 = 8 columns. The range ends at the
  // last CSV row, leaving the sum row outside the filter.
  EXPECT_EQ(book["filter"], "A1:H" + std::to_string(n));
  for (const auto* heading : {"A1", "B1", "F1"}) {
    ASSERT_NE(cell(book, heading), nullptr);
    EXPECT_TRUE((*cell(book, heading))["bold"]) << heading;
  }
  EXPECT_EQ((*cell(book, "B1"))["value"], "Beløp");
  i = 0;
  for (const auto& row : rows) {
    // Sheet rows count from 1 and the first is the heading, so the entry with index 0 is in row 2.
    const auto at = "B" + std::to_string(i + 2);
    SCOPED_TRACE(at + " " + row.amount);
    const auto* got = cell(book, at);
    if (row.want.is_null()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      // openpyxl gives "n" for a number, "s" for a string and "f" for a formula. Expecting "s" for
      // "=1+1" therefore proves that it was stored as text and will not be calculated.
      EXPECT_EQ((*got)["type"], row.want.is_number() ? "n" : "s");
      if (row.want.is_number())
        EXPECT_NEAR((*got)["value"].get<double>(), row.want.get<double>(), 1e-9);
      else
        EXPECT_EQ((*got)["value"], row.want);
    }
    // Account and KID columns stay text even where another column would make a number.
    EXPECT_EQ((*cell(book, "D" + std::to_string(i + 2)))["type"], "s");
    EXPECT_EQ((*cell(book, "D" + std::to_string(i + 2)))["value"], "12345678");
    EXPECT_EQ((*cell(book, "E" + std::to_string(i + 2)))["value"], "123456");
    const auto& link = (*cell(book, "F" + std::to_string(i + 2)))["link"];
    if (i % 5 == 0)
      // The writer keeps relative file links with Windows separators, which the office programs read.
      EXPECT_EQ(link, "Bilag%20okt\\Taxi.pdf") << "F" << i + 2;
    else
      EXPECT_TRUE(link.is_null()) << "F" << i + 2 << " " << bilag[i % 5];
    ++i;
  }

  // The sum comes directly below the last CSV row: 22 entries and the heading make n = 23, so it
  // is in row 24 and adds B2:B23.
  const auto sum_row = std::to_string(n + 1);
  const auto* sum_label = cell(book, "A" + sum_row);
  ASSERT_NE(sum_label, nullptr);
  EXPECT_EQ((*sum_label)["value"], "Sum");
  EXPECT_TRUE((*sum_label)["bold"]);
  const auto* sum = cell(book, "B" + sum_row);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ((*sum)["value"], "=SUM(B2:B" + std::to_string(n) + ")");
  EXPECT_EQ((*sum)["format"], "#,##0.00");
  EXPECT_TRUE((*sum)["bold"]);
  // Only the amounts stored as numbers count. "123456789" and "0047" are text, which SUM passes
  // over, so they are missing here too.
  const double expected = 1490 + 1490.5 + 1490.5 + 1234567.89 + 12345 + 0.5 + 1234.567 - 75 - 75 + 12345678;
  // openpyxl calculates nothing, so this value must have been written to the file with the
  // formula. Programs that do not recalculate show it as it is.
  EXPECT_NEAR((*sum)["cached"].get<double>(), expected, 1e-6);

  // LibreOffice opens it and shows the values.
  const auto converted = testing_support::run(
      {"/usr/bin/soffice", "-env:UserInstallation=file://" + (temp.path() / "profile").string(), "--headless",
       "--convert-to", "csv", "--outdir", (temp.path() / "csv").string(), target.string()},
      {}, {"HOME=" + temp.path().string()});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  const auto shown = read_file(temp.path() / "csv/Utlegg.csv");
  EXPECT_NE(shown.find("Bilag okt/Taxi.pdf"), std::string::npos) << shown;
  EXPECT_NE(shown.find("1490.5"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Sum"), std::string::npos) << shown;
}

TEST(DocumentsSheet, SmallSheetsAndRefusals) {
  REQUIRE_PYTHON_MODULE("openpyxl");
  testing_support::TempHome temp;

  // The delimiter of the first line decides: the amounts' commas do not split them.
  MUST(from_csv("Dato;Beløp;Tekst\n14.05.2026;1 490,50;Taxi, med kvittering\n", temp.path() / "semi.xlsx", {}));
  auto book = read_workbook(temp.path() / "semi.xlsx");
  // The semicolon is the delimiter here, so the comma is free to be a decimal sign in the amount
  // and plain punctuation in the next field.
  EXPECT_EQ((*cell(book, "B2"))["value"], 1490.5);
  EXPECT_EQ((*cell(book, "C2"))["value"], "Taxi, med kvittering");
  EXPECT_EQ(book["filter"], "A1:C2");
  // No totals were asked for, so nothing follows the last row.
  EXPECT_EQ(cell(book, "A3"), nullptr);

  // A heading alone with totals: no sum row, still frozen and filtered.
  MUST(from_csv("Dato,Beløp\n", temp.path() / "heading.xlsx", {"Beløp"}));
  book = read_workbook(temp.path() / "heading.xlsx");
  // Just the two headings: neither a sum nor its label may be written when there are no rows to
  // add.
  EXPECT_EQ(book["cells"].size(), 2u);
  EXPECT_EQ(book["freeze"], "A2");
  EXPECT_EQ(book["filter"], "A1:B1");

  // An empty CSV: an empty sheet without a filter.
  MUST(from_csv("", temp.path() / "empty.xlsx", {}));
  book = read_workbook(temp.path() / "empty.xlsx");
  EXPECT_TRUE(book["cells"].empty());
  EXPECT_TRUE(book["filter"].is_null());

  // A total in column A takes the place of the "Sum" text; two columns of one heading are both summed.
  MUST(from_csv("Beløp,Beløp,Tekst\n1,2,a\n3,4,b\n", temp.path() / "a.xlsx", {"Beløp"}));
  book = read_workbook(temp.path() / "a.xlsx");
  EXPECT_EQ((*cell(book, "A4"))["value"], "=SUM(A2:A3)");
  // 1 + 3 in the first column, and 2 + 4 = 6 in the second, though both were asked for by a single
  // name.
  EXPECT_EQ((*cell(book, "A4"))["cached"], 4);
  EXPECT_EQ((*cell(book, "B4"))["value"], "=SUM(B2:B3)");
  EXPECT_EQ((*cell(book, "B4"))["cached"], 6);

  struct Refusal {
    std::string csv;
    std::vector<std::string> totals;
    std::string error;
  };
  const Refusal refusals[] = {
      {"a,b\n\"1,2\n", {}, "the CSV is not valid: the quoted field that starts on line 2 is not closed"},
      {"a,b\n\"1\"x,2\n", {}, "the CSV is not valid: text after a closing quote on line 2"},
      {"Dato,Beløp\n1,2\n", {"Beløp", " Sum "}, "there is no column «sum» to sum in the first row"},
      {"", {"Beløp"}, "there is no column «beløp» to sum in the first row"},
      // The writer's own limit, met half-way through the sheet.
      {"a\n1\n" + std::string(40'000, 'x') + "\n", {}, "String exceeds Excel's limit of 32,767 characters."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.csv));
    const auto target = temp.path() / "refused.xlsx";
    const auto got = from_csv(r.csv, target, r.totals);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), r.error);
    // No file may remain after a refusal, not even when the writer fails after earlier rows were
    // accepted. The cases share one path, so a file left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(DocumentsSheet, NumbersAsTheRulesRead) {
  // The number rules called directly, without a workbook; no value means the field stays text.
  // Groups after the first need three digits, which rules out "1.234.56", and the first has at
  // most three, which rules out "1234.567.890". A separator needs digits on both sides, and a
  // no-break space groups like an ordinary one.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"1 490", 1490},        {"1\xC2\xA0" "490,00", 1490},  {" 42 ", 42},         {"1.234", 1234},
      {"0.5", 0.5},           {"01", std::nullopt},          {"0", 0},             {"-", std::nullopt},
      {"1..2", std::nullopt}, {"1.234.56", std::nullopt},    {"1,234,567", 1234567}, {"1234.567.890", std::nullopt},
      {",5", std::nullopt},   {"5,", std::nullopt},          {"1e5", std::nullopt}, {"+5", std::nullopt},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(csv_number(field), want) << field;
}

}  // namespace

