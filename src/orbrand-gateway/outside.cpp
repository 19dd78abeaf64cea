// The outside-text record of recent runs.

#include "orbrand_gateway/outside.hpp"

#include <algorithm>
#include <utility>

#include "base/json_value.hpp"
#include "orbrand_gateway/flags.hpp"

namespace orbrand_gateway {

namespace {

std::size_t stored_bytes(const OutsideTexts& texts) {
  std::size_t total = 0;
  for (const auto& text : texts) total += text->text.size();
  return total;
}

// The values, each followed by a line feed, while the run's stored bytes, the joined length and
// the next value's length stay within the bound.
std::string joined_values(const std::vector<std::pair<std::string, bool>>& values, std::size_t stored) {
  std::string joined;
  for (const auto& [value, is_account] : values) {
    if (stored + joined.size() + value.size() > Outside::values_bytes) break;
    joined += value;
    joined += '\n';
  }
  return joined;
}

}  // namespace

void Outside::add(std::string_view run, std::string_view source, std::string_view text) {
  const std::string key(run);
  {
    std::lock_guard lock(mutex_);
    auto found = texts_.find(key);
    if (found == texts_.end()) {
      queue_.push_back(key);
      found = texts_.emplace(key, OutsideTexts{}).first;
      if (queue_.size() > max_runs) {
        texts_.erase(queue_.front());
        queue_.pop_front();
      }
    }
    if (stored_bytes(found->second) + text.size() <= whole_bytes) {
      found->second.push_back(std::make_shared<const OutsideText>(OutsideText{std::string(source), std::string(text)}));
      return;
    }
  }
  // Reading the values of a text of megabytes takes a while; the lock is not held for it.
  std::vector<std::pair<std::string, bool>> values;
  flags::values(base::json::Value(text), values);
  std::lock_guard lock(mutex_);
  const auto found = texts_.find(key);
  if (found == texts_.end()) return;  // the run ended or left the record meanwhile
  std::string joined = joined_values(values, stored_bytes(found->second));
  if (joined.empty()) return;
  found->second.push_back(std::make_shared<const OutsideText>(OutsideText{std::string(source), std::move(joined)}));
}

void Outside::drop(std::string_view run) {
  std::lock_guard lock(mutex_);
  const auto found = texts_.find(std::string(run));
  if (found == texts_.end()) return;
  texts_.erase(found);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), run), queue_.end());
}

OutsideTexts Outside::texts(std::string_view run) const {
  std::lock_guard lock(mutex_);
  const auto found = texts_.find(std::string(run));
  return found == texts_.end() ? OutsideTexts{} : found->second;
}

std::vector<std::string> Outside::runs() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

}  // namespace orbrand_gateway
