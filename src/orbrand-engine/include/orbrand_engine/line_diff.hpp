#pragma once
// The line diff shown on the card of a proposed change of a bot's instructions: common leading
// and trailing lines stripped, a longest-common-subsequence table over what is left while it
// stays small, and unchanged lines far from any change folded into one line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbrand_engine::line_diff {

// The largest table built, in cells; larger middles are shown as all removed, then all added.
inline constexpr std::size_t max_cells = 250000;

enum class Mark : char { unchanged = ' ', removed = '-', added = '+' };

struct Entry {
  Mark mark;
  std::string_view line;  // a view into one of the two texts

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The lines between line feeds, each without its line ending (a carriage return before the line
// feed belongs to it); a final line ending makes no empty last line.
std::vector<std::string_view> lines(std::string_view text);

// Every line of both texts as an entry, in order; removals come before additions on a tie.
std::vector<Entry> entries(std::string_view old_text, std::string_view new_text);

// The entries as card lines ("  " unchanged, "− " removed, "+ " added), with unchanged lines two
// or more entries away from any change folded into one line that counts them, in the current
// language.
std::vector<std::string> render(const std::vector<Entry>& entries);

// The card body: the rendered lines joined by line feeds.
std::string card(std::string_view old_text, std::string_view new_text);

}  // namespace orbrand_engine::line_diff
