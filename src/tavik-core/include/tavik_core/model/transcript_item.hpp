#pragma once
// One item of a bot's thread, as the protocol sends it to the app.

#include <cstdint>
#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "tavik_core/model/item_content.hpp"

namespace tavik_core::model {

struct TranscriptItem {
  base::Uuid id{};         // issued by the store (version 7)
  base::Uuid thread_id{};  // a bot's thread has the bot's identifier
  std::int64_t seq = 0;    // 1 for the first item, then one more than the largest so far
  ItemContent content{};
  base::Instant created_at{};

  // Appends the item as one compact object to a message being built. Fails only when the
  // content cannot be written (an attachment path that is not UTF-8), and then appends nothing.
  base::Result<void> serialize(std::string& out) const;

  // Reads an item from an already parsed value (a member of a reply or an event).
  static base::Result<TranscriptItem> deserialize(const base::json::Value& value);

  friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};

}  // namespace tavik_core::model

template <>
inline constexpr auto base::json::describe<tavik_core::model::TranscriptItem> = [] {
  using namespace base::json;
  using T = tavik_core::model::TranscriptItem;
  return record("TranscriptItem", field("id", &T::id), field("thread_id", &T::thread_id), field("seq", &T::seq),
                field("content", &T::content), field("created_at", &T::created_at))
      .without_array_form();
}();

// Compiled once, in transcript_item.cpp.
BASE_JSON_EXTERN(tavik_core::model::TranscriptItem);
