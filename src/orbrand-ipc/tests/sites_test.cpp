/*
 * Checks how typed text turns into a list of sites or a refusal. The tests compare the variant
 * that sites_or_refusal returns as a whole, so the kind of outcome and its contents are checked
 * together; one test goes through parse_sites instead and reads the message in the current
 * language. A table pins exact answers, seeded random text checks properties that must hold for
 * whatever comes out, and the shared suffixes are also looked up in the system's Public Suffix
 * List.
 */
#include "orbrand_ipc/sites.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "orbrand_i18n/lang.hpp"
#include "testing/support.hpp"

namespace orbrand_ipc {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// SiteRefusal. In the unnamed namespace below it would not be found, and a failed comparison would
// print raw bytes.
void PrintTo(const SiteRefusal& refusal, std::ostream* out) { *out << refusal.key << " «" << refusal.word << "»"; }
}  // namespace orbrand_ipc

namespace {

using orbrand_ipc::SiteRefusal;
using orbrand_ipc::sites_or_refusal;
using Sites = std::vector<std::string>;

// In the table below, a refused word with a colon but no "://" gets use_commas, since the colon
// may stand between two sites; the other refused words get not_a_site.
constexpr std::string_view use_commas = "daemon.sites.use_commas";
constexpr std::string_view not_a_site = "daemon.sites.not_a_site";

// want takes either alternative, so a row states a list or a refusal and one comparison covers
// both.
struct Case {
  const char* name;
  std::string text;
  std::variant<Sites, SiteRefusal> want;
};

TEST(Sites, ReadsTypedLists) {
  const Case cases[] = {
      {"empty", "", Sites{}},
      {"blank", " \t\n ,;; \r ", Sites{}},
      {"every separator", "a.com,b.com;c.com d.com\ne.com\tf.com", Sites{"a.com", "b.com", "c.com", "d.com", "e.com", "f.com"}},
      {"repeated separators", ",,a.com;; ,\n\nb.com,", Sites{"a.com", "b.com"}},
      {"one site in many forms",
       "https://www.Example.com/path?q#f http://example.com *.example.com. *.*.EXAMPLE.COM.. www.example.com",
       Sites{"example.com"}},
      {"query and fragment cut", "example.com?x=1 example.org#top", Sites{"example.com", "example.org"}},
      {"subdomain kept", "mail.example.com", Sites{"mail.example.com"}},
      {"white space beyond the separators", "\u00A0example.com\u2003", Sites{"example.com"}},
      {"internationalised", "ExÄmple.com faß.de", Sites{"xn--exmple-cua.com", "xn--fa-hia.de"}},
      {"IPv4 in any form", "192.168.1.1 0x7f.1 2130706433", Sites{"192.168.1.1", "127.0.0.1"}},
      {"default port", "example.com:80", Sites{"example.com"}},
      {"a site under a shared suffix", "alice.github.io bbc.co.uk", Sites{"alice.github.io", "bbc.co.uk"}},
      {"www only when a dot remains", "www.com www.example.com www.www.example.com www.www.com",
       Sites{"www.com", "example.com"}},
      {"www of a shared suffix", "www.co.uk", SiteRefusal{not_a_site, "www.co.uk"}},
      {"a word without a dot", "example.com localhost", SiteRefusal{not_a_site, "localhost"}},
      {"a non-default port", "example.com:8080", SiteRefusal{use_commas, "example.com:8080"}},
      {"two sites run together", "a.com:b.com", SiteRefusal{use_commas, "a.com:b.com"}},
      {"a port after the scheme", "https://example.com:8080", SiteRefusal{not_a_site, "https://example.com:8080"}},
      {"IPv6", "[::1]", SiteRefusal{use_commas, "[::1]"}},
      {"IPv6 after the scheme", "http://[::1]/", SiteRefusal{not_a_site, "http://[::1]/"}},
      {"upper-case scheme", "HTTPS://example.com", SiteRefusal{not_a_site, "HTTPS://example.com"}},
      {"another scheme", "ftp://example.com", SiteRefusal{not_a_site, "ftp://example.com"}},
      {"a user name", "user@example.com", SiteRefusal{not_a_site, "user@example.com"}},
      {"a user and password", "https://u:p@example.com", SiteRefusal{not_a_site, "https://u:p@example.com"}},
      {"a country suffix alone", "co.uk", SiteRefusal{not_a_site, "co.uk"}},
      {"a hosting suffix alone", "*.github.io", SiteRefusal{not_a_site, "*.github.io"}},
      {"the first bad piece decides", "good.com bad good2.com a:b", SiteRefusal{not_a_site, "bad"}},
      {"refused word is trimmed but as typed", "\u00A0HTTPS://Bad\u00A0", SiteRefusal{not_a_site, "HTTPS://Bad"}},
      {"backslash ends the host", "exa\\mple.com", SiteRefusal{not_a_site, "exa\\mple.com"}},
      {"percent-encoded NUL", "ex%00ample.com", SiteRefusal{not_a_site, "ex%00ample.com"}},
      {"only dots", "...", SiteRefusal{not_a_site, "..."}},
      {"only a wildcard", "*.", SiteRefusal{not_a_site, "*."}},
      {"invalid UTF-8", "ok.com exa\xFFmple.com", SiteRefusal{not_a_site, "exa\uFFFDmple.com"}},
      {"invalid UTF-8 only in a percent escape", "ex%FFample.com", SiteRefusal{not_a_site, "ex%FFample.com"}},
      // The parser ends a host at "\" or an empty ":", after the trailing dots were taken off:
      // what it gives is checked again.
      {"a shared suffix with a dot before an empty port", "github.io.:", SiteRefusal{use_commas, "github.io.:"}},
      {"a word with a dot before an empty port", "localhost.:", SiteRefusal{use_commas, "localhost.:"}},
      {"a dot before a backslash", ".\\", SiteRefusal{not_a_site, ".\\"}},
      {"a site with a dot before a backslash", "example.com.\\x", Sites{"example.com"}},
      {"a site with a dot before an empty port", "example.com.:", Sites{"example.com"}},
  };
  for (const auto& c : cases) {
    // The row's name goes into a failure message; without it a mismatch would not say which row it
    // came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sites_or_refusal(c.text), c.want);
  }
}

// A list the parser gives reads back as itself when the engine joins it with commas and hands it
// over again, so a stored list is never refused with a word the user did not type.
TEST(Sites, AnAcceptedListReadsBackAsItself) {
  // Fixed texts whose sites change when they are read, such as punycode, numeric IPv4 and www
  // forms, which random characters would seldom build.
  std::vector<std::string> texts = {
      "https://www.Example.com/path?q#f http://example.com *.example.com. *.*.EXAMPLE.COM.. www.example.com",
      "ExÄmple.com faß.de 192.168.1.1 0x7f.1 2130706433 example.com:80 alice.github.io bbc.co.uk",
      "www.com www.example.com www.www.example.com example.com.\\x example.com.: a.b.c.",
  };
  // "é" is two bytes in UTF-8 and the loop picks single bytes, so either half can turn up alone
  // and make the text invalid UTF-8.
  const std::string alphabet = "abcx0129.:/@%[]\\*, ;\t\nwé";
  // The standard fixes the output of mt19937 for a given seed, and % is used rather than a
  // distribution, whose results differ between libraries.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
    texts.push_back(std::move(text));
  }
  int accepted = 0;
  for (const auto& text : texts) {
    auto first = sites_or_refusal(text);
    const auto* sites = std::get_if<Sites>(&first);
    // A refused text has no list to read back. An empty list does count as accepted: it joins to
    // "", which must again give an empty list.
    if (sites == nullptr) continue;
    ++accepted;
    std::string joined;
    for (const auto& site : *sites) joined += (joined.empty() ? "" : ",") + site;
    SCOPED_TRACE(testing::PrintToString(text) + " gave " + joined);
    // Comparing the whole variant also catches a list that comes back in another order or with a
    // site dropped.
    EXPECT_EQ(sites_or_refusal(joined), first);
  }
  // Refused texts are skipped above, so a parser that refused everything would pass without one
  // comparison; this bound makes that fail.
  EXPECT_GT(accepted, 1000);
}

// Sets the current language for one test and puts the old one back.
class ScopedLang {
 public:
  // The old language is saved in the initialiser, before the body replaces it. The destructor
  // restores it even when an ASSERT leaves the test early.
  explicit ScopedLang(orbrand_i18n::Lang lang) : previous_(orbrand_i18n::CURRENT.get()) { orbrand_i18n::CURRENT.set(lang); }
  ~ScopedLang() { orbrand_i18n::CURRENT.set(previous_); }

 private:
  orbrand_i18n::Lang previous_;
};

TEST(Sites, RefusalsAreMessagesInTheCurrentLanguage) {
  // Set explicitly, so that the expected English does not depend on the language in force when the
  // test starts.
  ScopedLang english(orbrand_i18n::Lang::En);
  auto sites = orbrand_ipc::parse_sites("example.com, example.org");
  ASSERT_TRUE(sites.ok());
  EXPECT_EQ(*sites, (Sites{"example.com", "example.org"}));

  auto commas = orbrand_ipc::parse_sites("a.com:b.com");
  ASSERT_FALSE(commas.ok());
  EXPECT_EQ(commas.error().to_string(), "«a.com:b.com» is not a website. Separate the sites with commas.");

  // The good site does not save the list, and the message names just the word at fault.
  auto word = orbrand_ipc::parse_sites("example.com nonsense");
  ASSERT_FALSE(word.ok());
  EXPECT_EQ(word.error().to_string(), "«nonsense» is not a website");

  // Guards are destroyed in reverse order: this one puts English back, then the first restores the
  // language from before the test.
  ScopedLang norwegian(orbrand_i18n::Lang::Nb);
  EXPECT_EQ(orbrand_ipc::parse_sites("a.com:b.com").error().to_string(),
            "«a.com:b.com» er ikke et nettsted. Skill nettstedene med komma.");
  // Braces in a typed word must come out as typed and not be taken for a placeholder of the
  // message.
  EXPECT_EQ(orbrand_ipc::parse_sites("{word}").error().to_string(), "«{word}» er ikke et nettsted");
}

// Each shared suffix alone is refused, a site under it is taken, and the suffix is a rule of
// the Public Suffix List as Debian ships it.
TEST(Sites, SharedSuffixes) {
  // The set drops repeats, so 39 counts distinct suffixes; adding or removing one means changing
  // this number too.
  std::set<std::string_view> distinct(orbrand_ipc::shared_suffixes.begin(), orbrand_ipc::shared_suffixes.end());
  EXPECT_EQ(distinct.size(), 39u);
  for (auto suffix : orbrand_ipc::shared_suffixes) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(sites_or_refusal(suffix), (std::variant<Sites, SiteRefusal>(SiteRefusal{not_a_site, std::string(suffix)})));
    EXPECT_EQ(sites_or_refusal("https://www." + std::string(suffix) + "/"),
              (std::variant<Sites, SiteRefusal>(SiteRefusal{not_a_site, "https://www." + std::string(suffix) + "/"})));
    EXPECT_EQ(sites_or_refusal("shop." + std::string(suffix)), (std::variant<Sites, SiteRefusal>(Sites{"shop." + std::string(suffix)})));
  }

  const char* list = "/usr/share/publicsuffix/public_suffix_list.dat";
  std::ifstream file(list);
  if (!file) {
    // FAIL returns from the test, so the skip is reached only outside CI. The checks above have
    // already run by then; a skip leaves out just the comparison with the list.
    if (testing_support::in_ci()) FAIL() << "missing " << list;
    GTEST_SKIP() << "skipped: missing " << list;
  }
  std::set<std::string> lines;
  // Whole lines are stored, so a suffix that appears only inside a longer rule or a comment does
  // not match.
  for (std::string line; std::getline(file, line);) lines.insert(line);
  for (auto suffix : orbrand_ipc::shared_suffixes) {
    EXPECT_TRUE(lines.contains(std::string(suffix))) << suffix << " is not a line of " << list;
  }
}

// Any typed text gives a list or a refusal, never a crash; a list holds only hosts with a dot.
TEST(Sites, RandomTextIsHandled) {
  const std::string alphabet = "abcx0129.:/@%[]\\*, ;\t\nw";
  std::mt19937 random(99);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 30);
    for (int j = 0; j < length; ++j) {
      // About one character in eight is an arbitrary byte, NUL and broken UTF-8 included; the rest
      // come from the alphabet, so that some texts still resemble addresses.
      text += random() % 8 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(testing::PrintToString(text));
    auto outcome = sites_or_refusal(text);
    if (auto* sites = std::get_if<Sites>(&outcome)) {
      // IPv4 addresses pass this too, while a bare word or an IPv6 address would not.
      for (const auto& site : *sites) EXPECT_NE(site.find('.'), std::string::npos);
    }
  }
}

}  // namespace
