// The national-ID walk against a plain reading of its rules on generated texts: the walk keeps
// line starts, cells and their lower-cased words between numbers, and this reference
// recomputes everything for every candidate, on scalar values, with ICU's full lower-casing.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "orbrand_gateway/redact.hpp"

namespace {

namespace redact = orbrand_gateway::redact;

// Entries must be in lower case: holds lowers the text first and then looks for them as plain
// substrings, so "fodsels" also finds "Fodselsnr".
constexpr std::array<std::string_view, 12> identity_words = {
    "fnr", "fødsels", "fodsels", "personn", "person nr", "pers.nr",
    "pers. nr", "persnr", "d-nr", "d-numm", "national id", "personal id",
};
constexpr std::array<std::string_view, 8> account_words = {
    "konto", "kto", "bank", "betal", "account", "iban", "giro", "kid",
};

std::u32string scalars(std::string_view text) {
  std::u32string out;
  // decode moves pos forward itself, and bytes it cannot read become the replacement character, so
  // the later indices count scalars, not bytes.
  for (std::size_t pos = 0; pos < text.size();) out += base::utf8::decode(text, pos).value_or(base::utf8::replacement);
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) base::utf8::append(out, c);
  return out;
}

template <std::size_t N>
bool holds(std::u32string_view text, const std::array<std::string_view, N>& words) {
  icu::UnicodeString u;
  for (char32_t c : text) u.append(static_cast<UChar32>(c));
  // The root locale keeps the result independent of the machine's language settings. Full
  // lower-casing turns İ into i plus a combining dot, so "KİD" does not hold "kid", while the
  // Kelvin sign becomes a plain k.
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  for (std::string_view word : words)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

bool backward_separator(char32_t c) { return c == U'\t' || c == U',' || c == U';' || c == U'|'; }

// Takes the number as the half-open range from start to end and answers true when it should be
// left alone as an account number. The order of the checks is the rule: identity word in the
// label, account word in the cell, a letter in the label, and last the neighbouring context.
bool reference_among_accounts(std::u32string_view text, std::size_t start, std::size_t end) {
  std::size_t line_start = start;
  while (line_start > 0 && text[line_start - 1] != U'\n') --line_start;
  std::size_t label_start = start;
  while (label_start > line_start && !backward_separator(text[label_start - 1])) --label_start;
  std::size_t cell_end = end;
  while (cell_end < text.size() && !backward_separator(text[cell_end]) && text[cell_end] != U'\n') ++cell_end;
  const auto label = text.substr(label_start, start - label_start);
  // The cell runs past the number to the next separator or line end, so in "15818610006
  // (kontonummer)" the word behind the number counts, though the label is empty.
  const auto cell = text.substr(label_start, cell_end - label_start);
  if (holds(label, identity_words)) return false;
  if (holds(cell, account_words)) return true;
  // A letter in the label, such as a first name, settles it as no account, and the context is not
  // consulted.
  for (char32_t c : label)
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return false;
  std::u32string_view context;
  // A number in a later cell takes the cell just before it as context, without the separator. A
  // number in the first cell takes the line above, and on the first line the context stays empty,
  // which gives false.
  if (label_start != line_start) {
    std::size_t from = label_start - 1;
    while (from > line_start && !backward_separator(text[from - 1])) --from;
    context = text.substr(from, label_start - 1 - from);
  } else if (line_start > 0) {
    std::size_t from = line_start - 1;
    while (from > 0 && text[from - 1] != U'\n') --from;
    context = text.substr(from, line_start - 1 - from);
  }
  if (holds(context, identity_words)) return false;
  return holds(context, account_words);
}

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

redact::Redacted reference_national_ids(std::string_view input) {
  const std::u32string text = scalars(input);
  std::u32string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A candidate starts only at the first digit of a run, so the tail of a longer run is never
    // tried as a number.
    if (!ascii_digit(text[i]) || (i > 0 && ascii_digit(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::string digits;
    bool separated = false;
    std::size_t j = i;
    while (j < text.size() && digits.size() < 11) {
      if (ascii_digit(text[j])) {
        // At most one separator is accepted, and only after exactly six digits: "158186  10006"
        // stops at its second space with six digits.
        digits += static_cast<char>(text[j++]);
      } else if (digits.size() == 6 && !separated &&
                 (text[j] == U' ' || text[j] == U'-' || text[j] == U'\u00a0')) {
        separated = true;
        ++j;
      } else {
        break;
      }
    }
    // A twelfth digit right after the number rejects it. A separated number skips the account
    // judgement and is replaced even in an account cell.
    const bool identity = digits.size() == 11 && (j == text.size() || !ascii_digit(text[j])) &&
                          redact::is_national_id(digits) && (separated || !reference_among_accounts(text, i, j));
    if (!identity) {
      // Only one scalar is passed on, so a number starting inside the failed candidate is still
      // found: "158186 15818610006" fails at the first digit, then matches after the space.
      out += text[i++];
      continue;
    }
    out += scalars(redact::removal_text);
    ++count;
    i = j;
  }
  return {utf8(out), count};
}

TEST(NationalIdsReference, GeneratedTextsAgree) {
  // Pieces chosen to meet every rule: valid numbers with and without separators, numbers that
  // fail, digits glued on, both kinds of words in both cases, letters whose lower case changes
  // length, signs that are not letters, and every kind of separator.
  static const char* const pieces[] = {
      "15818610006", "15818610197", "158186 10006", "158186-10197", "158186\u00a010006", "15818610007",
      "7", "12", "1158186100061", "Konto", "KONTO", "kto", "Bank", "betal", "IBAN", "giro", "KID", "Kid",
      "Fnr", "FØDSELSNUMMER", "fodselsnr", "Personnummer", "pers. nr", "D-nr", "National ID", "personal id",
      "Kari", "Åse", "İ", "İBAN", "KİD", "FİRMA", "\u212A", "\u212Aonto", "Σ", "—", "…", ":", ".", "-", " ", " ", " ", "  ", "\t", ",",
      ";", "|", "\n", "\n", "\r\n", "\u00a0", "ø", "\xff",
  };
  constexpr std::size_t piece_count = sizeof(pieces) / sizeof(pieces[0]);
  // The fixed seed repeats the same texts on each run with the same standard library, so a
  // mismatch can be reproduced.
  std::mt19937 random(2911);
  int replaced = 0;
  int kept = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(1, 24)(random);
    for (int k = 0; k < length; ++k) text += pieces[std::uniform_int_distribution<std::size_t>(0, piece_count - 1)(random)];
    const auto want = reference_national_ids(text);
    const auto got = redact::national_ids(text);
    ASSERT_EQ(got.text, want.text) << "text: " << text;
    ASSERT_EQ(got.count, want.count) << "text: " << text;
    replaced += got.count > 0;
    // Counts rounds where a valid number's digits are in the text but nothing was replaced, be it
    // for account words or for digits glued on.
    kept += got.count == 0 && text.find("15818610006") != std::string::npos;
  }
  // Both outcomes came up often.
  EXPECT_GT(replaced, 2000);
  // These floors guard against a change to the pieces that leaves the comparison agreeing on texts
  // where little happens.
  EXPECT_GT(kept, 500);
}

}  // namespace
