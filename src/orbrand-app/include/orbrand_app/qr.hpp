#pragma once
// The phone pairing code: a text as a QR code, and that code as one grey image with its quiet
// zone, made once per text rather than drawn module by module.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orbrand::settings {

struct QrCode {
  int size = 0;            // modules on a side
  int version = 0;         // 1 to 40
  char level = 'M';        // error correction: 'M', 'Q' or 'H'
  std::vector<bool> dark;  // size * size, row by row

  // A position outside the code is light.
  bool at(int x, int y) const noexcept {
    return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y * size + x)];
  }
};

// The text at level M in the smallest version that holds it, raised to H or Q when that fits in
// the same version; none when no version holds it.
std::optional<QrCode> qr(std::string_view text);

// The code drawn with 3 px cells inside 12 px of white on every side: side * side grey pixels,
// 0 for dark and 255 for light, row by row.
struct QrImage {
  int side = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr int qr_cell_px = 3;
inline constexpr int qr_margin_px = 12;

QrImage qr_image(const QrCode& code);

}  // namespace orbrand::settings
