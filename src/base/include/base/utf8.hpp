#pragma once
// UTF-8 decoding, checking, repair and Unicode White_Space trimming.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes one scalar value at `pos`, advancing `pos` past it. An invalid or truncated sequence
// (overlong forms, surrogates and values above U+10FFFF included) yields nullopt and advances
// `pos` past the maximal invalid prefix, so a repair loop makes one U+FFFD per bad sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t cp);

bool is_valid(std::string_view text) noexcept;

// Returns the text with every invalid sequence replaced by U+FFFD.
std::string repair(std::string_view text);
// Repairs in place; cheap when the text is already valid.
void repair_in_place(std::string& text);

// The longest beginning of the text of at most `most` bytes that ends at a character's boundary.
std::string_view cut(std::string_view text, std::size_t most) noexcept;

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Removes White_Space characters from both ends. Invalid bytes are not white space and stay.
std::string_view trim_white_space(std::string_view text) noexcept;

// Full Unicode lower-casing (final sigma and the special cases included) in the root locale, so
// a process under a Turkish locale still maps "I" to "i"; the one used for names, mail aliases
// and mail addresses. Fails only when the case mapper does.
Result<std::string> lower_case(std::string_view text);

}  // namespace base::utf8
