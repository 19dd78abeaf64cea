/*
 * Turns name and value pairs into application/x-www-form-urlencoded text and back. Encoding
 * escapes names and values byte by byte and then joins them; decoding cuts the text at its
 * separators first and unescapes each piece afterwards, so an escaped "&" or "=" stays part of its
 * value. Pairs keep their order and duplicates in both directions.
 */
#include "orbrand_connectors/form.hpp"

#include "base/utf8.hpp"

namespace orbrand_connectors::form {
namespace {

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Works on bytes, so "é" in UTF-8 becomes "%C3%A9"; being unsigned keeps `c >> 4` from going
  // negative as an index.
  for (const unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_piece(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 && hex_value(piece[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a "/". An incomplete or non-hex escape falls to the last
      // branch and stays as written.
      out += static_cast<char>(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Repaired only at the end, since one character may be spread over several escapes.
  base::utf8::repair_in_place(out);
  return out;
}

}  // namespace

std::string encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

Pairs decode(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    const auto end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Skips the empty pieces of "&&" or a leading "&".
    if (piece.empty()) continue;
    // Only the first "=" separates: "next=x=1" gives the value "x=1".
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos)
      out.emplace_back(decode_piece(piece), std::string());
    else
      out.emplace_back(decode_piece(piece.substr(0, equals)), decode_piece(piece.substr(equals + 1)));
  }
  return out;
}

std::optional<std::string> first(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, value] : pairs)
    if (n == name) return value;
  return std::nullopt;
}

}  // namespace orbrand_connectors::form
