// The live picture's frames: decoding, the one waiting frame and the release list.

#include "orbrand_app/live.hpp"

#include <functional>
#include <utility>

#include "base/base64.hpp"

namespace orbrand::computer {

// Data that does not decode leaves the waiting frame as it is. Otherwise a frame not yet shown is
// replaced, and its hash goes on the release list.
void Live::push(std::string_view base64) {
  auto jpeg = base::base64::decode(base64);
  if (!jpeg) return;
  if (newest_) released_.push_back(newest_->hash);
  const std::uint64_t hash = std::hash<std::string_view>{}(*jpeg);
  newest_ = Frame{std::move(*jpeg), hash};
}

bool Live::show_newest() {
  if (!newest_) return false;
  if (shown_) released_.push_back(shown_->hash);
  shown_ = std::move(newest_);
  // A moved-from optional still counts as filled, so it is emptied explicitly.
  newest_.reset();
  return true;
}

void Live::drop() {
  if (newest_) released_.push_back(newest_->hash);
  if (shown_) released_.push_back(shown_->hash);
  newest_.reset();
  shown_.reset();
}

void Live::refuse_newest() {
  if (newest_) released_.push_back(newest_->hash);
  newest_.reset();
}

// Leaves the list empty, so no entry is handed out twice.
std::vector<std::uint64_t> Live::take_released() { return std::exchange(released_, {}); }

}  // namespace orbrand::computer
