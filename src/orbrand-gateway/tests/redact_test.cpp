// National identity numbers: validity, the account-or-identity judgement from the words around a
// number, the replacement walk, the tokens and the JSON walk. Every number here is synthetic
// (months +80, which no person's birth number carries).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_gateway/redact.hpp"
#include "testing/must.hpp"

namespace {

namespace redact = orbrand_gateway::redact;
using orbrand_gateway::has_id_token;

// A std::string, so that the tables below can join it to literals with +.
const std::string R(redact::removal_text);

// Days may carry +40 and months +40 or +80, so day 71 with month 52 reads as 31 December. The rows
// with a bad day or month have check digits that work out, which leaves the date as the sole
// reason for rejection; keep that when adding rows. 29 February passes although 86 is no leap
// year, since the year is not weighed.
TEST(NationalId, Validity) {
  struct Case {
    std::string_view name;
    std::string_view digits;
    bool valid;
  };
  const Case cases[] = {
      {"day 15, month 81", "15818610006", true},
      {"month 92", "15928610044", true},
      {"month 41", "01418610006", true},
      {"month 52", "01528610044", true},
      {"D-number, day 41", "41818610082", true},
      {"D-number, day 71 in a 31-day month", "71528610050", true},
      {"29 February, any year", "29028610058", true},
      {"day 00", "00018610094", false},
      {"month 00", "01008610033", false},
      {"month 13", "01138610051", false},
      {"month 93", "01938610017", false},
      {"30 February", "30028610188", false},
      {"30 February, month +80", "30828610143", false},
      {"day 32", "32018610085", false},
      {"day 72", "72418610051", false},
      {"second check digit wrong", "15818610007", false},
      {"first check digit wrong", "15818610016", false},
      {"ten digits", "1581861000", false},
      {"twelve digits", "158186100060", false},
      {"not digits", "1581861000a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact::is_national_id(c.digits), c.valid);
  }
  // A first check digit that works out to 10 never gives a valid number.
  for (int suffix = 0; suffix < 100; ++suffix) {
    // The nine leading digits give a weighted sum of 221, which leaves 1 when divided by 11, so
    // the first check digit would have to be 10. The two divisions pad the suffix to two digits,
    // so that 7 becomes "07" and the length stays eleven.
    const std::string digits = "158186106" + std::to_string(suffix / 10) + std::to_string(suffix % 10);
    SCOPED_TRACE(digits);
    EXPECT_FALSE(redact::is_national_id(digits));
  }
}

// Each row pins the whole output text and the number of replacements, so a row left unchanged must
// also report 0.
TEST(NationalIds, ReplacesIdentityNumbersAndLeavesAccounts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
    std::size_t count;
  };
  // In the bar row, "bank" is the cell before the first number and keeps it, while "Kari" is the
  // cell before the second, which is replaced. The NUL row needs its literal split, because "\0"
  // followed directly by 15 would be read as one octal escape, and it needs the explicit length
  // 12, because the text would otherwise end at the NUL.
  const Case cases[] = {
      {"alone", "15818610006", R, 1},
      {"in a sentence", "Fnr 15818610006.", "Fnr " + R + ".", 1},
      {"D-number", "41818610082", R, 1},
      {"twelfth digit before", "115818610006", "115818610006", 0},
      {"twelfth digit after", "158186100061", "158186100061", 0},
      {"invalid check digits", "15818610007", "15818610007", 0},
      {"six, space, five", "x 158186 10006 y", "x " + R + " y", 1},
      {"six, hyphen, five", "158186-10006", R, 1},
      {"six, no-break space, five", "158186\u00a010006", R, 1},
      {"with a separator even in an account cell", "Kontonummer: 158186 10006", "Kontonummer: " + R, 1},
      {"separator after the fifth digit", "15818 610006", "15818 610006", 0},
      {"separator after the seventh digit", "1581861 0006", "1581861 0006", 0},
      {"two separators", "158186  10006", "158186  10006", 0},
      {"a tab is no separator", "158186\t10006", "158186\t10006", 0},
      {"twelfth digit after a separated number", "158186 100061", "158186 100061", 0},
      {"label Kontonummer", "Kontonummer: 15818610006", "Kontonummer: 15818610006", 0},
      {"label Fødselsnummer", "Fødselsnummer: 15818610006", "Fødselsnummer: " + R, 1},
      {"label FØDSELSNUMMER", "FØDSELSNUMMER: 15818610006", "FØDSELSNUMMER: " + R, 1},
      {"label a first name", "Kari 15818610006", "Kari " + R, 1},
      {"label with a letter beyond ASCII", "Åse 15818610006", "Åse " + R, 1},
      {"identity label beats an account word after it", "Fnr 15818610006 konto", "Fnr " + R + " konto", 1},
      {"account word after the number", "15818610006 (kontonummer)", "15818610006 (kontonummer)", 0},
      {"identity word after the number is not its label", "ÆØÅ 15818610006 fødselsnummer bank",
       "ÆØÅ 15818610006 fødselsnummer bank", 0},
      {"identity label after letters that grow when lower-cased", "İİİİİİ fnr 15818610006 bank",
       "İİİİİİ fnr " + R + " bank", 1},
      {"the Kelvin sign lowers to k, one byte for three", "\u212AONTO: 15818610006", "\u212AONTO: 15818610006", 0},
      {"lower cases longer and shorter before an identity label", "İ\u212Aİ fnr 15818610006 bank",
       "İ\u212Aİ fnr " + R + " bank", 1},
      {"an account word in the next cell is not read", "Åse 15818610006, bank", "Åse " + R + ", bank", 1},
      {"identity label after capitals beyond ASCII", "ÆØÅ FØDSELSNUMMER 15818610006 bank",
       "ÆØÅ FØDSELSNUMMER " + R + " bank", 1},
      {"full lower case: dotted capital I is not i", "KİD;15818610006", "KİD;" + R, 1},
      {"line above Kontonr", "Kontonr\n15818610006", "Kontonr\n15818610006", 0},
      {"line above Fnr", "Fnr\n15818610006", "Fnr\n" + R, 1},
      {"first line", "15818610006\nKontonr", R + "\nKontonr", 1},
      {"line above names both: identity first", "Fnr og konto\n15818610006", "Fnr og konto\n" + R, 1},
      {"no letters in the label: the line above decides", "Konto\n— 15818610006", "Konto\n— 15818610006", 0},
      {"letters in the label: the line above is not read", "Konto\nÅse 15818610006", "Konto\nÅse " + R, 1},
      {"a letter after a sign beyond ASCII", "Konto\n— Kari 15818610006", "Konto\n— Kari " + R, 1},
      {"only the line directly above", "Konto\n\n15818610006", "Konto\n\n" + R, 1},
      {"semicolon row after a first name", "Kari;15818610006;Oslo", "Kari;" + R + ";Oslo", 1},
      {"semicolon row after KID", "KID;15818610006;Oslo", "KID;15818610006;Oslo", 0},
      {"a cell of its own names the account", "Kari;konto 15818610006", "Kari;konto 15818610006", 0},
      {"tab and bar separate cells", "bank\t15818610006|Kari|15818610197",
       "bank\t15818610006|Kari|" + R, 1},
      {"cells in a comma row", "Konto: 15818610006, fnr: 15818610197", "Konto: 15818610006, fnr: " + R, 1},
      {"the same number twice", "15818610006 og 15818610006", R + " og " + R, 2},
      {"many on one line", "15818610006 15818610197 15928610044", R + " " + R + " " + R, 3},
      {"non-ASCII digits", "١٥٨١٨٦١٠٠٠٦", "١٥٨١٨٦١٠٠٠٦", 0},
      {"NUL before", std::string("\0" "15818610006", 12), std::string("\0", 1) + R, 1},
      {"invalid UTF-8 repaired", "\xff 15818610006", "\uFFFD " + R, 1},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    const auto redacted = redact::national_ids(c.text);
    EXPECT_EQ(redacted.text, c.want);
    EXPECT_EQ(redacted.count, c.count);
  }
}

// The callback writes the replacement itself by appending to out, and the text around the numbers
// is carried over unchanged.
TEST(NationalIds, CallerReplacementGetsTheDigitsWithoutSeparator) {
  std::vector<std::string> met;
  const auto redacted = redact::replace_national_ids(
      "Fnr 158186 10006 og 15818610197.", [&](std::string_view digits, std::string& out) {
        // The digits are copied into met before the token is made, so met.size() is already 1 for
        // the first number and the tokens count from 1. The copy also means that met does not
        // depend on the view after the call.
        met.emplace_back(digits);
        out += redact::token(met.size());
      });
  EXPECT_EQ(redacted.text, "Fnr [national ID #1] og [national ID #2].");
  EXPECT_EQ(redacted.count, 2u);
  // The first number was written "158186 10006", yet it arrives as eleven digits, so a caller can
  // compare numbers however they were spelled.
  EXPECT_EQ(met, (std::vector<std::string>{"15818610006", "15818610197"}));
}

// The ranges are half-open and count scalars. "Åse Kontonummer: " is 17 scalars, so the first
// number is 17 to 28; in UTF-8 bytes it would start at 18, because Å takes two.
TEST(NationalIds, AmongAccountsOnScalarValues) {
  const std::u32string text = U"Åse Kontonummer: 15818610006\nØ 15818610197";
  EXPECT_TRUE(redact::among_accounts(text, 17, 28));
  // The second number: no label of its own apart from "Ø", a letter.
  EXPECT_FALSE(redact::among_accounts(text, 31, 42));
  EXPECT_FALSE(redact::among_accounts(U"15818610006", 0, 11));
  // Indices past the end are held to it rather than read.
  EXPECT_TRUE(redact::among_accounts(U"konto", 9, 99));
}

// Large inputs for the walk: a run far longer than eleven digits, many numbers on one line, and
// many short lines. No time is asserted, but rereading the line for each number would show here,
// as the second text is a single line of 240,000 characters.
TEST(NationalIds, LongTextsOfDigitsAndNumbers) {
  const std::string digits(2'000'000, '7');
  EXPECT_EQ(redact::national_ids(digits).count, 0u);
  std::string line;
  // No word or letter stands on the line and there is no line above, so each of the numbers is
  // replaced.
  for (int i = 0; i < 20000; ++i) line += "15818610006 ";
  EXPECT_EQ(redact::national_ids(line).count, 20000u);
  std::string rows;
  // Each row has "konto" as the cell before its number, so the judgement must be made afresh after
  // each line break and keeps them all.
  for (int i = 0; i < 20000; ++i) rows += "konto;15818610006\n";
  EXPECT_EQ(redact::national_ids(rows).count, 0u);
}

// A token is given as begin, end and number, with the end exclusive: in "see [national ID #3]
// here" it starts at byte 4, is 16 bytes long and ends at 20.
TEST(Tokens, FoundWithByteOffsets) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<redact::Token> want;
  };
  // The number must be at least 1 and fit in 64 bits; one past the largest value yields no token
  // rather than a wrapped number. After a broken start the search must go on inside it: the second
  // "[national ID #" begins at byte 14 and gives the token 14 to 30.
  const Case cases[] = {
      {"one", "see [national ID #3] here", {{4, 20, 3}}},
      {"number 0", "[national ID #0]", {}},
      {"no digits", "[national ID #]", {}},
      {"no closing bracket", "[national ID #12 and more", {}},
      {"plus sign", "[national ID #+5]", {}},
      {"adjacent 7 and 8", "[national ID #7][national ID #8]", {{0, 16, 7}, {16, 32, 8}}},
      {"byte offsets after letters beyond ASCII", "ø[national ID #3]", {{2, 18, 3}}},
      {"a prefix inside a broken token", "[national ID #[national ID #5]", {{14, 30, 5}}},
      {"leading zeros are read", "[national ID #007]", {{0, 18, 7}}},
      {"the largest 64-bit number", "[national ID #18446744073709551615]", {{0, 35, 18446744073709551615u}}},
      {"beyond 64 bits", "[national ID #18446744073709551616]", {}},
      {"another case", "[National ID #5]", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact::tokens_in(c.text), c.want);
  }
  // The writer must produce the very form that tokens_in reads, or tokens put into a text would
  // not be found again.
  EXPECT_EQ(redact::token(42), "[national ID #42]");
  // Pins the length in bytes, so a change to the wording that alters it has to be made here as
  // well.
  EXPECT_EQ(redact::removal_text.size(), 49u);
}

// The search goes through arrays and objects down to the strings, and a string at the top level
// counts too. A token with number 0 is no token here either.
TEST(Tokens, HasIdTokenReadsValuesNotMemberNames) {
  struct Case {
    std::string_view name;
    std::string_view json;
    bool want;
  };
  const Case cases[] = {
      {"only in a member name", R"({"[national ID #1]": "x"})", false},
      {"deep in a value", R"({"a": ["b", {"c": "see [national ID #2]"}]})", true},
      {"a broken token", R"({"a": "[national ID #0]"})", false},
      {"numbers and literals", R"([1, true, null, 2.5])", false},
      {"a bare string", R"("[national ID #9]")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_id_token(MUST(base::json::Value::parse(c.json))), c.want);
  }
  // A default-constructed value holds no text to search, so the answer is false.
  EXPECT_FALSE(has_id_token(base::json::Value()));
  // Nested as deep as the JSON reader allows.
  const std::string deep = std::string(127, '[') + R"({"a": "[national ID #4]"})" + std::string(127, ']');
  EXPECT_TRUE(has_id_token(MUST(base::json::Value::parse(deep))));
}

}  // namespace
