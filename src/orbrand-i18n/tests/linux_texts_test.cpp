// Every text of both languages reads right on Linux: the Control key is Ctrl, the machine is "this
// computer", and nothing names a macOS part a Linux user does not have. A few texts name the Mail
// on Mac connector itself, which is offered only where it exists; they are listed here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "orbrand_i18n/catalogues.hpp"

namespace {

using namespace orbrand_i18n;

// A word of macOS or of its programs, in either language, found without regard to case at the
// start of a word of the text (so "mac" is not found in "machine"); a whole word must also end
// there. Phrases stand where the word alone is also Linux's own: "a terminal" is fine, the Mac's
// Terminal program is not.
struct MacWord {
  std::string_view word;
  bool whole = false;
};

constexpr MacWord macos_words[] = {
    {"⌘"},        {"mac", true},     {"macen", true},    {"macbook"},          {"macos"},
    {"finder", true}, {"keychain"},  {"siri", true},     {"apple"},            {"notari"},
    {"opens terminal"}, {"åpner terminal"}, {"in terminal", true}, {"i terminal", true}, {"orbrand.app"},
};

struct Allowed {
  std::string_view key;
  std::string_view word;
};

constexpr Allowed allowed[] = {
    // The connector's name, and its description, which shows only beside the connector.
    {"app.connections.applemail", "mac"},
    {"daemon.connector.applemail", "mac"},
    {"app.connections.blurb_applemail", "mac"},
    {"app.connections.blurb_applemail", "apple"},
    {"app.connections.blurb_applemail", "macos"},
};

bool is_allowed(std::string_view key, std::string_view word) {
  return std::any_of(std::begin(allowed), std::end(allowed),
                     [&](const Allowed& a) { return a.key == key && a.word == word; });
}

// Letters and digits of the two languages: what a word is made of on either side of a match.
bool in_word(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto cp = base::utf8::decode(text, at);
  if (!cp) return false;
  if (*cp < 0x80) return std::isalnum(static_cast<int>(*cp)) != 0;
  return *cp >= 0xC0 && *cp <= 0x24F && *cp != 0xD7 && *cp != 0xF7;
}

// Whether the character that ends before `at` belongs to a word.
bool word_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return in_word(text, start);
}

bool names(std::string_view lowered, const MacWord& mac) {
  const bool starts_with_letter = in_word(mac.word, 0);
  for (std::size_t at = lowered.find(mac.word); at != std::string_view::npos; at = lowered.find(mac.word, at + 1)) {
    if (starts_with_letter && word_before(lowered, at)) continue;
    if (mac.whole && in_word(lowered, at + mac.word.size())) continue;
    return true;
  }
  return false;
}

TEST(LinuxTexts, TheWordsAreFoundWithoutCaseAtTheStartOfAWord) {
  struct Case {
    std::string_view text;
    std::string_view word;
    bool found;
  };
  const Case cases[] = {
      {"It is kept in the Keychain.", "keychain", true},
      {"it is kept in the keychain", "keychain", true},
      {"Connect opens Terminal with claude setup-token", "opens terminal", true},
      {"Connect opens a terminal with claude setup-token", "opens terminal", false},
      {"signed and Notarized", "notari", true},
      {"signert og notarisert", "notari", true},
      {"not run from Orbrand.app, so", "orbrand.app", true},
      {"on your own machine", "mac", false},
      {"on your Mac.", "mac", true},
      {"på Macen din", "macen", true},
      {"emacs", "mac", false},
      {"Press ⌘K", "⌘", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto mac = std::find_if(std::begin(macos_words), std::end(macos_words),
                                  [&](const MacWord& m) { return m.word == c.word; });
    ASSERT_NE(mac, std::end(macos_words));
    const auto lowered = base::utf8::lower_case(c.text);
    ASSERT_TRUE(lowered.ok());
    EXPECT_EQ(names(*lowered, *mac), c.found);
  }
}

TEST(LinuxTexts, NoTextNamesWhatOnlyAMacHas) {
  std::set<std::string> found;
  std::set<std::pair<std::string_view, std::string_view>> allowed_seen;
  for (const Lang lang : {Lang::En, Lang::Nb}) {
    for (const auto& [key, text] : catalogues().of(lang)) {
      const auto lowered = base::utf8::lower_case(text);
      ASSERT_TRUE(lowered.ok()) << key;
      for (const MacWord& mac : macos_words) {
        if (!names(*lowered, mac)) continue;
        if (is_allowed(key, mac.word)) {
          allowed_seen.insert({key, mac.word});
          continue;
        }
        found.insert(std::string(lang.code()) + " " + key + ": \"" + std::string(mac.word) + "\" in " + text);
      }
    }
  }
  std::string report;
  for (const auto& line : found) report += line + "\n";
  EXPECT_TRUE(found.empty()) << report;
  // An entry no text needs any more is taken out, so the list stays the few names that must stay.
  for (const auto& a : allowed)
    EXPECT_TRUE(allowed_seen.count({a.key, a.word})) << a.key << " no longer holds \"" << a.word << "\"";
}

// The words a Linux text uses instead, in each language: this computer, the keyring of the
// Secret Service, a terminal, and a copy run from where it was built.
TEST(LinuxTexts, TheLinuxWordsStandInTheirPlace) {
  struct Case {
    std::string_view key;
    std::string_view en;
    std::string_view nb;
  };
  const Case cases[] = {
      {"app.welcome.blurb", "on your own computer", "på din egen maskin"},
      {"app.settings_window.awake", "Keep this computer awake", "Hold denne maskinen våken"},
      {"daemon.proof.made", "on this computer", "på denne maskinen"},
      {"daemon.proof.account", "under the account {account} on {host}", "under kontoen {account} på {host}"},
      {"app.agents.claude_token_hint", "opens a terminal", "åpner en terminal"},
      {"app.agents.claude_token_hint", "kept in your keyring, through the Secret Service",
       "i nøkkelringen din, gjennom Secret Service"},
      {"app.connections.blurb_none", "kept in your keyring, through the Secret Service",
       "i nøkkelringen din, gjennom Secret Service"},
      {"app.connections.blurb_connected", "kept in your keyring, through the Secret Service",
       "i nøkkelringen din, gjennom Secret Service"},
      {"app.connections.blurb_github", "kept in your keyring, through the Secret Service",
       "i nøkkelringen din, gjennom Secret Service"},
      {"daemon.connect.vendra_no_login", "in the keyring (Secret Service)", "i nøkkelringen (Secret Service)"},
      {"app.update.blurb", "signed with the same developer's key", "signert med nøkkelen til samme utvikler"},
      {"app.update.not_bundled", "runs from the folder it was built in", "kjøres fra mappen den ble bygget i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_NE(catalogues().of(Lang::En).at(std::string(c.key)).find(c.en), std::string::npos);
    EXPECT_NE(catalogues().of(Lang::Nb).at(std::string(c.key)).find(c.nb), std::string::npos);
  }
}

}  // namespace
