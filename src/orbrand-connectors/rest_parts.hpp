#pragma once
// What the connectors' REST clients share: the check that a token may stand in a header, the
// message of an error answer, and the words of a pasted text. Private to the connectors library.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"

namespace orbrand_connectors::rest_parts {

// A header value with a line break or another control character would let the text write
// headers of its own.
inline bool fits_a_header(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The message of an error answer: the body's string `message` when it is a JSON object with one,
// else the first `limit` characters of the body as it came (invalid UTF-8 repaired).
inline std::string answer_message(const std::string& body, std::size_t limit) {
  if (auto parsed = base::json::Value::parse(body)) {
    const auto& json = base::json::raw(parsed.value());
    if (json.is_object()) {
      const auto found = json.find("message");
      if (found != json.end() && found->is_string()) return found->template get<std::string>();
    }
  }
  return base::utf8::repair(base::first_characters(body, limit));
}

// The pieces of a text between the characters for which `splits` holds, empty ones left out.
// An undecodable byte stays inside its piece.
template <class Splits>
std::vector<std::string_view> words(std::string_view text, Splits splits) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    const auto c = base::utf8::decode(text, next);
    if (c && splits(*c)) {
      if (pos > start) out.push_back(text.substr(start, pos - start));
      start = next;
    }
    pos = next;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace orbrand_connectors::rest_parts
