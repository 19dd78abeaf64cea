#pragma once
// One table of mail domains as a user types them (a rule's domain, and after "post@" a bot's mail
// alias): the command line, the app's settings and the policy library are each tested against
// it, so that all three take and refuse the same domains and match them in the same form.

#include <string_view>

namespace testing_support {

struct MailDomainCase {
  std::string_view name;
  std::string_view typed;
  // The form the domain is matched in: a rule of this text is at every host of this form
  // (after "*.", that domain and its sub-domains). Empty: no mail can reach it, and it is refused.
  std::string_view reached;
};

inline constexpr MailDomainCase mail_domain_cases[] = {
    {"plain", "firma.no", "firma.no"},
    {"capitals", "Firma.NO", "firma.no"},
    {"with its sub-domains", "*.firma.no", "*.firma.no"},
    {"digits and a hyphen", "my-firma2.no", "my-firma2.no"},
    {"a label of 63 bytes", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.no",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.no"},
    {"letters outside ASCII", "blåbær.no", "blåbær.no"},
    {"capitals outside ASCII", "BLÅBÆR.NO", "blåbær.no"},
    {"its ASCII form", "xn--blbr-roah.no", "blåbær.no"},
    {"its ASCII form in capitals", "XN--BLBR-ROAH.NO", "blåbær.no"},
    {"full-width letters", "ｂｌåｂæｒ.ｎｏ", "blåbær.no"},
    {"a capital sigma under a wildcard", "*.Σ1.gr", "*.σ1.gr"},
    {"a final sigma stays one", "οδος.gr", "οδος.gr"},
    {"a capital sigma last", "firma.ΟΔΟΣ", "firma.οδοσ"},
    {"a sharp s", "straße.de", "straße.de"},
    {"a capital sharp s, mapped to ss", "STRAẞE.DE", "strasse.de"},
    {"a zero-width space, which the mapping drops", "firma\u200B.no", "firma.no"},
    {"a soft hyphen, which the mapping drops", "fir\u00ADma.no", "firma.no"},
    {"right to left", "مثال.com", "مثال.com"},

    {"an underscore", "a_b.no", ""},
    {"a dotted IP address", "1.2.3.4", ""},
    {"a private address", "10.0.0.1", ""},
    {"a last label of digits", "firma.123", ""},
    {"a path", "firma.no/x", ""},
    {"an address", "post@firma.no", ""},
    {"a label of 64 bytes", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.no", ""},
    {"a name of 258 bytes",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.no",
     ""},
    {"a snowman", "☃.no", ""},
    {"an emoji", "😀.no", ""},
    {"an ASCII form that is no Punycode", "xn--zz.no", ""},
    {"an ASCII form of no valid label", "xn--a.no", ""},
    {"an ASCII form of a letter the mapping changes", "xn--jth.no", ""},
    {"hyphens in third and fourth place", "ab--c.no", ""},
    {"a hyphen first", "-firma.no", ""},
    {"a hyphen last", "firma-.no", ""},
    {"an empty label", "firma..no", ""},
    {"a last dot", "firma.no.", ""},
    {"one label", "firma", ""},
    {"a wildcard over a top-level domain", "*.no", ""},
    {"a wildcard inside", "a.*.no", ""},
    {"a zero-width non-joiner between Latin letters", "firma\u200C.no", ""},
    {"a right-to-left override", "firma\u202E.no", ""},
};

}  // namespace testing_support
