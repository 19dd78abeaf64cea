#pragma once
// Lengths and cuts of stored texts counted in characters (Unicode scalar values), never bytes,
// so a cut never falls inside a character.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/characters.hpp"
#include "base/utf8.hpp"

namespace orbrand_store::detail {

using base::count_characters;
using base::first_characters;

// A bot's line: the first line of the text holding more than white space, trimmed and cut to
// `limit` characters; none without one. Text that is not UTF-8 is repaired, as stored content is.
inline std::optional<std::string> first_line(std::string_view text, std::size_t limit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = base::utf8::trim_white_space(text.substr(0, end));
    if (!line.empty()) return base::utf8::repair(first_characters(line, limit));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace orbrand_store::detail
