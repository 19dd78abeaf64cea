// The line diff of an instructions change.

#include "orbrand_engine/line_diff.hpp"

#include <cstdint>
#include <limits>

#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::line_diff {

namespace {

// How many unchanged lines `render` shows on each side of a change.
constexpr std::size_t context = 2;

// The middles' entries by the table. Cells hold lengths of at most min(n, m) ≤ 500 lines, so 16
// bits are enough; only the n × m cells inside both middles are kept, the rows and columns past
// either end being zero.
void table_walk(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                std::vector<Entry>& out) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Cell (i, j) holds the length of the longest common subsequence of `a` from i on and `b` from j
  // on. For old x, y and new y, cell (0, 0) is 1: x differs, and the cell below it has the match
  // of y.
  std::vector<std::uint16_t> table(n * m, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t { return i >= n || j >= m ? 0 : table[i * m + j]; };
  // Filled from the end, because each cell needs the ones below, to the right and diagonally past
  // it.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      table[i * m + j] =
          a[i] == b[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1) : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out.push_back({Mark::unchanged, a[i]});
      ++i;
      ++j;
    } else if (j >= m) {
      out.push_back({Mark::removed, a[i++]});
    } else if (i >= n) {
      out.push_back({Mark::added, b[j++]});
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      // Goes the way that keeps the longer common rest. A tie takes the removal, so a replaced
      // line shows the old text above the new one.
      out.push_back({Mark::removed, a[i++]});
    } else {
      out.push_back({Mark::added, b[j++]});
    }
  }
}

std::string folded(std::size_t count) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.instructions.unchanged", {{"lines", count}});
}

}  // namespace

// Views into `text`, which must outlive them. A final line feed ends the last line and starts no
// empty one: "a", feed, "b", feed gives two lines. The CR of a CRLF is dropped, so a change of
// line endings alone is no difference.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    if (feed == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(feed + 1);
  }
  return out;
}

// Sets the common lines at both ends apart first, so the table is needed only for the middles. The
// entries are views into the two texts.
std::vector<Entry> entries(std::string_view old_text, std::string_view new_text) {
  const auto a = lines(old_text);
  const auto b = lines(new_text);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // Bounded by what the prefix left, so no line is counted at both ends: from "a" to "a", "a" the
  // prefix takes 1 and the suffix 0.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;

  std::vector<Entry> out;
  out.reserve(a.size() + b.size() - prefix - suffix);
  for (std::size_t i = 0; i < prefix; ++i) out.push_back({Mark::unchanged, a[i]});
  const std::vector<std::string_view> old_middle(a.begin() + prefix, a.end() - suffix);
  const std::vector<std::string_view> new_middle(b.begin() + prefix, b.end() - suffix);
  const std::size_t n = old_middle.size();
  const std::size_t m = new_middle.size();
  // Checked by division, as the product itself could wrap round and pass for a small one.
  const bool too_big = m != 0 && n > std::numeric_limits<std::size_t>::max() / m;
  if (too_big || n * m > max_cells) {
    // Past the limit the table is not built: the whole old middle is shown as removed and the
    // whole new one as added, which is still correct but less fine.
    for (const auto line : old_middle) out.push_back({Mark::removed, line});
    for (const auto line : new_middle) out.push_back({Mark::added, line});
  } else {
    table_walk(old_middle, new_middle, out);
  }
  for (std::size_t i = a.size() - suffix; i < a.size(); ++i) out.push_back({Mark::unchanged, a[i]});
  return out;
}

// Unchanged lines further than `context` from a change are folded into one line with their number.
// With a single change at entry 5 of 10, entries 3 to 7 are shown, 0 to 2 fold as 3 lines and 8 to
// 9 as 2.
std::vector<std::string> render(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  const std::size_t count = entries.size();
  auto change_near = [&](std::size_t at) {
    // Held at 0, since the unsigned subtraction would wrap round near the start.
    const std::size_t from = at >= context ? at - context : 0;
    const std::size_t to = std::min(count, at + context + 1);
    for (std::size_t k = from; k < to; ++k) {
      if (entries[k].mark != Mark::unchanged) return true;
    }
    return false;
  };
  std::size_t hidden = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto& entry = entries[k];
    if (entry.mark == Mark::unchanged && !change_near(k)) {
      ++hidden;
      continue;
    }
    // The fold is written just before the next shown line, so it stands where the hidden lines
    // were.
    if (hidden > 0) out.push_back(folded(hidden));
    hidden = 0;
    switch (entry.mark) {
      case Mark::unchanged:
        out.push_back("  " + std::string(entry.line));
        break;
      case Mark::removed:
        // The mark is the minus sign U+2212, not the ASCII hyphen; whatever looks for removed
        // lines must match that.
        out.push_back("\u2212 " + std::string(entry.line));
        break;
      case Mark::added:
        out.push_back("+ " + std::string(entry.line));
        break;
    }
  }
  // Unchanged lines at the end have no shown line after them to bring out their fold.
  if (hidden > 0) out.push_back(folded(hidden));
  return out;
}

// Equal texts give a single fold line, and two empty ones an empty card.
std::string card(std::string_view old_text, std::string_view new_text) {
  std::string out;
  for (const auto& line : render(entries(old_text, new_text))) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace orbrand_engine::line_diff
