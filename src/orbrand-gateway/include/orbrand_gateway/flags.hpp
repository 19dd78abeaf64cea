#pragma once
// Facts read from text without a model: money amounts, the parties behind mail addresses, the
// values inside a call's arguments, organisation numbers, senders and invoices. The warnings on
// proposals, the fencing of outside text, receipt matching, documents, learning and shadow mode
// all read text through these. None of them fails: a reading that does not fit gives nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json {
class Value;
}

namespace orbrand_gateway {

// The distinct positive amounts written in a text, ascending, in hundredths (øre or cents).
std::vector<std::int64_t> amounts_in(std::string_view text);

namespace flags {

// Consumer mail services, where the domain says nothing about who writes: an address there is
// its own party.
inline constexpr std::array<std::string_view, 16> public_mail_providers = {
    "gmail.com",   "googlemail.com", "outlook.com", "hotmail.com", "hotmail.no",     "live.com",
    "live.no",     "icloud.com",     "me.com",      "mac.com",     "yahoo.com",      "yahoo.no",
    "proton.me",   "protonmail.com", "online.no",   "getmail.no",
};

// One written amount in hundredths: grouped thousands with points, commas or spaces and a
// decimal comma or point all read; three digits after the last mark read as thousands; a sign
// is dropped. Nothing when no digit stands before the mark, or the number leaves 64 bits.
std::optional<std::int64_t> parse_amount(std::string_view written);

// "-" below zero, the whole units with a space before each group of three, "," and exactly two
// decimals: 123456789 → "1 234 567,89", -5 → "-0,05".
std::string pretty_amount(std::int64_t amount);

// The ASCII letters and digits of a text, in lower case.
std::string digits(std::string_view text);

// The bare address of a mailbox (display name allowed) as addresses are compared
// (`orbrand_policy::comparable_address`: "Ola@XN--BLBR-ROAH.NO" is "ola@blåbær.no"); a text that
// is not one mailbox comes back trimmed and in lower case.
std::string bare(std::string_view address);

// Who is behind an address: its domain, or the whole address at a public mail provider, both as
// `bare` compares them. A text that is not a mailbox comes back trimmed and in lower case.
std::string party(std::string_view address);

// The look-alike form of a lower-case domain: "rn" read as "m", "vv" as "w", and the digits 0,
// 1, 3, 5 as the letters o, l, e, s.
std::string looks_like(std::string_view domain);

// Appends, in document order, the mail addresses and links (trailing "." and "," removed; false)
// and then the account numbers and IBANs (true) of every string in the value. Member names are
// not read.
void values(const base::json::Value& value, std::vector<std::pair<std::string, bool>>& out);

// Appends every string value, in document order. Member names are not read.
void strings(const base::json::Value& value, std::vector<std::string>& out);

// One organisation number found in text.
struct OrgMention {
  std::string written;  // as written, white space trimmed
  std::string number;   // its nine digits
  bool valid = false;   // whether its check digit holds
  bool vat = false;     // whether "MVA" (any case) follows it

  friend bool operator==(const OrgMention&, const OrgMention&) = default;
};

// The organisation numbers of the texts, in order of first appearance; a number met again adds
// nothing but its VAT mark.
std::vector<OrgMention> organisations_in(const std::vector<std::string_view>& texts);

// Nine ASCII characters as three groups of three separated by spaces; any other text unchanged.
std::string pretty_organisation(std::string_view number);

// The sender key of a text read from outside: the supplier's organisation number of an EHF
// invoice summary, the party of a first line "From: …", or the one valid organisation number
// the text names.
std::optional<std::string> sender_of(std::string_view text);

// One invoice read from text.
struct Invoice {
  std::string supplier;  // a sender key (see sender_of)
  std::string number;
  std::int64_t amount = 0;  // hundredths

  friend bool operator==(const Invoice&, const Invoice&) = default;
};

// The invoice of an EHF summary, or of a text with an invoice-number label, an amount to pay
// and a known sender.
std::optional<Invoice> invoice_in(std::string_view text);

}  // namespace flags
}  // namespace orbrand_gateway
