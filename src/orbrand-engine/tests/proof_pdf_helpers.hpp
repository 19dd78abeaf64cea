#pragma once
// Reading back what the PDF writer wrote, for the tests: its content streams (written
// uncompressed), and documents that exercise the layout.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_engine/proof_pdf.hpp"

namespace proof_pdf_helpers {

// The data of every stream in file order (the pages' contents, then the cross-reference stream).
inline std::vector<std::string> streams(std::string_view pdf) {
  std::vector<std::string> out;
  for (std::size_t at = pdf.find("\nstream\n"); at != std::string_view::npos; at = pdf.find("\nstream\n", at)) {
    at += 8;
    const std::size_t end = pdf.find("\nendstream\n", at);
    if (end == std::string_view::npos) break;
    out.emplace_back(pdf.substr(at, end - at));
    at = end;
  }
  return out;
}

// `count` body lines after a title: with 58 of them the last lies exactly on the lowest baseline.
inline std::vector<orbrand_engine::proof_pdf::Line> title_and_texts(std::size_t count) {
  namespace line = orbrand_engine::proof_pdf::line;
  std::vector<orbrand_engine::proof_pdf::Line> lines{line::Title{"T"}};
  for (std::size_t i = 1; i <= count; ++i) lines.emplace_back(line::Text{"line " + std::to_string(i)});
  return lines;
}

// Two documents whose bytes are fixed: one page of every line kind, and three pages with a Gap
// at the first page's end.
inline std::vector<orbrand_engine::proof_pdf::Line> golden_one_page() {
  namespace line = orbrand_engine::proof_pdf::line;
  return {line::Title{"Audit record"},
          line::Text{"Kvittering (mai) \u2013 Bel\u00F8p 1 490 \u20AC"},
          line::Indented{"\u26A0 a \u2192 b\tc \\ d)"},
          line::Gap{},
          line::Heading{"Heading\nwith a line feed"},
          line::Text{"    four spaces, then a word that is long enough to wrap: " + std::string(60, 'w')}};
}

inline std::vector<orbrand_engine::proof_pdf::Line> golden_pages() {
  namespace line = orbrand_engine::proof_pdf::line;
  auto lines = title_and_texts(58);
  lines.emplace_back(line::Gap{});
  lines.emplace_back(line::Text{"after the gap"});
  lines.emplace_back(line::Heading{"Second heading"});
  for (int i = 0; i < 60; ++i) lines.emplace_back(line::Indented{"entry " + std::to_string(i)});
  return lines;
}

// 10,000 lines of what the writer must survive: control characters, emoji, other scripts,
// bytes that are not UTF-8, 200-character words, unpaired parentheses, over-long headings.
inline std::vector<orbrand_engine::proof_pdf::Line> bad_input() {
  namespace line = orbrand_engine::proof_pdf::line;
  std::vector<orbrand_engine::proof_pdf::Line> lines{line::Title{std::string(300, 'T') + "\U0001F600\n\x01"},
                                                     line::Heading{std::string(300, 'H')}};
  for (int i = 0; i < 10000; ++i) {
    switch (i % 5) {
      case 0: lines.emplace_back(line::Text{std::string(200, 'w') + " \x01\x02\x1B[31m \U0001F9FE"}); break;
      case 1: lines.emplace_back(line::Indented{"\u0416\u4E2D ( ) (( \\ \r\n" + std::string(100, ' ')}); break;
      case 2: lines.emplace_back(line::Gap{}); break;
      case 3: lines.emplace_back(line::Heading{"\t\x7F"}); break;
      default: lines.emplace_back(line::Text{std::string("\xFF\xFE not UTF-8 \xC3")}); break;
    }
  }
  return lines;
}

}  // namespace proof_pdf_helpers
