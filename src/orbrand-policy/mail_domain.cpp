// The one form mail domains are checked and compared in, made by libidn2.
//
// Non-transitional processing, as mail systems and browsers resolve names today: the transitional
// form would map "straße.de" to "strasse.de" and "ς" to "σ", and so let a rule for one domain
// cover mail to another that someone else may hold. The UTS #46 mapping in front of IDNA2008 lets
// a domain written in capitals, in full-width letters or with the ideographic full stop reach the
// domain it names. The form compared is the Unicode one: a look-alike of a known domain stays
// one letter away from it there, where its ASCII form would look nothing like it.

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "base/utf8.hpp"
#include "orbrand_policy/mailbox.hpp"

namespace orbrand_policy {

namespace {

// The longest name DNS carries, written as text without the root's dot.
constexpr std::size_t longest_name = 253;
constexpr std::size_t longest_label = 63;

struct FreeIdn2 {
  void operator()(char* text) const noexcept { idn2_free(text); }
};
using Idn2Text = std::unique_ptr<char, FreeIdn2>;

bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool letter_digit_hyphen(char c) noexcept { return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '-'; }

// What IDNA leaves to its caller, asked of the ASCII form: host-name characters only (UTS #46
// would otherwise pass "_" and "/"), no empty label, the lengths DNS allows, at least two
// labels, and a last label that is not a number, since no top-level domain is one and a dotted
// IP address is no domain.
bool host_name(std::string_view ascii) noexcept {
  if (ascii.empty() || ascii.size() > longest_name) return false;
  std::size_t labels = 0;
  std::string_view label;
  for (std::string_view rest = ascii;;) {
    const auto dot = rest.find('.');
    label = rest.substr(0, dot);
    if (label.empty() || label.size() > longest_label || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), letter_digit_hyphen))
      return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels >= 2 && !std::all_of(label.begin(), label.end(), ascii_digit);
}

// The lower-case form of a domain of ASCII letters, digits, "-" and "." only, in which IDNA
// changes nothing but the case; nothing for any other, and for one with "--" in a label's third
// and fourth place ("xn--…"), which is libidn2's to read. Most domains take this way.
std::optional<std::string> plain_ascii(std::string_view domain) {
  std::string out(domain);
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == '.') {
      if (i - label_start >= 4 && out[label_start + 2] == '-' && out[label_start + 3] == '-') return std::nullopt;
      label_start = i + 1;
      continue;
    }
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!letter_digit_hyphen(c)) return std::nullopt;
  }
  return out;
}

// IDNA2008's ASCII form of a domain after the UTS #46 mapping, non-transitional.
std::optional<std::string> ascii_form(const std::string& domain) {
  char* made = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()), reinterpret_cast<std::uint8_t**>(&made),
                     IDN2_NONTRANSITIONAL) != IDN2_OK)
    return std::nullopt;
  const Idn2Text ascii(made);
  return std::string(ascii.get());
}

// The text in full Unicode lower case when that is compared as the text itself is, else the
// text unchanged: lowering is for keeping and showing, never a change of domain.
std::string lowered_as(std::string_view text, std::string (*compared)(std::string_view)) {
  auto lowered = base::utf8::lower_case(text);
  if (!lowered.ok() || compared(lowered.value()) != compared(text)) return std::string(text);
  return std::move(lowered).value();
}

// libidn2's answer for a domain that is not plain ASCII.
std::optional<std::string> international(std::string_view domain) {
  // libidn2 reads up to the first NUL: the domain checked would not be the one given.
  if (domain.find('\0') != std::string_view::npos || !base::utf8::is_valid(domain)) return std::nullopt;
  const auto ascii = ascii_form(std::string(domain));
  if (!ascii || !host_name(*ascii)) return std::nullopt;
  char* made = nullptr;
  if (idn2_to_unicode_8z8z(ascii->c_str(), &made, 0) != IDN2_OK) return std::nullopt;
  const Idn2Text unicode(made);
  // libidn2 takes an "xn--" label that decodes to a character the mapping would change ("xn--jth"
  // is "⒡", which maps to "(f)"): such a label is no form of any domain, and the way back shows it.
  if (ascii_form(unicode.get()) != ascii) return std::nullopt;
  return std::string(unicode.get());
}

}  // namespace

std::optional<std::string> mail_domain(std::string_view domain) {
  if (auto ascii = plain_ascii(domain)) {
    if (!host_name(*ascii)) return std::nullopt;
    return ascii;
  }
  // The policy compares every rule with every recipient of a call, and a rule preview does so
  // for many calls: the few international domains among them are read by libidn2 once per
  // thread, not once per comparison (some microseconds each). Bounded, and dropped whole when full.
  constexpr std::size_t remembered = 256;
  thread_local std::unordered_map<std::string, std::optional<std::string>> answers;
  if (const auto found = answers.find(std::string(domain)); found != answers.end()) return found->second;
  auto answer = international(domain);
  if (answers.size() >= remembered) answers.clear();
  answers.emplace(domain, answer);
  return answer;
}

std::string comparable_domain(std::string_view domain) {
  if (auto canonical = mail_domain(domain)) return std::move(*canonical);
  return base::utf8::lower_case(domain).value_or(std::string());
}

std::string comparable_address(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return base::utf8::lower_case(address).value_or(std::string());
  return base::utf8::lower_case(address.substr(0, at)).value_or(std::string()) + "@" +
         comparable_domain(address.substr(at + 1));
}

std::string comparable_rule_domain(std::string_view rule_domain) {
  std::string_view rule = base::utf8::trim_white_space(rule_domain);
  if (!rule.starts_with("*.")) return comparable_domain(rule);
  rule.remove_prefix(2);
  return "*." + comparable_domain(rule);
}

std::string lowered_rule_domain(std::string_view rule_domain) {
  return lowered_as(rule_domain, comparable_rule_domain);
}

std::string lowered_address(std::string_view address) { return lowered_as(address, comparable_address); }

}  // namespace orbrand_policy
