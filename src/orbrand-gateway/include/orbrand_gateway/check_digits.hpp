#pragma once
// The check-digit rules of Norwegian organisation numbers, Norwegian account numbers, IBANs and
// Norwegian payment references (KID). Each takes the number as `flags::digits` gives it and
// answers whether its check digits hold; anything of the wrong form simply fails.

#include <string_view>

namespace orbrand_gateway::flags {

// Nine ASCII digits, the first 8 or 9, the last a MOD11 check digit (weights 3 2 7 6 5 4 3 2).
bool organisation_number_valid(std::string_view number);

// Eleven ASCII digits, the last a MOD11 check digit (weights 5 4 3 2 7 6 5 4 3 2); a remainder
// of 1 leaves no valid check digit.
bool account_number_valid(std::string_view number);

// At least 15 characters whose MOD 97-10 remainder, with the first four moved to the end and
// letters counted A = 10 to Z = 35 in either case, is 1. Any other character counts 0. No
// per-country length or format is checked.
bool iban_valid(std::string_view iban);

// A KID: 2 to 25 ASCII digits whose last is the MOD10 or the MOD11 check digit of the rest.
bool kid_valid(std::string_view digits);
// The two KID rules alone, for digits of any length of at least 2.
bool kid_mod10_fits(std::string_view digits);
bool kid_mod11_fits(std::string_view digits);

}  // namespace orbrand_gateway::flags
