// Writing primitives shared by every record writer, and the pretty form.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace base::json::detail {
namespace {

// Eight bytes at once: whether any is a control character, a quotation mark, a backslash or
// beyond ASCII, the only bytes the writer does not copy as they are.
bool plain_word(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return ((word & highs) | below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) == 0;
}

// Writes the text quoted and escaped. Returns false, having written part of it, when the text is
// not UTF-8; the check rides along so that valid text is read once.
bool write_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (plain_word(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      // Two-byte letters (most of Latin, Greek, Cyrillic) without the full decoder.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < size && (static_cast<unsigned char>(data[i + 1]) & 0xC0) == 0x80) {
        i += 2;
      } else if (!utf8::decode(text, i)) {
        return false;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(data + start, i - start);
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(data + start, size - start);
  out += '"';
  return true;
}

void append_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  if (write_escaped(out, text)) return;
  out.resize(mark);
  write_escaped(out, utf8::repair(text));
}

namespace {

// to_chars writes the exponent with a sign and at least two digits ("1e+21", "1e-07"); the
// shortest form that reads back has neither ("1e21", "1e-7").
void append_exponent_form(std::string& out, std::string_view scientific) {
  const std::size_t e = scientific.find('e');
  out += scientific.substr(0, e + 1);
  std::string_view exponent = scientific.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  if (!exponent.empty() && exponent.front() == '-') {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

}  // namespace

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view plain(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (plain.find('e') != std::string_view::npos) {
    append_exponent_form(out, plain);
    return;
  }
  if (plain.find('.') != std::string_view::npos) {
    out += plain;
    return;
  }
  // Where fixed and scientific forms tie in length, to_chars picks fixed, which may spell out
  // digits beyond the shortest ones (-757449717349091377152 for -7.574497173490914e+20).
  char scientific[40];
  const auto sci = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  const std::string_view exact(scientific, static_cast<std::size_t>(sci.ptr - scientific));
  std::size_t significant = 0;
  for (const char c : exact.substr(0, exact.find('e'))) significant += (c >= '0' && c <= '9') ? 1 : 0;
  std::string_view plain_digits = plain.substr(plain[0] == '-' ? 1 : 0);
  while (plain_digits.size() > 1 && plain_digits.back() == '0') plain_digits.remove_suffix(1);
  if (plain_digits.size() > significant) {
    append_exponent_form(out, exact);
    return;
  }
  // "3" would read back as an integer; "3.0" stays a double.
  out += plain;
  out += ".0";
}

void write_signed(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void write_unsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

}  // namespace base::json::detail

namespace base::json {

std::string pretty(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          detail::append_indent(out, ++depth);
        }
        break;
      case '}':
      case ']':
        detail::append_indent(out, depth > 0 ? --depth : 0);
        out += c;
        break;
      case ',':
        out += c;
        detail::append_indent(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;  // white space between tokens is replaced by the indentation
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace base::json
