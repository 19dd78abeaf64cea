// Every text of both languages reads right on Linux: the Control key is Ctrl, the machine is "this
// computer", and nothing names a macOS part a Linux user does not have. A few texts name the Mail
// on Mac connector itself, which is offered only where it exists; they are listed here.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "orbrand_i18n/catalogues.hpp"

namespace {

using namespace orbrand_i18n;

// Matched as written, case and all: "Mac" also finds "MacBook" and Norwegian "Macen".
constexpr std::string_view macos_words[] = {"⌘", "Mac", "macOS", "Finder", "Keychain", "Siri", "Apple"};

struct Allowed {
  std::string_view key;
  std::string_view word;
};

constexpr Allowed allowed[] = {
    // The connector's name, and its description, which shows only beside the connector.
    {"app.connections.applemail", "Mac"},
    {"daemon.connector.applemail", "Mac"},
    {"app.connections.blurb_applemail", "Mac"},
    {"app.connections.blurb_applemail", "Apple"},
    {"app.connections.blurb_applemail", "macOS"},
};

bool is_allowed(std::string_view key, std::string_view word) {
  return std::any_of(std::begin(allowed), std::end(allowed),
                     [&](const Allowed& a) { return a.key == key && a.word == word; });
}

TEST(LinuxTexts, NoTextNamesWhatOnlyAMacHas) {
  std::set<std::string> found;
  std::set<std::pair<std::string_view, std::string_view>> allowed_seen;
  for (const Lang lang : {Lang::En, Lang::Nb}) {
    for (const auto& [key, text] : catalogues().of(lang)) {
      for (const std::string_view word : macos_words) {
        if (text.find(word) == std::string::npos) continue;
        if (is_allowed(key, word)) {
          for (const auto& a : allowed)
            if (a.key == key && a.word == word) allowed_seen.insert({a.key, a.word});
          continue;
        }
        found.insert(std::string(lang.code()) + " " + key + ": \"" + std::string(word) + "\" in " + text);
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

// The words a Linux text uses instead, in each language.
TEST(LinuxTexts, TheMachineIsThisComputer) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_NE(catalogues().of(Lang::En).at(std::string(c.key)).find(c.en), std::string::npos);
    EXPECT_NE(catalogues().of(Lang::Nb).at(std::string(c.key)).find(c.nb), std::string::npos);
  }
}

}  // namespace
