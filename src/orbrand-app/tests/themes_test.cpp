// The themes: the theme-set document against an independent transcription in python3, the
// registry, which theme and fonts an appearance comes to, and the hex colours against Python's
// colorsys.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "orbrand_app/themes.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand::prefs::Appearance;
using orbrand::themes::ThemeRegistry;

// Checks the colour themes from their source table down to single colours. The generated theme-set
// document is compared with the output of a Python script, then loaded into a registry, which
// knows only its light theme before that load. Further tests resolve an appearance against the
// registry and turn hex text into hue, saturation and lightness, with Python's colorsys as the
// reference. Registries are local to their test, so the tests may run in any order.
TEST(Themes, TheDocumentIsTheTablesSpreadOverTheKeys) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const auto expected = testing_support::run(
      {"/usr/bin/python3", (testing_support::source_dir() / "src/orbrand-app/tests/theme_set.py").string()});
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  // The comparison is byte for byte, so key order, spacing and a final line feed count as much as
  // the colours.
  EXPECT_EQ(orbrand::themes::theme_set_document(), expected.out);
}

TEST(Themes, TheRegistryHoldsTheFourDarkThemesBesideDefaultLight) {
  ThemeRegistry registry;
  // The light theme is there before any document is loaded, which is what gives look_of something
  // to fall back on.
  EXPECT_EQ(registry.names(), std::vector<std::string>{"Default Light"});
  MUST(registry.load(orbrand::themes::theme_set_document()));
  // Names come back in a fixed order with the light theme first, not sorted: Tokyo Night stands
  // before Nord.
  EXPECT_EQ(registry.names(),
            (std::vector<std::string>{"Default Light", "Tokyo Night", "Nord", "Material", "Darcula"}));
  for (const auto& name : registry.names()) {
    const auto* theme = registry.find(name);
    ASSERT_NE(theme, nullptr);
    EXPECT_EQ(theme->colors.size(), 72U) << name;
    EXPECT_EQ(theme->dark, name != "Default Light") << name;
  }
  // Default Light is the table's fifth row spread over the same keys.
  const auto& light = registry.default_theme(false);
  EXPECT_EQ(light.name, "Default Light");
  for (const auto& [key, value] : orbrand::themes::spread(orbrand::themes::TABLE[4]))
    EXPECT_EQ(light.colors.at(key), value) << key;
  EXPECT_EQ(light.colors.at("background"), "#ffffff");
  EXPECT_EQ(light.colors.at("primary.hover.background"), "#18181be6");
  EXPECT_EQ(light.colors.at("overlay"), "#00000055");
  EXPECT_EQ(registry.find("Nord")->colors.at("scrollbar.thumb.hover.background"), "#7b88a199");

  // A document that does not read adds nothing.
  ThemeRegistry other;
  // The text is valid JSON, but "dim" is not accepted as a mode; the second text is not even
  // complete JSON.
  EXPECT_FALSE(other.load(R"({"name":"x","themes":[{"name":"A","mode":"dim","colors":{}}]})").ok());
  EXPECT_FALSE(other.load("{").ok());
  EXPECT_EQ(other.names().size(), 1U);
}

TEST(Themes, AnAppearanceComesToItsThemeAndFonts) {
  ThemeRegistry registry;
  MUST(registry.load(orbrand::themes::theme_set_document()));
  struct Case {
    const char* name;
    Appearance appearance;
    bool dark;
    const char* theme;
    const char* ui_font;
    const char* mono_font;
    float mono_size;
  };
  // The monospace size is the font size less one, as in 16 to 15 and 16.5 to 15.5, while the
  // interface size stays as stored. An empty interface font becomes the system font passed in, but
  // an empty monospace font stays empty. Only the exact spelling "Automatisk" follows the dark
  // flag; "automatisk" is treated like an unknown name and gives Default Light even at night.
  const std::vector<Case> cases = {
      {"automatic at night", {"Automatisk", "", "Menlo", 16, "en"}, true, "Tokyo Night", "SYSTEM", "Menlo", 15},
      {"automatic by day", {"Automatisk", "", "Menlo", 16, "en"}, false, "Default Light", "SYSTEM", "Menlo", 15},
      {"lower-case automatic", {"automatisk", "Inter", "Hack", 11, "en"}, true, "Default Light", "Inter", "Hack", 10},
      {"unknown name", {"Solarized", "Inter", "", 22, "en"}, true, "Default Light", "Inter", "", 21},
      {"a dark theme by day", {"Nord", "", "", 16.5F, "en"}, false, "Nord", "SYSTEM", "", 15.5F},
  };
  for (const auto& c : cases) {
    // The copy shows that resolving a look leaves the stored appearance as it was, unknown theme
    // names included.
    const Appearance before = c.appearance;
    const auto look = orbrand::themes::look_of(c.appearance, c.dark, registry, "SYSTEM");
    ASSERT_NE(look.theme, nullptr) << c.name;
    EXPECT_EQ(look.theme->name, c.theme) << c.name;
    EXPECT_EQ(look.ui_font, c.ui_font) << c.name;
    EXPECT_EQ(look.ui_size, c.appearance.font_size) << c.name;
    EXPECT_EQ(look.mono_font, c.mono_font) << c.name;
    EXPECT_EQ(look.mono_size, c.mono_size) << c.name;
    EXPECT_EQ(c.appearance, before) << c.name;
  }
  // Without the registered document the dark themes fall back to the light default.
  const ThemeRegistry bare;
  EXPECT_EQ(orbrand::themes::look_of({"Nord", "", "", 16, "en"}, false, bare, "S").theme->name, "Default Light");
}

TEST(Themes, HexColoursMatchColorsys) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<std::string> texts = {"#7aa2f7", "7aa2f7", "#ffffff", "#ef4444", "#000000", "#ff0000",
                                    "#00ff00", "#0000ff", "#808080", "#ffff00", "#ff00ff", "##18181B"};
  for (const auto& row : orbrand::themes::TABLE)
    for (const auto colour : row.colors) texts.emplace_back(colour);
  // A fixed seed gives the same thousand colours on each run, so a failure can be repeated.
  std::mt19937 random(1089);
  std::uniform_int_distribution<std::uint32_t> digits(0, 0xffffff);
  for (int i = 0; i < 1000; ++i) {
    // Six digits and the terminating null need seven bytes, and the upper bound 0xffffff keeps the
    // number within six digits.
    char text[8];
    std::snprintf(text, sizeof text, "%06x", digits(random));
    texts.emplace_back(text);
  }
  std::string input;
  for (const auto& text : texts) input += text + "\n";
  // colorsys returns hue, lightness, saturation, but the script prints hue, saturation, lightness,
  // the order in which the loop below reads them.
  const auto oracle = testing_support::run(
      {"/usr/bin/python3", "-c",
       "import colorsys, sys\n"
       "for line in sys.stdin.read().split():\n"
       "    v = int(line.lstrip('#'), 16)\n"
       "    h, l, s = colorsys.rgb_to_hls(((v >> 16) & 255) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255)\n"
       "    print(h, s, l)\n"},
      input);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  for (const auto& text : texts) {
    double h = 0, s = 0, l = 0;
    ASSERT_TRUE(lines >> h >> s >> l) << text;
    const auto colour = orbrand::settings_window::rgb_hex(text);
    // Hue in turns: 0 and 1 are the same hue.
    const double hue_gap = std::fabs(colour.h - h);
    // Takes the shorter way round the colour circle: 0.999999 against 0 is a gap of 0.000001, not
    // almost a whole turn.
    EXPECT_NEAR(std::min(hue_gap, 1.0 - hue_gap), 0.0, 1e-5) << text;
    EXPECT_NEAR(colour.s, s, 1e-5) << text;
    EXPECT_NEAR(colour.l, l, 1e-5) << text;
    EXPECT_EQ(colour.a, 1.0F) << text;
  }

  const auto blue = orbrand::settings_window::rgb_hex("#7aa2f7");
  EXPECT_NEAR(blue.h, 0.613, 0.001);
  EXPECT_NEAR(blue.s, 0.887, 0.001);
  EXPECT_NEAR(blue.l, 0.724, 0.001);
  const auto red = orbrand::settings_window::rgb_hex("#ef4444");
  EXPECT_EQ(red.h, 0.0F);
  EXPECT_NEAR(red.s, 0.842, 0.001);
  EXPECT_NEAR(red.l, 0.602, 0.001);
}

TEST(Themes, UnreadableHexIsOpaqueBlackAndOnlyTheLastSixDigitsCount) {
  // "#1ffffffff" has nine digits, a value too large for 32 bits, and comes out black although its
  // last six digits alone would be white.
  for (const char* text : {"", "#", "#12g", "+", "#+", "12 34", "#-12", "#1ffffffff", "##"}) {
    const auto colour = orbrand::settings_window::rgb_hex(text);
    EXPECT_EQ(colour.h, 0.0F) << text;
    EXPECT_EQ(colour.s, 0.0F) << text;
    EXPECT_EQ(colour.l, 0.0F) << text;
    EXPECT_EQ(colour.a, 1.0F) << text;
  }
  // The last six digits are 000055, a pure blue of 85 out of 255. Its lightness is half of 0.3333,
  // or 0.1667, and its hue is two thirds of a turn.
  const auto overlay = orbrand::settings_window::rgb_hex("#00000055");
  EXPECT_NEAR(overlay.h, 2.0 / 3.0, 1e-6);
  EXPECT_EQ(overlay.s, 1.0F);
  EXPECT_NEAR(overlay.l, 0.1667, 0.0001);
  // One plus sign before the digits is accepted, so this reads as ff0000, while a plus sign with
  // no digits is black above.
  const auto plus = orbrand::settings_window::rgb_hex("#+ff0000");
  EXPECT_EQ(plus.s, 1.0F);
  EXPECT_NEAR(plus.l, 0.5, 1e-6);
}

}  // namespace
