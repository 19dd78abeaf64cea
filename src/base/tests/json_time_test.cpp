/*
 * Reads a record of times and a UUID from JSON and writes it back, comparing the text, then checks
 * that wrongly typed or malformed values are refused.
 */
#include "base/json_time.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct Stamp {
  base::Instant at;
  // Empty stands for JSON null, and is written back as null rather than left out.
  std::optional<base::Instant> until;
  base::Uuid id;
};

}  // namespace

// Must precede the first read or write of Stamp. Fields are written in the order listed here.
template <>
inline constexpr auto base::json::describe<Stamp> = base::json::record(
    "Stamp", base::json::field("at", &Stamp::at), base::json::field("until", &Stamp::until),
    base::json::field("id", &Stamp::id));

namespace {

TEST(JsonTime, InstantAndUuidTravelAsText) {
  const std::string text =
      R"({"at":"2026-03-05T14:30:00.120Z","until":null,"id":"017f22e2-79b0-7cc3-98c4-dc0c0c07398f"})";
  auto stamp = base::json::read<Stamp>(text);
  ASSERT_TRUE(stamp.ok()) << stamp.error().to_string();
  EXPECT_EQ(base::json::write(*stamp), text);
  // Any offset reads; the writer gives UTC with "Z".
  auto shifted = base::json::read<Stamp>(
      R"({"at":"2026-03-05T15:30:00.12+01:00","until":"2026-03-06T00:00:00Z","id":"017F22E2-79B0-7CC3-98C4-DC0C0C07398F"})");
  ASSERT_TRUE(shifted.ok()) << shifted.error().to_string();
  // 15:30:00.12 at +01:00 is 14:30:00.120 UTC, so both texts give the same instant.
  EXPECT_EQ(shifted->at, stamp->at);
  EXPECT_EQ(base::json::write(*shifted),
            R"({"at":"2026-03-05T14:30:00.120Z","until":"2026-03-06T00:00:00Z","id":"017f22e2-79b0-7cc3-98c4-dc0c0c07398f"})");
}

TEST(JsonTime, WrongTypesNameTheExpectedText) {
  auto r = base::json::read<Stamp>(R"({"at":5,"until":null,"id":"017f22e2-79b0-7cc3-98c4-dc0c0c07398f"})");
  ASSERT_FALSE(r.ok());
  // Column 7 is the 5 itself, after the six characters {"at":
  EXPECT_EQ(r.error().to_string(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 7");
  EXPECT_FALSE(base::json::read<Stamp>(R"({"at":"yesterday","until":null,"id":"x"})").ok());
}

}  // namespace
