/*
 * Checks with small tables of cases how a failure is worded, which command words mean serve mode,
 * that command words must be UTF-8, and how a style word picks the log's colour mode. The
 * functions are called directly, with no process started, and the tests share no state, so their
 * order does not matter.
 */
#include "orbrandd/entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orbrandd/logging.hpp"

namespace {

TEST(Entry, ReportsAFailureWithItsCauses) {
  struct Case {
    const char* name;
    base::Error error;
    const char* want;
  };
  const Case cases[] = {
      {"no cause", base::fail("unknown command Serve"), "Error: unknown command Serve\n"},
      {"one cause", base::fail("File name too long").context("binding /tmp/s"),
       "Error: binding /tmp/s\n\nCaused by:\n    File name too long\n"},
      {"causes are numbered from 0", base::fail("disk full").context("opening orbrand.db").context("starting"),
       "Error: starting\n\nCaused by:\n    0: opening orbrand.db\n    1: disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orbrandd::error_report(c.error), c.want);
  }
}

// The first word alone decides, compared byte for byte. What follows is not looked at, so even
// "\xff", which is not UTF-8, leaves the answer true.
TEST(Entry, ServeModeIsNoWordOrServeFirst) {
  struct Case {
    std::vector<std::string> words;
    bool want;
  };
  const Case cases[] = {
      {{}, true},
      {{"serve"}, true},
      {{"serve", "now"}, true},
      {{"serve", "\xff"}, true},
      {{"Serve"}, false},
      {{"serve "}, false},
      {{""}, false},
      {{"bots", "serve"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(orbrandd::serve_mode(c.words), c.want) << ::testing::PrintToString(c.words);
}

TEST(Entry, EveryCommandWordMustBeText) {
  EXPECT_TRUE(orbrandd::check_words({"send", "Åse", "hei på deg"}));
  // A lone \xe9 opens a UTF-8 sequence that the end of the word cuts short. Words are counted from
  // 1, so index 2 is reported as word 3.
  const auto refused = orbrandd::check_words({"send", "bot", "caf\xe9"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "word 3 of the command line is not valid UTF-8 text");
}

TEST(Entry, LogColourFollowsTheStyle) {
  struct Case {
    std::optional<std::string_view> style;
    spdlog::color_mode want;
  };
  const Case cases[] = {
      {"always", spdlog::color_mode::always}, {"never", spdlog::color_mode::never},
      {"Always", spdlog::color_mode::automatic}, {"", spdlog::color_mode::automatic},
      {std::nullopt, spdlog::color_mode::automatic},
  };
  for (const auto& c : cases) EXPECT_EQ(orbrandd::color_mode(c.style), c.want) << c.style.value_or("(unset)");
}

}  // namespace
