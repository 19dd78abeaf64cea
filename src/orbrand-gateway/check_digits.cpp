/*
 * Tests numbers against the check digits they carry, using weighted sums modulo 11, a doubling sum
 * modulo 10 and the remainder modulo 97. No state is shared: each public function takes text and
 * answers yes or no. Those for plain digit strings test length and characters first, because the
 * helpers index and subtract without checking.
 */
#include "orbrand_gateway/check_digits.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "base/utf8.hpp"

namespace orbrand_gateway::flags {
namespace {

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int digit(char c) { return c - '0'; }

// The MOD11 check digit over `body` with `weights` applied from its first digit: 11 − r with 11
// read as 0, or -1 when r = 1 leaves no valid digit.
template <std::size_t N>
int mod11_check(std::string_view body, const std::array<int, N>& weights) {
  int sum = 0;
  for (std::size_t i = 0; i < N; ++i) sum += weights[i] * digit(body[i]);
  const int r = sum % 11;
  // No digit equals -1, so callers can compare the result directly and such a number fails.
  if (r == 1) return -1;
  return r == 0 ? 0 : 11 - r;
}

}  // namespace

// The first digit must be 8 or 9. For 900000006 the sum is 3·9 = 27, 27 mod 11 = 5 and 11 − 5 = 6,
// which matches the last digit.
bool organisation_number_valid(std::string_view number) {
  if (number.size() != 9 || !all_ascii_digits(number) || (number[0] != '8' && number[0] != '9')) return false;
  static constexpr std::array<int, 8> weights{3, 2, 7, 6, 5, 4, 3, 2};
  return mod11_check(number, weights) == digit(number[8]);
}

bool account_number_valid(std::string_view number) {
  if (number.size() != 11 || !all_ascii_digits(number)) return false;
  static constexpr std::array<int, 10> weights{5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
  return mod11_check(number, weights) == digit(number[10]);
}

// The first four characters move to the end, letters become two digits (A is 10, Z is 35), and the
// whole number must leave 1 modulo 97. Reducing after every character keeps the value small enough
// for an int at any length.
bool iban_valid(std::string_view iban) {
  std::vector<char32_t> characters;
  characters.reserve(iban.size());
  for (std::size_t pos = 0; pos < iban.size();) characters.push_back(base::utf8::decode(iban, pos).value_or(0));
  // This also guarantees the four characters that the rotation below needs.
  if (characters.size() < 15) return false;
  std::rotate(characters.begin(), characters.begin() + 4, characters.end());
  int remainder = 0;
  for (char32_t c : characters) {
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c >= '0' && c <= '9') {
      remainder = (remainder * 10 + static_cast<int>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      remainder = (remainder * 100 + static_cast<int>(c - 'A') + 10) % 97;
    } else {
      remainder = (remainder * 10) % 97;
    }
  }
  return remainder == 1;
}

bool kid_mod10_fits(std::string_view digits) {
  if (digits.size() < 2 || !all_ascii_digits(digits)) return false;
  int sum = 0;
  bool doubled = true;  // the digit left of the check digit is doubled, then every other one
  for (std::size_t i = digits.size() - 1; i-- > 0;) {
    int value = digit(digits[i]) * (doubled ? 2 : 1);
    // Taking 9 off equals adding the two digits: 7 doubled is 14, which gives 5. For "75" the sum
    // is 5 and 10 − 5 = 5 fits.
    if (value > 9) value -= 9;
    sum += value;
    doubled = !doubled;
  }
  // The outer modulo turns 10 into 0 when the sum is a multiple of ten.
  return (10 - sum % 10) % 10 == digit(digits.back());
}

// Weights run 2 to 7 from the digit left of the check digit and then start again at 2, so any
// length works. For "19" the sum is 2 and 11 − 2 = 9 fits.
bool kid_mod11_fits(std::string_view digits) {
  if (digits.size() < 2 || !all_ascii_digits(digits)) return false;
  int sum = 0;
  int weight = 2;
  for (std::size_t i = digits.size() - 1; i-- > 0;) {
    sum += weight * digit(digits[i]);
    weight = weight == 7 ? 2 : weight + 1;
  }
  const int r = sum % 11;
  // Here the check value would be 10, which is not a single digit.
  if (r == 1) return false;
  return (r == 0 ? 0 : 11 - r) == digit(digits.back());
}

// Passing either scheme is enough, as the number does not say which one it uses.
bool kid_valid(std::string_view digits) {
  if (digits.size() < 2 || digits.size() > 25) return false;
  return kid_mod10_fits(digits) || kid_mod11_fits(digits);
}

}  // namespace orbrand_gateway::flags
