// Routines and their conditions: the written form, and the three readers (routine and condition
// from a message's parsed value, condition from text of its own).

#include "orbrand_ipc/routine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace {

using orbrand_ipc::Condition;
using orbrand_ipc::Routine;
namespace orchestration = tavik_core::orchestration;

// For times fixed in the tests only: the result is unwrapped without a check, so the text has to
// be valid RFC 3339.
base::Instant at(std::string_view text) { return base::Instant::parse_rfc3339(text).value(); }

// The common starting point: tests copy it and change the members they are about. All three
// optional members start empty. Designated initialisers must follow the order in which the struct
// declares its members, so a member that moves there has to move here as well.
Routine sample() {
  return Routine{
      .id = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      .bot = "0193a1b2-0000-7000-8000-000000000001",
      .name = "Morning mail",
      .prompt = "Sort the new mail",
      .schedule = orchestration::Daily{"07:30", "Europe/Oslo"},
      .condition = std::nullopt,
      .enabled = true,
      .next_run_at = std::nullopt,
      .last_run_at = std::nullopt,
      .created_by = "user",
      .created_at = at("2025-03-01T08:15:30.120Z"),
  };
}

// EXPECT instead of ASSERT, since ASSERT returns from the function without a value and so works
// only in functions returning void. After a failed parse the caller goes on with a default Value,
// and the failure is already recorded with the text.
base::json::Value parsed(std::string_view text) {
  auto value = base::json::Value::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : base::json::Value();
}

// The written form of what was read, or the error.
template <class T>
std::string shown(const base::Result<T>& read) {
  // Success and failure both become one string, so a table row needs a single expected column for
  // either. The two cannot be confused, because written JSON never starts with the letter e.
  return read.ok() ? base::json::write(*read) : "error: " + read.error().to_string();
}

// A message's text is parsed first; a member given twice never gets past that.
template <class Read>
std::string shown_from_message(std::string_view text, Read read) {
  // Errors can come from two stages. Those of the parser carry a line and column, as for a
  // duplicate member; those of the reader do not, because by then it sees a parsed value and no
  // text. The expected strings in the tables below depend on this difference.
  auto value = base::json::Value::parse(text);
  if (!value.ok()) return "error: " + value.error().to_string();
  return shown(read(*value));
}

TEST(Routine, WritesEveryMemberInOrder) {
  Routine bare = sample();
  // Pins the exact text: empty optional members are written as null and not left out, and the
  // fraction .120 keeps its final zero.
  EXPECT_EQ(base::json::write(bare),
            R"({"id":"0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","bot":"0193a1b2-0000-7000-8000-000000000001",)"
            R"("name":"Morning mail","prompt":"Sort the new mail",)"
            R"("schedule":{"kind":"daily","time":"07:30","tz":"Europe/Oslo"},"condition":null,"enabled":true,)"
            R"("next_run_at":null,"last_run_at":null,"created_by":"user","created_at":"2025-03-01T08:15:30.120Z"})");

  Routine full = sample();
  full.condition = Condition::BeforeMeeting{15};
  full.enabled = false;
  full.next_run_at = at("2025-03-02T06:30:00Z");
  // One microsecond past the second has to be written with all six digits, while the time above
  // it, on a whole second, gets no fraction at all.
  full.last_run_at = at("2025-03-01T06:30:00.000001Z");
  full.created_by = "bot";
  const std::string text = base::json::write(full);
  // Looks only at the stretch from condition to created_by, where this routine differs from the
  // bare one. The id, names and schedule were compared in full above.
  EXPECT_NE(text.find(R"("condition":{"kind":"before_meeting","minutes":15},"enabled":false,)"
                      R"("next_run_at":"2025-03-02T06:30:00Z","last_run_at":"2025-03-01T06:30:00.000001Z","created_by":"bot")"),
            std::string::npos)
      << text;

  // Reading back what was written must give an equal routine, once with all optional members empty
  // and once with all of them set.
  for (const Routine& routine : {bare, full}) {
    auto back = orbrand_ipc::read_routine(parsed(base::json::write(routine)));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, routine);
  }
}

TEST(Routine, CopiesAreIndependent) {
  Routine original = sample();
  original.condition = Condition::RunFinished{"other-bot"};
  // The copy is taken before the changes, which then go through the original: one plain string,
  // one string inside the optional condition and one inside the schedule. If the copy shared any
  // of these with the original, the change would show up in it.
  const Routine copy = original;
  original.name = "changed";
  std::get<Condition::RunFinished>(*original.condition).bot = "changed";
  std::get<orchestration::Daily>(original.schedule).time = "23:00";
  EXPECT_EQ(copy.name, "Morning mail");
  EXPECT_EQ(std::get<Condition::RunFinished>(*copy.condition).bot, "other-bot");
  EXPECT_EQ(std::get<orchestration::Daily>(copy.schedule).time, "07:30");
}

TEST(Condition, WritesTheKindFirstThenItsMember) {
  struct Case {
    Condition condition;
    std::string_view want;
  };
  // One row per kind. NewMail and CaseChanged have no member, so their object holds the kind
  // alone, whereas an empty webhook token is still written as "". The days value is the largest
  // that 32 unsigned bits hold and must not turn negative.
  const Case cases[] = {
      {Condition::NewMail{}, R"({"kind":"new_mail"})"},
      {Condition::RunFinished{"b1"}, R"({"kind":"run_finished","bot":"b1"})"},
      {Condition::Webhook{""}, R"({"kind":"webhook","token":""})"},
      {Condition::NewFiles{"Invoices"}, R"({"kind":"new_files","folder":"Invoices"})"},
      {Condition::BeforeMeeting{15}, R"({"kind":"before_meeting","minutes":15})"},
      {Condition::CaseChanged{}, R"({"kind":"case_changed"})"},
      {Condition::CaseStalled{4294967295u}, R"({"kind":"case_stalled","days":4294967295})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::json::write(c.condition), c.want);
    // What the store writes, the store reads back unchanged.
    auto back = orbrand_ipc::read_condition_text(base::json::write(c.condition));
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.condition);
  }
}

// The same text through the message reader (a parsed value) and the text reader (the store's
// column, a recipe's text). `message` and `text` are the written form of what was read, or the
// error after "error: ".
TEST(Condition, Readers) {
  // The two expected columns differ in a few fixed ways. The text reader adds a line and column to
  // its errors. It also refuses a number as the kind, which the message reader takes as a position
  // counted from 0 in the order the kinds are listed in the error texts.
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view message;
    std::string_view text;
  };
  // Columns count from 1 and point at the last character of what was refused. In
  // {"kind":4,"minutes":30} the 4 is character 9, hence column 9; for a missing member it is the
  // closing brace, 14 in {"minutes":30}. Position 4 is before_meeting and 6, case_stalled, is the
  // last, so 7 is an invalid value, while -1 is not taken as a position and gives a type error. In
  // the array form the kind comes first and the length in errors counts only what follows it, so
  // ["before_meeting"] has length 0.
  const Case cases[] = {
      {"kind last", R"({"minutes":30,"kind":"before_meeting"})", R"({"kind":"before_meeting","minutes":30})",
       R"({"kind":"before_meeting","minutes":30})"},
      {"other members ignored, also beside a member-less kind", R"({"kind":"new_mail","bot":"x","minutes":-1})",
       R"({"kind":"new_mail"})", R"({"kind":"new_mail"})"},
      {"members of other kinds ignored", R"({"kind":"webhook","token":"t","bot":5})", R"({"kind":"webhook","token":"t"})",
       R"({"kind":"webhook","token":"t"})"},
      {"empty token reads; the store fills it", R"({"kind":"webhook","token":""})", R"({"kind":"webhook","token":""})",
       R"({"kind":"webhook","token":""})"},
      {"minutes 0", R"({"kind":"before_meeting","minutes":0})", R"({"kind":"before_meeting","minutes":0})",
       R"({"kind":"before_meeting","minutes":0})"},
      {"kind as a position", R"({"kind":4,"minutes":30})", R"({"kind":"before_meeting","minutes":30})",
       "error: invalid type: integer `4`, expected variant identifier at line 1 column 9"},
      {"position 1 is run_finished", R"({"bot":"b","kind":1})", R"({"kind":"run_finished","bot":"b"})",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 19"},
      {"position 0 and 6", R"({"kind":6,"days":2})", R"({"kind":"case_stalled","days":2})",
       "error: invalid type: integer `6`, expected variant identifier at line 1 column 9"},
      {"position beyond the last", R"({"kind":7})", "error: invalid value: integer `7`, expected variant index 0 <= i < 7",
       "error: invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"negative position", R"({"kind":-1})", "error: invalid type: integer `-1`, expected variant identifier",
       "error: invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
      {"no kind", R"({"minutes":30})", "error: missing field `kind`", "error: missing field `kind` at line 1 column 14"},
      {"kind twice", R"({"kind":"new_mail","kind":"new_mail"})", "error: duplicate field `kind` at line 1 column 25",
       "error: duplicate field `kind` at line 1 column 25"},
      {"capital letter", R"({"kind":"New_mail"})",
       "error: unknown variant `New_mail`, expected one of `new_mail`, `run_finished`, `webhook`, `new_files`, "
       "`before_meeting`, `case_changed`, `case_stalled`",
       "error: unknown variant `New_mail`, expected one of `new_mail`, `run_finished`, `webhook`, `new_files`, "
       "`before_meeting`, `case_changed`, `case_stalled` at line 1 column 18"},
      {"the variant's own name", R"({"kind":"NewMail"})",
       "error: unknown variant `NewMail`, expected one of `new_mail`, `run_finished`, `webhook`, `new_files`, "
       "`before_meeting`, `case_changed`, `case_stalled`",
       "error: unknown variant `NewMail`, expected one of `new_mail`, `run_finished`, `webhook`, `new_files`, "
       "`before_meeting`, `case_changed`, `case_stalled` at line 1 column 17"},
      {"run_finished without bot", R"({"kind":"run_finished"})", "error: missing field `bot`",
       "error: missing field `bot` at line 1 column 23"},
      {"bot twice", R"({"kind":"run_finished","bot":"a","bot":"b"})", "error: duplicate field `bot` at line 1 column 38",
       "error: duplicate field `bot` at line 1 column 38"},
      {"minutes -1", R"({"kind":"before_meeting","minutes":-1})", "error: invalid value: integer `-1`, expected u32",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {"minutes 1.5", R"({"kind":"before_meeting","minutes":1.5})",
       "error: invalid type: floating point `1.5`, expected u32",
       "error: invalid type: floating point `1.5`, expected u32 at line 1 column 38"},
      {"days beyond 32 bits", R"({"kind":"case_stalled","days":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {"folder not a string", R"({"kind":"new_files","folder":7})", "error: invalid type: integer `7`, expected a string",
       "error: invalid type: integer `7`, expected a string at line 1 column 30"},
      {"token null", R"({"kind":"webhook","token":null})", "error: invalid type: unit value, expected a string",
       "error: invalid type: null, expected a string at line 1 column 30"},
      {"not an object", R"("new_mail")", "error: invalid type: string \"new_mail\", expected internally tagged enum Condition",
       "error: invalid type: string \"new_mail\", expected internally tagged enum Condition at line 1 column 10"},
      {"array form", R"(["before_meeting",15])", R"({"kind":"before_meeting","minutes":15})",
       R"({"kind":"before_meeting","minutes":15})"},
      {"array form, member-less kind", R"(["case_changed"])", R"({"kind":"case_changed"})", R"({"kind":"case_changed"})"},
      {"array form without the member", R"(["before_meeting"])",
       "error: invalid length 0, expected struct variant Condition::BeforeMeeting with 1 element",
       "error: invalid length 0, expected struct variant Condition::BeforeMeeting with 1 element at line 1 column 18"},
      {"array form, member of the wrong type", R"(["run_finished",1])",
       "error: invalid type: integer `1`, expected a string",
       "error: invalid type: integer `1`, expected a string at line 1 column 17"},
  };
  for (const auto& c : cases) {
    // Names the row in the failure output; the checks do not stop the loop, so several rows can
    // fail in one run.
    SCOPED_TRACE(c.name);
    // Both readers get the same input. For a duplicate member the two messages agree to the
    // column, because here the parser refuses the text before read_condition is called.
    EXPECT_EQ(shown_from_message(c.input, orbrand_ipc::read_condition), c.message);
    EXPECT_EQ(shown(orbrand_ipc::read_condition_text(c.input)), c.text);
  }
}

// The store's column holds exactly one value; white space may follow it, nothing else.
TEST(Condition, TextReaderTakesExactlyOneValue) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  // The object alone is 19 characters long. A word after a space is reported at column 21, so the
  // white space is skipped first, and a second object directly behind at column 20. Text that ends
  // too early is reported at its length: 18 when the brace is missing, 0 when there is nothing.
  const Case cases[] = {
      {"white space around", " \t{\"kind\":\"new_mail\"}\r\n ", R"({"kind":"new_mail"})"},
      {"a word after", R"({"kind":"new_mail"} x)", "error: trailing characters at line 1 column 21"},
      {"a second value", R"({"kind":"new_mail"}{"kind":"new_mail"})", "error: trailing characters at line 1 column 20"},
      {"empty", "", "error: EOF while parsing a value at line 1 column 0"},
      {"cut short", R"({"kind":"new_mail")", "error: EOF while parsing an object at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(orbrand_ipc::read_condition_text(c.text)), c.want);
  }
}

TEST(Routine, Reader) {
  // Shared by the inputs and the expected texts, since this schedule is written exactly as it was
  // read.
  const std::string schedule = R"("schedule":{"kind":"interval","minutes":30})";
  // Builds an object with all the required members and puts the given text just before the closing
  // brace, so that text must be empty or begin with a comma. The creation time is given with an
  // offset on purpose: 09:00 at +01:00 has to be written as 08:00 in UTC.
  const auto with = [&](std::string_view members) {
    return R"({"id":"r","bot":"b","name":"n","prompt":"p",)" + schedule + R"(,"enabled":true,"created_by":"user",)" +
           R"("created_at":"2025-03-01T09:00:00+01:00")" + std::string(members) + "}";
  };
  // What several rows must come to: optional members that were absent or null are both written as
  // null, in the fixed member order and whatever order the input had.
  const std::string minimal_written =
      R"({"id":"r","bot":"b","name":"n","prompt":"p",)" + schedule +
      R"(,"condition":null,"enabled":true,"next_run_at":null,"last_run_at":null,"created_by":"user","created_at":"2025-03-01T08:00:00Z"})";
  // Input and want own their text here, unlike in the tables above, because many are joined at run
  // time and a view of such a temporary would dangle. An empty want marks a row where only the
  // start of the error is checked.
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // The short inputs show which error wins. A member of the wrong type is reported even though id
  // is missing too, so missing members are looked for only after those present have been read, and
  // then in the struct's order: id is named first. For arrays the length is checked before the
  // elements, since [1] fails for its length and not because 1 is no string.
  const Case cases[] = {
      {"optional members left out", with(""), minimal_written},
      {"optional members null", with(R"(,"condition":null,"next_run_at":null,"last_run_at":null)"), minimal_written},
      {"extra members ignored", with(R"(,"colour":"blue","enabled_by":5)"), minimal_written},
      {"condition kind as a position", with(R"(,"condition":{"kind":4,"minutes":30})"),
       R"({"id":"r","bot":"b","name":"n","prompt":"p",)" + schedule +
           R"(,"condition":{"kind":"before_meeting","minutes":30},"enabled":true,"next_run_at":null,"last_run_at":null,)"
           R"("created_by":"user","created_at":"2025-03-01T08:00:00Z"})"},
      {"condition position beyond the last", with(R"(,"condition":{"kind":7})"),
       "error: invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"condition without its member", with(R"(,"condition":{"kind":"run_finished"})"), "error: missing field `bot`"},
      {"without enabled",
       R"({"id":"r","bot":"b","name":"n","prompt":"p",)" + schedule + R"(,"created_by":"user","created_at":"2025-03-01T08:00:00Z"})",
       "error: missing field `enabled`"},
      {"without created_at", R"({"id":"r","bot":"b","name":"n","prompt":"p",)" + schedule + R"(,"enabled":true,"created_by":"user"})",
       "error: missing field `created_at`"},
      {"the first missing member is named", R"({"prompt":"p","enabled":true})", "error: missing field `id`"},
      {"member twice", R"({"id":"r","name":"n","name":"again"})", "error: duplicate field `name` at line 1 column 27"},
      {"enabled as text", R"({"enabled":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {"name as a number", R"({"name":1})", "error: invalid type: integer `1`, expected a string"},
      {"id null", R"({"id":null})", "error: invalid type: unit value, expected a string"},
      {"time as a number", with(R"(,"next_run_at":1741185000)"),
       "error: invalid type: integer `1741185000`, expected an RFC 3339 formatted date and time string"},
      {"time not RFC 3339", with(R"(,"last_run_at":"2025-03-01 25:00")"), ""},
      {"schedule with an unknown kind", R"({"schedule":{"kind":"hourly"}})",
       "error: unknown variant `hourly`, expected one of `once`, `interval`, `daily`, `weekdays`, `weekly`, `cron`, `on`"},
      {"not an object", "[1]", "error: invalid length 1, expected struct Routine with 11 elements"},
      {"a string", R"("routine")", "error: invalid type: string \"routine\", expected struct Routine"},
      {"array form, all eleven", R"(["r","b","n","p",{"kind":"interval","minutes":30},null,true,null,null,"user","2025-03-01T08:00:00Z"])",
       minimal_written},
      {"array form, one short", R"(["r","b","n","p",{"kind":"interval","minutes":30},null,true,null,null,"user"])",
       "error: invalid length 10, expected struct Routine with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routines are read here only from a parsed value, so errors have no line and column, except
    // for the member given twice, which the parser finds.
    const std::string got = shown_from_message(c.input, orbrand_ipc::read_routine);
    // An exact comparison with the empty string could never succeed, so rows without a want have
    // to take this branch.
    if (c.want.empty()) {
      // A time that does not read fails with the time reader's own reason.
      EXPECT_TRUE(got.starts_with("error: invalid RFC 3339 time")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
