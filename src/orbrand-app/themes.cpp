/*
 * Spreads five short rows of sixteen colours into full themes, and picks the theme and fonts to
 * draw with. A row goes through spread(), which fills 72 colour keys; the last row, the light one,
 * is put straight into each new registry, and the others are written as a JSON document of the
 * kind load() reads. look_of() turns the chosen name into an entry of the registry, with the light
 * theme as the way out. The Look it returns points into that registry, so the registry must
 * outlive it, and a later load() can change what it points to. rgb_hex() stands apart and turns
 * hex text into hue, saturation and lightness.
 */
#include "orbrand_app/themes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.hpp"

namespace orbrand::themes {
namespace {

// One colour key: the slot's colour with an optional alpha suffix, or a fixed colour.
struct Key {
  std::string_view key;
  Slot slot;
  // Two hex digits put after the slot's #rrggbb: accent "#7aa2f7" with "e6" becomes "#7aa2f7e6".
  // Empty leaves the colour as it is.
  std::string_view alpha;
  // When not empty it wins, and slot and alpha are ignored. The slot in such a row is there
  // because the fields are filled by position.
  std::string_view fixed;
};

// The order here is the order of the keys in the written document. Two keys have a fixed colour,
// the scrollbar's background and the overlay; the rest follow the theme.
constexpr Key KEYS[] = {
    {"background", Slot::background, "", ""},
    {"foreground", Slot::text, "", ""},
    {"border", Slot::border, "", ""},
    {"input.border", Slot::hover, "", ""},
    {"ring", Slot::accent, "", ""},
    {"caret", Slot::accent, "", ""},
    {"selection.background", Slot::selection, "", ""},
    {"accent.background", Slot::hover, "", ""},
    {"accent.foreground", Slot::text, "", ""},
    {"muted.background", Slot::raised, "", ""},
    {"muted.foreground", Slot::muted, "", ""},
    {"primary.background", Slot::accent, "", ""},
    {"primary.hover.background", Slot::accent, "e6", ""},
    {"primary.active.background", Slot::accent, "cc", ""},
    {"primary.foreground", Slot::on_accent, "", ""},
    {"secondary.background", Slot::raised, "", ""},
    {"secondary.hover.background", Slot::hover, "", ""},
    {"secondary.active.background", Slot::hover, "", ""},
    {"secondary.foreground", Slot::text, "", ""},
    {"popover.background", Slot::raised, "", ""},
    {"popover.foreground", Slot::text, "", ""},
    {"accordion.background", Slot::background, "", ""},
    {"group_box.background", Slot::surface, "", ""},
    {"group_box.foreground", Slot::text, "", ""},
    {"list.background", Slot::background, "", ""},
    {"list.hover.background", Slot::raised, "", ""},
    {"list.active.background", Slot::accent, "33", ""},
    {"list.active.border", Slot::accent, "", ""},
    {"list.even.background", Slot::background, "", ""},
    {"list.head.background", Slot::surface, "", ""},
    {"sidebar.background", Slot::surface, "", ""},
    {"sidebar.foreground", Slot::text, "", ""},
    {"sidebar.border", Slot::border, "", ""},
    {"sidebar.accent.background", Slot::hover, "", ""},
    {"sidebar.accent.foreground", Slot::text, "", ""},
    {"sidebar.primary.background", Slot::accent, "", ""},
    {"sidebar.primary.foreground", Slot::on_accent, "", ""},
    {"title_bar.background", Slot::surface, "", ""},
    {"title_bar.border", Slot::border, "", ""},
    {"tab_bar.background", Slot::surface, "", ""},
    {"tab.foreground", Slot::muted, "", ""},
    {"tab.active.background", Slot::background, "", ""},
    {"tab.active.foreground", Slot::text, "", ""},
    {"scrollbar.background", Slot::background, "", "#00000000"},
    {"scrollbar.thumb.background", Slot::muted, "66", ""},
    {"scrollbar.thumb.hover.background", Slot::muted, "99", ""},
    {"skeleton.background", Slot::raised, "", ""},
    {"switch.background", Slot::hover, "", ""},
    {"slider.bar.background", Slot::accent, "", ""},
    {"slider.thumb.background", Slot::text, "", ""},
    {"progress_bar.background", Slot::accent, "", ""},
    {"link.foreground", Slot::blue, "", ""},
    {"link.hover.foreground", Slot::cyan, "", ""},
    {"link.active.foreground", Slot::blue, "", ""},
    {"drag_border", Slot::accent, "", ""},
    {"drop_target.background", Slot::accent, "33", ""},
    {"window.border", Slot::border, "", ""},
    {"overlay", Slot::background, "", "#00000055"},
    {"danger.background", Slot::red, "", ""},
    {"danger.foreground", Slot::red, "", ""},
    {"success.background", Slot::green, "", ""},
    {"success.foreground", Slot::green, "", ""},
    {"warning.background", Slot::yellow, "", ""},
    {"warning.foreground", Slot::yellow, "", ""},
    {"info.background", Slot::cyan, "", ""},
    {"info.foreground", Slot::cyan, "", ""},
    {"base.red", Slot::red, "", ""},
    {"base.green", Slot::green, "", ""},
    {"base.blue", Slot::blue, "", ""},
    {"base.yellow", Slot::yellow, "", ""},
    {"base.magenta", Slot::magenta, "", ""},
    {"base.cyan", Slot::cyan, "", ""},
};
// A key added or dropped by accident stops the build; on a wanted change this number must follow.
static_assert(std::size(KEYS) == 72);

// The registry's reading of a theme-set document.
struct DocTheme {
  std::string name;
  // Kept as text while reading, so load() can name an unknown mode in its error.
  std::string mode;
  std::map<std::string, std::string> colors;
};
struct DocSet {
  std::string name;
  std::string author;
  std::vector<DocTheme> themes;
};

}  // namespace
}  // namespace orbrand::themes

// A specialisation of a template in base::json can't stand inside orbrand::themes, so that
// namespace is closed above and opened again below. Both descriptions must come before load(),
// whose read<DocSet> uses them.
template <>
inline constexpr auto base::json::describe<orbrand::themes::DocTheme> = base::json::record(
    "Theme", base::json::field("name", &orbrand::themes::DocTheme::name),
    base::json::field("mode", &orbrand::themes::DocTheme::mode),
    base::json::field("colors", &orbrand::themes::DocTheme::colors));
template <>
inline constexpr auto base::json::describe<orbrand::themes::DocSet> = base::json::record(
    "ThemeSet", base::json::field("name", &orbrand::themes::DocSet::name),
    base::json::field("author", &orbrand::themes::DocSet::author, base::json::default_when_missing),
    base::json::field("themes", &orbrand::themes::DocSet::themes));

namespace orbrand::themes {

// The colours stand in the order of Slot. The order of the rows matters too: the last must be the
// light theme, since the registry's constructor takes the last row and the document writes all the
// others as dark.
const std::array<ThemeDef, 5> TABLE = {{
    {"Tokyo Night", {"#1a1b26", "#16161e", "#24283b", "#292e42", "#2a2e42", "#c0caf5", "#737aa2", "#7aa2f7", "#16161e", "#33467c", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff"}},
    {"Nord", {"#2e3440", "#272c36", "#3b4252", "#434c5e", "#3b4252", "#d8dee9", "#7b88a1", "#88c0d0", "#2e3440", "#434c5e", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#88c0d0"}},
    {"Material", {"#263238", "#1e272c", "#2e3c43", "#314549", "#2a373e", "#eeffff", "#8b9ea8", "#80cbc4", "#1e272c", "#3d5059", "#ff5370", "#c3e88d", "#ffcb6b", "#82aaff", "#c792ea", "#89ddff"}},
    {"Darcula", {"#2b2b2b", "#3c3f41", "#313335", "#45494a", "#323232", "#bbbbbb", "#808080", "#4a88c7", "#ffffff", "#214283", "#ff6b68", "#6a8759", "#ffc66d", "#6897bb", "#9876aa", "#299999"}},
    {"Default Light", {"#ffffff", "#fafafa", "#f4f4f5", "#e4e4e7", "#e4e4e7", "#09090b", "#71717a", "#18181b", "#fafafa", "#dbeafe", "#ef4444", "#22c55e", "#eab308", "#3b82f6", "#a855f7", "#06b6d4"}},
}};

// The names must stand in the same order as the values of Slot, because the index is cast to it:
// "raised" is found at 2 and becomes Slot 2. A new slot needs its name at the same place. Unknown
// names give nullopt.
std::optional<Slot> slot_named(std::string_view name) noexcept {
  static constexpr std::string_view names[] = {"background", "surface", "raised",    "hover",     "border", "text",
                                               "muted",      "accent",  "on_accent", "selection", "red",    "green",
                                               "yellow",     "blue",    "magenta",   "cyan"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == name) return static_cast<Slot>(i);
  return std::nullopt;
}

// The pointer is into TABLE and stays valid for the whole run. Null means no row has exactly this
// name; upper and lower case count as different.
const ThemeDef* find_def(std::string_view name) noexcept {
  for (const auto& row : TABLE)
    if (row.name == name) return &row;
  return nullptr;
}

Colors spread(const ThemeDef& theme) {
  Colors out;
  out.reserve(std::size(KEYS));
  for (const auto& key : KEYS) {
    // For Nord, list.active.background is accent "#88c0d0" plus "33", so "#88c0d033"; overlay is
    // "#00000055" whatever the theme.
    std::string value = key.fixed.empty() ? std::string(theme[key.slot]) + std::string(key.alpha) : std::string(key.fixed);
    out.emplace_back(std::string(key.key), std::move(value));
  }
  return out;
}

std::string theme_set_document() {
  // Written by hand: the keys keep their fixed order, which a map would not.
  std::string out = R"({"name":"Orbrand","author":"Orbrand","themes":[)";
  // Stops one short of the end: five rows give 0 to 3. The last row is the light theme, which the
  // mode written below would be wrong for and which each registry already has.
  for (std::size_t i = 0; i + 1 < TABLE.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":)";
    base::json::write_to(out, std::string(TABLE[i].name));
    out += R"(,"mode":"dark","colors":{)";
    // Starts anew for each theme, so there is no comma before its first key.
    bool first = true;
    for (const auto& [key, value] : spread(TABLE[i])) {
      if (!first) out += ',';
      first = false;
      base::json::write_to(out, key);
      out += ':';
      base::json::write_to(out, value);
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

// A name other than the automatic one comes back unchanged, even if no theme has it; look_of()
// deals with that. The result may be a view into the argument, so it lives no longer than the
// caller's text.
std::string_view resolve(std::string_view theme, bool system_dark) noexcept {
  if (theme == prefs::AUTOMATIC) return system_dark ? AUTOMATIC_DARK : DEFAULT_LIGHT;
  return theme;
}

// Puts the light theme in first. Because load() replaces or appends and removes nothing, the list
// is never empty, and default_theme() can rely on front().
ThemeRegistry::ThemeRegistry() {
  Theme light{std::string(DEFAULT_LIGHT), false, {}};
  for (auto& [key, value] : spread(TABLE.back())) light.colors.emplace(std::move(key), std::move(value));
  themes_.push_back(std::move(light));
}

// Takes a document whole or not at all: themes are gathered in a separate list, and the registry
// is touched once each of them has passed. An error in the third theme leaves the first two out as
// well.
base::Result<void> ThemeRegistry::load(std::string_view document) {
  auto set = TRY(base::json::read<DocSet>(document));
  std::vector<Theme> adding;
  for (auto& theme : set.themes) {
    if (theme.mode != "dark" && theme.mode != "light")
      return base::fail("theme \"" + theme.name + "\": unknown mode \"" + theme.mode + "\"");
    adding.push_back(Theme{std::move(theme.name), theme.mode == "dark", std::move(theme.colors)});
  }
  for (auto& theme : adding) {
    // A theme with a known name takes over the old one's place, so the order stays. Since earlier
    // themes of the same document are already in the list by then, the last of two with the same
    // name wins.
    auto same = std::find_if(themes_.begin(), themes_.end(), [&](const Theme& t) { return t.name == theme.name; });
    if (same != themes_.end()) {
      *same = std::move(theme);
    } else {
      themes_.push_back(std::move(theme));
    }
  }
  return {};
}

// Null when no theme has exactly this name. Don't keep the pointer across a load(), which can put
// another theme in its place.
const Theme* ThemeRegistry::find(std::string_view name) const noexcept {
  for (const auto& theme : themes_)
    if (theme.name == name) return &theme;
  return nullptr;
}

// For dark it is the first dark theme in loading order, and the front one if none is loaded. For
// light it is the front one without a search.
const Theme& ThemeRegistry::default_theme(bool dark) const noexcept {
  if (dark)
    for (const auto& theme : themes_)
      if (theme.dark) return theme;
  return themes_.front();
}

std::vector<std::string> ThemeRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& theme : themes_) out.push_back(theme.name);
  return out;
}

Look look_of(const prefs::Appearance& appearance, bool system_dark, const ThemeRegistry& registry,
             std::string_view system_ui_font) {
  Look look;
  look.theme = registry.find(resolve(appearance.theme, system_dark));
  // A name the registry doesn't know, such as a theme no longer loaded, ends at the light default
  // even when the system is dark.
  if (look.theme == nullptr) look.theme = &registry.default_theme(false);
  look.ui_font = appearance.ui_font.empty() ? std::string(system_ui_font) : appearance.ui_font;
  look.ui_size = appearance.font_size;
  look.mono_font = appearance.mono_font;
  // One less than the interface's size: 14 gives 13.
  look.mono_size = appearance.font_size - 1.0F;
  return look;
}

}  // namespace orbrand::themes

namespace orbrand::settings_window {

// Text that can't be read gives a default Hsla and no error. Any number of leading # and then one
// + are skipped.
Hsla rgb_hex(std::string_view text) noexcept {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  if (text.empty()) return {};
  // Turns down signs further in and a 0x prefix, as x is no hex digit.
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return {};
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Text of hex digits can still fail here, when the number does not fit in 32 bits. Shorter text
  // is read as a number, so "ff" is 0000ff, full blue.
  if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return {};
  const float r = static_cast<float>((value >> 16) & 0xff) / 255.0F;
  const float g = static_cast<float>((value >> 8) & 0xff) / 255.0F;
  const float b = static_cast<float>(value & 0xff) / 255.0F;
  const float max = std::max({r, g, b});
  const float min = std::min({r, g, b});
  const float l = (max + min) / 2.0F;
  const float d = max - min;
  float s = 0;
  // The guard keeps black and white, where l is 0 or 1, from dividing by zero. For 7aa2f7, d is
  // 0.490 and l is 0.724, so s is 0.490 / 0.553, about 0.89.
  if (l > 0.0F && l < 1.0F) s = l < 0.5F ? d / (2.0F * l) : d / (2.0F - 2.0F * l);
  float h = 0;
  // Greys have d of 0 and keep hue 0, which also avoids the division below.
  if (d != 0.0F) {
    if (max == r) {
      float sector = std::fmod((g - b) / d, 6.0F);
      // fmod keeps the sign, so a red with more blue than green comes out negative: ff0080 gives
      // about -0.50, lifted to 5.50, and a hue near 0.92.
      if (sector < 0) sector += 6.0F;
      h = sector / 6.0F;
    } else if (max == g) {
      h = ((b - r) / d + 2.0F) / 6.0F;
    } else {
      // Blue starts at sector 4. For 7aa2f7 that is -40 / 125 + 4 = 3.68, a hue of about 0.61 on a
      // scale from 0 to 1.
      h = ((r - g) / d + 4.0F) / 6.0F;
    }
  }
  return {h, s, l, 1.0F};
}

}  // namespace orbrand::settings_window
