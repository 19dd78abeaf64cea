/*
 * Pins down what the JSON toolkit writes and what it accepts, down to the wording and column of
 * each error. Many tests are tables whose rows are compared in a loop that names the row on
 * failure. Reading runs along two paths: straight from text, where errors carry line and column,
 * and from an already parsed value, where they have none. Some tests send the same input down
 * both. The sample types and their field rules come from json_samples.hpp, so the expected texts
 * depend on the order and rules given there.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json_answer.hpp"
#include "base/json_nlohmann.hpp"
#include "json_samples.hpp"

namespace {

using base::json::read;
using base::json::read_value;
using base::json::Value;
using base::json::write;
using namespace samples;

// Turns literal JSON into a Value for the tests that start from one. Bad text marks the test as
// failed and gives a null Value, so the caller can go on. v.error() is evaluated only when the
// check fails.
Value parsed(std::string_view text) {
  auto v = Value::parse(text);
  EXPECT_TRUE(v.ok()) << v.error().to_string();
  return v.ok() ? *v : Value();
}

// The result is the error text, or "(read)" when the text was accepted. No row expects that word,
// so an input that should have been refused shows up as a clear difference.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read<T>(text);
  return r.ok() ? "(read)" : r.error().to_string();
}

// Parses first and reads the resulting value, so the message has no position. The text has to be
// valid JSON; only the step from value to T may fail.
template <class T>
std::string value_error_of(std::string_view text) {
  auto r = read_value<T>(parsed(text));
  return r.ok() ? "(read)" : r.error().to_string();
}

// Sets just the four members a Bot must have in text and leaves the rest at their C++ defaults, so
// writing it shows how each default and each absent optional comes out.
Bot small_bot() {
  Bot b;
  b.id = "b1";
  b.name = "Ada";
  b.agent = Agent::claude;
  b.color = 3;
  return b;
}

// ---------------------------------------------------------------------------------------------
// The field rules, as written and as read back from a minimal object.

TEST(JsonRules, WrittenForm) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  };
  Bot running = small_bot();
  running.model = "m";
  running.budget = 1000000;
  running.spent = 2.5;
  running.redact_ids = false;
  running.started = Stamp{42};
  Proposal bare{.title = "t"};
  // The first flag leaves detail and previous unset, the second sets them, so one list shows both
  // an empty text that is written and an absent member that is not.
  Proposal full{.title = "t",
                .recipients = {"a@x.no"},
                .subject = "s",
                .body = "b",
                .attachments = {"f.pdf"},
                .flags = {Flag{.kind = "outside", .value = "v"}, Flag{"lookalike", "x", "y", "z"}}};
  Patch unchanged;
  // The explicit std::optional<std::string>() fills the outer optional with an empty inner one,
  // meaning clear. std::nullopt would leave the outer one empty, which means unchanged and writes
  // no model at all.
  Patch clear_model{.model = std::optional<std::string>()};
  Patch set_model{.name = "n", .model = std::optional<std::string>("m"), .rehearsal = true};
  // Some rows look alike but fix different rules. counts comes out as a, b because std::map sorts
  // its keys, while the free-form extra keeps z before a as parsed. The whole numbers of Mouse
  // gain .0 because x and y are doubles, and -0.0 keeps its sign.
  const Case cases[] = {
      {"optional null when absent, omitted when absent, defaults written", write(small_bot()),
       R"({"id":"b1","name":"Ada","agent":"claude","model":null,"color":3,"pending":0,"budget":null,"spent":0.0,"redact_ids":true})"},
      {"every field set; the omitted one comes last", write(running),
       R"({"id":"b1","name":"Ada","agent":"claude","model":"m","color":3,"pending":0,"budget":1000000,"spent":2.5,"redact_ids":false,"started":"T42"})"},
      {"empty lists left out, empty text and [] kept", write(bare),
       R"({"title":"t","recipients":[],"subject":null,"body":""})"},
      {"nested records in declaration order", write(full),
       R"({"title":"t","recipients":["a@x.no"],"subject":"s","body":"b","attachments":["f.pdf"],"flags":[{"kind":"outside","value":"v","detail":""},{"kind":"lookalike","value":"x","detail":"y","previous":"z"}]})"},
      {"patch: plain null, clearable left out", write(unchanged), R"({"name":null,"rehearsal":null})"},
      {"patch: clearable cleared is null", write(clear_model), R"({"name":null,"model":null,"rehearsal":null})"},
      {"patch: set values", write(set_model), R"({"name":"n","model":"m","rehearsal":true})"},
      {"union: unit alternative is the tag alone", write(Trigger(Message{})), R"({"kind":"message"})"},
      {"union: tag first, then fields", write(Trigger(Routine{"daily", "go"})),
       R"({"kind":"routine","name":"daily","prompt":"go"})"},
      {"union: optional field null", write(Trigger(Vendra{})), R"({"kind":"vendra","task":null})"},
      {"union derived from a variant, other tag name", write(Command(Mouse{"mouseMoved", 10, 20, "", 0})),
       R"({"do":"mouse","kind":"mouseMoved","x":10.0,"y":20.0,"button":"","clicks":0})"},
      {"enumeration alone", write(Agent::grok), R"("grok")"},
      {"integers at their limits",
       write(Numbers{.i8 = -128, .i16 = 32767, .i32 = -2147483648, .i64 = std::numeric_limits<std::int64_t>::min(),
                     .u16 = 65535, .u64 = std::numeric_limits<std::uint64_t>::max(), .f64 = -0.0}),
       R"({"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808,"u16":65535,"u64":18446744073709551615,"f64":-0.0})"},
      {"maps, lists with nulls, a free-form value",
       write(Numbers{.counts = {{"b", 2}, {"a", 1}}, .holes = {1, std::nullopt}, .extra = parsed(R"({"z":[],"a":{}})")}),
       R"({"i8":0,"i16":0,"i32":0,"i64":0,"u16":0,"u64":0,"f64":0.0,"counts":{"a":1,"b":2},"holes":[1,null],"extra":{"z":[],"a":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want);
  }
}

TEST(JsonRules, MissingMembersReadAsTheirDefaults) {
  // The members arrive in the reverse of the declared order and only the required ones are there,
  // so this also shows that order in the text does not matter.
  auto bot = read<Bot>(R"({"color":7,"agent":"grok","name":"n","id":"i"})");
  ASSERT_TRUE(bot.ok()) << bot.error().to_string();
  Bot want;
  want.id = "i";
  want.name = "n";
  want.agent = Agent::grok;
  want.color = 7;
  EXPECT_EQ(*bot, want);
  EXPECT_TRUE(bot->redact_ids) << "a default other than the type's empty value";

  auto proposal = read<Proposal>(R"({"title":"t"})");
  ASSERT_TRUE(proposal.ok());
  EXPECT_EQ(*proposal, Proposal{.title = "t"});

  // Neither agent nor label gets the struct's own initial value here: the description says grok
  // and "none", and those win. sites is empty and so is left out again when written.
  auto defaults = read<Defaults>("{}");
  ASSERT_TRUE(defaults.ok()) << defaults.error().to_string();
  EXPECT_EQ(*defaults, (Defaults{Agent::grok, "none", {}}));
  EXPECT_EQ(write(*defaults), R"({"agent":"grok","label":"none"})");
  EXPECT_EQ(write(Back{}), "{}");

  auto nulls = read<Bot>(R"({"id":"i","name":"n","agent":"tavik","color":0,"model":null,"budget":null,"started":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().to_string();
  EXPECT_FALSE(nulls->model.has_value());
  EXPECT_FALSE(nulls->started.has_value());
}

TEST(JsonRules, OptionalInsideOptionalKeepsThreeStates) {
  struct Case {
    std::string_view text;
    Patch want;
  };
  // Only model tells a missing member from a null one. name is a single optional, so its null in
  // the last row reads as absent, exactly like no name at all.
  const Case cases[] = {
      {"{}", Patch{}},
      {R"({"model":null})", Patch{.model = std::optional<std::string>()}},
      {R"({"model":"m"})", Patch{.model = std::optional<std::string>("m")}},
      {R"({"name":null,"rehearsal":false})", Patch{.rehearsal = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto patch = read<Patch>(c.text);
    ASSERT_TRUE(patch.ok()) << patch.error().to_string();
    EXPECT_EQ(*patch, c.want);
    // An unchanged patch writes {"name":null,"rehearsal":null}, and the missing model reads back
    // as unchanged. Had it been written as null, the second reading would mean clear.
    EXPECT_EQ(read<Patch>(write(*patch)).value(), c.want) << "reads back equal";
  }
}

TEST(JsonRules, RoundTripsThroughTextAndValue) {
  Action a;
  a.id = "a1";
  a.run = "r1";
  // The payload mixes nesting, null, a fraction, a negative number, a non-ASCII name and a
  // newline. In the raw literal \n is two characters, so it is the JSON parser that decodes it.
  a.payload = parsed(R"({"to":["x@y.no"],"z":1,"a":{"nested":[true,null,1.5,-3]},"ü":"ø\n"})");
  a.proposal = Proposal{.title = "Send", .recipients = {"x@y.no"}, .flags = {Flag{"outside", "v", "", "p"}}};
  a.trigger = Other{"manual"};
  a.decided_via = Agent::tavik;
  const std::string text = write(a);
  auto back = read<Action>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, a);
  EXPECT_EQ(write(*back), text);
  auto from_value = read_value<Action>(base::json::to_value(a));
  ASSERT_TRUE(from_value.ok()) << from_value.error().to_string();
  EXPECT_EQ(*from_value, a);
  EXPECT_EQ(base::json::to_value(a).dump(), text) << "to_value keeps members, order and omissions";
}

TEST(JsonRules, PayloadNullIsAValueButMissingIsRefused) {
  auto a = read<Action>(R"({"id":"a","payload":null,"proposal":{"title":"t"},"trigger":{"kind":"message"}})");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_TRUE(a->payload.is_null());
  // Column 64 is the closing brace of the outer object: only there can the reader know that
  // payload will not come.
  EXPECT_EQ(error_of<Action>(R"({"id":"a","proposal":{"title":"t"},"trigger":{"kind":"message"}})"),
            "missing field `payload` at line 1 column 64");
}

// ---------------------------------------------------------------------------------------------
// Errors: exactly one line, in the usual wording, with the place in the text.

TEST(JsonErrors, TextReader) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view want;
  };
  // The columns follow one scheme. A string, number, boolean or null is reported at its last
  // character: in {"on":"yes"} the closing quote is column 11. A map or sequence is reported at
  // its opening bracket, so {"name":{"a":1}} gives column 9. A missing field is reported at the
  // closing brace of the object that lacks it, column 12 for {"name":"n"}. With several missing,
  // the first in declaration order is named, here id.
  const Case cases[] = {
      {"first missing in declaration order", error_of<Bot>(R"({"name":"n"})"), "missing field `id` at line 1 column 12"},
      {"missing field on a later line", error_of<Bot>("{\n  \"id\": \"i\",\n  \"name\": \"n\", \"agent\": \"grok\"\n}"),
       "missing field `color` at line 4 column 1"},
      {"integer above u8", error_of<Bot>(R"({"id":"i","name":"n","agent":"grok","color":256})"),
       "invalid value: integer `256`, expected u8 at line 1 column 47"},
      {"negative into unsigned", error_of<Bot>(R"({"id":"i","name":"n","agent":"grok","color":0,"budget":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 57"},
      {"fraction into an integer", error_of<Bot>(R"({"id":"i","name":"n","agent":"grok","color":1.5})"),
       "invalid type: floating point `1.5`, expected u8 at line 1 column 47"},
      {"unknown enumeration value", error_of<Bot>(R"({"id":"i","name":"n","agent":"codex","color":0})"),
       "unknown variant `codex`, expected one of `tavik`, `claude`, `grok` at line 1 column 36"},
      {"enumeration values match exactly", error_of<Agent>(R"("Tavik")"),
       "unknown variant `Tavik`, expected one of `tavik`, `claude`, `grok` at line 1 column 7"},
      {"null for a required field", error_of<Bot>(R"({"id":null})"), "invalid type: null, expected a string at line 1 column 10"},
      {"null for a field with a default", error_of<Proposal>(R"({"title":"t","recipients":null})"),
       "invalid type: null, expected a sequence at line 1 column 30"},
      {"string for a bool", error_of<Watch>(R"({"on":"yes"})"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {"bool for a string", error_of<Routine>(R"({"name":true})"),
       "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"map for a string", error_of<Routine>(R"({"name":{"a":1}})"), "invalid type: map, expected a string at line 1 column 9"},
      {"sequence for a record", error_of<Numbers>(R"([1,2])"), "invalid type: sequence, expected struct Numbers at line 1 column 1"},
      {"number for a record", error_of<Bot>("5"), "invalid type: integer `5`, expected struct Bot at line 1 column 1"},
      {"string for a map", error_of<Numbers>(R"({"counts":"x"})"),
       "invalid type: string \"x\", expected a map at line 1 column 13"},
      {"i8 below its range", error_of<Numbers>(R"({"i8":-129})"),
       "invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {"i64 takes its whole range only",
       error_of<Numbers>(R"({"i64":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"number for an enumeration", error_of<Agent>("1"), "invalid type: integer `1`, expected string or map at line 1 column 1"},
      {"text scalar's own reason", error_of<Bot>(R"({"id":"i","name":"n","agent":"grok","color":0,"started":"yesterday"})"),
       "input contains invalid characters at line 1 column 67"},
      {"text scalar given a number", error_of<Stamp>("12"), "invalid type: integer `12`, expected a stamp at line 1 column 2"},
      {"error inside a list names the element", error_of<Proposal>(R"({"title":"t","flags":[{"kind":"k","value":"v"},{"kind":"k"}]})"),
       "missing field `value` at line 1 column 59"},
      {"control characters in a found string stay on one line", error_of<Watch>(R"({"on":"a\nb"})"),
       "invalid type: string \"a\\nb\", expected a boolean at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, c.want);
    // A newline decoded from the input has to appear as backslash n in the message, or one error
    // would spread over two lines.
    EXPECT_EQ(c.message.find('\n'), std::string::npos);
  }
}

TEST(JsonErrors, ValueReaderHasNoPositionAndSaysUnitValue) {
  // A null is called unit value by default when reading a value, and null when reading text.
  EXPECT_EQ(value_error_of<Bot>(R"({"id":null})"), "invalid type: unit value, expected a string");
  EXPECT_EQ(value_error_of<Bot>(R"({"name":"n"})"), "missing field `id`");
  EXPECT_EQ(value_error_of<Bot>(R"({"id":"i","name":"n","agent":"grok","color":256})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(value_error_of<Agent>(R"(true)"), "invalid type: boolean `true`, expected string or map");
  // The null wording can be chosen per reader.
  auto text_unit = read<Bot>(R"({"id":null})", {.null_wording = base::json::NullWording::unit_value});
  EXPECT_EQ(text_unit.error().to_string(), "invalid type: unit value, expected a string at line 1 column 10");
  auto value_null = read_value<Bot>(parsed(R"({"id":null})"), {.null_wording = base::json::NullWording::null});
  EXPECT_EQ(value_null.error().to_string(), "invalid type: null, expected a string");
}

TEST(JsonErrors, SyntaxAndEncoding) {
  struct Case {
    std::string_view name;
    // Owned strings, because some rows contain NUL bytes. A plain literal turned into a string
    // would end at the first one, so those rows are pieced together from std::string and '\0'.
    std::string text;
    std::string_view want;
  };
  // Empty text has column 0. The word nope fails at column 2, since n could still begin null and o
  // cannot follow. 18446744073709551616 is 2 to the 64th, one more than 64 bits hold, and is
  // reported at its last digit, column 37. A lone leading surrogate is noticed at the character
  // after the escape, column 17, a lone trailing one at the end of the escape itself, column 16. A
  // repeated name is reported at its closing quote.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"unfinished object", R"({"title":"t")", "EOF while parsing an object at line 1 column 12"},
      {"unfinished list", R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {"list ending after a comma", R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {"unfinished string", R"({"title":"t)", "EOF while parsing a string at line 1 column 11"},
      {"trailing characters", R"({"title":"t"} x)", "trailing characters at line 1 column 15"},
      {"two values", R"({"title":"t"}{})", "trailing characters at line 1 column 14"},
      // A NUL byte ends nothing: what follows it is read, and the NUL itself is refused.
      {"a value after a NUL", std::string(R"({"title":"t"})") + '\0' + R"({"body":"b"})",
       "trailing characters at line 1 column 14"},
      {"a NUL at the end", std::string(R"({"title":"t"})") + '\0', "trailing characters at line 1 column 14"},
      {"a NUL inside a string", std::string(R"({"title":"t)") + '\0' + R"("})",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"a NUL where a value belongs", std::string(R"({"title":)") + '\0' + R"("t"})", "expected value at line 1 column 10"},
      {"only a NUL", std::string(1, '\0'), "expected value at line 1 column 1"},
      {"bare word", "nope", "expected value at line 1 column 2"},
      {"missing colon", R"({"title" "t"})", "expected `:` at line 1 column 10"},
      {"key not a string", R"({title:"t"})", "key must be a string at line 1 column 3"},
      {"missing comma in object", R"({"title":"t" "body":""})", "expected `,` or `}` at line 1 column 14"},
      {"missing comma in list", R"({"title":"t","recipients":["a" "b"]})", "expected `,` or `]` at line 1 column 32"},
      {"integer beyond 64 bits", R"({"title":"t","n":18446744073709551616})", "number out of range at line 1 column 37"},
      {"negative integer beyond 64 bits", R"({"title":"t","n":-9223372036854775809})",
       "number out of range at line 1 column 37"},
      {"double beyond its range", R"({"title":"t","n":1e400})", "number out of range at line 1 column 22"},
      {"unpaired leading surrogate", R"({"title":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {"unpaired trailing surrogate", R"({"title":"\udc00x"})", "lone trailing surrogate in hex escape at line 1 column 16"},
      {"invalid UTF-8 in a string", "{\"title\":\"a\xff\"}", "invalid UTF-8 in string at line 1 column 12"},
      {"overlong UTF-8 in a string", "{\"title\":\"\xc0\xaf\"}", "invalid UTF-8 in string at line 1 column 11"},
      {"raw control character", "{\"title\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"bad escape", R"({"title":"\q"})", "invalid escape at line 1 column 12"},
      {"bad number", R"({"title":"t","n":1.})", "invalid number at line 1 column 20"},
      {"duplicate member", R"({"title":"t","title":"u"})", "duplicate field `title` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<Proposal>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.want);
    // Value::parse knows nothing of Proposal, so its refusal shows that the text itself is at
    // fault and not the way it fits the record.
    EXPECT_FALSE(Value::parse(c.text).ok());
  }
}

TEST(JsonErrors, DuplicatesAreRefusedAtAnyDepth) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  };
  // A wide object tests the search for equal names beyond a handful. The opening takes 24
  // characters, k0 to k9 take 7 each and k10 to k99 take 9 each, which makes 904; the second "k57"
  // adds five and ends at column 909, the position expected below.
  std::string wide = "{\"title\":\"t\",\"payload\":{";
  for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k57\":0}}";
  // Some rows lack required fields as well, but the duplicate is met first; a missing field is
  // known only at the closing brace. extra is no field of Action, which shows that skipped members
  // are checked all the same.
  const Case cases[] = {
      {"inside a nested record",
       R"({"id":"a","payload":{},"trigger":{"kind":"message"},"proposal":{"title":"t","body":"","body":""}})",
       "duplicate field `body` at line 1 column 92"},
      {"the tag of a union", R"({"id":"a","payload":{},"proposal":{"title":"t"},"trigger":{"kind":"message","kind":"other"}})",
       "duplicate field `kind` at line 1 column 82"},
      {"deep inside a free-form value", R"({"id":"a","payload":{"a":[{"b":{"c":1,"c":2}}]},"proposal":{"title":"t"}})",
       "duplicate field `c` at line 1 column 41"},
      {"a member nobody reads", R"({"id":"a","extra":{"x":1,"x":1}})", "duplicate field `x` at line 1 column 28"},
      {"among many members", wide, "duplicate field `k57` at line 1 column 909"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<Action>(c.text), c.want);
  }
  // The same name in different objects is no duplicate.
  EXPECT_TRUE(read<Action>(R"({"id":"a","payload":{"id":1,"x":{"id":2}},"proposal":{"title":"t"},"trigger":{"kind":"message"}})").ok());
}

TEST(JsonErrors, NestingDepthIsCapped) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Value::parse(nested(128)).ok());
  auto too_deep = Value::parse(nested(129));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  // The brackets are not closed, yet the depth is reported and not the missing ends, because
  // reading stops at the 129th bracket.
  auto very_deep = read<Proposal>(std::string(10000, '['));
  ASSERT_FALSE(very_deep.ok());
  EXPECT_EQ(very_deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  auto objects = std::string();
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  // Each level takes the five characters {"a":, so the 129th opening brace stands at column 128 *
  // 5 + 1 = 641. Objects count towards the same limit as arrays.
  EXPECT_EQ(read<Value>(objects).error().to_string(), "recursion limit exceeded at line 1 column 641");

  // A value built by hand may be deeper; the value reader refuses it and the writer still writes it.
  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  for (int i = 0; i < 20000; ++i) deep = nlohmann::ordered_json::array({std::move(deep)});
  Value hand_made = base::json::from_raw(std::move(deep));
  EXPECT_EQ(read_value<Value>(hand_made).error().to_string(), "recursion limit exceeded");
  // The starting array and the 20000 around it make 20001 levels, each with two brackets and
  // nothing else.
  EXPECT_EQ(hand_made.dump().size(), 2u * 20001u);
}

// ---------------------------------------------------------------------------------------------
// The forms no writer produces: arrays of field values, one-member enumeration objects.

TEST(JsonForms, RecordAsArrayOfFieldValues) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;  // the written form, or the error
  };
  // An array gives the values in field order without names. Bot's minimum is five, so null has to
  // hold the place of model, and whatever is left off at the end gets its default. Both length
  // errors are reported at the closing bracket: column 21 with four elements, 44 with eleven. The
  // last row shows that a value in the right place still needs the right type.
  const Case cases[] = {
      {"minimum count given", R"(["i","n","grok",null,4])",
       R"({"id":"i","name":"n","agent":"grok","model":null,"color":4,"pending":0,"budget":null,"spent":0.0,"redact_ids":true})"},
      {"every field", R"(["i","n","grok","m",4,2,10,1.5,false,"T9"])",
       R"({"id":"i","name":"n","agent":"grok","model":"m","color":4,"pending":2,"budget":10,"spent":1.5,"redact_ids":false,"started":"T9"})"},
      {"below the minimum", R"(["i","n","grok",null])",
       "invalid length 4, expected struct Bot with at least 5 elements at line 1 column 21"},
      {"too many", R"(["i","n","grok","m",4,2,10,1.5,false,"T9",0])",
       "invalid length 11, expected fewer elements in array at line 1 column 44"},
      {"values by position are checked", R"(["i","n","grok",null,"red"])",
       "invalid type: string \"red\", expected u8 at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bot = read<Bot>(c.text);
    EXPECT_EQ(bot.ok() ? write(*bot) : bot.error().to_string(), c.want);
  }
  // The default minimum is every field up to the last one without a reader default.
  EXPECT_EQ(error_of<Flag>(R"(["outside"])"), "invalid length 1, expected struct Flag with at least 2 elements at line 1 column 11");
  // kind and value are the fields of Flag without a reader default, so two elements are enough;
  // for Proposal it is title alone.
  EXPECT_TRUE(read<Flag>(R"(["outside","v"])").ok());
  EXPECT_TRUE(read<Proposal>(R"(["t"])").ok());
  // The wording is "with 2 elements" and not "at least 2", because Routine has no further fields
  // that could be left off.
  EXPECT_EQ(error_of<Routine>(R"(["a"])"), "invalid length 1, expected struct Routine with 2 elements at line 1 column 5");
  EXPECT_EQ(error_of<Watch>(R"([])"), "invalid length 0, expected struct Watch with 1 element at line 1 column 2");
  // Records may switch the array form off.
  EXPECT_EQ(error_of<Numbers>(R"([0,0,0,0,0,0,0])"), "invalid type: sequence, expected struct Numbers at line 1 column 1");
}

TEST(JsonForms, EnumerationAsOneMemberObject) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The one member names the value, and what it holds has to be null or {}. An object with no
  // members or two is refused at its opening brace, column 1. An unknown name is reported only
  // after the member has been read: column 13 for codex is the end of null.
  const Case cases[] = {
      {R"({"claude":null})", "claude"},
      {R"({"claude":{}})", "claude"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 1"},
      {R"({"claude":null,"grok":null})", "invalid value: map, expected map with a single key at line 1 column 1"},
      {R"({"codex":null})", "unknown variant `codex`, expected one of `tavik`, `claude`, `grok` at line 1 column 13"},
      {R"({"claude":5})", "invalid type: integer `5`, expected unit at line 1 column 11"},
      {R"({"claude":{"a":1}})", "invalid type: map, expected unit at line 1 column 11"},
      {R"(["claude"])", "invalid type: sequence, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto agent = read<Agent>(c.text);
    EXPECT_EQ(agent.ok() ? std::string(base::json::wire_name(*agent)) : agent.error().to_string(), c.want);
  }
}

TEST(JsonForms, StandAloneWireNames) {
  EXPECT_EQ(base::json::wire_name(Agent::claude), "claude");
  EXPECT_EQ(base::json::from_wire_name<Agent>("grok").value(), Agent::grok);
  EXPECT_EQ(base::json::from_wire_name<Agent>("Grok").error().to_string(),
            "unknown variant `Grok`, expected one of `tavik`, `claude`, `grok`");
  // An enumeration can hold a number that has no name, and 9 is beyond the three of Agent. The
  // name is then empty and the written form null, so callers of wire_name have to expect an empty
  // result.
  EXPECT_EQ(base::json::wire_name(static_cast<Agent>(9)), "");
  EXPECT_EQ(write(static_cast<Agent>(9)), "null") << "the writer never fails";
}

// ---------------------------------------------------------------------------------------------
// Tagged unions.

TEST(JsonUnions, Reading) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;  // the written form, or the error
  };
  // The tag may stand anywhere in the object, and members that the chosen alternative does not
  // have are ignored. In the array form the tag comes first. The two length errors count
  // differently: too short counts the fields after the tag, so ["routine","daily"] has length 1,
  // while too long counts the tag as well, so ["message",1] has length 2.
  const Case cases[] = {
      {"tag last", R"({"prompt":"go","name":"daily","kind":"routine"})", R"({"kind":"routine","name":"daily","prompt":"go"})"},
      {"unknown members ignored, unit too", R"({"x":1,"kind":"message","name":"n"})", R"({"kind":"message"})"},
      {"optional field missing", R"({"kind":"vendra"})", R"({"kind":"vendra","task":null})"},
      {"field of the alternative missing", R"({"kind":"routine","name":"daily"})",
       "missing field `prompt` at line 1 column 33"},
      {"no tag", R"({"name":"daily"})", "missing field `kind` at line 1 column 16"},
      {"tag matched exactly", R"({"kind":"Routine"})",
       "unknown variant `Routine`, expected one of `message`, `routine`, `vendra`, `other` at line 1 column 17"},
      {"number tag from text", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"not an object", R"("message")",
       "invalid type: string \"message\", expected internally tagged enum Trigger at line 1 column 9"},
      {"array form", R"(["routine","daily","go"])", R"({"kind":"routine","name":"daily","prompt":"go"})"},
      {"array form, unit", R"(["message"])", R"({"kind":"message"})"},
      {"array form, optional left off", R"(["vendra"])", R"({"kind":"vendra","task":null})"},
      {"array form too short", R"(["routine","daily"])",
       "invalid length 1, expected struct variant Trigger::Routine with 2 elements at line 1 column 19"},
      {"array form too long", R"(["message",1])", "invalid length 2, expected fewer elements in array at line 1 column 13"},
      {"empty array", R"([])", "missing field `kind` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trigger = read<Trigger>(c.text);
    EXPECT_EQ(trigger.ok() ? write(*trigger) : trigger.error().to_string(), c.want);
  }
}

TEST(JsonUnions, PositionTagsOnlyFromParsedValuesAndOnlyWhereAllowed) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  // Positions count from 0, so 1 is routine and 3 is other, the last of four; 4 is out of range. A
  // negative number or 1.0 is not treated as a position at all and gets the message about the
  // identifier instead.
  const Case cases[] = {
      {"position 1", R"({"kind":1,"name":"daily","prompt":"go"})", R"({"kind":"routine","name":"daily","prompt":"go"})"},
      {"last position", R"({"kind":3,"trigger":""})", R"({"kind":"other","trigger":""})"},
      {"beyond the last", R"({"kind":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"negative", R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"fraction", R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {"array form", R"([0])", R"({"kind":"message"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trigger = read_value<Trigger>(parsed(c.text));
    EXPECT_EQ(trigger.ok() ? write(*trigger) : trigger.error().to_string(), c.want);
    EXPECT_FALSE(read<Trigger>(c.text).ok()) << "never from text";
  }
  EXPECT_EQ(read<Trigger>(R"({"kind":1,"name":"d","prompt":"g"})").error().to_string(),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  // A union that does not take positions refuses them from values too.
  EXPECT_EQ(read_value<Command>(parsed(R"({"do":2})")).error().to_string(),
            "invalid type: integer `2`, expected variant identifier");
}

TEST(JsonUnions, ReadFromAnNlohmannValueInPlace) {
  // message is const, and operator[] on a const value needs the member to exist, as both looked up
  // here do. The tag is the number 1, which is accepted because the union is read from a value and
  // not from text.
  const auto message = nlohmann::ordered_json::parse(R"({"id":"x","trigger":{"kind":1,"name":"d","prompt":"g"}})");
  auto trigger = base::json::read_json<Trigger>(message["trigger"]);
  ASSERT_TRUE(trigger.ok()) << trigger.error().to_string();
  EXPECT_EQ(std::get<Routine>(*trigger), (Routine{"d", "g"}));
  EXPECT_EQ(base::json::read_json<Trigger>(message["id"]).error().to_string(),
            "invalid type: string \"x\", expected internally tagged enum Trigger");
}

TEST(JsonUnions, DerivedUnionType) {
  // The tag comes last and is called do, so kind goes to Mouse as an ordinary field. x and y are
  // whole numbers in the text but read as doubles, and button and clicks take their defaults.
  auto mouse = read<Command>(R"({"x":10,"y":20,"kind":"mouseMoved","do":"mouse"})");
  ASSERT_TRUE(mouse.ok()) << mouse.error().to_string();
  EXPECT_EQ(std::get<Mouse>(*mouse), (Mouse{"mouseMoved", 10.0, 20.0, "", 0}));
  auto back = read<Command>(R"({"url":"x","do":"back"})");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::holds_alternative<Back>(*back));
  EXPECT_EQ(error_of<Command>(R"({"do":"Watch"})"),
            "unknown variant `Watch`, expected one of `watch`, `mouse`, `back` at line 1 column 13");
  EXPECT_EQ(error_of<Command>(R"({"do":"watch"})"), "missing field `on` at line 1 column 14");
  // The message shows BrowserCommand, the name given in the description, and not the C++ type
  // Command.
  EXPECT_EQ(error_of<Command>("7"), "invalid type: integer `7`, expected internally tagged enum BrowserCommand at line 1 column 1");
}

// ---------------------------------------------------------------------------------------------
// The writer and the free-form value.

TEST(JsonWriter, StringsAndNumbers) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  };
  // The literals are split after some hex escapes because b and c are hex digits and would be
  // taken into the escape. E2 82 is one unfinished sequence, so its two bytes become one
  // replacement character. DEL (7F) and U+2028 stay as they are, since JSON does not require them
  // escaped. For doubles, 0.1 + 0.2 needs seventeen digits to read back as the same value, and
  // infinity and NaN become null because JSON has no number for them.
  const Case cases[] = {
      {"only the required escapes", write(std::string("q\" b\\ n\n t\t \x01 \x1f \x7f / é 😀 \u2028")),
       "\"q\\\" b\\\\ n\\n t\\t \\u0001 \\u001f \x7f / é 😀 \u2028\""},
      {"invalid UTF-8 repaired", write(std::string("a\xff" "b\xe2\x82" "c")), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\""},
      {"whole double gets .0", write(3.0), "3.0"},
      {"large whole double", write(1e21), "1e21"},
      {"small double, shorter in scientific notation", write(0.0001), "1e-4"},
      {"small double", write(0.001), "0.001"},
      {"shortest round trip", write(0.1 + 0.2), "0.30000000000000004"},
      {"negative zero", write(-0.0), "-0.0"},
      {"length tie keeps the shortest digits", write(-7.574497173490914e+20), "-7.574497173490914e20"},
      {"negative exponent without zeros", write(-2.5e-8), "-2.5e-8"},
      {"three-digit exponent", write(1e-300), "1e-300"},
      {"largest double", write(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
      {"whole number with all digits significant", write(123456789012345680.0), "123456789012345680.0"},
      {"infinity is null", write(std::numeric_limits<double>::infinity()), "null"},
      {"nan is null", write(std::nan("")), "null"},
      {"optional double", write(std::optional<double>(std::numeric_limits<double>::infinity())), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want);
  }
  // A repaired string reads back.
  EXPECT_EQ(read<std::string>(write(std::string("x\xc0y"))).value(), "x\xef\xbf\xbdy");
}

TEST(JsonWriter, AppendsAndPrettyPrints) {
  // write_to adds to what the string already holds, so a caller that reuses a buffer has to clear
  // it first.
  std::string out = "prefix ";
  base::json::write_to(out, Trigger(Routine{"a", "b"}));
  EXPECT_EQ(out, R"(prefix {"kind":"routine","name":"a","prompt":"b"})");
  EXPECT_EQ(base::json::write_pretty(Proposal{.title = "t", .recipients = {"a", "b"}, .flags = {Flag{"k", "v", "", {}}}}),
            "{\n"
            "  \"title\": \"t\",\n"
            "  \"recipients\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"subject\": null,\n"
            "  \"body\": \"\",\n"
            "  \"flags\": [\n"
            "    {\n"
            "      \"kind\": \"k\",\n"
            "      \"value\": \"v\",\n"
            "      \"detail\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty containers stay on one line, and the commas, colons and brackets inside the string must
  // not be taken for structure.
  EXPECT_EQ(parsed(R"({"a":[],"b":{},"c":"x,y:{[\"]}"})").pretty(),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"x,y:{[\\\"]}\"\n}");
}

TEST(JsonValue, KeepsMemberOrderAndCopiesDeeply) {
  // Spaces around the text are accepted. Members come out as z, a, m, f, the order they were read
  // in, and nested ones are not sorted either.
  auto v = Value::parse(" {\"z\":1,\"a\":{\"y\":[1,2,{\"b\":null,\"a\":true}],\"x\":\"s\"},\"m\":-5,\"f\":2.5e-8} ");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"z":1,"a":{"y":[1,2,{"b":null,"a":true}],"x":"s"},"m":-5,"f":2.5e-8})");
  Value copy = *v;
  base::json::raw(copy)["z"] = 2;
  EXPECT_EQ(base::json::raw(*v)["z"], 1);
  EXPECT_FALSE(copy == *v);
  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value reads as null
  EXPECT_TRUE(moved.is_object());
  EXPECT_EQ(Value(5).dump(), "5");
  EXPECT_EQ(Value(-5).dump(), "-5");
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615u}).dump(), "18446744073709551615");
  // A character pointer also converts to bool in C++; the value has to be the text and not true.
  EXPECT_EQ(Value("t\"").dump(), R"("t\"")");
  EXPECT_EQ(Value(true).dump(), "true");
  EXPECT_EQ(Value().dump(), "null");
  EXPECT_EQ(Value(1.0).dump(), "1.0");
}

TEST(JsonValue, WritesMembersByName) {
  using base::json::MemberOrder;
  struct Case {
    const char* name;
    const char* value;
    const char* by_name;
  };
  // Sorting compares bytes: the empty name is first, B (42 in hex) comes before a (61), and é,
  // which starts with C3, follows z. A name that begins another goes first, so a precedes ab.
  // Objects inside arrays are sorted, the array elements are not.
  const Case cases[] = {
      {"nested, arrays keep their order", R"({"b":1,"a":{"d":[2,1,{"y":0,"x":0}],"c":null}})",
       R"({"a":{"c":null,"d":[2,1,{"x":0,"y":0}]},"b":1})"},
      {"a prefix first, bytes not letters", R"({"ab":1,"a":2,"B":3,"":4,"é":5,"z":6})",
       R"({"":4,"B":3,"a":2,"ab":1,"z":6,"é":5})"},
      {"not an object", R"([{"b":1,"a":2}])", R"([{"a":2,"b":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value v = parsed(c.value);
    EXPECT_EQ(v.dump(MemberOrder::by_name), c.by_name);
    EXPECT_EQ(v.dump(MemberOrder::as_held), v.dump());
    EXPECT_EQ(v.dump(), c.value) << "the value itself keeps its order";
  }
  // A name that is not UTF-8 is ordered as it is written, repaired; its raw bytes break the tie.
  nlohmann::ordered_json broken = nlohmann::ordered_json::object();
  // Three of the four names are written as EF BF BD, so z (7A) comes before them. Among the three
  // the raw bytes decide, EF before FE before FF, which gives the values 2, 3, 1. All are kept, so
  // the dump holds the same name three times.
  broken["\xff"] = 1;
  broken["\xef\xbf\xbd"] = 2;
  broken["\xfe"] = 3;
  broken["z"] = 4;
  EXPECT_EQ(base::json::from_raw(broken).dump(MemberOrder::by_name),
            "{\"z\":4,\"\xef\xbf\xbd\":2,\"\xef\xbf\xbd\":3,\"\xef\xbf\xbd\":1}");
}

}  // namespace

namespace {

// The opt-in rules for outside answers: the last of two equal members counts, at the place of the
// first; the plain parser keeps refusing the same text.
TEST(JsonAnswerRules, LastValueWins) {
  struct Row {
    const char* text;
    const char* kept;
  };
  // The later value replaces the earlier one whole and is not merged with it: in the second row
  // the array [1] gives way to an object, in which y then ends as null. Equal names in different
  // objects, as in the third row, do not affect each other.
  const Row rows[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"o":{"x":[1],"x":{"y":1,"y":null}}})", R"({"o":{"x":{"y":null}}})"},
      {R"([{"k":"v","k":"w"},{"k":1}])", R"([{"k":"w"},{"k":1}])"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto value = base::json::parse_last_value_wins(row.text);
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    EXPECT_EQ(value->dump(), row.kept);
  }
  EXPECT_FALSE(Value::parse(R"({"a":1,"a":3})").ok());
  // The relaxed rule covers equal names only; a member without a value is still a syntax error.
  EXPECT_FALSE(base::json::parse_last_value_wins(R"({"a":1,"a":})").ok());
}

TEST(JsonAnswerRules, TwoValueWording) {
  // The newline in the found text is escaped to keep the message on one line. The log form leaves
  // the text out and gives only its size: m, a, y, the newline, b and e are 6 bytes.
  const auto error = base::json::unknown_variant_of_two("may\nbe", "approve", "deny");
  EXPECT_EQ(error.to_string(), "unknown variant `may\\nbe`, expected `approve` or `deny`");
  EXPECT_EQ(error.to_log_string(), "unknown variant (6 bytes), expected `approve` or `deny`");
}

}  // namespace
