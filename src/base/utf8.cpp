/*
 * Decodes, checks, repairs, cuts and splits UTF-8 text. The work rests on decode, which reads one
 * character at a position and moves the position on by at least one byte even when the bytes are
 * bad, so the loops built on it come to an end. Trimming and splitting return views into the
 * caller's text, which must outlive them.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "base/characters.hpp"

namespace base::utf8 {

// Requires `pos` to be inside the text. For E2 82 AC the lead byte gives 2, then (2 << 6) | 2 =
// 0x82 and (0x82 << 6) | 0x2C = 0x20AC.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) noexcept {
  const auto n = text.size();
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or anything above F4 cannot start a character and is
    // skipped alone.
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= n) {
      pos = i;
      return std::nullopt;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    // Just the second byte has a narrowed range. In ED A0 80 the A0 is above 9F, so the error
    // covers ED alone and the other two bytes fail one by one after it.
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      pos = i;  // the maximal invalid prefix ends before this byte
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII are the common case: eight bytes at a time while none has its high bit.
    while (text.size() - pos >= 8) {
      std::uint64_t eight;
      // Copying avoids an unaligned read, and the mask is the same in either byte order.
      std::memcpy(&eight, text.data() + pos, 8);
      if ((eight & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode(text, pos)) return false;
  }
  return true;
}

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto start = pos;
    if (auto cp = decode(text, pos)) {
      // Good sequences are copied as they stand; a bad one becomes a single replacement character,
      // so the result can be longer than the input.
      out.append(text.substr(start, pos - start));
    } else {
      append(out, replacement);
    }
  }
  return out;
}

void repair_in_place(std::string& text) {
  if (!is_valid(text)) text = repair(text);
}

std::string_view cut(std::string_view text, std::size_t most) noexcept {
  // `most` counts bytes. This return also keeps text[most], the first byte to be dropped, inside
  // the text. With "aé" (61 C3 A9) and 2, that byte is A9, so the cut moves back to 1 and leaves
  // "a".
  if (text.size() <= most) return text;
  // Never half a character: back off over continuation bytes.
  while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80) --most;
  return text.substr(0, most);
}

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // Leading: decode forward.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto cp = decode(text, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  // Trailing: step back to the start of each sequence, then decode it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t next = start;
    auto cp = decode(text, next);
    // The decoded character must reach exactly to `end`. In "x" + space + 80 the step back lands
    // on the space, which ends one byte short, so the stray byte stays and trimming stops.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base::utf8

namespace base {

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means that no piece is open, so a run of spaces closes a piece once and yields no empty
  // ones.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const auto cp = utf8::decode(text, pos);
    const bool space = cp && utf8::is_white_space(*cp);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace base
