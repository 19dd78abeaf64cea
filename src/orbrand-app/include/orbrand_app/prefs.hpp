#pragma once
// The app's own settings: its appearance (theme, fonts, size, language) in "app.json" in the home
// folder. Read once at start; rewritten whole after every change in the Appearance pane. The
// daemon never reads the file.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbrand::prefs {

inline constexpr std::string_view AUTOMATIC = "Automatisk";
inline constexpr float MIN_SIZE = 11.0F;
inline constexpr float MAX_SIZE = 22.0F;

struct Appearance {
  std::string theme = "Default Light";
  std::string ui_font;  // empty: the system UI font
  std::string mono_font = "JetBrains Mono";  // packages.txt installs it; Linux has no Menlo
  float font_size = 16.0F;
  std::string language = "en";

  friend bool operator==(const Appearance&, const Appearance&) = default;
};

// The candidate families the Appearance pane may offer, in the order it offers them.
inline constexpr std::array<std::string_view, 16> CODE_FONTS = {
    "Menlo",          "Monaco",         "SF Mono",      "JetBrains Mono", "Fira Code",   "Cascadia Code",
    "Source Code Pro", "IBM Plex Mono", "Hack",         "Iosevka",        "Geist Mono",  "Berkeley Mono",
    "Roboto Mono",    "Ubuntu Mono",    "Inconsolata",  "Courier New"};
inline constexpr std::array<std::string_view, 11> UI_FONTS = {
    "Inter", "SF Pro Text", "Helvetica Neue", "Avenir Next", "IBM Plex Sans", "Source Sans 3",
    "Geist", "Roboto",      "Open Sans",      "Lucida Grande", "Verdana"};

// "app.json" in the home folder.
std::filesystem::path file();

// The size clamped into 11 to 22 (fractions kept; not-a-number becomes the default).
float clamp_size(float size) noexcept;

// The record of the file's text: the defaults for anything unusable, the size clamped.
Appearance parse(std::string_view text);
// The file's text: two-space indent, the five fields in order, the size in the shortest form that
// reads back as the same float, always with a decimal point; no line feed at the end.
std::string to_text(const Appearance& appearance);

// Reads the file; never fails (the defaults when it is missing, unreadable or unusable).
Appearance load();
// Replaces the file whole (base::replace_file), so a failed or killed write leaves the old one
// whole and the next save takes away what a killed one left. A failure is logged as a warning ("saving <path>: <error>") and otherwise ignored.
void save(const Appearance& appearance);

// The candidates that are among the installed families (exact match), in candidate order.
std::vector<std::string> installed(std::span<const std::string_view> candidates,
                                   std::span<const std::string> installed_families);

}  // namespace orbrand::prefs
