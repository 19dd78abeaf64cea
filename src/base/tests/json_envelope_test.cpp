// The toolkit's envelope pieces: unions whose tag and content stand apart, newtypes, pairs,
// texts read part by part with kept duplicates, and the log rendering of reader errors.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_held.hpp"
#include "base/json_inspect.hpp"
#include "base/json_union.hpp"

namespace sample {

// These tests pin down how the JSON toolkit writes and reads tagged unions, newtypes and pairs,
// and what its errors say. The sample types carry no JSON code of their own: a `describe`
// specialization for a type drives both directions, and the descriptions nest, so reading a Box
// passes through the pair, then Outcome, then Good or Bad. Most tests walk a table of texts and
// compare whole strings, so a change of wording, member order or column shows up at once. Later
// tests parse into `base::json::Held`, which answers questions about a text through value handles,
// and check that errors have a second, quote-free form for logs.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
struct Say {
  std::string data;
  friend bool operator==(const Say&, const Say&) = default;
};
// With optional content, a null `data` and an absent `data` both read as the empty Maybe, whereas
// an absent `data` for Say is an error.
struct Maybe {
  std::optional<std::string> data;
  friend bool operator==(const Maybe&, const Maybe&) = default;
};
// The content may be an arbitrary JSON value, which is why null needs an explicit refusal in the
// description below.
struct Held {
  base::json::Value data;
  friend bool operator==(const Held&, const Held&) = default;
};
using Message = std::variant<Point, Quit, Say, Maybe, Held>;

struct Good {
  std::string text;
  friend bool operator==(const Good&, const Good&) = default;
};
struct Bad {
  std::string text;
  friend bool operator==(const Bad&, const Bad&) = default;
};
using Outcome = std::variant<Good, Bad>;

struct Box {
  std::vector<std::pair<std::string, Outcome>> checks;
  std::optional<double> ratio;
  friend bool operator==(const Box&, const Box&) = default;
};

}  // namespace sample

template <>
inline constexpr auto base::json::describe<sample::Point> =
    base::json::record("Point", base::json::field("x", &sample::Point::x), base::json::field("y", &sample::Point::y));
template <>
inline constexpr auto base::json::describe<sample::Say> = base::json::newtype(&sample::Say::data);
template <>
inline constexpr auto base::json::describe<sample::Maybe> = base::json::newtype(&sample::Maybe::data);
// A plain Value would accept null as content. `refusing_null` turns that into an error, and its
// argument supplies the words after "expected" in the message.
template <>
inline constexpr auto base::json::describe<sample::Held> =
    base::json::newtype(&sample::Held::data).refusing_null("struct Held");
// After the union's name come the tag member, the content member, and then the variant names in
// the order of the alternatives in Message. Reordering the variant without reordering these names
// would attach the wrong name to a type.
template <>
inline constexpr auto base::json::describe<sample::Message> = base::json::adjacently_tagged<sample::Message>(
    "Message", "type", "data", "point", "quit", "say", "maybe", "held_value");
template <>
inline constexpr auto base::json::describe<sample::Good> = base::json::newtype(&sample::Good::text);
template <>
inline constexpr auto base::json::describe<sample::Bad> = base::json::newtype(&sample::Bad::text);
// Here the tag is the single key of an object, as in `{"Good":"3 new"}`. Good and Bad have the
// same shape, so the key alone tells them apart.
template <>
inline constexpr auto base::json::describe<sample::Outcome> =
    base::json::externally_tagged<sample::Outcome>("Outcome", "Good", "Bad");
// Fields are written in the order listed here, so `checks` precedes `ratio` in the expected texts.
template <>
inline constexpr auto base::json::describe<sample::Box> = base::json::record(
    "Box", base::json::field("checks", &sample::Box::checks), base::json::field("ratio", &sample::Box::ratio));

namespace {

using namespace sample;

TEST(JsonAdjacentlyTagged, WritesTagThenContentAndReadsEitherOrder) {
  // Quit has no content and leaves `data` out, while an empty Maybe still writes `data` as null.
  // The Held case lists `b` before `a` to show that the order of members survives the round trip.
  const std::pair<Message, std::string> cases[] = {
      {Point{1, -2}, R"({"type":"point","data":{"x":1,"y":-2}})"},
      {Quit{}, R"({"type":"quit"})"},
      {Say{"hi"}, R"({"type":"say","data":"hi"})"},
      {Maybe{}, R"({"type":"maybe","data":null})"},
      {Held{base::json::Value::parse(R"({"b":1,"a":[2]})").value()}, R"({"type":"held_value","data":{"b":1,"a":[2]}})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base::json::write(value), text);
    EXPECT_EQ(base::json::read<Message>(text).value(), value);
  }
  // The content comes before the tag here, so it can't be interpreted until `type` has been found.
  // The unknown member `x` between them is skipped.
  EXPECT_EQ(base::json::read<Message>(R"({"data":"hi","x":[1],"type":"say"})").value(), Message(Say{"hi"}));
  // A variant without content tolerates an explicit null; an empty object in the same place is
  // refused in the next test.
  EXPECT_EQ(base::json::read<Message>(R"({"type":"quit","data":null})").value(), Message(Quit{}));
  EXPECT_EQ(base::json::read<Message>(R"({"type":"maybe"})").value(), Message(Maybe{}));
  // The array form is positional: tag first, then content.
  EXPECT_EQ(base::json::read<Message>(R"(["say","hi"])").value(), Message(Say{"hi"}));
}

TEST(JsonAdjacentlyTagged, RefusesWithTheUsualTexts) {
  // Variant names are case sensitive, so `Say` is unknown although `say` exists. Point's content
  // must be an object: `[1,2]` is refused even though it has one number per field. The array form
  // must have exactly two elements, and too few and too many give different messages.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data":1})", "missing field `type`"},
      {R"({"type":"say"})", "missing field `data`"},
      {R"({"type":"point"})", "missing field `data`"},
      {R"({"type":"quit","data":{}})", "invalid type: map, expected unit variant Message::Quit"},
      {R"({"type":"point","data":[1,2]})", "invalid type: sequence, expected struct variant Message::Point"},
      {R"({"type":"held_value","data":null})", "invalid type: unit value, expected struct Held"},
      {R"({"type":"Say","data":"x"})",
       "unknown variant `Say`, expected one of `point`, `quit`, `say`, `maybe`, `held_value`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"(["say"])", "invalid length 1, expected adjacently tagged enum Message"},
      {R"(["say","a","b"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum Message"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    // Reading goes through an already parsed Value, which is why the expected messages end without
    // a line and column.
    auto value = base::json::read_value<Message>(base::json::Value::parse(text).value());
    // The assertion leaves the test before `error()` is asked of a read that unexpectedly
    // succeeded.
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().to_string(), error);
  }
}

TEST(JsonExternallyTaggedAndPairs, RoundTripAndRefuse) {
  const Box box{{{"mail", Good{"3 new"}}, {"calendar", Bad{"no access"}}}, 0.5};
  const std::string text = R"({"checks":[["mail",{"Good":"3 new"}],["calendar",{"Bad":"no access"}]],"ratio":0.5})";
  EXPECT_EQ(base::json::write(box), text);
  EXPECT_EQ(base::json::read<Box>(text).value(), box);
  // An object with no key and one with two keys get the same message, since either way there is no
  // single variant to choose. A bare string isn't taken as a variant name here, and a pair must be
  // an array of two elements.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"checks":[["mail",{"Good":"a","Bad":"b"}]]})", "invalid value: map, expected map with a single key"},
      {R"({"checks":[["mail",{}]]})", "invalid value: map, expected map with a single key"},
      {R"({"checks":[["mail",{"Fine":"a"}]]})", "unknown variant `Fine`, expected one of `Good`, `Bad`"},
      {R"({"checks":[["mail","a"]]})", "invalid type: string \"a\", expected enum Outcome"},
      {R"({"checks":[["mail"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"checks":[{"a":1}]})", "invalid type: map, expected a tuple of size 2"},
  };
  for (const auto& [given, error] : refused) {
    SCOPED_TRACE(given);
    auto value = base::json::read_value<Box>(base::json::Value::parse(given).value());
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().to_string(), error);
  }
}

TEST(JsonKeptDuplicates, ReadersRefuseKnownFieldsAndSkipUnknownOnes) {
  // Keeping duplicates lets the parse succeed, so the decision about a repeated name falls to the
  // typed read that follows.
  const base::json::ParseOptions keep{.keep_duplicates = true};
  // This option makes errors read as if they came from a detached value, without line and column.
  const base::json::ReadOptions held{.as_held_value = true};
  const auto read = [&](std::string_view text) {
    auto parsed = base::json::Held::parse(text, keep);
    // An ASSERT macro returns without a value and so can't be used in a lambda that returns a
    // result. EXPECT records the failure instead, and the streamed error is evaluated only when
    // the check fails.
    EXPECT_TRUE(parsed.ok()) << parsed.error().to_string();
    return parsed->read<Box>(base::json::Held::root, held);
  };
  // `z` is no field of Box, so its repetition is skipped along with it. The extra parentheses
  // round the Box keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(read(R"({"ratio":1,"z":1,"z":2,"checks":[]})").value(), (Box{{}, 1.0}));
  EXPECT_EQ(read(R"({"ratio":1,"ratio":2,"checks":[]})").error().to_string(), "duplicate field `ratio`");
  const auto message = [&](std::string_view text) {
    auto parsed = base::json::Held::parse(text, keep);
    return parsed->read<Message>(base::json::Held::root, held);
  };
  // The tag and content names of a union follow the rule for known fields, even when both
  // occurrences carry the same value, as `say` does here.
  EXPECT_EQ(message(R"({"type":"say","type":"say","data":"x"})").error().to_string(), "duplicate field `type`");
  EXPECT_EQ(message(R"({"type":"say","data":"x","data":"y"})").error().to_string(), "duplicate field `data`");
  // The repetition sits two levels down, inside content that is read as a plain Value. Such a
  // value is checked all the way through, so the read fails here too.
  auto value = message(R"({"type":"held_value","data":{"k":{"secret":1,"secret":2}}})");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().to_string(), "duplicate field `secret`");
  // The log form gives the length of the name in place of the name: `secret` is 6 bytes.
  EXPECT_EQ(value.error().to_log_string(), "duplicate field (6 bytes)");
  // Without the option the text itself is refused, and the log does not quote the name.
  auto refused = base::json::Held::parse(R"({"token-abc":1,"token-abc":2})");
  // The default options refuse the repetition during parsing. Column 26 is the closing quote of
  // the second `token-abc`, which opens at column 16.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "duplicate field `token-abc` at line 1 column 26");
  EXPECT_EQ(refused.error().to_log_string(), "duplicate field (9 bytes) at line 1 column 26");
}

TEST(JsonHeld, ReportsEnvelopeErrorsWithPositionsAndMemberErrorsWithout) {
  auto held = base::json::Held::parse(R"({"kind":"x","n":"seven"})").value();
  // Members come in text order, so index 0 is `kind` and index 1 is `n`; the checks below rely on
  // that.
  const auto members = held.members(base::json::Held::root);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "kind");
  EXPECT_EQ(held.string(members[0].value), "x");
  // A missing field has no place of its own, so the error points at the end of the object: its
  // closing brace at column 24.
  EXPECT_EQ(held.missing_field("id", base::json::Held::root).to_string(), "missing field `id` at line 1 column 24");
  // The position is the end of the offending value: `"seven"` fills columns 17 to 23.
  auto positioned = held.read<std::uint32_t>(members[1].value);
  EXPECT_EQ(positioned.error().to_string(), "invalid type: string \"seven\", expected u32 at line 1 column 23");
  auto plain = held.read<std::uint32_t>(members[1].value, {.as_held_value = true});
  EXPECT_EQ(plain.error().to_string(), "invalid type: string \"seven\", expected u32");
  // The string's content is replaced by its size, while the expected type stays readable.
  EXPECT_EQ(plain.error().to_log_string(), "invalid type: string (5 bytes), expected u32");
  const std::array<std::string_view, 2> kinds = {"a", "b"};
  const auto unknown = held.unknown_variant(members[0].value, "x", kinds);
  EXPECT_EQ(unknown.to_string(), "unknown variant `x`, expected one of `a`, `b` at line 1 column 11");
  // The unknown name from the text is hidden, but the accepted names come from the caller and are
  // still listed. A length of one is written "1 byte", not "1 bytes".
  EXPECT_EQ(unknown.to_log_string(), "unknown variant (1 byte), expected one of `a`, `b` at line 1 column 11");
}

// The search follows the descriptions through optional fields, union alternatives and plain
// values. A variant without content has no numbers and so answers false.
TEST(JsonInspect, FindsNumbersThatAreNotFinite) {
  EXPECT_FALSE(base::json::has_non_finite_number(Box{{}, 1.0}));
  EXPECT_TRUE(base::json::has_non_finite_number(Box{{}, std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(base::json::has_non_finite_number(Message(Quit{})));
  base::json::Value nested = base::json::Value::parse(R"({"a":[1,{"b":2.5}]})").value();
  EXPECT_FALSE(base::json::has_non_finite_number(Message(Held{nested})));
  // JSON has no spelling for NaN, so the value is built directly instead of being parsed.
  EXPECT_TRUE(base::json::has_non_finite_number(Message(Held{base::json::Value(std::nan(""))})));
}

TEST(ErrorLogText, FollowsContextAndFallsBackToTheMessage) {
  // Without a log text of its own, an error logs its ordinary message, and the context goes in
  // front of it.
  const base::Error plain = base::fail("disk full").context("opening orbrand.db");
  EXPECT_EQ(plain.to_log_string(), "opening orbrand.db: disk full");
  const base::Error quoted =
      base::fail("invalid type: string \"tok\", expected u32").with_log_text("invalid type: string (3 bytes), expected u32");
  // The context is put before both texts. The quoted `tok` therefore stays in `to_string()` and
  // stays out of the log form after wrapping.
  const base::Error outer = quoted.context("bad message");
  EXPECT_EQ(outer.to_string(), "bad message: invalid type: string \"tok\", expected u32");
  EXPECT_EQ(outer.to_log_string(), "bad message: invalid type: string (3 bytes), expected u32");
}

// The lenient questions a loop over an outside service's answer asks of a text read in place:
// any missing member or value of another kind is nothing, and a member given twice counts with
// the value given last.
TEST(JsonHeld, AnswersLenientQuestionsInPlace) {
  using base::json::Held;
  // `a` appears twice, so the text parses only with duplicates kept.
  auto held = Held::parse(R"({"a":1,"list":[true,"x",{"b":null}],"a":"later","s":"t","o":{}})", {.keep_duplicates = true});
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  // The later `a` wins although it is of another kind: the answer is the string, not the number 1.
  const auto a = held->member(Held::root, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(held->string(*a), "later");
  EXPECT_FALSE(held->member(Held::root, "missing"));
  const auto list = held->member(Held::root, "list");
  ASSERT_TRUE(list);
  const auto elements = held->elements(*list);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(held->boolean(elements[0]), true);
  EXPECT_EQ(held->boolean(elements[1]), std::nullopt);
  EXPECT_EQ(held->string(elements[1]), "x");
  EXPECT_EQ(held->string(elements[0]), std::nullopt);
  // A member whose value is null is still found; it is distinct from a missing member, which gives
  // nothing.
  const auto b = held->member(elements[2], "b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(held->is_null(*b));
  // Questions of the wrong kind of value.
  EXPECT_TRUE(held->elements(*held->member(Held::root, "s")).empty());
  EXPECT_TRUE(held->elements(*held->member(Held::root, "o")).empty());
  // Asking an array or a string for a member gives nothing rather than an error.
  EXPECT_FALSE(held->member(*list, "a"));
  EXPECT_FALSE(held->member(elements[1], "a"));

  // Without duplicates the first member of the name is the only one.
  auto plain = Held::parse(R"({"x":{"y":1},"y":2})");
  ASSERT_TRUE(plain.ok());
  // The result is a handle, not the member's value 2. It fits counting values in text order from
  // 0: the root, the object under `x`, the inner `y`, then the outer `y` at 3. The nested `y` must
  // not be mistaken for it.
  EXPECT_EQ(*plain->member(Held::root, "y"), 3u);
}

}  // namespace
