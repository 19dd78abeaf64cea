// Money amounts: one written amount, every amount in a text, and the written form.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "orbrand_gateway/flags.hpp"

namespace {

using orbrand_gateway::amounts_in;
using orbrand_gateway::flags::parse_amount;
using orbrand_gateway::flags::pretty_amount;

constexpr auto nothing = std::nullopt;

TEST(ParseAmount, ReadsWrittenAmounts) {
  struct Case {
    std::string_view name;
    std::string written;
    std::optional<std::int64_t> want;
  };
  // Amounts are counted in hundredths, so "12,5" is 12 whole units and 5 tenths, 1250, while three
  // digits after the last mark are a group: "1.234.567" gives 123456700. The NUL case passes its
  // length, 6, because a plain C string would end at the NUL. The 0xff case is split into two
  // literals because the 2 would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"space-grouped, decimal comma", "1 234,50", 123450},
      {"point-grouped, decimal comma", "1.234,50", 123450},
      {"comma-grouped, decimal point", "1,234.50", 123450},
      {"three digits after the last mark are thousands", "1.234.567", 123456700},
      {"one decimal counts tens", "12,5", 1250},
      {"no whole part", ",50", nothing},
      {"no digit", "kr", nothing},
      {"empty", "", nothing},
      {"a minus sign is dropped", "-5,00", 500},
      {"no-break space grouping", "1\u00a0250,00", 125000},
      {"narrow no-break space and a tab", "1\u202f250\t,00", 125000},
      {"plain integer", "1250", 125000},
      {"zero", "0,00", 0},
      {"currency words are ignored", "kr 99,90", 9990},
      {"largest whole units that fit", "92233720368547758,07", std::numeric_limits<std::int64_t>::max()},
      {"one hundredth beyond 64 bits", "92233720368547758,08", nothing},
      {"whole number beyond 64 bits", "99999999999999999999999", nothing},
      {"a fraction with a sign is no fraction", "12.-5", nothing},
      {"a fraction with a plus sign", "12.+5", nothing},
      {"a fraction that is one two-byte letter", "12,\u00f8", nothing},
      {"one non-digit byte after the mark", "12,x", nothing},
      {"non-ASCII digits are not digits", "\u0661\u0662,\u0663\u0664", nothing},
      {"NUL bytes are ignored like letters", std::string("1\0002,50", 6), 1250},
      {"invalid UTF-8 is ignored like letters", "1\xff" "2,50", 1250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_amount(c.written), c.want);
  }
}

TEST(AmountsIn, FindsDistinctPositiveAmountsAscending) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::int64_t> want;
  };
  // Results are ordered by value, not by place in the text: the first case meets 1250 before 99
  // yet wants {9900, 125000}, with 1250 once though it is written twice. A longer number that does
  // not read as one amount, such as 3.14.15, must not yield a piece of itself.
  const Case cases[] = {
      {"three forms, one amount twice", "Sum kr 1 250,-, or 1250.00 NOK, or USD 99.", {9900, 125000}},
      {"decimals alone", "Totalt 349,50 i dag", {34950}},
      {"after a sign", "€12 and £7.50 and $3", {300, 750, 1200}},
      {"before kr", "koster 450 kr", {45000}},
      {"no-break space grouping", "kr 12\u00a0500", {1250000}},
      {"fragments of a longer number are skipped", "versjon 3.14.15 og 1,23,45 og 7,50", {750}},
      {"grouped thousands with decimals", "ref 1.234.567.89 end", {123456789}},
      {"zero is not an amount", "kr 0,00", {}},
      {"case-insensitive currency words", "NOK 10 and nok 20 and Kr 30", {1000, 2000, 3000}},
      {"no amounts in prose", "Hei, vi ses i morgen klokka ti.", {}},
      {"non-ASCII digits read as nothing", "kr \u0661\u0662\u0663", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(amounts_in(c.text), c.want);
  }
}

TEST(AmountsIn, BadInputGivesNothingOrWhatReads) {
  // The length 5 keeps the NUL inside the text, so this checks that reading goes on past it to the
  // second amount.
  EXPECT_EQ(amounts_in(std::string("kr 5\0", 5) + "kr 7"), (std::vector<std::int64_t>{500, 700}));
  EXPECT_EQ(amounts_in("kr 5\xff\xfe kr 7"), (std::vector<std::int64_t>{500, 700}));
  // A number too large for 64 bits is left out, not wrapped or cut to what fits.
  EXPECT_EQ(amounts_in("kr 99999999999999999999999"), std::vector<std::int64_t>{});
}

TEST(PrettyAmount, WritesSpaceGroupsAndADecimalComma) {
  struct Case {
    std::int64_t amount;
    std::string_view want;
  };
  // -5 has a whole part of 0, so its sign cannot come from that part. The smallest 64-bit value
  // has no positive counterpart in the type, so negating it before writing the digits would
  // overflow.
  const Case cases[] = {
      {123456789, "1 234 567,89"},
      {99, "0,99"},
      {0, "0,00"},
      {-5, "-0,05"},
      {100000, "1 000,00"},
      {99999, "999,99"},
      {-123456789, "-1 234 567,89"},
      {std::numeric_limits<std::int64_t>::max(), "92 233 720 368 547 758,07"},
      {std::numeric_limits<std::int64_t>::min(), "-92 233 720 368 547 758,08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(pretty_amount(c.amount), c.want);
  }
}

TEST(PrettyAmount, ReadsBackThroughParseAmount) {
  // The amounts are positive because parse_amount drops a minus sign: "-0,05" would come back as
  // 5. The largest is written "9 876 543 210,12", so its grouping spaces have to read back too.
  for (std::int64_t amount : {std::int64_t{1}, std::int64_t{12345}, std::int64_t{987654321012}}) {
    SCOPED_TRACE(amount);
    EXPECT_EQ(parse_amount(pretty_amount(amount)), amount);
  }
}

}  // namespace
