/*
 * Rebuilds a bot's top-level tool calls from its stored thread, pairing each call with its result
 * by tool-use id. Both entry points fetch only the walked kinds from the store and hand them to
 * the same walk, which filters by time again. The caller supplies the store and does any locking
 * it needs, as nothing here takes a lock.
 */
#include "orbrand_engine/replay.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_engine::replay {
namespace {

using tavik_core::model::TranscriptItem;

// The walk over the items of one span: each top-level call, then its result when one came.
std::vector<Call> walk(const std::vector<TranscriptItem>& items, base::Instant from, base::Instant until) {
  std::vector<Call> calls;
  // Tool-use id → the index of the latest call still waiting for its result.
  std::unordered_map<std::string, std::size_t> pending;
  for (const auto& item : items) {
    // Both ends are inclusive. A result that comes after the end is skipped, so its call keeps an
    // empty answer and stays failed.
    if (item.created_at < from || item.created_at > until) continue;
    if (const auto* use = std::get_if<tavik_core::model::ToolUse>(&item.content)) {
      // A nested call never enters pending, so its result is dropped below as well.
      if (use->parent_tool_use_id) continue;
      // Holds the index the call is about to get, as a pointer could dangle when the vector grows.
      // A repeated id makes the newer call take the result.
      pending.insert_or_assign(use->tool_use_id, calls.size());
      calls.push_back(Call{item.created_at, std::string(tool_name(use->name)), use->input, "", true});
    } else if (const auto* result = std::get_if<tavik_core::model::ToolResult>(&item.content)) {
      auto found = pending.find(result->tool_use_id);
      if (found == pending.end()) continue;
      Call& call = calls[found->second];
      call.answer = result->content;
      call.failed = result->is_error;
      // Once answered, the id is forgotten, so a second result for it cannot overwrite the first.
      pending.erase(found);
    }
  }
  return calls;
}

// What the walk looks at; the thread's other items are not parsed.
constexpr std::string_view walked_kinds[] = {"tool_use", "tool_result"};

}  // namespace

// Cuts after the last double underscore: "a__b__read" gives "read", and a name without one is
// returned whole. The view points into the argument's text.
std::string_view tool_name(std::string_view agent_name) {
  const auto cut = agent_name.rfind("__");
  return cut == std::string_view::npos ? agent_name : agent_name.substr(cut + 2);
}

base::Result<std::vector<Call>> calls_in(orbrand_store::Store& store, std::string_view bot, base::Instant from,
                                         base::Instant until) {
  const auto items = TRY(store.items_in(bot, from, until, recording_items, walked_kinds));
  return walk(items, from, until);
}

// One read covers the earliest start to the latest end: spans 10–20 and 15–40 fetch 10–40. Each
// span is then walked separately, so out[i] belongs to spans[i] and a call at 18 appears in both.
base::Result<std::vector<std::vector<Call>>> calls_in_spans(orbrand_store::Store& store, std::string_view bot,
                                                            std::span<const Span> spans) {
  std::vector<std::vector<Call>> out;
  if (spans.empty()) return out;
  base::Instant first = spans.front().from, last = spans.front().until;
  for (const auto& span : spans) {
    first = std::min(first, span.from);
    last = std::max(last, span.until);
  }
  const auto items = TRY(store.items_in(bot, first, last, recording_items, walked_kinds));
  out.reserve(spans.size());
  for (const auto& span : spans) out.push_back(walk(items, span.from, span.until));
  return out;
}

}  // namespace orbrand_engine::replay
