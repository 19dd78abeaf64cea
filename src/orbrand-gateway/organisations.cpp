// Organisation numbers, senders and invoices in text read from outside.

#include <algorithm>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "orbrand_gateway/check_digits.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/patterns.hpp"
#include "text_case.hpp"

namespace orbrand_gateway::flags {
namespace {

// Group 1 of the pattern's first match.
std::optional<std::string> first_group(Pattern pattern, std::string_view text) {
  std::optional<std::string> found;
  each_match(pattern, text, [&](const Match& match) {
    if (auto group = match.group(1)) found.emplace(*group);
    // Stops at the first match even when group 1 took no part in it, so the result is then empty.
    return false;
  });
  return found;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether "mva" in any case follows `from`, past any white space.
bool vat_follows(std::string_view subject, std::size_t from) {
  std::size_t pos = from;
  while (pos < subject.size()) {
    std::size_t next = pos;
    const auto cp = base::utf8::decode(subject, next);
    if (!cp || !base::utf8::is_white_space(*cp)) break;
    pos = next;
  }
  // pos never passes the end of subject, so this subtraction cannot wrap around.
  if (subject.size() - pos < 3) return false;
  // digits() lower-cases ASCII letters and drops punctuation, so "MVA" compares equal while "M-V"
  // shrinks to "mv" and fails.
  return digits(subject.substr(pos, 3)) == "mva";
}

}  // namespace

// Gives one entry per distinct number, in order of first appearance across all the texts. A repeat
// can only switch vat on: "123 456 785" followed later by "123456785 MVA" stays one mention, with
// the first spelling and vat set.
std::vector<OrgMention> organisations_in(const std::vector<std::string_view>& texts) {
  std::vector<OrgMention> mentions;
  for (std::string_view text : texts) {
    each_match(Pattern::organisation_number, text, [&](const Match& match) {
      // The pattern has two alternatives: group 1 is a number after an "org" or "NO" prefix, group
      // 2 one followed by MVA.
      const auto group = match.group(1) ? match.group(1) : match.group(2);
      if (!group) return true;
      // The group is a view into the match's subject, so the pointer difference is its byte
      // offset. It must be measured against subject(), because each_match may search a repaired
      // copy instead of text.
      const std::size_t group_end = static_cast<std::size_t>(group->data() - match.subject().data()) + group->size();
      OrgMention mention{std::string(base::utf8::trim_white_space(*group)), digits(*group), false,
                         vat_follows(match.subject(), group_end)};
      const auto known = std::find_if(mentions.begin(), mentions.end(),
                                      [&](const OrgMention& m) { return m.number == mention.number; });
      if (known != mentions.end()) {
        known->vat = known->vat || mention.vat;
        return true;
      }
      mention.valid = organisation_number_valid(mention.number);
      mentions.push_back(std::move(mention));
      return true;
    });
  }
  return mentions;
}

// Turns "123456785" into "123 456 785"; a text of another length comes back unchanged.
std::string pretty_organisation(std::string_view number) {
  // Grouping splits bytes, so only an ASCII text is grouped; anything else would come out
  // broken in the middle of a character.
  const bool ascii = std::all_of(number.begin(), number.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (number.size() != 9 || !ascii) return std::string(number);
  std::string out(number.substr(0, 3));
  out += ' ';
  out += number.substr(3, 3);
  out += ' ';
  out += number.substr(6, 3);
  return out;
}

// Tries the strongest evidence first: the supplier line of an EHF summary, then an address on a
// first line starting with "From:", then an organisation number. A "From:" line without an address
// falls through to the last step.
std::optional<std::string> sender_of(std::string_view text) {
  if (auto supplier = first_group(Pattern::ehf_supplier, text)) return digits(*supplier);

  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view from = "From:";
  if (line.starts_with(from)) {
    std::optional<std::string> address;
    each_match(Pattern::email, line.substr(from.size()), [&](const Match& match) {
      address.emplace(match.text());
      return false;
    });
    if (address) return party(detail::lower(*address));
  }

  const auto mentions = organisations_in({text});
  // Two different numbers leave the sender undecided, even if just one of them is valid; the same
  // number repeated counts once.
  if (mentions.size() == 1 && mentions.front().valid) return mentions.front().number;
  return std::nullopt;
}

std::optional<Invoice> invoice_in(std::string_view text) {
  // The summary written for an EHF invoice; a credit note's does not match and reads on as text.
  auto ehf_number = first_group(Pattern::ehf_invoice, text);
  auto ehf_supplier = first_group(Pattern::ehf_supplier, text);
  auto ehf_to_pay = first_group(Pattern::ehf_to_pay, text);
  if (ehf_number && ehf_supplier && ehf_to_pay) {
    const auto amount = parse_amount(*ehf_to_pay);
    // Once all three EHF parts are present, an unreadable amount ends the search rather than
    // falling back to the free-text patterns.
    if (!amount) return std::nullopt;
    return Invoice{digits(*ehf_supplier), std::move(*ehf_number), *amount};
  }

  std::optional<std::string> number;
  each_match(Pattern::invoice_number, text, [&](const Match& match) {
    std::string_view candidate = *match.group(1);
    while (!candidate.empty() && (candidate.back() == '-' || candidate.back() == '/')) candidate.remove_suffix(1);
    // A word caught after the label, such as "see" in "Invoice number: see below", has no digit
    // and is passed over for the next match.
    if (std::none_of(candidate.begin(), candidate.end(), ascii_digit)) return true;
    number.emplace(candidate);
    return false;
  });
  if (!number) return std::nullopt;

  std::optional<std::int64_t> amount;
  each_match(Pattern::amount_to_pay, text, [&](const Match& match) {
    // The last readable amount wins; an unreadable one leaves the earlier value in place.
    if (auto read = parse_amount(*match.group(1))) amount = read;
    return true;
  });
  if (!amount) return std::nullopt;

  auto supplier = sender_of(text);
  if (!supplier) return std::nullopt;
  // Upper-casing makes "f-102" and "F-102" the same invoice number.
  return Invoice{std::move(*supplier), detail::upper(*number), *amount};
}

}  // namespace orbrand_gateway::flags
