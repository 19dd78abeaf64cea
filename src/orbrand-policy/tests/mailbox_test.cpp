#include "orbrand_policy/mailbox.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "testing/mail_domains.hpp"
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
      // The mapping takes "ẞ" to "ss"; "straße.de" is another domain, which someone else may hold.
      {"ann@STRAẞE.de", "strasse.de", true},
      {"ann@STRAẞE.de", "straße.de", false},
      {"ann@strasse.de", "straße.de", false},
      {"ann@straße.de", "STRASSE.DE", false},
      // Every capital sigma is "σ"; a written "ς" stays another letter.
      {"ann@ΟΔΟΣ.gr", "οδοσ.gr", true},
      {"ann@ΟΔΟΣ.gr", "οδος.gr", false},
      {"ann@gr.ΟΔΟΣ", "gr.οδοσ", true},
      {"ann@gr.ΟΔΟΣ", "gr.οδος", false},
      {"ann@b.Σ1.gr", "*.Σ1.gr", true},
      {"ann@b.σ1.gr", "*.Σ1.gr", true},
      // One domain, however host and rule are written.
      {"ann@blåbær.no", "xn--blbr-roah.no", true},
      {"ann@xn--blbr-roah.no", "blåbær.no", true},
      {"ann@XN--BLBR-ROAH.NO", "*.BLÅBÆR.NO", true},
      {"ann@post.xn--blbr-roah.no", "*.blåbær.no", true},
      {"ann@ｂｌåｂæｒ.ｎｏ", "blåbær.no", true},
      {"ann@blåbær.no", "ｂｌåｂæｒ.ｎｏ", true},
      {"ann@firma.no", "firma。no", true},
      {"ann@firma.no", "firma\u200B.no", true},
      {"ann@firma\u200B.no", "firma.no", true},
      {"ann@blabær.no", "blåbær.no", false},
      // A host or rule no mail can reach is compared as it always was: an older rule still
      // meets the hosts it met.
      {"ann@a_b.no", "a_b.no", true},
      {"ann@A_B.no", "*.a_b.NO", true},
      {"ann@x.a_b.firma.no", "*.firma.no", true},
      {"ann@a_b.no", "ab.no", false},
      {"not an address", "example.com", false},
      {"example.com", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient + " at " + c.rule);
    EXPECT_EQ(at_domain(c.recipient, c.rule), c.want);
  }
}

// The domains of the shared table: what is taken, in the form it is matched in, and what is
// refused, as the command line and the app's settings take them too.
TEST(MailDomain, TheSharedTable) {
  for (const auto& c : testing_support::mail_domain_cases) {
    SCOPED_TRACE(std::string(c.name) + ": «" + std::string(c.typed) + "»");
    const bool taken = !c.reached.empty();
    EXPECT_EQ(valid_rule_domain(c.typed), taken);
    if (!taken) continue;
    EXPECT_EQ(orbrand_policy::comparable_rule_domain(c.typed), c.reached);
    std::string host(c.reached);
    if (host.starts_with("*.")) host = "post." + host.substr(2);
    EXPECT_TRUE(at_domain("ola@" + host, c.typed));
    if (c.typed.starts_with("*.")) continue;
    EXPECT_EQ(orbrand_policy::mail_domain(c.typed), std::optional<std::string>(c.reached));
    EXPECT_TRUE(Mailbox::reachable("post@" + std::string(c.typed)));
  }
}

// Debian's Python IDNA reader (IDNA2008 with the UTS #46 mapping, non-transitional) is the
// oracle: for the shared table, random domains of letters the mapping changes, drops or refuses,
// and the ASCII forms Python makes of those it takes, our form is Python's, or both refuse. Python
// also applies the optional context rules of IDNA2008 for "·", "͵", "׳" and the Arabic-Indic
// digits, which libidn2 leaves out; those letters are not drawn. What IDNA leaves to its caller
// (one label only, a last label of digits, a name over 253 bytes) the script asks itself.
TEST(MailDomain, AgreesWithPythonsIdna) {
  REQUIRE_PYTHON_MODULE("idna");
  std::vector<std::string> domains;
  for (const auto& c : testing_support::mail_domain_cases)
    if (!c.typed.starts_with("*.")) domains.emplace_back(c.typed);
  const std::vector<std::string> letters = {
      "a", "b", "k", "o", "s", "z", "A", "K", "Z", "0", "1", "9", "-", "-", ".", "_", "/", "@", " ", "*",
      "å", "æ", "ø", "é", "ü", "Å", "Æ", "Ø", "ß", "ẞ", "Σ", "σ", "ς", "α", "Ω", "а", "р", "е", "К",
      "\uFF21", "\uFF5A", "\uFF10", "\u200B", "\u00AD", "\u200C", "\u200D", "\u0301", "\u3002",
      "א", "ב", "ب", "ت", "😀", "☃", "\u212A", "ı", "İ", "ﬁ", "Ⅻ", "①", "²", "\u202E", "\u2066"};
  const std::vector<std::string> last_labels = {"no", "com", "de", "gr", "Σ1", "123"};
  std::mt19937 rng(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string domain;
    const int labels = 1 + static_cast<int>(rng() % 4);
    for (int l = 0; l < labels; ++l) {
      if (l) domain += ".";
      const int length = static_cast<int>(rng() % 8);
      for (int k = 0; k < length; ++k) domain += letters[rng() % letters.size()];
    }
    if (rng() % 2) domain += "." + last_labels[rng() % last_labels.size()];
    domains.push_back(std::move(domain));
  }
  std::string input;
  for (const auto& d : domains) input += d + "\n";
  // One line a domain: the form Python reaches (empty when refused), a tab, and its ASCII form.
  auto out = testing_support::python(
      "import idna, sys\n"
      "for text in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    try:\n"
      "        a = idna.encode(text, uts46=True, transitional=False, std3_rules=True).decode('ascii')\n"
      "        labels = a.split('.')\n"
      "        ok = len(a) <= 253 and len(labels) >= 2 and '' not in labels and not labels[-1].isdigit()\n"
      "        u = idna.decode(a) if ok else ''\n"
      "    except (idna.IDNAError, UnicodeError, ValueError):\n"
      "        a, u = '', ''\n"
      "    sys.stdout.buffer.write((u + '\\t' + (a if u else '') + '\\n').encode('utf-8'))\n",
      {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::istringstream lines(out.out);
  std::string line;
  std::size_t n = 0, taken = 0, ascii_forms = 0;
  for (; n < domains.size() && std::getline(lines, line); ++n) {
    SCOPED_TRACE("«" + domains[n] + "» -> «" + line + "»");
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string reached = line.substr(0, tab);
    const std::string ascii = line.substr(tab + 1);
    EXPECT_EQ(orbrand_policy::mail_domain(domains[n]).value_or(std::string()), reached);
    if (reached.empty()) continue;
    ++taken;
    if (ascii == reached) continue;
    ++ascii_forms;
    EXPECT_EQ(orbrand_policy::mail_domain(ascii), std::optional<std::string>(reached));
    std::string upper = ascii;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(orbrand_policy::mail_domain(upper), std::optional<std::string>(reached));
  }
  EXPECT_EQ(n, domains.size());
  // The draw is fixed; these only show that it reaches both sides and the ASCII forms.
  EXPECT_GT(taken, 100u);
  EXPECT_GT(ascii_forms, 50u);
}

}  // namespace
