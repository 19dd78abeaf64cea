// Mail addresses reduced to the party behind them, and the forms domains are compared in.

#include <algorithm>
#include <string>

#include "base/utf8.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "text_case.hpp"

namespace orbrand_gateway::flags {
namespace {

std::string trimmed_lower(std::string_view text) {
  // Repair comes first, so that trimming and lower-casing work on valid UTF-8.
  return detail::lower(base::utf8::trim_white_space(base::utf8::repair(text)));
}

// One pass from left to right; what it writes is not searched again. `from` must not be empty, or
// pos would stop advancing and the loop would never end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, from.size()) == from) {
      out += to;
      pos += from.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

}  // namespace

// Keeps ASCII letters as well as digits, so an IBAN retains its country code: "NO12 3456" becomes
// "no123456".
std::string digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string bare(std::string_view address) {
  if (auto mailbox = orbrand_policy::Mailbox::parse(address)) return orbrand_policy::comparable_address(mailbox->address);
  return trimmed_lower(address);
}

// At a public mail provider the domain says nothing about who writes, so the whole address is the
// party; elsewhere all mailboxes of a domain share one.
std::string party(std::string_view address) {
  const auto mailbox = orbrand_policy::Mailbox::parse(address);
  if (!mailbox) return trimmed_lower(address);
  std::string whole = orbrand_policy::comparable_address(mailbox->address);
  std::string domain = whole.substr(whole.rfind('@') + 1);
  const bool public_provider =
      std::find(public_mail_providers.begin(), public_mail_providers.end(), domain) != public_mail_providers.end();
  return public_provider ? whole : domain;
}

// Folds look-alike spellings together: "c0rnpany" becomes "c0mpany", then "company". Honest names
// change too ("barn" gives "bam"), so compare the result with another folded domain.
std::string looks_like(std::string_view domain) {
  std::string out = replace_all(replace_all(domain, "rn", "m"), "vv", "w");
  for (char& c : out) {
    switch (c) {
      case '0': c = 'o'; break;
      case '1': c = 'l'; break;
      case '3': c = 'e'; break;
      case '5': c = 's'; break;
      default: break;
    }
  }
  return out;
}

}  // namespace orbrand_gateway::flags
