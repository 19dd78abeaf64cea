/*
 * Runs base::Result through small functions that fail on non-positive input, to show that TRY
 * yields the value or returns the failure to the caller, and that added context goes before the
 * cause.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

base::Result<int> parse_positive(int v) {
  if (v <= 0) return base::fail("not positive");
  return v;
}

base::Result<int> doubled(int v) {
  auto x = TRY(parse_positive(v));
  return x * 2;
}

base::Result<std::unique_ptr<int>> boxed(int v) {
  auto x = TRY_CONTEXT("boxing " + std::to_string(v), parse_positive(v));
  return std::make_unique<int>(x);
}

base::Result<void> check(int v) {
  // The unwrapped int is dropped; what counts is the early return when v is 0 or less.
  TRY(parse_positive(v));
  return {};
}

TEST(Result, TryPassesValuesAndFailures) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).ok());
  EXPECT_EQ(doubled(-1).error().to_string(), "not positive");
  EXPECT_TRUE(check(1).ok());
  EXPECT_FALSE(check(0).ok());
}

TEST(Result, ContextChainsOutermostFirst) {
  auto r = boxed(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "boxing 0");
  EXPECT_EQ(r.error().to_string(), "boxing 0: not positive");
  auto e = base::fail("disk full").context("opening orbrand.db");
  EXPECT_EQ(e.to_string(), "opening orbrand.db: disk full");
  // "disk full" is now the one cause beneath the new message.
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(*boxed(3).value(), 3);  // move-only values pass through TRY
}

}  // namespace
