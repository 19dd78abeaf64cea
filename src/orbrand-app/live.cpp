// The live picture's frames: decoding, the one waiting frame and the release list.

#include "orbrand_app/live.hpp"

#include <array>
#include <functional>
#include <utility>

namespace orbrand::computer {
namespace {

constexpr std::array<std::int8_t, 256> sextets = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      std::int8_t value = sextets[static_cast<unsigned char>(c)];
      if (value < 0) {
        // Padding only at the very end.
        if (c != '=' || !last || i < 4 - padding) return std::nullopt;
        value = 0;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t bytes = last ? 3 - padding : 3;
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((group >> (16 - 8 * i)) & 0xff));
  }
  return out;
}

void Live::push(std::string_view base64) {
  auto jpeg = decode_base64(base64);
  if (!jpeg) return;
  if (newest_) released_.push_back(newest_->hash);
  const std::uint64_t hash = std::hash<std::string_view>{}(*jpeg);
  newest_ = Frame{std::move(*jpeg), hash};
}

bool Live::show_newest() {
  if (!newest_) return false;
  if (shown_) released_.push_back(shown_->hash);
  shown_ = std::move(newest_);
  newest_.reset();
  return true;
}

void Live::drop() {
  if (newest_) released_.push_back(newest_->hash);
  if (shown_) released_.push_back(shown_->hash);
  newest_.reset();
  shown_.reset();
}

std::vector<std::uint64_t> Live::take_released() { return std::exchange(released_, {}); }

}  // namespace orbrand::computer
