// Every PDF the writer makes, read by real readers: qpdf's check, poppler's pdfinfo, pdffonts,
// pdftotext and pdftoppm. The pages pdftoppm draws are kept under the build folder
// (test-artifacts/proof_pdf) for a person to look at.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "orbrand_engine/proof_pdf.hpp"
#include "orbrand_engine/proof_text.hpp"
#include "proof_pdf_helpers.hpp"
#include "proof_text_fixtures.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pdf = orbrand_engine::proof_pdf;
namespace line = orbrand_engine::proof_pdf::line;
namespace proof = orbrand_engine::proof;
using orbrand_i18n::Lang;

constexpr const char* qpdf = "/usr/bin/qpdf";
constexpr const char* pdfinfo = "/usr/bin/pdfinfo";
constexpr const char* pdffonts = "/usr/bin/pdffonts";
constexpr const char* pdftotext = "/usr/bin/pdftotext";
constexpr const char* pdftoppm = "/usr/bin/pdftoppm";

// Letters the fonts have, marks WinAnsi holds, and characters it does not.
const std::string characters_text =
    "\u00E6 \u00F8 \u00E5 \u00C6 \u00D8 \u00C5 \u20AC \u2013 \u2014 \u201Cq\u201D \u2018q\u2019 \u2022 \u2026 "
    "\u2192 \u26A0 \u2713 \u4E2D \U0001F9FE \x01 end";
// The arrow and the warning sign have replacements of their own, -> and !, while the check mark,
// the Chinese character, the emoji and the control character become one question mark each,
// however many UTF-8 bytes they take.
const std::string characters_read_back =
    "\u00E6 \u00F8 \u00E5 \u00C6 \u00D8 \u00C5 \u20AC \u2013 \u2014 \u201Cq\u201D \u2018q\u2019 \u2022 \u2026 -> ! "
    "? ? ? ? end";

// title goes into the file's properties and is not drawn; a title on the page comes from a
// line::Title in lines. footer is printed on each page followed by the page number, and name
// doubles as the file name and the test parameter.
struct Document {
  std::string name;
  std::string title;
  std::string footer;
  std::vector<pdf::Line> lines;
};

std::vector<Document> documents() {
  // The time zone is fixed while the documents are built, so that local times in their text do not
  // vary with the machine.
  testing_support::ScopedTz tz("Europe/Oslo");
  const auto record = proof_text_fixtures::record();
  const std::string json = "/home/ola/Audit records/Audit record 2026-03-01 Reply to Kari.json";
  // three_pages fills its pages to the last line: the title and 58 lines on the first, then 59
  // lines on each of the next two, 1 + 176 in all.
  return {
      {"empty", "Audit record", "F", {}},
      {"one_page", "Audit record", "Footer text", proof_pdf_helpers::golden_one_page()},
      {"pages", "Revisjonsbilag \u00E6\u00F8\u00E5", "Footer text", proof_pdf_helpers::golden_pages()},
      {"three_pages", "Three pages", "F", proof_pdf_helpers::title_and_texts(58 + 2 * 59)},
      {"characters", "Characters", "F", {line::Title{"Characters"}, line::Text{characters_text}}},
      {"bad_input", "\U0001F600 bad \x01 input", "\x01", proof_pdf_helpers::bad_input()},
      {"record_en", "Audit record", proof::footer(record, Lang::En),
       proof::describe(record, proof_text_fixtures::key, json, "studio", Lang::En)},
      {"record_nb", "Revisjonsbilag", proof::footer(record, Lang::Nb),
       proof::describe(record, proof_text_fixtures::key, json, "studio", Lang::Nb)},
  };
}

// Has to match the names in documents(): a name found only here fails in document(), while a
// document missing here would be left out of the parameterised tests without notice.
const char* const document_names[] = {"empty",      "one_page",  "pages",     "three_pages",
                                      "characters", "bad_input", "record_en", "record_nb"};

Document document(std::string_view name) {
  for (auto& d : documents())
    if (d.name == name) return std::move(d);
  // ASSERT_ macros cannot be used in a function that returns a value, so the failure is recorded
  // and an empty document goes back.
  ADD_FAILURE() << "no document " << name;
  return {};
}

// Each reader on each document: one test each, so that ctest can run them side by side.
class ProofPdfReaders : public ::testing::TestWithParam<const char*> {};

// The document written to a file in `folder`, and its page count.
struct Written {
  fs::path path;
  std::size_t pages;
};

// The page count comes from layout and not from the finished file, so a reader's own count can be
// held against it. The stream closes on return, which leaves the file complete before a reader
// starts.
Written write(const Document& d, const fs::path& folder) {
  fs::create_directories(folder);
  Written w{folder / (d.name + ".pdf"), pdf::layout(d.lines).size()};
  std::ofstream out(w.path, std::ios::binary);
  out << MUST(pdf::render(d.title, d.footer, d.lines));
  return w;
}

// "Key:   value" lines as a map of trimmed values.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    const auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    out[l.substr(0, colon)] = std::string(base::utf8::trim_white_space(std::string_view(l).substr(colon + 1)));
  }
  return out;
}

// The text's lines, trimmed, without the empty ones; form feeds end pages.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // pdftotext ends a page with a form feed, which getline leaves in front of the next page's
    // first line; it is erased so that the line compares equal to its text.
    std::erase(l, '\f');
    const auto trimmed = base::utf8::trim_white_space(l);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

TEST_P(ProofPdfReaders, QpdfFindsNoFault) {
  REQUIRE_PROGRAM(qpdf);
  testing_support::TempHome home;
  const auto d = document(GetParam());
  const auto w = write(d, home.path());
  const auto out = testing_support::run({qpdf, "--check", w.path.string()});
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("No syntax or stream encoding errors found"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("WARNING"), std::string::npos) << out.out;
  EXPECT_EQ(out.err, "");
}

TEST_P(ProofPdfReaders, PdfinfoReportsVersionPagesSizeAndNames) {
  REQUIRE_PROGRAM(pdfinfo);
  testing_support::TempHome home;
  const auto d = document(GetParam());
  const auto w = write(d, home.path());
  const auto out = testing_support::run({pdfinfo, w.path.string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  // Not const, because operator[] inserts what it does not find; an absent field then reads as an
  // empty string and fails its comparison.
  auto info = fields(out.out);
  EXPECT_EQ(info["PDF version"], "1.5");
  EXPECT_EQ(info["Pages"], std::to_string(w.pages));
  EXPECT_EQ(info["Page size"], "595 x 842 pts (A4)");
  EXPECT_EQ(info["Producer"], "Orbrand");
  // The title is shown as its WinAnsi bytes read back.
  const std::string want_title = d.name == "bad_input" ? "? bad ? input" : d.title;
  EXPECT_EQ(info["Title"], want_title);
}

TEST_P(ProofPdfReaders, PdffontsListsTheTwoStandardFonts) {
  REQUIRE_PROGRAM(pdffonts);
  testing_support::TempHome home;
  // After the encoding come the columns for embedded, subset and Unicode map, then the object
  // number and generation. The patterns therefore also fix Courier as object 2 and Helvetica-Bold
  // as object 3.
  const std::regex courier(R"(^Courier +Type 1 +WinAnsi +no +no +no +2 +0\s*$)");
  const std::regex helvetica(R"(^Helvetica-Bold +Type 1 +WinAnsi +no +no +no +3 +0\s*$)");
  const auto d = document(GetParam());
  const auto w = write(d, home.path());
  const auto out = testing_support::run({pdffonts, w.path.string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::istringstream in(out.out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  // A heading row, a rule, then one row a font.
  ASSERT_EQ(rows.size(), 4u) << out.out;
  EXPECT_TRUE(std::regex_match(rows[2], courier) || std::regex_match(rows[3], courier)) << out.out;
  EXPECT_TRUE(std::regex_match(rows[2], helvetica) || std::regex_match(rows[3], helvetica)) << out.out;
}

TEST(ProofPdfTextBack, PdftotextGivesTheTextsBack) {
  REQUIRE_PROGRAM(pdftotext);
  testing_support::TempHome home;
  const auto docs = documents();
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& d : docs) {
    const auto w = write(d, home.path());
    const auto out = testing_support::run({pdftotext, "-layout", "-enc", "UTF-8", w.path.string(), "-"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    texts[d.name] = text_lines(out.out);
  }
  // A document without lines still has one page, and the footer is the only text on it.
  EXPECT_EQ(texts["empty"], std::vector<std::string>{"F \u00B7 1/1"});
  EXPECT_EQ(texts["characters"], (std::vector<std::string>{"Characters", characters_read_back, "F \u00B7 1/1"}));
  const auto& three = texts["three_pages"];
  ASSERT_EQ(three.size(), 1u + 176 + 3);
  EXPECT_EQ(three[59], "F \u00B7 1/3");
  EXPECT_EQ(three[60], "line 59");
  EXPECT_EQ(three.back(), "F \u00B7 3/3");
  const auto& one = texts["one_page"];
  EXPECT_EQ(one[0], "Audit record");
  EXPECT_EQ(one[1], "Kvittering (mai) \u2013 Bel\u00F8p 1 490 \u20AC");
  EXPECT_EQ(one[2], "! a -> b    c \\ d)");
  EXPECT_EQ(one[3], "Heading?with a line feed");
}

// What pdftotext should give back: every drawn line and footer in order, trimmed, with the
// characters WinAnsi lacks as the writer prints them; blank lines leave nothing.
std::vector<std::string> drawn_lines(const Document& d) {
  // Wrapping and page breaks are taken from layout, so a comparison with this list checks how
  // lines are written and read back, not where they are broken.
  const auto pages = pdf::layout(d.lines);
  std::vector<std::string> out;
  const auto add = [&](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\u26A0", "!"}, {"\t", "    "}, {"\n", "?"}}) {
      // Moving on by to.size() steps past what was just put in, so a replacement is not searched
      // again.
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    }
    const auto trimmed = std::string(base::utf8::trim_white_space(text));
    if (!trimmed.empty()) out.push_back(trimmed);
  };
  for (std::size_t p = 0; p < pages.size(); ++p) {
    for (const auto& placed : pages[p]) add(placed.drawn.text);
    add(d.footer + " \u00B7 " + std::to_string(p + 1) + "/" + std::to_string(pages.size()));
  }
  return out;
}

TEST(ProofPdfTextBack, RecordLinesComeBackInOrder) {
  REQUIRE_PROGRAM(pdftotext);
  testing_support::TempHome home;
  for (const auto& d : documents()) {
    if (!d.name.starts_with("record_")) continue;
    SCOPED_TRACE(d.name);
    const auto w = write(d, home.path());
    // With the pitch of Courier at 9 points, runs of spaces come back as they were drawn.
    const auto out =
        testing_support::run({pdftotext, "-layout", "-fixed", "5.4", "-enc", "UTF-8", w.path.string(), "-"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const auto want = drawn_lines(d);
    // Two empty lists would compare equal, so this makes sure there is something to compare.
    ASSERT_GT(want.size(), 40u);
    EXPECT_EQ(text_lines(out.out), want);
    // The lines of the record itself, one by one in order, among them (those short enough to
    // stay whole on one line).
    std::size_t next = 0;
    for (const auto& text : proof_text_fixtures::shown(d.lines)) {
      // The text follows a kind and a colon. For "gap" find gives npos, npos + 2 wraps round to 1
      // and body is "ap", which the next check drops.
      const std::string body = text.substr(text.find(": ") + 2);
      // Long bodies may be wrapped over several lines, and those with a line feed or a leading
      // warning sign are drawn with other characters, so a search for the original would not find
      // them.
      if (text == "gap" || body.size() > 80 || body.find('\n') != std::string::npos || body.find("\u26A0") == 0)
        continue;
      // The search starts after the last match, so lines out of order are not found and a repeated
      // line needs a second copy in want.
      const auto found = std::find(want.begin() + static_cast<std::ptrdiff_t>(next), want.end(),
                                   std::string(base::utf8::trim_white_space(body)));
      ASSERT_NE(found, want.end()) << body;
      next = static_cast<std::size_t>(found - want.begin()) + 1;
    }
  }
}

// PNG's header: the width and height from IHDR.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  // Eight signature bytes, a four-byte chunk length and the type come before the width at 16 and
  // the height at 20, so 24 bytes are enough. A short or foreign file gives 0 by 0, which falls
  // below the bounds in the test.
  if (!in || head.substr(0, 8) != "\x89PNG\r\n\x1A\n" || head.substr(12, 4) != "IHDR") return {0, 0};
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // PNG numbers are big-endian: 00 00 01 9D gives 1 * 256 + 157 = 413. Without the cast a byte
    // such as 9D could be sign-extended and spoil the higher bytes.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return {u32(16), u32(20)};
}

TEST_P(ProofPdfReaders, PdftoppmDrawsEveryPage) {
  REQUIRE_PROGRAM(pdftoppm);
  // The documents share this folder and their tests may run at the same time, so each test removes
  // and counts only files that start with its document's name and a dash. The dash also keeps the
  // PDF itself out of both.
  const fs::path folder = testing_support::binary_dir() / "test-artifacts" / "proof_pdf";
  const auto d = document(GetParam());
  // Pictures of an earlier run must not count.
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(d.name + "-")) fs::remove(entry.path());
  const auto w = write(d, folder);
  const auto out = testing_support::run({pdftoppm, "-r", "50", "-png", w.path.string(), (folder / d.name).string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  std::size_t pictures = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(d.name + "-") || !file.ends_with(".png")) continue;
    ++pictures;
    // A4 at 50 dots an inch: 595 × 842 points are 413.2 × 584.7 dots.
    const auto [width, height] = png_size(entry.path());
    EXPECT_GE(width, 413u) << file;
    EXPECT_LE(width, 414u) << file;
    EXPECT_GE(height, 584u) << file;
    EXPECT_LE(height, 585u) << file;
  }
  EXPECT_EQ(pictures, w.pages);
}

// The document's name becomes the end of the test's name, where GoogleTest takes only letters,
// digits and underscores and no duplicates.
INSTANTIATE_TEST_SUITE_P(Documents, ProofPdfReaders, ::testing::ValuesIn(document_names),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
