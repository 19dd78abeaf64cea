#pragma once
// The PDF writer of audit records and case packages: typed lines laid out on A4 pages in
// Courier and Helvetica-Bold, broken by counting characters (every Courier glyph is 0.6 of the
// font size wide, so no font metrics are needed), and written as a PDF 1.5 file in memory.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace orbrand_engine::proof_pdf {

namespace line {
// The document's title: the largest text, never wrapped.
struct Title {
  std::string text;
  friend bool operator==(const Title&, const Title&) = default;
};
// A section heading in bold, never wrapped; a little space above it.
struct Heading {
  std::string text;
  friend bool operator==(const Heading&, const Heading&) = default;
};
// Body text, wrapped at 91 characters.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// Body text moved right by four characters and wrapped at 87: excerpts, lists, entries.
struct Indented {
  std::string text;
  friend bool operator==(const Indented&, const Indented&) = default;
};
// Vertical space.
struct Gap {
  friend bool operator==(const Gap&, const Gap&) = default;
};
}  // namespace line

using Line = std::variant<line::Title, line::Heading, line::Text, line::Indented, line::Gap>;

// One laid-out line. `text` is still UTF-8; it becomes WinAnsi bytes only when drawn.
struct Drawn {
  std::string text;
  float size = 0;  // points
  float x = 0;     // points from the left edge
  bool bold = false;
  friend bool operator==(const Drawn&, const Drawn&) = default;
};

// A drawn line and its baseline, in points from the bottom of the page.
struct Placed {
  float y = 0;
  Drawn drawn;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// The lines of one page in drawing order (the footer is added when the page is drawn).
using Page = std::vector<Placed>;

// Layout constants, in points; the origin is the page's bottom left corner.
inline constexpr float page_width = 595;
inline constexpr float page_height = 842;
inline constexpr float left = 50;
inline constexpr float top = 792;      // the cursor on a new page; the first baseline lies a step lower
inline constexpr float lowest = 74;    // the lowest baseline a line may take
inline constexpr float footer_y = 40;
inline constexpr std::size_t text_width = 91;
inline constexpr std::size_t indented_width = 87;

// Breaks a text into output lines of at most `width` characters (Unicode scalar values). Lines
// split at line feeds (a carriage return before one is dropped); leading spaces, up to half the
// width, are kept in front of every part; words split at single spaces and a word longer than
// the room is cut; an empty input line gives an empty output line, an empty text one line.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// The lines placed on pages: at least one page, which may hold nothing.
std::vector<Page> layout(std::span<const Line> lines);

// The text as the bytes of WinAnsiEncoding: Latin-1 and the usual typographic marks map to their
// bytes, a tab to four spaces, "→" to "->", "⚠" to "!", and everything else (controls, other
// scripts, emoji, bytes that are not UTF-8) to "?".
std::string win_ansi(std::string_view text);

// Bytes as a PDF literal string with its parentheses: a backslash doubled, a carriage return
// as \r, and a parenthesis escaped only when it has no partner in the same string.
std::string literal(std::string_view bytes);

// A number in the shortest decimal form that reads back as the same float, without an exponent
// ("16", "770", "71.6").
std::string number(float value);

// The bytes of a PDF 1.5 file of the lines on A4 pages, with `title` in the document
// information and "{footer} · p/N" at the foot of every page. Fails only when the file cannot be
// written in memory.
base::Result<std::string> render(std::string_view title, std::string_view footer, std::span<const Line> lines);

}  // namespace orbrand_engine::proof_pdf
