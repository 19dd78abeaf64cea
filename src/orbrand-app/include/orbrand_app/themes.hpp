#pragma once
// The app's themes: four dark ones of its own ("Tokyo Night", "Nord", "Material", "Darcula") and
// the light "Default Light", each a palette of sixteen colours spread over the 72 colour keys
// the windows draw with. The registry holds the themes by name; the four dark ones reach it as
// one compact theme-set document at start.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "orbrand_app/prefs.hpp"

namespace orbrand::themes {

enum class Slot : std::uint8_t {
  background, surface, raised, hover, border, text, muted, accent,
  on_accent, selection, red, green, yellow, blue, magenta, cyan,
};

// The slot of its name ("on_accent"), or nothing.
std::optional<Slot> slot_named(std::string_view name) noexcept;

// One row of the theme table: the registry name and its sixteen "#rrggbb" colours by slot.
struct ThemeDef {
  std::string_view name;
  std::array<std::string_view, 16> colors;

  std::string_view operator[](Slot slot) const noexcept { return colors[static_cast<std::size_t>(slot)]; }
};

// Tokyo Night, Nord, Material, Darcula (registered, dark), then Default Light.
extern const std::array<ThemeDef, 5> TABLE;
inline constexpr std::string_view DEFAULT_LIGHT = "Default Light";
inline constexpr std::string_view AUTOMATIC_DARK = "Tokyo Night";

const ThemeDef* find_def(std::string_view name) noexcept;

// The theme's 72 colour keys with their values, in the keys' fixed order.
using Colors = std::vector<std::pair<std::string, std::string>>;
Colors spread(const ThemeDef& theme);

// The theme-set document of the four dark themes, compact, keys in their fixed order.
std::string theme_set_document();

// The name to apply: "Automatisk" (exactly) follows the system; every other name stays.
std::string_view resolve(std::string_view theme, bool system_dark) noexcept;

struct Theme {
  std::string name;
  bool dark = false;
  std::map<std::string, std::string> colors;
};

// The themes by name. It starts with "Default Light" and takes more from theme-set documents.
class ThemeRegistry {
 public:
  ThemeRegistry();

  // Adds every theme of the document; a document that does not read adds none.
  base::Result<void> load(std::string_view document);
  const Theme* find(std::string_view name) const noexcept;
  // The default theme of a mode: "Default Light" for light; the first dark one for dark.
  const Theme& default_theme(bool dark) const noexcept;
  std::vector<std::string> names() const;

 private:
  std::vector<Theme> themes_;
};

// What applying an appearance sets: the theme found for it (the light default for a name that is
// not registered), the UI font (the system's for an empty one) and size, and the code font
// (passed on as it is, empty too) one point smaller.
struct Look {
  const Theme* theme = nullptr;
  std::string ui_font;
  float ui_size = 16;
  std::string mono_font;
  float mono_size = 15;
};
Look look_of(const prefs::Appearance& appearance, bool system_dark, const ThemeRegistry& registry,
             std::string_view system_ui_font);

}  // namespace orbrand::themes

namespace orbrand::settings_window {

// A colour as hue (in turns), saturation, lightness and alpha, each 0 to 1.
struct Hsla {
  float h = 0;
  float s = 0;
  float l = 0;
  float a = 1;
};

// A hex text ("#7aa2f7", "7aa2f7") as a colour; of a longer text only the last six digits count.
// Unreadable text gives opaque black.
Hsla rgb_hex(std::string_view text) noexcept;

}  // namespace orbrand::settings_window
