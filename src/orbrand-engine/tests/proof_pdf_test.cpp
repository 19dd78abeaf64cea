// The PDF writer: where lines land on which page, how text becomes bytes, and the file's
// objects byte for byte.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orbrand_engine/proof_pdf.hpp"
#include "proof_pdf_helpers.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace pdf = orbrand_engine::proof_pdf;
namespace line = orbrand_engine::proof_pdf::line;
using proof_pdf_helpers::streams;
using proof_pdf_helpers::golden_one_page;
using proof_pdf_helpers::golden_pages;
using proof_pdf_helpers::title_and_texts;

// Repeats one byte, so it suits ASCII. Given part of a multi-byte character it would build text
// that is not UTF-8.
std::string times(std::size_t n, char c) { return std::string(n, c); }

// One drawn line expected at a place: page and index on it (from 0), baseline, x and text.
struct Spot {
  std::size_t page;
  // Footers are not among the lines layout returns, so an index counts drawn lines alone and a
  // page with only a footer has none.
  std::size_t index;
  float y;
  float x;
  std::string text;
};

// The cursor starts at 792 and moves down before a baseline is set: Title 22, Heading 8 and then
// 16, Text and Indented 12. A Gap takes 6 and draws nothing. Text holds 91 characters a line, so
// 200 w's give 91 + 91 + 18. Leading spaces are repeated before the later parts and count towards
// the width, 91 - 6 = 85, but are held to half of it, rounded down: 45 of 91 in Text, 43 of 87 in
// Indented.
TEST(ProofPdfLayout, LinesLandWhereTheyShould) {
  // 50 plus four characters of Courier at size 9, which are 5.4 wide: 50 + 4 * 5.4 = 71.6. The
  // same four characters come off the width, 91 to 87.
  const float in = 71.6F;
  const std::string w200 = times(200, 'w');
  struct Case {
    std::string name;
    std::vector<pdf::Line> lines;
    std::vector<std::size_t> per_page;  // drawn lines on each page
    std::vector<Spot> spots;
  };
  // Words are split at single spaces, so two spaces hold an empty word: 90 x's, a space and that
  // empty word make 91 and fit, and y alone moves down. After a lead of two 89 remain, so 44 + 1 +
  // 45 = 90 breaks while 45 + 1 + 1 fits. A tab counts as one character here, though win_ansi
  // later turns it into four spaces.
  const Case cases[] = {
      {"a word of 200 characters in Text: 91, 91, 18",
       {line::Text{w200}},
       {3},
       {{0, 0, 780, 50, times(91, 'w')}, {0, 1, 768, 50, times(91, 'w')}, {0, 2, 756, 50, times(18, 'w')}}},
      {"Indented wraps at 87 and sits at 71.6",
       {line::Indented{times(100, 'i')}},
       {2},
       {{0, 0, 780, in, times(87, 'i')}, {0, 1, 768, in, times(13, 'i')}}},
      {"six leading spaces before every part, 85 after them",
       {line::Text{"      " + w200}},
       {3},
       {{0, 0, 780, 50, "      " + times(85, 'w')},
        {0, 1, 768, 50, "      " + times(85, 'w')},
        {0, 2, 756, 50, "      " + times(30, 'w')}}},
      {"words wrap at the width after the lead",
       {line::Text{"  " + times(44, 'a') + " " + times(45, 'b') + " c"}},
       {2},
       {{0, 0, 780, 50, "  " + times(44, 'a')}, {0, 1, 768, 50, "  " + times(45, 'b') + " c"}}},
      {"60 leading spaces keep 45 in Text",
       {line::Text{times(60, ' ') + "x"}},
       {1},
       {{0, 0, 780, 50, times(45, ' ') + "x"}}},
      {"60 leading spaces keep 43 in Indented",
       {line::Indented{times(60, ' ') + "x"}},
       {1},
       {{0, 0, 780, in, times(43, ' ') + "x"}}},
      {"two spaces give an empty word",
       {line::Text{times(90, 'x') + "  y"}, line::Text{"a  b"}},
       {3},
       {{0, 0, 780, 50, times(90, 'x') + " "}, {0, 1, 768, 50, "y"}, {0, 2, 756, 50, "a  b"}}},
      {"a, then an empty Text: the second line blank",
       {line::Text{"a"}, line::Text{""}},
       {2},
       {{0, 0, 780, 50, "a"}, {0, 1, 768, 50, ""}}},
      {"CR LF splits as LF, a lone CR stays, a final LF adds nothing",
       {line::Text{"a\r\nb\rc\n"}, line::Text{"d\n\ne"}},
       {5},
       {{0, 0, 780, 50, "a"}, {0, 1, 768, 50, "b\rc"}, {0, 2, 756, 50, "d"}, {0, 3, 744, 50, ""}, {0, 4, 732, 50, "e"}}},
      {"a tab counts as one character",
       {line::Text{"\t" + times(90, 'x')}},
       {1},
       {{0, 0, 780, 50, "\t" + times(90, 'x')}}},
      {"characters, not bytes, are counted",
       {line::Text{times(45, 'a') + " " + "\u00E6\u00F8\u00E5\u20AC" + times(41, 'b') + " c"}},
       {2},
       {{0, 0, 780, 50, times(45, 'a') + " " + "\u00E6\u00F8\u00E5\u20AC" + times(41, 'b')}, {0, 1, 768, 50, "c"}}},
      {"Title and Heading keep their line feeds on one line",
       {line::Title{"A\nB"}, line::Heading{"C\nD"}},
       {2},
       {{0, 0, 770, 50, "A\nB"}, {0, 1, 746, 50, "C\nD"}}},
      {"a Heading takes 8, then 16",
       {line::Heading{"H"}, line::Text{"t"}},
       {2},
       {{0, 0, 768, 50, "H"}, {0, 1, 756, 50, "t"}}},
      {"a line ending at 74, the next at 780 on a new page", title_and_texts(59), {59, 1},
       {{0, 58, 74, 50, "line 58"}, {1, 0, 780, 50, "line 59"}}},
      {"a Gap below 74 opens a page with the cursor at 786",
       [] {
         // The title at 770 and 58 texts bring the cursor to 770 - 58 * 12 = 74. The Gap would
         // reach 68, so it opens page two and still takes its 6 there: 792 - 6 = 786, which puts
         // the text at 774.
         auto lines = title_and_texts(58);
         lines.emplace_back(line::Gap{});
         lines.emplace_back(line::Text{"after"});
         return lines;
       }(),
       {59, 1},
       {{0, 58, 74, 50, "line 58"}, {1, 0, 774, 50, "after"}}},
      {"the space before a Heading opens a page",
       [] {
         // From 74 the Heading's first 8 would reach 66, so the page turns before anything is
         // drawn. Both steps are then taken on the new page: 792 - 8 - 16 = 768.
         auto lines = title_and_texts(58);
         lines.emplace_back(line::Heading{"H"});
         return lines;
       }(),
       {59, 1},
       {{1, 0, 768, 50, "H"}}},
      {"a page may hold nothing but its footer",
       [] {
         auto lines = title_and_texts(58);
         // The first Gap opens page two, and all 119 are counted from its top: 792 - 119 * 6 = 78.
         // That is still above 74, so no third page starts and page two stays without lines.
         for (int i = 0; i < 119; ++i) lines.emplace_back(line::Gap{});
         return lines;
       }(),
       {59, 0},
       {}},
      {"no lines: one empty page", {}, {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pages = pdf::layout(c.lines);
    // Stops the case on a wrong page count, since the loops below index per_page and pages by the
    // same numbers.
    ASSERT_EQ(pages.size(), c.per_page.size());
    for (std::size_t p = 0; p < pages.size(); ++p) EXPECT_EQ(pages[p].size(), c.per_page[p]) << "page " << p + 1;
    for (const auto& spot : c.spots) {
      SCOPED_TRACE(spot.text);
      ASSERT_LT(spot.index, pages[spot.page].size());
      const auto& placed = pages[spot.page][spot.index];
      // Exact comparison of floats holds because the steps are whole numbers, and 71.6F is the
      // same float on both sides.
      EXPECT_EQ(placed.y, spot.y);
      EXPECT_EQ(placed.drawn.x, spot.x);
      EXPECT_EQ(placed.drawn.text, spot.text);
    }
  }
}

// One line of each drawing kind on a single page, compared whole, so a change to a kind's font,
// size or left edge shows up here.
TEST(ProofPdfLayout, FontsAndSizesByKind) {
  const std::vector<pdf::Line> lines{line::Title{"t"}, line::Heading{"h"}, line::Text{"b"}, line::Indented{"i"}};
  const auto pages = pdf::layout(lines);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].size(), 4u);
  // The fields are text, size, x and bold. The baseline is kept beside the drawn line, not in it,
  // so it is checked separately below.
  const pdf::Drawn want[] = {{"t", 16, 50, true}, {"h", 11, 50, true}, {"b", 9, 50, false}, {"i", 9, 71.6F, false}};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pages[0][i].drawn, want[i]);
  // Each step as the kinds take it: 22, 8 + 16, 12, 12.
  EXPECT_EQ(pages[0][0].y, 770);
  EXPECT_EQ(pages[0][1].y, 746);
  EXPECT_EQ(pages[0][2].y, 734);
  EXPECT_EQ(pages[0][3].y, 722);
}

// One character usually becomes one byte, but an arrow becomes two and a tab four, so the result
// can be longer than the count of characters. What has no place in the encoding becomes a question
// mark. The C1 controls must not pass through as their own numbers, since WinAnsi has other
// characters there: byte 0x80 is the euro sign. In broken UTF-8 each stray byte costs one question
// mark, and the z after a cut-off sequence survives.
TEST(ProofPdfEncoding, WinAnsiBytes) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII as it is", "Plain text ~!", "Plain text ~!"},
      {"Norwegian amount", "Bel\u00F8p 1 490 \u20AC", std::string("Bel\xF8p 1 490 \x80")},
      {"Latin-1 letters and no-break space", "\u00E6\u00F8\u00E5\u00C6\u00D8\u00C5\u00A0\u00FF\u00B7",
       "\xE6\xF8\xE5\xC6\xD8\xC5\xA0\xFF\xB7"},
      {"dashes", "\u2013\u2014", "\x96\x97"},
      {"quotes", "\u2018\u2019\u201C\u201D", "\x91\x92\x93\x94"},
      {"bullet and ellipsis", "\u2022\u2026", "\x95\x85"},
      {"arrow", "a \u2192 b", "a -> b"},
      {"warning sign", "\u26A0 x", "! x"},
      {"tab", "a\tb", "a    b"},
      {"line feed, carriage return and other controls", "a\nb\rc\x01\x1F", "a?b?c??"},
      {"DEL and the C1 controls", "\x7F\u0080\u0085\u009F", "????"},
      {"emoji", "\U0001F9FE\U0001F600", "??"},
      {"other scripts", "\u0416\u4E2D\u05D0\u0151", "????"},
      {"bytes that are not UTF-8", "a\xFF\xC3z", "a??z"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pdf::win_ansi(c.text), c.want);
  }
}

// Parentheses that pair up stay bare, as PDF allows, and only unmatched ones get a backslash.
// Pairing goes by order and not by count: in ")(" the numbers agree, yet both are escaped. In
// "((a)" the inner pair matches and the first one is left over. A backslash is doubled, and a
// carriage return is written as \r because a PDF reader takes a raw one in a string for a line
// feed. Bytes above 127 go in as they are.
TEST(ProofPdfEncoding, LiteralStrings) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"Kvittering (mai)", "(Kvittering (mai))"},
      {")", "(\\))"},
      {"(", "(\\()"},
      {")(", "(\\)\\()"},
      {"((a)", "(\\((a))"},
      {"(a))", "((a)\\))"},
      {"((a)(b))", "(((a)(b)))"},
      {"a\\b", "(a\\\\b)"},
      {"\\(", "(\\\\\\()"},
      {"a\rb", "(a\\rb)"},
      {"", "()"},
      {std::string("\x80\xF8", 2), std::string("(\x80\xF8)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(pdf::literal(c.bytes), c.want);
  }
}

// The text is the shortest that reads back as the same float, so 71.6F gives 71.6 and not a long
// tail of digits. Negative zero loses its sign, and 1e7 is written out in full because PDF numbers
// have no exponent form.
TEST(ProofPdfEncoding, NumbersInShortestForm) {
  struct Case {
    float value;
    std::string want;
  };
  const Case cases[] = {{16, "16"}, {770, "770"}, {71.6F, "71.6"}, {0.5F, "0.5"}, {40, "40"},
                        {0, "0"},   {-0.0F, "0"}, {595, "595"},   {1e7F, "10000000"}};
  for (const auto& c : cases) EXPECT_EQ(pdf::number(c.value), c.want);
}

// Follows text through the whole path: laid out, turned into WinAnsi bytes, escaped as a literal,
// then written with its font, size and position. The third line shows both conversions: the
// warning sign becomes "!", the tab four spaces, and the unmatched parenthesis and the backslash
// are escaped. F1 is Courier and F2 Helvetica-Bold.
TEST(ProofPdfDrawing, ContentStreamOperations) {
  const std::vector<pdf::Line> lines{line::Title{"Kvittering (mai)"}, line::Text{"Bel\u00F8p 1 490 \u20AC"},
                                     line::Indented{"a) \\ \u26A0\tb"}};
  const std::string file = MUST(pdf::render("T", "F", lines));
  const auto data = streams(file);
  ASSERT_EQ(data.size(), 2u);  // one page, then the cross-reference stream
  EXPECT_EQ(data[0],
            "BT\n/F2 16 Tf\n50 770 Td\n(Kvittering (mai)) Tj\nET\n"
            "BT\n/F1 9 Tf\n50 758 Td\n(Bel\xF8p 1 490 \x80) Tj\nET\n"
            "BT\n/F1 9 Tf\n71.6 746 Td\n(a\\) \\\\ !    b) Tj\nET\n"
            "BT\n/F1 7 Tf\n50 40 Td\n(F \xB7 1/1) Tj\nET");
}

TEST(ProofPdfDrawing, FooterOnEveryPage) {
  {
    SCOPED_TRACE("no lines");
    const auto data = streams(MUST(pdf::render("T", "F", {})));
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], "BT\n/F1 7 Tf\n50 40 Td\n(F \xB7 1/1) Tj\nET");
  }
  {
    SCOPED_TRACE("three pages");
    // A title and 58 texts fill page one down to 74, and the other 118 texts need two more pages.
    const auto lines = title_and_texts(58 + 2 * 59);
    const auto data = streams(MUST(pdf::render("T", "F", lines)));
    ASSERT_EQ(data.size(), 4u);
    for (int p = 1; p <= 3; ++p) {
      const std::string foot = "BT\n/F1 7 Tf\n50 40 Td\n(F \xB7 " + std::to_string(p) + "/3) Tj\nET";
      EXPECT_TRUE(data[p - 1].ends_with("\n" + foot)) << data[p - 1].substr(data[p - 1].size() - 60);
      // The first place the footer's text is found must be inside the closing block, so a page has
      // no second, earlier footer.
      EXPECT_EQ(data[p - 1].find("(F \xB7"), data[p - 1].size() - foot.size() + foot.find("(F"));
    }
  }
}

// Where "N 0 obj" begins, checking it begins a line.
std::size_t object_offset(const std::string& file, std::uint32_t number) {
  // The leading line feed keeps "2 0 obj" from being found inside "12 0 obj".
  const std::string head = "\n" + std::to_string(number) + " 0 obj\n";
  const std::size_t at = file.find(head);
  // Steps past the line feed to the digit itself. "Not found" is passed on unchanged, as adding
  // one to npos would wrap to 0 and look like a real offset.
  return at == std::string::npos ? at : at + 1;
}

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  // Without the cast a byte from 0x80 up could be negative and set all the higher bits. Bytes 01
  // 2C give 1 * 256 + 44 = 300.
  for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Objects 1 to 4 are the page tree, two fonts and the shared resources. Page p then takes 3 + 2p
// for its content and 4 + 2p for itself, followed by the catalog, the information and the
// cross-reference stream. With three pages the contents are 5, 7 and 9, the pages 6, 8 and 10, and
// the last three objects 11, 12 and 13.
TEST(ProofPdfStructure, ObjectsInTheirOrder) {
  for (const std::uint32_t n : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(n) + " pages");
    const auto lines = title_and_texts(n == 1 ? 3 : 58 + 2 * 59);
    const std::string file = MUST(pdf::render("Revisjonsbilag (\u00E6)", "F", lines));

    EXPECT_TRUE(file.starts_with("%PDF-1.5\n%\xBB\xAD\xC0\xDE\n1 0 obj\n"));
    std::string kids;
    for (std::uint32_t p = 1; p <= n; ++p) kids += (p > 1 ? " " : "") + std::to_string(4 + 2 * p) + " 0 R";
    const std::string fixed =
        "1 0 obj\n<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) +
        " /Resources 4 0 R /MediaBox [0 0 595 842] >>\nendobj\n"
        "2 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>\nendobj\n"
        "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>\nendobj\n"
        "4 0 obj\n<< /Font << /F1 2 0 R /F2 3 0 R >> >>\nendobj\n5 0 obj\n<< /Length ";
    EXPECT_EQ(file.substr(15, fixed.size()), fixed);

    const auto data = streams(file);
    ASSERT_EQ(data.size(), n + 1);
    for (std::uint32_t p = 1; p <= n; ++p) {
      const std::string content = std::to_string(3 + 2 * p);
      EXPECT_NE(file.find(content + " 0 obj\n<< /Length " + std::to_string(data[p - 1].size()) + " >>\nstream\n"),
                std::string::npos);
      EXPECT_NE(file.find("\n" + std::to_string(4 + 2 * p) + " 0 obj\n<< /Type /Page /Parent 1 0 R /Contents " +
                          content + " 0 R >>\nendobj\n"),
                std::string::npos);
    }
    const std::string catalog = std::to_string(5 + 2 * n), info = std::to_string(6 + 2 * n),
                      xref = std::to_string(7 + 2 * n);
    EXPECT_NE(file.find("\n" + catalog + " 0 obj\n<< /Type /Catalog /Pages 1 0 R >>\nendobj\n"), std::string::npos);
    EXPECT_NE(file.find("\n" + info + " 0 obj\n<< /Title (Revisjonsbilag (\xE6)) /Producer (Orbrand) >>\nendobj\n"),
              std::string::npos);
    const std::uint32_t size = 8 + 2 * n;
    // /Size counts entry 0 as well, so it is one more than the highest object number. An entry is
    // 1 + 4 + 2 = 7 bytes: type, offset, generation. Three pages give 14 entries and 98 bytes.
    const std::string xref_head = "\n" + xref + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) +
                                  " /W [1 4 2] /Root " + catalog + " 0 R /Info " + info + " 0 R /Length " +
                                  std::to_string(size * 7) + " >>\nstream\n";
    EXPECT_NE(file.find(xref_head), std::string::npos);

    // Objects 1 to 7 + 2N, each where the cross-reference stream says, in increasing order.
    const std::string& table = data.back();
    ASSERT_EQ(table.size(), size * 7u);
    // Entry 0 is the head of the free list: type 0, next free object 0, generation 65535. The
    // length is given because the text begins with NUL bytes.
    EXPECT_EQ(table.substr(0, 7), std::string("\0\0\0\0\0\xFF\xFF", 7));
    std::size_t previous = 0;
    for (std::uint32_t k = 1; k < size; ++k) {
      SCOPED_TRACE("object " + std::to_string(k));
      const std::string_view entry = std::string_view(table).substr(k * 7, 7);
      // Type 1 marks an object stored directly at a byte offset. The last entry is the
      // cross-reference stream's own.
      EXPECT_EQ(entry[0], '\x01');
      EXPECT_EQ(big_endian(entry.substr(5, 2)), 0u);
      const std::size_t offset = object_offset(file, k);
      ASSERT_NE(offset, std::string::npos);
      EXPECT_EQ(big_endian(entry.substr(1, 4)), offset);
      EXPECT_GT(offset, previous);
      previous = offset;
    }
    // startxref must name the byte where the cross-reference object begins, as a reader starts
    // from there.
    const std::string tail = "endstream\nendobj\nstartxref\n" + std::to_string(object_offset(file, size - 1)) +
                             "\n%%EOF\n";
    EXPECT_TRUE(file.ends_with(tail));
  }
}

std::string golden(const std::string& name, const std::string& bytes) {
  const std::string path = (testing_support::source_dir() / "src/orbrand-engine/tests/golden" / name).string();
  // With ORBRAND_WRITE_GOLDEN=1 the file is written first, to be reviewed after a change.
  if (const char* write = std::getenv("ORBRAND_WRITE_GOLDEN"); write != nullptr && std::string(write) == "1") {
    // The stream closes at the end of this block, so the bytes are on disk before they are read
    // back. In such a run the comparison is of the file with itself.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, so a missing golden file fails the
  // comparison.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProofPdfStructure, GoldenFiles) {
  {
    SCOPED_TRACE("one page");
    const std::string file = MUST(pdf::render("Audit record", "Footer text", golden_one_page()));
    EXPECT_EQ(file, golden("proof_one_page.pdf", file));
  }
  {
    SCOPED_TRACE("several pages");
    const auto lines = golden_pages();
    // Makes sure the sample still spans three pages, as otherwise the golden file would no longer
    // cover page breaks.
    ASSERT_EQ(pdf::layout(lines).size(), 3u);
    const std::string file = MUST(pdf::render("Revisjonsbilag", "Footer text", lines));
    EXPECT_EQ(file, golden("proof_pages.pdf", file));
  }
}

// Neither the title nor the footer has a character WinAnsi can hold, and the lines come from the
// bad input helper. Rendering must still succeed, with one content stream for each page layout
// made, plus the cross-reference stream.
TEST(ProofPdfBadInput, EverythingRenders) {
  const auto lines = proof_pdf_helpers::bad_input();
  const std::string file = MUST(pdf::render("\U0001F600", "\x01", lines));
  const auto pages = pdf::layout(lines);
  EXPECT_GT(pages.size(), 200u);
  EXPECT_EQ(streams(file).size(), pages.size() + 1);
  EXPECT_TRUE(file.ends_with("%%EOF\n"));
}

}  // namespace
