// Money amounts in text, as signed 64-bit counts of hundredths.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/patterns.hpp"

namespace orbrand_gateway {
namespace {

// Converts written money amounts to counts of hundredths and back, and gathers the distinct
// positive amounts of a text in ascending order. amounts_in takes pattern matches, drops fragments
// of longer numbers, trims each match to its digits and passes it to parse_amount. That strips
// white space, splits off a one- or two-digit fraction at the last mark and leaves the rest to
// whole_number, which skips non-digits. The functions share no state.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t max_amount = std::numeric_limits<std::int64_t>::max();

// The ASCII digits of the text as one number; nothing without a digit or beyond 64 bits.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  bool any = false;
  for (char c : text) {
    if (!ascii_digit(c)) continue;
    any = true;
    const int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit of 7 still fits, while 8 lowers the bound to 922337203685477579 and is refused.
    if (value > (max_amount - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Keeps "0", a real zero, apart from text with no digit.
  if (!any) return std::nullopt;
  return value;
}

}  // namespace

namespace flags {

std::optional<std::int64_t> parse_amount(std::string_view written) {
  std::string compact;
  compact.reserve(written.size());
  if (std::all_of(written.begin(), written.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Plain ASCII, as most amounts are (a bank statement's thousands of cells): its white space is
    // the six control and space characters, and nothing needs repair.
    for (const char c : written)
      if (c != ' ' && (c < '\t' || c > '\r')) compact += c;
  } else {
    const std::string text = base::utf8::repair(written);
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t from = pos;
      // decode moves pos past the character, so from to pos spans exactly the bytes to keep or
      // drop.
      const auto cp = base::utf8::decode(text, pos);
      if (cp && base::utf8::is_white_space(*cp)) continue;
      compact.append(text, from, pos - from);
    }
  }

  std::string_view whole = compact;
  std::string_view fraction;
  // Only the last mark can start a fraction, and only with one or two characters after it.
  // "1.234,56" splits into 1.234 and 56, giving 123456; "1.234" has three, so it stays whole and
  // gives 123400.
  const auto mark = compact.find_last_of(".,");
  if (mark != std::string::npos) {
    const std::size_t after = compact.size() - mark - 1;
    if (after == 1 || after == 2) {
      whole = std::string_view(compact).substr(0, mark);
      if (whole.empty()) return std::nullopt;
      fraction = std::string_view(compact).substr(mark + 1);
    }
  }

  const auto units = whole_number(whole);
  if (!units) return std::nullopt;
  std::int64_t hundredths = 0;
  if (fraction.size() == 1) {
    if (!ascii_digit(fraction[0])) return std::nullopt;
    // A single digit counts tenths: "12,5" is 1250.
    hundredths = (fraction[0] - '0') * 10;
  } else if (fraction.size() == 2) {
    // Two ASCII digits only: a sign here ("12.-5") would shift the amount by whole units.
    if (!ascii_digit(fraction[0]) || !ascii_digit(fraction[1])) return std::nullopt;
    hundredths = (fraction[0] - '0') * 10 + (fraction[1] - '0');
  }
  // The same rearranged overflow test, leaving room for the hundredths.
  if (*units > (max_amount - hundredths) / 100) return std::nullopt;
  return *units * 100 + hundredths;
}

std::string pretty_amount(std::int64_t amount) {
  const bool negative = amount < 0;
  // Negated as unsigned because the lowest 64-bit value has no positive signed counterpart.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  const std::string units = std::to_string(magnitude / 100);
  const unsigned cents = static_cast<unsigned>(magnitude % 100);

  std::string out = negative ? "-" : "";
  for (std::size_t i = 0; i < units.size(); ++i) {
    // A space goes in wherever the digits left are a multiple of three: -123456789 becomes "-1 234
    // 567,89".
    if (i > 0 && (units.size() - i) % 3 == 0) out += ' ';
    out += units[i];
  }
  out += ',';
  out += static_cast<char>('0' + cents / 10);
  out += static_cast<char>('0' + cents % 10);
  return out;
}

}  // namespace flags

std::vector<std::int64_t> amounts_in(std::string_view text) {
  std::vector<std::int64_t> amounts;
  flags::each_match(flags::Pattern::amounts_in, text, [&](const flags::Match& match) {
    const std::string_view subject = match.subject();
    const std::size_t start = match.start();
    const std::size_t end = match.end();
    // A fragment of a longer number: "1.234" in "1.234.567,89" read from the wrong end.
    const bool mark_after = end + 1 < subject.size() && (subject[end] == '.' || subject[end] == ',') &&
                            ascii_digit(subject[end + 1]);
    const bool mark_before = start >= 2 && (subject[start - 1] == '.' || subject[start - 1] == ',') &&
                             ascii_digit(subject[start - 2]);
    if (mark_after || mark_before) return true;

    const std::string_view written = match.text();
    const auto first = std::find_if(written.begin(), written.end(), ascii_digit);
    const auto last = std::find_if(written.rbegin(), written.rend(), ascii_digit);
    // Must come before the view is built: without a digit, first is the end and last.base() the
    // beginning, a reversed range.
    if (first == written.end()) return true;
    const auto amount = flags::parse_amount(std::string_view(first, last.base()));
    if (amount && *amount > 0) amounts.push_back(*amount);
    return true;
  });
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(amounts.begin(), amounts.end());
  amounts.erase(std::unique(amounts.begin(), amounts.end()), amounts.end());
  return amounts;
}

}  // namespace orbrand_gateway
