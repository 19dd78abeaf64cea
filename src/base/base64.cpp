/*
 * Turns bytes into base64 text and back, in the standard alphabet with '=' padding and in the URL
 * alphabet without it. The encoders share encode_onto, which takes the alphabet and a padding
 * flag; the decoders share decode_with, which takes a reverse table built at compile time.
 * Decoding is strict: a character outside the alphabet, an impossible length or leftover bits that
 * are not zero give nullopt, never partial output.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace base::base64 {

namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each character's six bits, or -1 for a character outside the alphabet.
constexpr std::array<std::int8_t, 256> values_of(std::string_view alphabet) {
  std::array<std::int8_t, 256> values{};
  // Zero is the value of 'A', so characters outside the alphabet need a mark of their own.
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto standard_values = values_of(standard_alphabet);
constexpr auto url_values = values_of(url_alphabet);

void encode_onto(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters, of which unpadded text fills
  // 6.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from sign-extending over its neighbours. "Man" becomes
    // 0x4D616E, whose four six-bit parts 19, 22, 5 and 46 give "TWFu".
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return;
  // The last one or two bytes sit at the top of the 24 bits with zeros below: "M" is 0x4D0000 and
  // gives "TQ", then "==" if padded.
  std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
  if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (left == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(3 - left, '=');
}

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  encode_onto(out, bytes, alphabet, pad);
  return out;
}

// `text` without its padding; `tail` characters (0, 2 or 3) end it.
std::optional<std::string> decode_with(std::string_view text, const std::array<std::int8_t, 256>& values) {
  const std::size_t tail = text.size() % 4;
  // One character left over holds six bits, too few for a byte.
  if (tail == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::int8_t v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16 & 0xff);
      out += static_cast<char>(bits >> 8 & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  // The last characters carry 12 or 18 bits for 1 or 2 bytes; the bits beyond them must be 0,
  // or two texts would give the same bytes.
  if (count == 2) {
    // "TQ" leaves 0x4D0 here: the low four bits are 0 and the rest is 0x4D, "M". "TR" would give
    // the same byte, so it is refused.
    if ((bits & 0x0f) != 0) return std::nullopt;
    out += static_cast<char>(bits >> 4 & 0xff);
  } else if (count == 3) {
    if ((bits & 0x03) != 0) return std::nullopt;
    out += static_cast<char>(bits >> 10 & 0xff);
    out += static_cast<char>(bits >> 2 & 0xff);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, standard_alphabet, true); }

void append(std::string& out, std::string_view bytes) { encode_onto(out, bytes, standard_alphabet, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, url_alphabet, false); }

std::optional<std::string> decode(std::string_view text) {
  // Padded text comes in whole groups of four. At most two '=' are stripped, so a third stays in
  // the text and decode_with refuses it, as it does one in the middle.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_with(text.substr(0, text.size() - padding), standard_values);
}

// No padding is stripped here, so text with '=' is refused.
std::optional<std::string> decode_url(std::string_view text) { return decode_with(text, url_values); }

}  // namespace base::base64
