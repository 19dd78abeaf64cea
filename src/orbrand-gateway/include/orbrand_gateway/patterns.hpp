#pragma once
// The eleven regular expressions the text readers share, compiled once per process on first use
// and matched from any thread. Matching works on Unicode text: "\b" is a Unicode word boundary,
// "\s" and "\d" are Unicode classes and "(?i)" folds case the Unicode way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace orbrand_gateway::flags {

enum class Pattern : std::uint8_t {
  amounts_in,           // an amount with two decimals, after a currency word, or before "kr"/"nok"/",-"
  ehf_to_pay,           // group 1: the amount to pay in an EHF invoice summary
  ehf_invoice,          // group 1: the invoice number in that summary
  ehf_supplier,         // group 1: the supplier's organisation number in that summary
  amount_to_pay,        // group 1: an amount after a Norwegian or English "to pay" label
  invoice_number,       // group 1: an invoice number after its label
  organisation_number,  // group 1 after "org…" or "NO", group 2 before "MVA"
  kid,                  // group 1: a KID after its label
  link,                 // a web link
  email,                // a mail address
  account,              // a Norwegian account number or an IBAN in capitals (case-sensitive)
};

// The pattern's source text, as compiled.
std::string_view source(Pattern pattern);

// One match. Spans are byte ranges of the searched text, which is the caller's text when it was
// valid UTF-8 and otherwise the same text with each invalid sequence replaced by U+FFFD.
class Match {
 public:
  Match(std::string_view subject, std::size_t start, std::size_t end,
        std::optional<std::string_view> group1, std::optional<std::string_view> group2)
      : subject_(subject), start_(start), end_(end), groups_{group1, group2} {}

  std::string_view subject() const { return subject_; }
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  std::string_view text() const { return subject_.substr(start_, end_ - start_); }
  // Group 1 or 2; nothing when the group did not take part in the match.
  std::optional<std::string_view> group(int n) const {
    return n == 1 || n == 2 ? groups_[n - 1] : std::nullopt;
  }

 private:
  std::string_view subject_;
  std::size_t start_;
  std::size_t end_;
  std::optional<std::string_view> groups_[2];
};

// Calls `visit` for each match, left to right and not overlapping, until it returns false.
// The match work per call is capped in proportion to the text's length: some patterns backtrack
// over long runs of digits or letters, and a text made of such runs stops giving matches rather
// than holding its thread for minutes. Ordinary text never comes near the cap.
void each_match(Pattern pattern, std::string_view text, const std::function<bool(const Match&)>& visit);

}  // namespace orbrand_gateway::flags
