#include "tavik_core/model/transcript_item.hpp"

namespace tavik_core::model {

base::Result<void> TranscriptItem::serialize(std::string& out) const {
  TRY(check_writable(content));
  base::json::write_to(out, *this);
  return {};
}

base::Result<TranscriptItem> TranscriptItem::deserialize(const base::json::Value& value) {
  return base::json::read_value<TranscriptItem>(value);
}

}  // namespace tavik_core::model

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(tavik_core::model::TranscriptItem);
