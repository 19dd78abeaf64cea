#pragma once
// SHA-256 of bytes.

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace base
