// Check digits on public vectors and computed KID tables. The differential test against an
// independent implementation is in stdnum_oracle_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "orbrand_gateway/check_digits.hpp"

namespace {

namespace flags = orbrand_gateway::flags;

TEST(CheckDigits, Iban) {
  struct Case {
    std::string_view iban;
    bool valid;
  };
  const Case cases[] = {
      {"NO9386011117947", true},        // 15 characters, the shortest that may pass
      {"GB82WEST12345698765432", true},
      {"DE89370400440532013000", true},
      {"BE71096123456769", true},
      {"gb82west12345698765432", true},  // read in upper case
      {"NO10860111179471", true},        // no per-country length is checked
      {"NO9386011117974", false},        // two digits swapped
      {"NO3986011117947", false},        // check digits swapped
      {"GB28WEST12345698765432", false},
      {"NO93860111179", false},          // shorter than 15
      {"", false},
      {"NO93 8601 1117 947", false},     // a space counts 0, as any other character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iban);
    EXPECT_EQ(flags::iban_valid(c.iban), c.valid);
  }
}

TEST(CheckDigits, OrganisationNumber) {
  for (std::string_view valid : {"974760673", "923609016", "988077917"}) {
    SCOPED_TRACE(valid);
    EXPECT_TRUE(flags::organisation_number_valid(valid));
  }
  for (std::string_view invalid : {"974760674", "812345679", "97476067", "9747606730", "97476067a", ""}) {
    SCOPED_TRACE(invalid);
    EXPECT_FALSE(flags::organisation_number_valid(invalid));
  }
  // Bodies whose check digit works out to 10 have no valid number at all.
  for (std::string_view body : {"91234567", "91234570"}) {
    for (char last = '0'; last <= '9'; ++last) {
      SCOPED_TRACE(std::string(body) + last);
      EXPECT_FALSE(flags::organisation_number_valid(std::string(body) + last));
    }
  }
}

TEST(CheckDigits, AccountNumber) {
  EXPECT_TRUE(flags::account_number_valid("86011117947"));
  EXPECT_TRUE(flags::account_number_valid("12345678903"));
  EXPECT_FALSE(flags::account_number_valid("86011117948"));
  EXPECT_FALSE(flags::account_number_valid("8601111794"));
  EXPECT_FALSE(flags::account_number_valid("8601.11.17947"));
  // A remainder of 1 leaves no valid check digit.
  for (char last = '0'; last <= '9'; ++last) {
    SCOPED_TRACE(last);
    EXPECT_FALSE(flags::account_number_valid(std::string("1234567892") + last));
  }
}

TEST(CheckDigits, KidByEitherRule) {
  struct Case {
    std::string_view kid;
    bool mod10;
    bool mod11;
  };
  const Case cases[] = {
      {"1000004", false, true},
      {"1000012", false, true},
      {"1000009", true, false},
      {"2345676", true, true},
      {"00", true, true},
      {"1000082", true, false},  // MOD11 remainder 1: no MOD11 digit exists
      {"1000083", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid);
    EXPECT_EQ(flags::kid_mod10_fits(c.kid), c.mod10);
    EXPECT_EQ(flags::kid_mod11_fits(c.kid), c.mod11);
    EXPECT_EQ(flags::kid_valid(c.kid), c.mod10 || c.mod11);
  }
}

TEST(CheckDigits, KidLength) {
  EXPECT_FALSE(flags::kid_valid("0"));
  EXPECT_FALSE(flags::kid_valid(""));
  EXPECT_TRUE(flags::kid_valid(std::string(25, '0')));
  EXPECT_FALSE(flags::kid_valid(std::string(26, '0')));
  EXPECT_FALSE(flags::kid_valid("12a4"));
}

}  // namespace
