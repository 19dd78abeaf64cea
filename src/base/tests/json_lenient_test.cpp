// The lenient reader of outside programs' JSON, in one table: what each member reads as.

#include "base/json_lenient.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace base::json::lenient;

// The lenient readers turn a wrong kind, a missing member or a number out of range into nothing,
// never into an error. Lookups by `member` give a pointer that may be null, while `at` gives a
// value that is null when there is nothing to find, and the typed readers accept both. The tests
// run one document through the readers, then check nested lookups and saturating sums.
TEST(JsonLenient, EachMemberReadsAsItsTypeOrNothing) {
  const Json line = Json::parse(R"({
    "text": "hi", "empty": "", "zero": 0, "seven": 7, "seven_float": 7.0, "half": 7.5, "negative": -3,
    "negative_float": -3.0, "minus_zero": -0.0, "largest": 18446744073709551615, "two_to_64": 1.8446744073709552e19,
    "big_float": 9007199254740992.0, "largest_signed": 9223372036854775807, "two_to_63": 9.223372036854775808e18,
    "lowest_signed": -9223372036854775808, "yes": true, "nothing": null, "list": [1], "inner": {"deep": {"n": 2}}
  })");
  // One row holds what each reader should make of the same member; an empty optional means the
  // reader gives nothing.
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::optional<std::uint64_t> natural;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
  };
  constexpr auto none = std::nullopt;
  // A float counts as an integer when it is whole and fits the target: 7.0 reads as 7, 7.5 does
  // not. The limits are exact: 2^63 fits the unsigned type but not the signed one, and 2^64 is one
  // more than the largest unsigned value, so it reads only as a double.
  const Case cases[] = {
      {"text", "hi", none, none, none},
      {"empty", "", none, none, none},
      {"zero", none, 0, 0, 0.0},
      {"seven", none, 7, 7, 7.0},
      {"seven_float", none, 7, 7, 7.0},  // outside programs write whole numbers as floats
      {"half", none, none, none, 7.5},
      {"negative", none, none, -3, -3.0},
      {"negative_float", none, none, -3, -3.0},
      {"minus_zero", none, 0, 0, -0.0},
      {"largest", none, std::numeric_limits<std::uint64_t>::max(), none, 18446744073709551615.0},
      {"two_to_64", none, none, none, 1.8446744073709552e19},
      {"big_float", none, 9007199254740992u, 9007199254740992, 9007199254740992.0},
      {"largest_signed", none, 9223372036854775807u, std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0},
      {"two_to_63", none, 9223372036854775808u, none, 9.223372036854775808e18},
      {"lowest_signed", none, none, std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
      {"yes", none, none, none, none},
      {"nothing", none, none, none, none},
      {"list", none, none, none, none},
      {"inner", none, none, none, none},
      {"missing", none, none, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json* found = member(line, c.name);
    // The member `nothing` holds null and is still found; a null pointer is kept for the absent
    // name.
    EXPECT_EQ(found == nullptr, c.name == "missing");
    const std::string* text = string_of(found);
    // The pointed-to string is copied into an optional so that a null pointer and an expected
    // `none` can be compared.
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text);
    // The fallback replaces a value that isn't a string, not an empty string: `empty` gives "",
    // while `zero` gives "-".
    EXPECT_EQ(string_or(found, "-"), c.text.value_or("-"));
    EXPECT_EQ(unsigned_of(found), c.natural);
    EXPECT_EQ(unsigned_of(at(line, c.name)), c.natural);
    EXPECT_EQ(signed_of(found), c.integer);
    EXPECT_EQ(number_of(found), c.number);
  }
}

TEST(JsonLenient, PathsAndContainersNeverFail) {
  const Json line = Json::parse(R"({"inner":{"deep":{"n":2}},"list":[1],"text":"x"})");
  EXPECT_EQ(unsigned_of(path(line, {"inner", "deep", "n"})), 2u);
  EXPECT_EQ(unsigned_of(at(at(at(line, "inner"), "deep"), "n")), 2u);
  // The lookup ends at the first missing step instead of failing on the rest of the path.
  EXPECT_EQ(path(line, {"inner", "missing", "n"}), nullptr);
  EXPECT_TRUE(at(line, {"text", "n"}).is_null());  // a string has no members
  // Names aren't taken as array indexes.
  EXPECT_EQ(member(Json::parse("[1]"), "0"), nullptr);
  // The cast selects the overload that takes a pointer, so results of earlier lookups can be
  // passed on without a check.
  EXPECT_EQ(member(static_cast<const Json*>(nullptr), "x"), nullptr);
  EXPECT_NE(object_member(line, "inner"), nullptr);
  EXPECT_EQ(object_member(line, "list"), nullptr);
  EXPECT_NE(array_member(line, "list"), nullptr);
  EXPECT_EQ(array_member(line, "inner"), nullptr);
  EXPECT_TRUE(has_member(line, "text"));
  EXPECT_FALSE(has_member(Json("text"), "text"));
}

TEST(JsonLenient, SumsStopAtTheLargestCount) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_add(most - 1, 1), most);
  // Plain unsigned addition would wrap to 0 here. The line before it reaches the maximum exactly,
  // without overflow.
  EXPECT_EQ(saturating_add(most - 1, 2), most);
  EXPECT_EQ(saturating_add(most, most), most);
  EXPECT_EQ(saturating_add(0, most), most);
}

}  // namespace
