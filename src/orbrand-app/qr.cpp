#include "orbrand_app/qr.hpp"

#include <memory>
#include <string>

#include <qrencode.h>

namespace orbrand::settings {

namespace {

struct Free {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};
using Encoded = std::unique_ptr<QRcode, Free>;

// Texts with a NUL byte cannot go through the string entry point; they go as 8-bit data.
Encoded encode(std::string_view text, int version, QRecLevel level) {
  if (text.find('\0') != std::string_view::npos) {
    return Encoded(QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), version, level));
  }
  const std::string copy(text);
  return Encoded(QRcode_encodeString(copy.c_str(), version, level, QR_MODE_8, 1));
}

}  // namespace

std::optional<QrCode> qr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Encoded chosen = encode(text, 0, QR_ECLEVEL_M);
  if (!chosen) return std::nullopt;
  char level = 'M';
  // The encoder keeps the level it is given and grows the version instead; a stronger level
  // is only worth it when the symbol stays the size the medium one needs.
  const int version = chosen->version;
  for (const auto& [stronger, name] : {std::pair{QR_ECLEVEL_H, 'H'}, std::pair{QR_ECLEVEL_Q, 'Q'}}) {
    Encoded raised = encode(text, version, stronger);
    if (raised && raised->version == version) {
      chosen = std::move(raised);
      level = name;
      break;
    }
  }
  QrCode code;
  code.size = chosen->width;
  code.version = chosen->version;
  code.level = level;
  code.dark.resize(static_cast<std::size_t>(code.size) * static_cast<std::size_t>(code.size));
  for (std::size_t i = 0; i < code.dark.size(); ++i) code.dark[i] = (chosen->data[i] & 1) != 0;
  return code;
}

QrImage qr_image(const QrCode& code) {
  QrImage image;
  image.side = code.size * qr_cell_px + 2 * qr_margin_px;
  image.pixels.assign(static_cast<std::size_t>(image.side) * static_cast<std::size_t>(image.side), 255);
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.at(x, y)) continue;
      for (int dy = 0; dy < qr_cell_px; ++dy) {
        const auto row = static_cast<std::size_t>(qr_margin_px + y * qr_cell_px + dy) * static_cast<std::size_t>(image.side);
        for (int dx = 0; dx < qr_cell_px; ++dx) {
          image.pixels[row + static_cast<std::size_t>(qr_margin_px + x * qr_cell_px + dx)] = 0;
        }
      }
    }
  }
  return image;
}

}  // namespace orbrand::settings
