#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> entries(char** array) {
  std::vector<std::string> out;
  for (char** entry = array; *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

// A thread of an engine the test started may have loaded the environment's array and be walking it
// in getenv when the test sets a variable: the array it holds keeps every entry it had, however
// many new variables come after it. The variables read back and are gone with their scopes.
TEST(ScopedEnv, NewVariablesLeaveTheArrayAReaderHoldsWhole) {
  const std::vector<std::string> at_start = entries(environ);
  {
    std::deque<testing_support::ScopedEnv> set;
    for (int i = 0; i < 40; ++i) {
      char** held = environ;
      const std::vector<std::string> before = entries(held);
      const std::string name = "ORBRAND_SCOPED_ENV_TEST_" + std::to_string(i);
      set.emplace_back(name.c_str(), std::to_string(i).c_str());
      ASSERT_EQ(entries(held), before) << "after " << name;
      ASSERT_NE(std::getenv(name.c_str()), nullptr);
      EXPECT_EQ(std::string(std::getenv(name.c_str())), std::to_string(i));
    }
    // A variable that was there is replaced and put back in place.
    const testing_support::ScopedEnv again("ORBRAND_SCOPED_ENV_TEST_3", "changed");
    EXPECT_EQ(std::string(std::getenv("ORBRAND_SCOPED_ENV_TEST_3")), "changed");
  }
  EXPECT_EQ(entries(environ), at_start);
}

}  // namespace
