#pragma once
// Lengths and cuts of texts counted in characters (Unicode scalar values), never bytes, so a cut
// never falls inside a character.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace base {

// The number of characters; a byte sequence that is not UTF-8 counts as one per bad sequence,
// as many as the U+FFFD that repairing it would make.
inline std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) (void)utf8::decode(text, pos);
  return count;
}

// The text's first `limit` characters (all of it when it is shorter).
inline std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) (void)utf8::decode(text, pos);
  return text.substr(0, pos);
}

// The pieces of a text between runs of White_Space characters, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace base
