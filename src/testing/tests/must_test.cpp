/*
 * Checks that MUST hands on the value of a good result and turns a failed one, with or without a
 * value type, into a std::runtime_error.
 */
#include "testing/must.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

base::Result<int> number(bool good) {
  if (good) return 7;
  return base::fail("no number").context("reading");
}

base::Result<void> nothing(bool good) {
  if (good) return {};
  return base::fail("broken");
}

TEST(Must, GivesTheValueAndStopsOnAFailureWithItsText) {
  EXPECT_EQ(MUST(number(true)), 7);
  MUST(nothing(true));
  try {
    (void)MUST(number(false));
    FAIL() << "MUST went on after a failure";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("MUST(number(false)) failed at"), std::string::npos) << text;
    // The context stands before the message: "reading" added to "no number" reads "reading: no
    // number".
    EXPECT_NE(text.find("reading: no number"), std::string::npos) << text;
  }
  EXPECT_THROW(MUST(nothing(false)), std::runtime_error);
}

}  // namespace
