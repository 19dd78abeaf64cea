// The undo window read from ORBRAND_UNDO_SECONDS.

#include <gtest/gtest.h>

#include "orbrand_gateway/undo.hpp"
#include "testing/must.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_gateway::undo_window_from;

TEST(UndoWindow, FromTheEnvironmentValue) {
  const auto now = MUST(base::Instant::parse_rfc3339("2025-03-01T09:00:00Z"));
  const auto none = std::optional<std::chrono::seconds>();
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::chrono::seconds> want;
  };
  const Case cases[] = {
      {"45", 45s},
      {"+45", 45s},
      {"1", 1s},
      {"0045", 45s},
      {"0", none},
      {"-0", none},
      {"+0", none},
      {"-10", none},
      {"-99999999999999999999999", none},  // past any count, still a negative number
      {std::nullopt, 30s},
      {"", 30s},
      {"+", 30s},
      {"-", 30s},
      {" 30", 30s},
      {"30 ", 30s},
      {"30s", 30s},
      {"abc", 30s},
      {"4 5", 30s},
      {"0x10", 30s},
      {"1e3", 30s},
      {"+-5", 30s},
      {"\xd9\xa3\xd9\xa0", 30s},  // Arabic-Indic digits are not decimal digits here
      {"8000000000", 8000000000s},  // about 250 years on: still an instant
      {"9223372036854775", 30s},  // would end past the year 9999
      {"9223372036854775807", 30s},
      {"99999999999999999999999", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(unset)");
    EXPECT_EQ(undo_window_from(c.text, now), c.want);
  }
}

TEST(UndoWindow, EndsAtTheLastInstant) {
  const auto now = base::Instant::max().minus(10s).value();
  EXPECT_EQ(undo_window_from("10", now), 10s);
  EXPECT_EQ(undo_window_from("11", now), 30s);
}

}  // namespace
