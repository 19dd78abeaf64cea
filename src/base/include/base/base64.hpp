#pragma once
// Base64 (RFC 4648) written and read strictly: the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding. A reader takes only the canonical text of some bytes: no
// white space, no missing or extra padding, and no bits set after the last byte.

#include <optional>
#include <string>
#include <string_view>

namespace base::base64 {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);
// `encode` written at the end of `out`, for large texts that would otherwise be copied there.
void append(std::string& out, std::string_view bytes);

// URL-safe alphabet ("-", "_"), never padded.
std::string encode_url(std::string_view bytes);
std::optional<std::string> decode_url(std::string_view text);

}  // namespace base::base64
