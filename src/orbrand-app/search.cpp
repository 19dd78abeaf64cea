// The sidebar's search over the threads and the jump to a hit.

#include "orbrand_app/search.hpp"

#include <algorithm>

#include "orbrand_app/view.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view::search {

Snippet snippet(std::string_view marked) {
  Snippet out;
  out.text.reserve(marked.size());
  std::size_t start = std::string::npos;  // where the open mark's text begins, when one is open
  // The marks and line breaks are single bytes that never occur inside a longer UTF-8 sequence,
  // so a walk byte by byte keeps every other character whole.
  for (const char c : marked) {
    switch (c) {
      case '\x02': start = out.text.size(); break;
      case '\x03':
        if (start != std::string::npos) out.marks.emplace_back(start, out.text.size());
        start = std::string::npos;
        break;
      case '\n':
      case '\r': out.text.push_back(' '); break;
      default: out.text.push_back(c);
    }
  }
  return out;
}

void start_debounce(Orbrand& view, std::uint64_t generation) {
  view.platform().after(debounce, [weak = view.weak(), generation] {
    const auto held = weak.lock();
    if (!held) return;
    Orbrand& view = *held;
    State& s = view.state();
    // A later change started its own pause.
    if (s.search_seq != generation) return;
    if (view.is_connected()) {
      if (const auto id = view.send(orbrand_ipc::request::Search{s.search_query})) s.search_request = *id;
    }
    view.render();
  });
}

std::uint32_t items_limit(const Thread& thread, std::int64_t seq) {
  constexpr std::int64_t least = 200;
  constexpr std::int64_t most = UINT32_MAX;
  const std::int64_t newest = thread.items.empty() ? 0 : thread.items.back().seq;
  std::int64_t difference = thread.items.empty() ? seq : newest - seq;
  if (difference < 0) difference = 0;
  const std::int64_t wanted = difference > most - 50 ? most : 50 + difference;
  return static_cast<std::uint32_t>(std::max(least, wanted));
}

namespace {

bool holds(const Thread& thread, std::string_view item) {
  return std::any_of(thread.items.begin(), thread.items.end(),
                     [&](const tavik_core::model::TranscriptItem& held) { return held.id.to_string() == item; });
}

}  // namespace

void jump(Orbrand& view, const orbrand_ipc::SearchHit& hit) {
  view.open_bot(hit.bot);
  State& s = view.state();
  const auto thread = s.threads.find(hit.bot);
  if (thread != s.threads.end() && !holds(thread->second, hit.item) && thread->second.loaded && view.is_connected()) {
    const std::uint32_t limit = items_limit(thread->second, hit.seq);
    if (const auto id = view.send(orbrand_ipc::request::Items{.bot = hit.bot, .before = std::nullopt, .limit = limit}))
      s.items_requests[*id] = hit.bot;
  }
  s.jump.emplace(hit.bot, hit.item);
  view.render();
}

void jump_to(Orbrand& view, std::size_t index) {
  const auto& hits = view.state().search_hits;
  if (index >= hits.size()) return;
  // A copy: selecting may render, and a render may let the hits change under a reference.
  const orbrand_ipc::SearchHit hit = hits[index];
  jump(view, hit);
}

std::optional<std::size_t> reveal_jump(Orbrand& view) {
  State& s = view.state();
  if (!s.jump) return std::nullopt;
  if (!s.selected || *s.selected != s.jump->first) {
    s.jump.reset();
    return std::nullopt;
  }
  const auto thread = s.threads.find(s.jump->first);
  if (thread == s.threads.end()) return std::nullopt;
  const auto& items = thread->second.items;
  const auto found = std::find_if(items.begin(), items.end(), [&](const tavik_core::model::TranscriptItem& held) {
    return held.id.to_string() == s.jump->second;
  });
  if (found == items.end()) return std::nullopt;
  const auto row = static_cast<std::size_t>(found - items.begin());
  std::string lit = std::move(s.jump->second);  // the target's item
  s.jump.reset();
  s.highlight = std::move(lit);
  const std::uint64_t generation = ++s.highlight_seq;
  view.platform().after(highlight_time, [weak = view.weak(), generation] {
    const auto held = weak.lock();
    if (!held) return;
    // A newer jump lit an item (maybe the same one again) and keeps it for its own full time.
    if (held->state().highlight_seq != generation) return;
    held->state().highlight.reset();
    held->render();
  });
  return row;
}

}  // namespace orbrand::view::search
