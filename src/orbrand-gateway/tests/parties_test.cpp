// Parties behind addresses, look-alike domains, and the values read from a call's arguments.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_gateway/flags.hpp"
#include "testing/must.hpp"

namespace {

namespace flags = orbrand_gateway::flags;

// Everything else is dropped, including letters and digits outside ASCII: the three Norwegian
// capitals and the Arabic-Indic digit one leave only "12ab".
TEST(Digits, KeepsAsciiLettersAndDigitsInLowerCase) {
  EXPECT_EQ(flags::digits("NO 93-8601.1117947"), "no9386011117947");
  EXPECT_EQ(flags::digits("\u00c6\u00d8\u00c512ab\u0661"), "12ab");
  // An octal escape takes at most three digits, so this is "1", a zero byte and "2". The length is
  // given because the string would otherwise end at the zero byte.
  EXPECT_EQ(flags::digits(std::string("1\0002", 3)), "12");
  EXPECT_EQ(flags::digits(""), "");
}

// `bare` takes the address out of its display name in lower case. `party` goes on to the domain
// when that is a company's, but keeps the whole address at a public provider, where the domain
// says nothing about who is behind it.
TEST(Parties, BareAndParty) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view bare;
    std::string_view party;
  };
  // Only the provider's exact domain counts: gmail.com keeps the whole address, while
  // mail.gmail.com is its own party. Text that is not one address, such as one with two at signs,
  // is trimmed, put in lower case and used whole for both.
  const Case cases[] = {
      {"company domain with a display name", "Kari Nordmann <Kari@Firma.NO>", "kari@firma.no", "firma.no"},
      {"quoted display name", "\"Nordmann, Kari\" <kari@firma.no>", "kari@firma.no", "firma.no"},
      {"public provider: the whole address", "Ola.Nordmann@GMAIL.com", "ola.nordmann@gmail.com",
       "ola.nordmann@gmail.com"},
      {"Norwegian provider", "Ola <ola@Online.no>", "ola@online.no", "ola@online.no"},
      {"a sub-domain of a provider is a company", "ola@mail.gmail.com", "ola@mail.gmail.com", "mail.gmail.com"},
      {"not an address", "  Not An Address \u00a0", "not an address", "not an address"},
      {"two at signs", " A@B@c.no ", "a@b@c.no", "a@b@c.no"},
      {"full Unicode lower case", "\u00c5SE@Firma.no", "\u00e5se@firma.no", "firma.no"},
      // The domain in the form domains are compared in: one party however it is written.
      {"an international domain in its ASCII form", "Kari <Kari@XN--BLBR-ROAH.NO>", "kari@blåbær.no", "blåbær.no"},
      {"full-width letters", "ola@ＦＩＲＭＡ.no", "ola@firma.no", "firma.no"},
      {"a capital sharp s", "ola@STRAẞE.de", "ola@strasse.de", "strasse.de"},
      {"a domain no mail can reach, in lower case as before", "Ola@A_B.NO", "ola@a_b.no", "a_b.no"},
      {"invalid UTF-8 is repaired", "\xffX", "\ufffdx", "\ufffdx"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags::bare(c.text), c.bare);
    EXPECT_EQ(flags::party(c.text), c.party);
  }
}

// Goes through the list itself, so a provider added later is tested without a change here. The
// capital S shows that the address is still put in lower case.
TEST(Parties, EveryPublicProviderKeepsTheWholeAddress) {
  for (std::string_view domain : flags::public_mail_providers) {
    SCOPED_TRACE(domain);
    const std::string address = "Someone@" + std::string(domain);
    EXPECT_EQ(flags::party(address), "someone@" + std::string(domain));
  }
}

// The pairs "rn" and "vv" become "m" and "w", and the digits 0, 1, 3 and 5 become o, l, e and s; 4
// stays.
TEST(LooksLike, ReadsLookAlikeLettersAsTheirModels) {
  struct Case {
    std::string_view domain;
    std::string_view want;
  };
  // Pairs are taken from the left without overlap: "vvv" is "vv" and "v", so "wv", and "rrn" keeps
  // its first r and gives "rm".
  const Case cases[] = {
      {"rnicros0ft.com", "microsoft.com"},
      {"vvells.no", "wells.no"},
      {"rrn.no", "rm.no"},
      {"rnrn", "mm"},
      {"vvv", "wv"},
      {"p4yp41.com", "p4yp4l.com"},
      {"5ecure3.no", "securee.no"},
      {"dnb.no", "dnb.no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(flags::looks_like(c.domain), c.want);
  }
}

// The flag is true for an account and false for an address or a link. Strings are taken in
// document order, but within one string the kinds are sorted: in the body the account stands
// first, yet the address and the link come before it. Accounts keep their written form, points
// included.
TEST(ArgumentValues, AddressesAndLinksThenAccountsPerStringInDocumentOrder) {
  const auto arguments = MUST(base::json::Value::parse(R"({
    "to": "Ola <ola@firma.no>",
    "body": "Konto 8601.11.17947 eller NO9386011117947. Se https://firma.no/faktura, skriv til kari@firma.no.",
    "count": 5,
    "flag": true,
    "none": null,
    "cc": ["a@b.no,", "x"],
    "https://member.name/is-not-read": "plain",
    "8601 11 17947": "member names are not read"
  })"));
  std::vector<std::pair<std::string, bool>> values;
  flags::values(arguments, values);
  const std::vector<std::pair<std::string, bool>> want = {
      {"ola@firma.no", false},
      {"kari@firma.no", false},
      {"https://firma.no/faktura", false},
      {"8601.11.17947", true},
      {"NO9386011117947", true},
      {"a@b.no", false},
  };
  EXPECT_EQ(values, want);

  std::vector<std::string> strings;
  flags::strings(arguments, strings);
  // Here each string comes whole, also "x" and "plain", which hold no value. Numbers, booleans,
  // null and member names are left out.
  const std::vector<std::string> want_strings = {
      "Ola <ola@firma.no>",
      "Konto 8601.11.17947 eller NO9386011117947. Se https://firma.no/faktura, skriv til kari@firma.no.",
      "a@b.no,",
      "x",
      "plain",
      "member names are not read",
  };
  EXPECT_EQ(strings, want_strings);
}

TEST(ArgumentValues, LinksStopAtTheirDelimitersAndLoseTrailingPoints) {
  const base::json::Value text("(https://a.no/x) <http://b.no/y> 'https://c.no/z' \"https://d.no/w\" [https://e.no/v] "
                               "https://f.no/u.,.");
  std::vector<std::pair<std::string, bool>> values;
  flags::values(text, values);
  const std::vector<std::pair<std::string, bool>> want = {
      {"https://a.no/x", false}, {"http://b.no/y", false}, {"https://c.no/z", false},
      {"https://d.no/w", false}, {"https://e.no/v", false}, {"https://f.no/u", false},
  };
  EXPECT_EQ(values, want);
}

// The first fails only by its small letters, as the same number after "NO" is an account in the
// test above. The second has a letter in front and twelve digits where an account has eleven.
TEST(ArgumentValues, LowerCaseIbansAndGluedNumbersAreNotAccounts) {
  const base::json::Value text("no9386011117947 x860111179470 GB82WEST12345698765432");
  std::vector<std::pair<std::string, bool>> values;
  flags::values(text, values);
  const std::vector<std::pair<std::string, bool>> want = {{"GB82WEST12345698765432", true}};
  EXPECT_EQ(values, want);
}

TEST(ArgumentValues, DeepAndOddValuesNeverThrow) {
  // Nested as deep as the JSON reader allows.
  std::string deep;
  // The brackets open 128 lists around one string, and the address must still be found at the
  // bottom.
  for (int i = 0; i < 128; ++i) deep += "[";
  deep += "\"ola@firma.no\"";
  for (int i = 0; i < 128; ++i) deep += "]";
  const auto value = MUST(base::json::Value::parse(deep));
  std::vector<std::pair<std::string, bool>> values;
  flags::values(value, values);
  EXPECT_EQ(values, (std::vector<std::pair<std::string, bool>>{{"ola@firma.no", false}}));

  // A value built in memory may hold bytes that are not UTF-8.
  const base::json::Value broken(std::string_view("ola@firma.no\xff\xfe 8601 11 17947"));
  // Emptied so that the comparison below sees only what the second value gives.
  values.clear();
  flags::values(broken, values);
  // The bad bytes end the address without becoming part of it, and the account after them is still
  // found.
  EXPECT_EQ(values, (std::vector<std::pair<std::string, bool>>{{"ola@firma.no", false}, {"8601 11 17947", true}}));

  std::vector<std::string> strings;
  // Null and a number hold no strings, so both calls leave the list empty.
  flags::strings(base::json::Value(), strings);
  flags::strings(base::json::Value(12), strings);
  EXPECT_TRUE(strings.empty());
}

}  // namespace
