#include "orbrand_policy/mailbox.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_policy::at_domain;
using orbrand_policy::Mailbox;
using orbrand_policy::valid_rule_domain;

TEST(Mailbox, AcceptsOneAddress) {
  struct Case {
    std::string text;
    std::string name;
    std::string address;
  };
  const Case cases[] = {
      {"ann@example.com", "", "ann@example.com"},
      {"  ann@example.com \t\n", "", "ann@example.com"},
      {"\u00A0\u3000ann@example.com\u2028", "", "ann@example.com"},
      {R"("Smith, Ann \"Boss\"" <ann@example.com>)", R"(Smith, Ann "Boss")", "ann@example.com"},
      {R"("ann@example.com" <ann@example.com>)", "ann@example.com", "ann@example.com"},
      {R"("a\\b \<c\> \é" <ann@example.com>)", R"(a\b <c> é)", "ann@example.com"},
      {R"("" <ann@example.com>)", "", "ann@example.com"},
      {"<ann@example.com>", "", "ann@example.com"},
      {"  <  ann@example.com  >  ", "", "ann@example.com"},
      {"Ann Smith <ann@example.com>", "Ann Smith", "ann@example.com"},
      {"  Ann (work)\u00A0Smith   <Ann.Smith@Example.COM>", "Ann (work)\u00A0Smith",
       "Ann.Smith@Example.COM"},
      {"ann..lee@example..com", "", "ann..lee@example..com"},
      {"Åse Ødegård <åse@eksempel.no>", "Åse Ødegård", "åse@eksempel.no"},
      {"ann+tag@例え.テスト", "", "ann+tag@例え.テスト"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Mailbox::parse(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->address, c.address);
    EXPECT_TRUE(Mailbox::valid_email(got->address));
  }
}

TEST(Mailbox, RefusesWhatIsNotOneAddress) {
  const std::string cases[] = {
      "",
      " \t ",
      "Smith, Ann <ann@example.com>",             // unquoted comma
      "ann@example.com <ann@example.com>",        // unquoted name holding an at sign
      "Ann: <ann@example.com>",                   // unquoted colon
      R"(Ann\ <ann@example.com>)",                // unquoted backslash
      R"("Ann <ann@example.com>)",                // closing quote missing
      R"("Ann\" <ann@example.com>)",              // ends inside the quotes with a lone backslash
      R"(" <ann@example.com>)",                   // a lone quote
      R"("A"B" <ann@example.com>)",               // unescaped quote inside
      R"("a<b" <ann@example.com>)",               // unescaped "<" inside the quotes
      R"("a>b" <ann@example.com>)",               // unescaped ">" inside the quotes
      R"(Ann "B" <ann@example.com>)",             // quote not at the start
      "ann@example.com>",                         // ends with ">" without "<"
      "Ann < Lee <ann@example.com>",              // unquoted "<" in the display part
      "Ann\tLee <ann@example.com>",               // a tab is a control character
      "Ann\u0085Lee <ann@example.com>",           // so is U+0085 inside the text
      std::string("Ann\0Lee <ann@example.com>", 25),
      "Ann <ann@example.com> x",                  // text after the brackets
      "<>",
      "Ann <>",
      "ann@example",                              // domain without a dot
      ".ann@example.com",
      "ann.@example.com",
      "@example.com",
      "ann@",
      "ann@.example.com",
      "ann@example.com.",
      "ann@@example.com",
      "ann@ex@ample.com",
      "ann lee@example.com",
      "ann\u2003lee@example.com",
      "ann@example.com, bob@example.com",
      "<ann@example.com> <bob@example.com>",
      "ann@ex\xFF" "ample.com",                   // invalid UTF-8
      "\"\xC3\" <ann@example.com>",               // invalid UTF-8 in the name
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Mailbox::parse(text).has_value());
    EXPECT_FALSE(at_domain(text, "example.com"));
  }
}

TEST(Mailbox, ValidEmailRefusesEachForbiddenCharacterInEachPart) {
  EXPECT_TRUE(Mailbox::valid_email("ann@example.com"));
  EXPECT_FALSE(Mailbox::valid_email(" ann@example.com"));
  EXPECT_FALSE(Mailbox::valid_email("Ann <ann@example.com>"));
  EXPECT_FALSE(Mailbox::valid_email("ann.example.com"));
  for (std::string c : {"@", "<", ">", "(", ")", "[", "]", ",", ";", ":", "\\", "\"", " ", "\u00A0",
                        "\x7F", "\u0080", "\x01"}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Mailbox::valid_email("an" + c + "n@example.com"));
    EXPECT_FALSE(Mailbox::valid_email("ann@exa" + c + "mple.com"));
  }
  for (std::string c : {"!", "#", "$", "%", "&", "'", "*", "+", "/", "=", "?", "^", "_", "`", "{",
                        "|", "}", "~", "-", "é", "\u200B"}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(Mailbox::valid_email("an" + c + "n@exa" + c + "mple.com"));
  }
}

// What the user sets is held to a domain that mail can go to; an address from outside only to
// valid_email, which takes two dots in a row.
TEST(Mailbox, ValidDomainsRuleDomainsAndReachableAddresses) {
  struct Case {
    std::string domain;
    bool domain_valid;
    bool rule_valid;  // as a rule's domain
  };
  const Case cases[] = {
      {"firma.no", true, true},
      {"mail.firma.no", true, true},
      {"blåbær.no", true, true},
      {"xn--blbr-qoa4a.no", true, true},
      {"my-firma.no", true, true},
      {"*.firma.no", false, true},
      {" firma.no ", false, true},  // a rule is trimmed first
      {"firma..no", false, false},
      {"-firma.no", false, false},
      {"firma-.no", false, false},
      {"firma.-no", false, false},
      {"a.*.no", false, false},
      {"*.*.no", false, false},
      {"*.", false, false},
      {"*.no", false, false},
      {".firma.no", false, false},
      {"firma.no.", false, false},
      {"firma", false, false},
      {"fir ma.no", false, false},
      {"firma.no,", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("«" + c.domain + "»");
    EXPECT_EQ(Mailbox::valid_domain(c.domain), c.domain_valid);
    EXPECT_EQ(valid_rule_domain(c.domain), c.rule_valid);
    EXPECT_EQ(Mailbox::reachable("post@" + c.domain), c.domain_valid);
  }
  EXPECT_TRUE(Mailbox::valid_email("a@firma..no"));
  EXPECT_FALSE(Mailbox::reachable("a@firma..no"));
  EXPECT_FALSE(Mailbox::reachable("firma.no"));
  EXPECT_FALSE(Mailbox::reachable("a@b@firma.no"));
}

TEST(AtDomain, ComparesLoweredHostWithRuleDomain) {
  struct Case {
    std::string recipient;
    std::string rule;
    bool want;
  };
  const Case cases[] = {
      {"ann@example.com", "example.com", true},
      {"Ann <Ann@Example.COM>", "example.com", true},
      {"ann@example.com", "Example.COM", true},
      {"ann@example.com", " \u00A0example.com\t", true},
      {"ann@example.com", "*.example.com", true},
      {"ann@mail.example.com", "*.example.com", true},
      {"ann@a.b.mail.example.com", "*.Example.com", true},
      {"ann@badexample.com", "*.example.com", false},
      {"ann@mail.example.com", "example.com", false},
      {"ann@example.com.evil.org", "*.example.com", false},
      {"ann@example.com", "", false},
      {"ann@example.com", "  ", false},
      {"ann@example.com", "*.", false},
      {"ann@example.com", "*", false},
      {"ann@example.com", "@example.com", false},
      {"ann@example.com", "*.*.com", false},
      {"ann@ÅSE.no", "åse.no", true},
      // The rule is lowered in full as the host is: one in capitals outside ASCII still applies.
      {"ann@åse.no", "ÅSE.no", true},
      {"ann@Åse.no", "Åse.no", true},
      {"ann@blåbær.no", "BLÅBÆR.NO", true},
      {"ann@mail.BLÅBÆR.no", "*.BLÅBÆR.NO", true},
      {"ann@ΟΔΟΣ.gr", "ΟΔΟΣ.GR", true},
      {"ann@mail.ÅSE.no", "*.åse.no", true},
      {"ann@\u212Aelvin.com", "kelvin.com", true},  // KELVIN SIGN lowercases to ASCII k
      {"ann@İSTANBUL.tr", "i\u0307stanbul.tr", true},
      {"ann@İSTANBUL.tr", "istanbul.tr", false},
      {"ann@STRASSE.de", "strasse.de", true},
      {"ann@STRAẞE.de", "straße.de", true},
      // Final sigma: "." is case-ignorable, so a sigma before ".gr" is not final.
      {"ann@ΟΔΟΣ.gr", "οδοσ.gr", true},
      {"ann@ΟΔΟΣ.gr", "οδος.gr", false},
      {"ann@gr.ΟΔΟΣ", "gr.οδος", true},
      {"ann@ΟΔΟΣ-x.gr", "οδος-x.gr", true},
      {"not an address", "example.com", false},
      {"example.com", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient + " at " + c.rule);
    EXPECT_EQ(at_domain(c.recipient, c.rule), c.want);
  }
}

// Debian's Python lowercases with full Unicode case mapping, final sigma included: our host
// lowering must give the same text for every host.
TEST(AtDomain, HostLoweringAgreesWithPython) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<std::string> hosts = {
      "ΟΔΟΣ.gr",      "ΣΑΣ.ΣΑΣ.gr", "Σ.gr",       "ΑΣ'Β.gr",   "ΑΣ-.gr",        "İSTANBUL.tr",
      "ISTANBUL.tr",  "STRAẞE.de",  "Straße.DE",  "ǅUNGLA.hr", "\u212Aelvin.com", "\u2126mega.gr",
      "\u212Bngstrom.se", "ΐΰ.gr",  "𐐀𐐁.org",   "ԱՐՄ.am",    "ⰀⰁ.bg",         "ＡＢＣ.jp",
      "Ꭰ.us",         "ꭰ.us",       "ΆΈΉ.gr",     "ÀÉÎÕÜ.fr",  "ĲSSEL.nl",      "MAßE.de",
  };
  // Random hosts from cased letters of long-stable blocks, Σ often, to exercise the context rules.
  const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x41, 0x5A},    {0xC0, 0xD6},   {0xD8, 0xDE},   {0x100, 0x17F},  {0x391, 0x3A9},
      {0x3B1, 0x3C9},  {0x400, 0x44F}, {0x531, 0x556}, {0x10A0, 0x10C5}, {0x1E00, 0x1EFF},
      {0x1F08, 0x1F6F}, {0x10400, 0x10427}};
  std::mt19937 rng(20240611);
  for (int i = 0; i < 400; ++i) {
    std::string host;
    const int labels = 2 + static_cast<int>(rng() % 3);
    for (int l = 0; l < labels; ++l) {
      if (l) host += rng() % 5 == 0 ? "-." : ".";
      const int letters = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < letters; ++k) {
        if (rng() % 4 == 0) {
          base::utf8::append(host, 0x3A3);  // Σ
          continue;
        }
        const auto& [lo, hi] = ranges[rng() % ranges.size()];
        base::utf8::append(host, lo + static_cast<char32_t>(rng() % (hi - lo + 1)));
      }
    }
    hosts.push_back(host);
  }
  std::string input;
  for (const auto& h : hosts) input += h + "\n";
  auto out = testing_support::python(
      "import sys\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').splitlines():\n"
      "    sys.stdout.buffer.write(line.lower().encode('utf-8') + b'\\n')\n",
      {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::istringstream lines(out.out);
  std::string lowered;
  std::size_t n = 0;
  for (; n < hosts.size() && std::getline(lines, lowered); ++n) {
    SCOPED_TRACE(hosts[n] + " -> " + lowered);
    ASSERT_TRUE(Mailbox::valid_email("x@" + hosts[n]));
    EXPECT_TRUE(at_domain("x@" + hosts[n], lowered));
  }
  EXPECT_EQ(n, hosts.size());
}

}  // namespace
