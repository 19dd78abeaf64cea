#pragma once
// Searching every bot's thread from the sidebar's search field, and the jump to a hit: the pause
// before a search goes out, a hit's snippet with its matched stretches, the `items` page large
// enough to hold an older hit, and revealing the hit in the thread with a short highlight.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbrand_ipc/search_hit.hpp"

namespace orbrand::view {

class Orbrand;
struct Thread;

namespace search {

// How long typing must pause before the search goes out, and how long a revealed hit stays lit.
inline constexpr std::chrono::milliseconds debounce{120};
inline constexpr std::chrono::milliseconds highlight_time{2500};

// A snippet as drawn: the text with the marks taken out and line breaks made spaces, and the
// matched stretches as byte ranges [begin, end) of that text, in order.
struct Snippet {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> marks;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};
// U+0002 opens a stretch and U+0003 closes it; an end without a start, or a start without an end,
// marks nothing, and a second start before an end moves the start.
Snippet snippet(std::string_view marked);

// Started by each change of the search field: after the pause, when no later change came and the
// view is connected, sends `search` with the query and waits for that reply only.
void start_debounce(Orbrand& view, std::uint64_t generation);

// How many of the newest items hold the hit: 200, or 50 + (newest seq − the hit's seq) when
// larger; a thread without items counts the hit's seq as the difference.
std::uint32_t items_limit(const Thread& thread, std::int64_t seq);

// Clicking a hit: selects its bot, asks for a page large enough when its loaded thread lacks the
// item, and makes it the target that `reveal_jump` shows.
void jump(Orbrand& view, const orbrand_ipc::SearchHit& hit);
// The hit at that place of the list, as clicked; nothing for a place out of range.
void jump_to(Orbrand& view, std::size_t index);

// Run whenever the selected bot's thread is drawn: a target of another bot is dropped; a target
// whose item the thread holds is highlighted for a while and its row returned, to be scrolled
// into view; else the target waits for a later drawing.
std::optional<std::size_t> reveal_jump(Orbrand& view);

}  // namespace search
}  // namespace orbrand::view
