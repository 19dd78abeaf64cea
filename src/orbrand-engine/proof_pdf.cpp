/*
 * Turns a list of styled lines into the bytes of a PDF, held in memory. render passes the lines
 * through layout, where one Layout object wraps body text and moves a cursor down the pages, then
 * hands the placed lines to serialise, which writes them as numbered objects through a Writer.
 * Text stays UTF-8 until it is drawn, when win_ansi maps it to the single-byte encoding both fonts
 * declare. Wrapping counts characters, which suits body text because it is set in fixed-width
 * Courier.
 */
#include "orbrand_engine/proof_pdf.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "base/utf8.hpp"
#include "proof_pdf_objects.hpp"

namespace orbrand_engine::proof_pdf {
namespace {

// A step is how far the cursor goes down before its line is drawn, so it has to exceed the font
// size to keep lines apart: body text of size 9 moves by 12.
constexpr float title_size = 16;
constexpr float heading_size = 11;
constexpr float body_size = 9;
constexpr float footer_size = 7;
constexpr float title_step = 22;
constexpr float heading_space = 8;
constexpr float heading_step = 16;
constexpr float body_step = 12;
constexpr float gap_step = 6;
// Courier's glyphs are all 0.6 of the size wide: four of them make the indent.
constexpr float indented_x = left + 4 * 0.6F * body_size;

// One element per character, so that sizes and cuts in wrap_line count characters, not bytes: "é"
// is two bytes but one column. The loop has no increment of its own and relies on decode to
// advance `pos`, also over malformed bytes, which become the replacement character.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out += base::utf8::decode(text, pos).value_or(base::utf8::replacement);
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) base::utf8::append(out, c);
  return out;
}

// Wraps one input line (no line feed in it), appending its output lines.
void wrap_line(std::u32string_view line, std::size_t width, std::vector<std::string>& out) {
  // Leading spaces are repeated on each output line, up to half the width, so at least half
  // remains for words. With width 10 and eight spaces before "abc", lead and room are both 5; the
  // three spaces left over vanish as empty words. A line of only spaces finds no other character,
  // hence the bound by its size.
  const std::size_t spaces = std::min(line.find_first_not_of(U' '), line.size());
  const std::size_t lead = std::min(spaces, width / 2);
  const std::string prefix(lead, ' ');
  const std::size_t room = width - lead;
  const std::u32string_view rest = line.substr(lead);

  std::u32string current;
  const auto emit = [&](std::u32string_view text) { out.push_back(prefix + encode(text)); };
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(rest.find(U' ', start), rest.size());
    std::u32string_view word = rest.substr(start, end - start);
    // A word longer than a line is cut into full lines, after whatever was pending. With room 5,
    // "abcdefgh" gives "abcde", and "fgh" goes on as an ordinary word. Room must be at least 1, so
    // `width` must be too: with 0 the word would never get shorter.
    while (word.size() > room) {
      if (!current.empty()) {
        emit(current);
        current.clear();
      }
      emit(word.substr(0, room));
      word.remove_prefix(room);
    }
    // The 1 stands for the joining space. With room 5, "ab cde f" breaks after "ab", since 2 + 1 +
    // 3 is 6, and "cde f" fits exactly. Two spaces in a row make an empty word between them, which
    // keeps both spaces when the line does not break there.
    if (current.empty()) {
      current = word;
    } else if (current.size() + 1 + word.size() > room) {
      emit(current);
      current = word;
    } else {
      current += U' ';
      current += word;
    }
    if (end == rest.size()) break;
    start = end + 1;
  }
  // Runs for an empty line too, so a blank input line still takes up a line on the page.
  emit(current);
}

// Visitor over the line kinds. The cursor `y_` carries over from line to line and shrinks towards
// the foot of the page; place alone moves it, so the page break is decided in one spot.
class Layout {
 public:
  // The first page exists from the start: place draws on the last page, and a document without
  // lines still gets one.
  Layout() { pages_.emplace_back(); }

  // Moves the cursor down by `step`, on a new page when the line would fall below the lowest
  // baseline, and draws the line there when there is one.
  void place(float step, const Drawn* drawn) {
    // After a break the step still applies, so the first baseline of a new page is `top` less the
    // step.
    if (y_ - step < lowest) {
      pages_.emplace_back();
      y_ = top;
    }
    y_ -= step;
    if (drawn != nullptr) pages_.back().push_back({y_, *drawn});
  }

  void operator()(const line::Title& l) {
    const Drawn drawn{l.text, title_size, left, true};
    place(title_step, &drawn);
  }
  void operator()(const line::Heading& l) {
    // The space is a move of its own. When it fits but the heading does not, it stays behind on
    // the old page and the heading starts the new one without it.
    place(heading_space, nullptr);
    const Drawn drawn{l.text, heading_size, left, true};
    place(heading_step, &drawn);
  }
  void operator()(const line::Text& l) { body(l.text, text_width, left); }
  void operator()(const line::Indented& l) { body(l.text, indented_width, indented_x); }
  void operator()(const line::Gap&) { place(gap_step, nullptr); }

  std::vector<Page> take() && { return std::move(pages_); }

 private:
  void body(std::string_view text, std::size_t width, float x) {
    Drawn drawn{{}, body_size, x, false};
    // Each wrapped part is placed separately, so a long text can run over a page break. `drawn`
    // can be reused because place stores a copy.
    for (auto& part : wrap(text, width)) {
      drawn.text = std::move(part);
      place(body_step, &drawn);
    }
  }

  std::vector<Page> pages_;
  float y_ = top;
};

// One text drawn: BT, the font, the position, the string, ET; one operation a line.
void draw(std::string& out, bool bold, float size, float x, float y, std::string_view text) {
  if (!out.empty()) out += '\n';
  out += "BT\n";
  out += bold ? "/F2 " : "/F1 ";
  out += number(size);
  out += " Tf\n";
  out += number(x);
  out += ' ';
  out += number(y);
  out += " Td\n";
  out += literal(win_ansi(text));
  out += " Tj\nET";
}

// Draws the page's placed lines, then the footer with " · p/n" added, such as "· 2/5". The footer
// has its own fixed height and does not go through the cursor.
std::string content(const Page& page, std::string_view footer, std::size_t p, std::size_t n) {
  std::string out;
  for (const auto& [y, drawn] : page) draw(out, drawn.bold, drawn.size, drawn.x, y, drawn.text);
  std::string foot(footer);
  foot += " \u00B7 ";
  foot += std::to_string(p);
  foot += '/';
  foot += std::to_string(n);
  draw(out, false, footer_size, left, footer_y, foot);
  return out;
}

base::Result<std::string> serialise(std::string_view title, std::string_view footer, const std::vector<Page>& pages) {
  using namespace objects;
  const auto n = static_cast<std::uint32_t>(pages.size());
  Writer writer("1.5");
  // A drawn line takes its text and about fifty bytes of operators; a page about two hundred more.
  std::size_t estimate = 1024 + title.size();
  for (const Page& page : pages) {
    estimate += 256 + footer.size();
    for (const auto& placed : page) estimate += 56 + placed.drawn.text.size();
  }
  writer.reserve(estimate);
  Array kids;
  // Numbers are computed, so objects can refer to ones written later. Page p has its content in 3
  // + 2p and its page object in 4 + 2p; with two pages those are 5, 6, 7 and 8, the catalogue is 9
  // and the info 10. The Writer refuses any other order, so a new fixed object shifts all these
  // formulas.
  for (std::uint32_t p = 1; p <= n; ++p) kids.items.emplace_back(Ref{4 + 2 * p});

  const auto font = [](std::string_view base_font) {
    return Dict{{{"Type", Name{"Font"}},
                 {"Subtype", Name{"Type1"}},
                 {"BaseFont", Name{std::string(base_font)}},
                 {"Encoding", Name{"WinAnsiEncoding"}}}};
  };
  // Pages inherit Resources and MediaBox from this tree node, which is why the page objects below
  // carry neither.
  Dict tree{{{"Type", Name{"Pages"}},
             {"Kids", std::move(kids)},
             {"Count", static_cast<std::int64_t>(n)},
             {"Resources", Ref{4}},
             {"MediaBox", Array{{0, 0, static_cast<int>(page_width), static_cast<int>(page_height)}}}}};
  if (auto r = writer.object(1, std::move(tree)); !r) return r.error();
  if (auto r = writer.object(2, font("Courier")); !r) return r.error();
  if (auto r = writer.object(3, font("Helvetica-Bold")); !r) return r.error();
  Dict resources{{{"Font", Dict{{{"F1", Ref{2}}, {"F2", Ref{3}}}}}}};
  if (auto r = writer.object(4, std::move(resources)); !r) return r.error();

  for (std::uint32_t p = 1; p <= n; ++p) {
    if (auto r = writer.stream(3 + 2 * p, Dict{}, content(pages[p - 1], footer, p, n)); !r) return r.error();
    Dict page{{{"Type", Name{"Page"}}, {"Parent", Ref{1}}, {"Contents", Ref{3 + 2 * p}}}};
    if (auto r = writer.object(4 + 2 * p, std::move(page)); !r) return r.error();
  }
  if (auto r = writer.object(5 + 2 * n, Dict{{{"Type", Name{"Catalog"}}, {"Pages", Ref{1}}}}); !r) return r.error();
  Dict info{{{"Title", String{win_ansi(title)}}, {"Producer", String{"Orbrand"}}}};
  if (auto r = writer.object(6 + 2 * n, std::move(info)); !r) return r.error();
  return std::move(writer).finish(Ref{5 + 2 * n}, Ref{6 + 2 * n});
}

}  // namespace

// An empty text gives one empty string, never an empty list. "a\n\nb" gives "a", "" and "b"; "a\n"
// gives only "a". A carriage return is dropped only right before a line feed.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  const std::u32string all = decode(text);
  std::u32string_view rest = all;
  std::vector<std::string> out;
  while (!rest.empty()) {
    const std::size_t feed = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, feed);
    if (feed != std::u32string_view::npos && line.ends_with(U'\r')) line.remove_suffix(1);
    wrap_line(line, width, out);
    // A final line feed ends the last line without starting another.
    rest = feed == std::u32string_view::npos ? std::u32string_view{} : rest.substr(feed + 1);
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<Page> layout(std::span<const Line> lines) {
  Layout state;
  for (const Line& l : lines) std::visit(state, l);
  return std::move(state).take();
}

std::string win_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> decoded = base::utf8::decode(text, pos);
    const char32_t c = decoded.value_or(base::utf8::replacement);
    // In these two ranges the code point is also the WinAnsi byte: U+00E9 becomes 0xE9. The
    // control characters and U+0080 to U+009F fall through to the switch, since WinAnsi uses the
    // bytes 0x80 to 0x9F for other characters.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case U'\t': out += "    "; break;
      case U'\u2013': out += '\x96'; break;
      case U'\u2014': out += '\x97'; break;
      case U'\u2018': out += '\x91'; break;
      case U'\u2019': out += '\x92'; break;
      case U'\u201C': out += '\x93'; break;
      case U'\u201D': out += '\x94'; break;
      case U'\u2022': out += '\x95'; break;
      case U'\u2026': out += '\x85'; break;
      case U'\u20AC': out += '\x80'; break;
      case U'\u2192': out += "->"; break;
      case U'\u26A0': out += '!'; break;
      default: out += '?';
    }
  }
  return out;
}

base::Result<std::string> render(std::string_view title, std::string_view footer, std::span<const Line> lines) {
  // The only way writing into memory fails is running out of it; that is reported, not thrown.
  try {
    // Layout runs inside the try as well, so its allocations are covered. Other exceptions pass
    // through.
    return serialise(title, footer, layout(lines));
  } catch (const std::bad_alloc&) {
    return base::fail("out of memory while writing the PDF");
  } catch (const std::length_error&) {
    return base::fail("the PDF is too large to write in memory");
  }
}

}  // namespace orbrand_engine::proof_pdf
