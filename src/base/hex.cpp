/*
 * Turns bytes into lowercase hex and back; decoding takes either case and yields nothing for odd
 * lengths or other characters, while empty input gives an empty string.
 */
#include "base/hex.hpp"

namespace base::hex {

namespace {

constexpr char digits[] = "0123456789abcdef";

int value_of(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, 0xff would otherwise shift to a negative index.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[byte >> 4];
    out[2 * i + 1] = digits[byte & 0x0f];
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = value_of(text[2 * i]);
    const int low = value_of(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "4a", 4 << 4 | 10 gives 74.
    out[i] = static_cast<char>(high << 4 | low);
  }
  return out;
}

}  // namespace base::hex
