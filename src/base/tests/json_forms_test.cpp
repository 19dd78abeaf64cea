// The switches that make a description stricter than the default reader: an enumeration read
// from strings only, a tagged union read from objects only.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json.hpp"

namespace forms {
// Two enumerations and two unions come in pairs with the same names and shapes, one described with
// the default forms and one with a form switched off. Descriptions are attached per type, so a
// stricter reader needs a type of its own. Each table runs a text through both types with
// `outcome` and compares either the rewritten value or the complete error.
enum class Size { small, large };
enum class StrictSize { small, large };
struct Box {
  std::uint32_t width = 0;
  friend bool operator==(const Box&, const Box&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// Deriving from the variant, instead of naming it with an alias, makes Shape and StrictShape
// distinct types that can have different descriptions. The inherited constructors let them be
// built from an alternative directly.
struct Shape : std::variant<Box, Empty> {
  using std::variant<Box, Empty>::variant;
};
struct StrictShape : std::variant<Box, Empty> {
  using std::variant<Box, Empty>::variant;
};
}  // namespace forms

template <>
inline constexpr auto base::json::describe<forms::Size> = base::json::enumeration<forms::Size>("small", "large");
template <>
inline constexpr auto base::json::describe<forms::StrictSize> =
    base::json::enumeration<forms::StrictSize>("small", "large").without_object_form();
template <>
inline constexpr auto base::json::describe<forms::Box> =
    base::json::record("Box", base::json::field("width", &forms::Box::width));
// `accepts_position` allows the tag to be the index of an alternative in place of its name, so 0
// stands for `box`.
template <>
inline constexpr auto base::json::describe<forms::Shape> =
    base::json::tagged_union<forms::Shape>("Shape", "kind", "box", "empty").accepts_position();
template <>
inline constexpr auto base::json::describe<forms::StrictShape> =
    base::json::tagged_union<forms::StrictShape>("StrictShape", "kind", "box", "empty")
        .accepts_position()
        .without_array_form();

namespace {

// Success and failure share one string, so a table column can hold either. A value is written
// again after reading, which shows how different input forms end up in one output form.
template <class T>
std::string outcome(std::string_view text) {
  auto read = base::json::read<T>(text);
  return read.ok() ? base::json::write(*read) : read.error().to_string();
}

TEST(JsonForms, EnumerationFromStringsOnly) {
  struct Case {
    std::string_view text;
    std::string_view loose;
    std::string_view strict;
  };
  // The loose reader takes an object whose single key is the name, with null or an empty object as
  // its content. The strict one rejects it at the opening brace, column 1. A wrong name fails at
  // its closing quote, column 7 of `"Large"`.
  const Case cases[] = {
      {R"("large")", R"("large")", R"("large")"},
      {R"({"large":null})", R"("large")", "invalid type: map, expected a string at line 1 column 1"},
      {R"({"large":{}})", R"("large")", "invalid type: map, expected a string at line 1 column 1"},
      {"1", "invalid type: integer `1`, expected string or map at line 1 column 1",
       "invalid type: integer `1`, expected a string at line 1 column 1"},
      {R"("Large")", "unknown variant `Large`, expected one of `small`, `large` at line 1 column 7",
       "unknown variant `Large`, expected one of `small`, `large` at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<forms::Size>(c.text), c.loose);
    EXPECT_EQ(outcome<forms::StrictSize>(c.text), c.strict);
  }
}

TEST(JsonForms, TaggedUnionFromObjectsOnly) {
  struct Case {
    std::string_view text;
    std::string_view loose;
    std::string_view strict;
  };
  // The tag may come after the fields on input but is written first. In array form the tag leads
  // and the fields follow in order, so `["box",3]` sets `width` to 3. An empty array fails at its
  // closing bracket, column 2, because no tag was found.
  const Case cases[] = {
      {R"({"width":3,"kind":"box"})", R"({"kind":"box","width":3})", R"({"kind":"box","width":3})"},
      {R"(["box",3])", R"({"kind":"box","width":3})",
       "invalid type: sequence, expected internally tagged enum StrictShape at line 1 column 1"},
      {R"(["empty"])", R"({"kind":"empty"})",
       "invalid type: sequence, expected internally tagged enum StrictShape at line 1 column 1"},
      {"[]", "missing field `kind` at line 1 column 2",
       "invalid type: sequence, expected internally tagged enum StrictShape at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<forms::Shape>(c.text), c.loose);
    EXPECT_EQ(outcome<forms::StrictShape>(c.text), c.strict);
  }

  // Refusing arrays leaves the position tag of an already parsed value alone.
  auto value = base::json::Value::parse(R"({"kind":0,"width":7})");
  ASSERT_TRUE(value.ok());
  // Index 0 selects Box, and `width` is then read as usual.
  auto strict = base::json::read_value<forms::StrictShape>(*value);
  ASSERT_TRUE(strict.ok()) << strict.error().to_string();
  EXPECT_EQ(std::get<forms::Box>(*strict).width, 7u);
}

}  // namespace
