#include "base/utf8.hpp"

#include "base/characters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using base::utf8::repair;
using base::utf8::trim_white_space;

TEST(Utf8, RepairReplacesEachBadSequenceOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"valid text unchanged", "blåbær ✓ 😀", "blåbær ✓ 😀"},
      {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated three-byte at end", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated then ascii", "\xF0\x9F\x98x", "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair(c.in), c.want);
    EXPECT_TRUE(base::utf8::is_valid(repair(c.in)));
    EXPECT_EQ(base::utf8::is_valid(c.in), c.in == c.want);
  }
}

TEST(Utf8, TrimsEveryWhiteSpaceCharacter) {
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                          "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* s : spaces) {
    SCOPED_TRACE(s);
    std::string text = std::string(s) + "nb" + s + s;
    EXPECT_EQ(trim_white_space(text), "nb");
  }
  // Zero-width space (U+200B) and the BOM are not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
}

// Full case mapping in the root locale, whatever the process's locale.
TEST(Utf8, LowerCasesWithFullUnicodeMapping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Post@Example.NO", "post@example.no"},
      {"", ""},
      {"ÆØÅ", "æøå"},
      {"ΟΔΟΣ", "οδος"},            // final sigma
      {"İstanbul", "i̇stanbul"},   // dotted capital I keeps its dot as a combining mark
      {"I", "i"},                  // never the Turkish dotless i
      {"STRASSE ß", "strasse ß"},  // ß has no one-letter lower form to change to
      {"ǅ", "ǆ"},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    auto lowered = base::utf8::lower_case(given);
    ASSERT_TRUE(lowered.ok()) << lowered.error().to_string();
    EXPECT_EQ(*lowered, want);
  }
}

}  // namespace

TEST(Utf8, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"Faktura  MARS", {"Faktura", "MARS"}},
      {"  a\t\nb  ", {"a", "b"}},
      {"a\u00a0b\u2003c", {"a", "b", "c"}},  // no-break and em spaces are white space
      {"a\xff b", {"a\xff", "b"}},          // a bad byte is no space
      {"", {}},
      {" \u3000 ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::split_white_space(c.text), c.want);
  }
}
