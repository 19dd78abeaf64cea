#pragma once
// Bytes as hexadecimal text and back.

#include <optional>
#include <string>
#include <string_view>

namespace base::hex {

// Two lower-case hexadecimal digits a byte, the most significant first.
std::string encode(std::string_view bytes);

// The bytes of hexadecimal text, upper- and lower-case digits alike; nothing when the length is
// odd or any character is not a hexadecimal digit. The empty text gives no bytes.
std::optional<std::string> decode(std::string_view text);

}  // namespace base::hex
