#pragma once
// What the tray item shows, without any drawing: the number beside its icon (drawn as a badge,
// since a tray icon has no text beside it) and the texts of its menu, for a count of waiting
// proposals in a language. The Qt side (orbrand_app/ui/tray.hpp) draws it.

#include <cstdint>
#include <optional>
#include <string>

#include "orbrand_i18n/lang.hpp"

namespace orbrand::tray {

// What an entry of the tray menu asks for.
enum class TrayAction : std::uint8_t {
  Queue,  // open the approval queue
  Open,   // bring the app forward
  Quit,   // end the app
};

struct Face {
  // Empty when nothing waits, else a space and the count: " 12".
  std::string title;
  // The first entry, which also serves as the tooltip.
  std::string waiting;
  std::string open;
  std::string quit;
};

// The face for a count; nothing means no count was reported yet.
Face face(std::optional<std::uint64_t> count, orbrand_i18n::Lang lang);

// The badge's text: the title without its leading space ("" when nothing waits).
std::string badge(const Face& face);

}  // namespace orbrand::tray
