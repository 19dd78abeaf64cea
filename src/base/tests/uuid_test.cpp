/*
 * Checks UUID making, parsing and printing against fixed byte patterns, the live clock and random
 * source, and Python's uuid module. The fixed cases pass chosen random bytes to v7_from and
 * v4_from, so the whole text can be compared; the cases on v7() and v4() can check just the
 * version, the variant, the clock range and distinctness. The Python case feeds ids through a
 * child process and reads the answers back in the order they were sent.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "testing/support.hpp"

namespace {

using base::Uuid;

TEST(Uuid, V7ReproducesTheRfcExample) {
  // RFC 9562 Appendix A.6: 2022-02-22T19:22:22Z, rand_a 0xCC3, rand_b 0x18C4DC0C0C07398F.
  const std::uint64_t millis = 0x017F22E279B0;
  // Ties the hexadecimal constant to the date in the example, so a mistyped constant stops the
  // test here rather than showing up as a wrong id.
  ASSERT_EQ(base::Instant::from_unix_millis(millis)->to_rfc3339(), "2022-02-22T19:22:22Z");
  // The ten bytes hold rand_a in the low 12 bits of the first two and rand_b in the rest. 0x0C
  // becomes 0x7C under the version, and 0x18 becomes 0x98 under the variant, which gives the
  // groups 7cc3 and 98c4.
  const Uuid id = Uuid::v7_from(millis, {0x0C, 0xC3, 0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F});
  EXPECT_EQ(id.to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  EXPECT_EQ(id.to_simple(), "017f22e279b07cc398c4dc0c0c07398f");
  EXPECT_EQ(id.version(), 7);
  EXPECT_EQ(id.v7_millis(), millis);

  // The version and variant bits win over whatever the random bytes hold there.
  const Uuid ones = Uuid::v7_from(0xFFFF'FFFF'FFFF'FFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Just the low 48 bits of the time fit, so an oversized time fills the first six bytes with ff
  // and does not spill into the version. Byte 6 becomes 0x7F and byte 8 becomes 0xBF.
  EXPECT_EQ(ones.to_string(), "ffffffff-ffff-7fff-bfff-ffffffffffff");
  const Uuid zeros = Uuid::v7_from(0, {});
  // With time and random bytes all zero, what remains is exactly the bits v7_from sets itself:
  // 0x70 in byte 6 and 0x80 in byte 8.
  EXPECT_EQ(zeros.to_string(), "00000000-0000-7000-8000-000000000000");
}

TEST(Uuid, V4SetsVersionAndVariant) {
  Uuid::Bytes ones;
  ones.fill(0xFF);
  EXPECT_EQ(Uuid::v4_from(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::v4_from({}).to_string(), "00000000-0000-4000-8000-000000000000");
  // The first 48 bits of a version 4 id are random, so reading them as a time is refused.
  EXPECT_EQ(Uuid::v4_from({}).v7_millis(), std::nullopt);

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits of byte 8 must be 10; the six below them are random and are masked out.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    seen.insert(id.to_string());
  }
  // A version 4 id has 122 random bits, so a repeat among 1000 would point to a broken random
  // source, not to chance.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParsesBothFormsInEitherCase) {
  const Uuid want = *Uuid::parse("017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  const char* forms[] = {
      "017f22e2-79b0-7cc3-98c4-dc0c0c07398f",
      "017F22E2-79B0-7CC3-98C4-DC0C0C07398F",
      "017f22e279b07cc398c4dc0c0c07398f",
      "017F22e279B07cc398C4dc0c0c07398F",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_EQ(*id, want);
    // The case and form of the input are not kept: printing gives lower case with hyphens.
    EXPECT_EQ(id->to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  }
  // Parsing does not look at the version or variant, so the nil id is accepted.
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, RefusesMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // The length is checked first and picks the form; then the text is read from the left and the
  // first wrong character is reported, counted from 1. Thus 32 characters with a hyphen inside are
  // taken as the simple form and fail on a digit at 9. The NUL case gives its length explicitly,
  // as the string would otherwise end at the NUL.
  const Case cases[] = {
      {"empty", "", "invalid UUID: expected 36 characters (8-4-4-4-12 with hyphens) or 32 hexadecimal digits, found 0"},
      {"one digit short", "017f22e2-79b0-7cc3-98c4-dc0c0c07398",
       "invalid UUID: expected 36 characters (8-4-4-4-12 with hyphens) or 32 hexadecimal digits, found 35"},
      {"braces", "{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}",
       "invalid UUID: expected 36 characters (8-4-4-4-12 with hyphens) or 32 hexadecimal digits, found 38"},
      {"hyphen moved", "017f22e27-9b0-7cc3-98c4-dc0c0c07398f", "invalid UUID: expected `-` at position 9"},
      {"no hyphens but 36 long", "017f22e279b07cc398c4dc0c0c07398f0000", "invalid UUID: expected `-` at position 9"},
      {"not hex, high digit", "g17f22e2-79b0-7cc3-98c4-dc0c0c07398f", "invalid UUID: expected a hexadecimal digit at position 1"},
      {"not hex, low digit", "017f22e2-79b0-7cc3-98c4-dc0c0c07398z", "invalid UUID: expected a hexadecimal digit at position 36"},
      {"hyphen in the simple form", "017f22e2-79b07cc398c4dc0c0c07398", "invalid UUID: expected a hexadecimal digit at position 9"},
      {"space", "017f22e2-79b0-7cc3-98c4 dc0c0c07398f", "invalid UUID: expected `-` at position 24"},
      {"NUL", std::string("017f22e279b07cc398c4dc0c0c0739\0f", 32), "invalid UUID: expected a hexadecimal digit at position 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.ok()) << id->to_string();
    EXPECT_EQ(id.error().to_string(), c.want);
  }
}

TEST(Uuid, V7CarriesTheClockAndSortsByTime) {
  // Reading the clock on both sides brackets the id's time without assuming how long v7() takes.
  const std::int64_t before = base::Instant::now().unix_millis();
  const Uuid id = Uuid::v7();
  const std::int64_t after = base::Instant::now().unix_millis();
  EXPECT_EQ(id.version(), 7);
  EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
  ASSERT_TRUE(id.v7_millis().has_value());
  EXPECT_GE(static_cast<std::int64_t>(*id.v7_millis()), before);
  EXPECT_LE(static_cast<std::int64_t>(*id.v7_millis()), after);

  // Sort order of bytes and of text follow the millisecond, whatever the random bits.
  std::vector<std::uint64_t> millis = {0, 1, 255, 256, 0xFFFF, 0x10000, 0x017F22E279B0, 0xFFFF'FFFF'FFFF};
  for (std::size_t i = 1; i < millis.size(); ++i) {
    // The hardest case for the order: the earlier id has the largest random bits and the later one
    // the smallest. The step from 255 to 256 carries into the next byte, which would sort wrongly
    // if the time were stored low byte first.
    const Uuid earlier = Uuid::v7_from(millis[i - 1], {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const Uuid later = Uuid::v7_from(millis[i], {});
    EXPECT_LT(earlier, later);
    EXPECT_LT(earlier.to_string(), later.to_string());
  }
}

// Wait (boundedly) for the clock to reach the next millisecond, so two ids never share one.
void next_millisecond() {
  const std::int64_t start = base::Instant::now().unix_millis();
  for (int i = 0; i < 10'000'000 && base::Instant::now().unix_millis() == start; ++i) {
  }
}

// Python's uuid module sees the version and the RFC variant, and the ids of successive
// milliseconds in time order.
TEST(UuidOracle, PythonUuidAgrees) {
  REQUIRE_PYTHON_MODULE("uuid");
  // Prints a line for each id with its version, whether the variant is the RFC one, the top 48 of
  // its 128 bits (the time) and the canonical text, then one word on the order. The set comparison
  // is needed because a sorted list may still hold duplicates.
  const char* script = R"(
import sys, uuid
out = []
lines = sys.stdin.read().split()
ids = []
for text in lines:
    u = uuid.UUID(text)
    ok = u.variant == uuid.RFC_4122
    out.append(f"{u.version} {int(ok)} {u.int >> 80} {u}")
    if u.version == 7:
        ids.append(u)
print("\n".join(out))
print("sorted" if ids == sorted(ids) and len(set(ids)) == len(ids) else "unsorted")
)";
  std::vector<Uuid> ids;
  std::ostringstream input;
  for (int i = 0; i < 50; ++i) {
    // Two ids from the same millisecond would be ordered by their random bits, and the order
    // checks below would fail by chance.
    next_millisecond();
    ids.push_back(Uuid::v7());
  }
  // These must follow the 50 version 7 ids, since the last loop compares the first 50 by index.
  for (int i = 0; i < 20; ++i) ids.push_back(Uuid::v4());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Python reads both forms; give it some of each.
    input << (i % 3 == 0 ? ids[i].to_simple() : ids[i].to_string()) << "\n";
  }
  const auto result = testing_support::python(script, {}, input.str());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (const auto& id : ids) {
    SCOPED_TRACE(id.to_string());
    int version = 0;
    int rfc_variant = 0;
    std::uint64_t millis = 0;
    std::string text;
    ASSERT_TRUE(lines >> version >> rfc_variant >> millis >> text);
    EXPECT_EQ(version, id.version());
    EXPECT_EQ(rfc_variant, 1);
    EXPECT_EQ(text, id.to_string());
    // In a version 4 id those 48 bits are random and v7_millis gives nothing to compare with.
    if (id.version() == 7) {
      EXPECT_EQ(millis, id.v7_millis());
    }
  }
  std::string verdict;
  ASSERT_TRUE(lines >> verdict);
  EXPECT_EQ(verdict, "sorted");
  for (std::size_t i = 1; i < 50; ++i) {
    EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_LT(ids[i - 1].to_string(), ids[i].to_string());
  }
}

}  // namespace
