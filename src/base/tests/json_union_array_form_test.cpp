// A tagged union can refuse the array form, so that only objects read.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

namespace arrays {

struct Ping {};
struct Say {
  std::string text;
};
// Closed and Open hold the same alternatives but are separate types, because describe is
// specialized per type and each needs its own setting.
struct Closed : std::variant<Ping, Say> {
  using std::variant<Ping, Say>::variant;
};
struct Open : std::variant<Ping, Say> {
  using std::variant<Ping, Say>::variant;
};

}  // namespace arrays

template <>
inline constexpr auto base::json::describe<arrays::Say> = base::json::record("Say", base::json::field("text", &arrays::Say::text));
// Tags pair with the variant's alternatives by position: "ping" is Ping, "say" is Say. Reordering
// one list without the other would swap them.
template <>
inline constexpr auto base::json::describe<arrays::Closed> =
    base::json::tagged_union<arrays::Closed>("Closed", "kind", "ping", "say").without_array_form();
template <>
inline constexpr auto base::json::describe<arrays::Open> =
    base::json::tagged_union<arrays::Open>("Open", "kind", "ping", "say");

namespace {

// Gives the rewritten JSON on success and the error text on failure, so one expected string per
// case covers both.
template <class T>
std::string outcome(std::string_view text) {
  auto read = base::json::read<T>(text);
  return read.ok() ? base::json::write(*read) : read.error().to_string();
}

// Like outcome, but parses to a Value first and reads T from that, which takes the path without
// source positions.
template <class T>
std::string outcome_of_value(std::string_view text) {
  auto value = base::json::Value::parse(text);
  if (!value.ok()) return value.error().to_string();
  auto read = base::json::read_value<T>(*value);
  return read.ok() ? base::json::write(*read) : read.error().to_string();
}

TEST(JsonUnionArrayForm, RefusedWhereTheUnionSaysSo) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view closed;
    std::string_view open;
  };
  // In the array form the tag comes first and the fields follow. For [] Closed fails at the
  // opening bracket, column 1, while Open goes in, finds no tag and fails at column 2. An object
  // may hold its tag anywhere, but it is written first.
  const Case cases[] = {
      {"array with fields", R"(["say","hi"])", "invalid type: sequence, expected internally tagged enum Closed at line 1 column 1",
       R"({"kind":"say","text":"hi"})"},
      {"empty array", "[]", "invalid type: sequence, expected internally tagged enum Closed at line 1 column 1",
       "missing field `kind` at line 1 column 2"},
      {"objects still read", R"({"text":"hi","kind":"say"})", R"({"kind":"say","text":"hi"})", R"({"kind":"say","text":"hi"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome<arrays::Closed>(c.text), c.closed);
    EXPECT_EQ(outcome<arrays::Open>(c.text), c.open);
  }
  // The refusal holds for a parsed Value too, here with no line or column in the message.
  EXPECT_EQ(outcome_of_value<arrays::Closed>(R"(["ping"])"), "invalid type: sequence, expected internally tagged enum Closed");
}

}  // namespace
