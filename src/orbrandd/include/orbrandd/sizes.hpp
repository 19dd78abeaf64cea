#pragma once
// Byte counts as the daemon's limits are set and logged.

#include <cstddef>
#include <string>

namespace orbrandd {

inline constexpr std::size_t MiB = std::size_t{1} << 20;

// "64 MiB" for whole mebibytes, else "1000 bytes".
inline std::string size_text(std::size_t bytes) {
  if (bytes != 0 && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace orbrandd
