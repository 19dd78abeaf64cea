/*
 * Runs text_of over one JSON value after another and compares the flat text it returns for plain
 * values, strings, lists of typed elements and objects.
 */
#include "tavik_provider/text_of.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextOf, Values) {
  struct Case {
    std::string_view json;
    std::string want;
  };
  // An element with empty text still counts as a line, hence the leading newline in its case.
  // Skipped elements add no line at all, so the long mixed list comes down to "kept" with no
  // newlines around it.
  const Case cases[] = {
      {"null", ""},
      {R"("plain text")", "plain text"},
      {R"("")", ""},
      {"[]", ""},
      {R"([{"type":"text","text":"a"},{"type":"image","source":{}},{"type":"text","text":"b"}])", "a\n[image]\nb"},
      {R"([{"type":"text","text":""},{"type":"text","text":"after an empty line"}])", "\nafter an empty line"},
      {R"([{"type":"text","text":5},{"type":"resource"},"loose string",3,null,[],{"text":"no type"},{"type":"text","text":"kept"}])",
       "kept"},
      {R"([{"type":"image"}])", "[image]"},
      {R"([{"type":"Text","text":"case matters"}])", ""},
      {"5", "5"},
      {"-1.5", "-1.5"},
      {"true", "true"},
      {R"({"z":1,"a":["x",{"k":null}]})", R"({"z":1,"a":["x",{"k":null}]})"},
      {R"({"type":"text","text":"an object is not a list"})", R"({"type":"text","text":"an object is not a list"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = base::json::Value::parse(c.json);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(tavik_provider::text_of(*value), c.want);
  }
}

}  // namespace
