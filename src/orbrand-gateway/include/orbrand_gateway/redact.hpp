#pragma once
// Norwegian national identity numbers (birth numbers, D-numbers and the variants sharing their
// form) in text an agent is about to see, and the numbered tokens that stand in for them.
//
// A candidate is eleven ASCII digits, in a row or as six, one separator (space, hyphen or
// no-break space) and five, with no digit directly before or after. It is an identity number
// when its date fields and both check digits hold and, for eleven digits in a row, the words
// around it do not make it an account or payment number.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {
class Value;
}

namespace orbrand_gateway {
namespace redact {

// What `national_ids` writes in place of a number.
inline constexpr std::string_view removal_text = "[Norwegian national ID number removed by Orbrand]";
// A token is this prefix, the token's number (1 or more, in decimal) and "]".
inline constexpr std::string_view token_prefix = "[national ID #";

// "[national ID #" + n + "]".
std::string token(std::uint64_t n);

// Whether eleven ASCII digits form a valid identity number: day 1 to 31 (41 to 71 for a
// D-number) within the month's days, February always having 29; month 1 to 12, or the same plus
// 40 or 80; both check digits. Any other text is not one.
bool is_national_id(std::string_view eleven_digits);

// Whether eleven digits standing at [start, end) of a text (indices of Unicode scalar values)
// are an account or payment number rather than an identity number, judged from the label before
// them in their cell, the cell itself, and otherwise the previous cell or line.
bool among_accounts(std::u32string_view text, std::size_t start, std::size_t end);

struct Redacted {
  std::string text;
  std::size_t count = 0;  // numbers replaced; the same number twice counts twice
};

// The text with every identity number replaced by `removal_text`. Invalid UTF-8 in the text
// comes back as U+FFFD.
Redacted national_ids(std::string_view text);

// The same walk with the caller's replacement: `replace` gets the eleven digits without the
// separator and appends what stands in their place.
Redacted replace_national_ids(std::string_view text,
                              const std::function<void(std::string_view digits, std::string& out)>& replace);

// A token found in a text: byte offsets of its "[" and just after its "]", and its number.
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint64_t n = 0;

  friend bool operator==(const Token&, const Token&) = default;
};

// The tokens of a text, in text order. A prefix not followed by digits and "]", or whose number
// is 0 or leaves 64 bits, is no token.
std::vector<Token> tokens_in(std::string_view text);

}  // namespace redact

// Whether any string value inside the JSON value holds a token; member names are not read.
bool has_id_token(const base::json::Value& value);

}  // namespace orbrand_gateway
