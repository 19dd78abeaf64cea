#pragma once
// What the host parser and the URL parser share inside the library.

#include <optional>
#include <string>
#include <string_view>

#include "orbrand_ipc/url_host.hpp"

namespace orbrand_ipc::url::detail {

inline constexpr char32_t end_of_input = 0xFFFFFFFF;

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// UTF-8 read as code points, invalid sequences as U+FFFD; and back.
std::u32string decode_lenient(std::string_view text);
std::string encode(std::u32string_view text);

bool is_forbidden_host_code_point(char32_t c);

// The host parser of a special URL over code points.
std::optional<Host> parse_host_code_points(std::u32string_view input);


}  // namespace orbrand_ipc::url::detail
