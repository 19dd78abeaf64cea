// Bad input: every malformed record gives exactly one one-line error and no value.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "records_fixtures.hpp"

namespace {

using namespace orbrand_ipc;
using namespace records_test;

// Holds one case that has already been run: bad() or bad_value() does the reading, and the loops
// in the tests only compare strings. Because the result is kept as text, cases for different
// record types can share one array.
struct Bad {
  // Views a string literal in each of the cases, so it stays valid for the whole test.
  std::string_view name;
  std::string got;  // the error, or "(read)" when the text was taken
  // The exact error text, or any_error where the wording is left open. The loop in the first test
  // tells the two apart by content, so an open case has to pass that constant.
  std::string want;
};

// Reads T straight from JSON text, which is why the errors expected from it end in a line and a
// column. T appears in none of the parameters and cannot be deduced, so each case has to name its
// record type.
template <class T>
Bad bad(std::string_view name, std::string_view text, std::string want) {
  // The text may be a temporary, such as "{" + bot_fields + "}". It lives until the full
  // expression around the call ends, and only an owned string is carried out of here, so nothing
  // in the returned Bad points into it.
  auto r = base::json::read<T>(text);
  // The error is asked for only when the read failed. A text that was taken becomes the marker
  // "(read)", which equals none of the expected errors, so a record accepted by mistake fails its
  // case instead of ending the test.
  return {name, r.ok() ? "(read)" : r.error().to_string(), std::move(want)};
}

// Read from an already parsed value, as a protocol message's member is.
template <class T>
Bad bad_value(std::string_view name, std::string_view text, std::string want) {
  // json() unwraps its parse result without a check, so the text has to be well-formed JSON. What
  // can fail here is the step from the parsed value to T. Broken JSON text belongs in bad().
  auto r = base::json::read_value<T>(json(text));
  // Uses the same "(read)" marker as bad(), so that both kinds of case can stand in one array and
  // go through the same checks.
  return {name, r.ok() ? "(read)" : r.error().to_string(), std::move(want)};
}

// Where the wording belongs to the JSON parser, only "one line, and no value" is checked.
const std::string any_error = "(any error)";

// The columns of several cases depend on the length of this text, which is 120 characters. With
// the opening brace that makes 121, so in the colour case `,"color":` ends at 130 and the last
// digit of 256 is at 133, the column expected there. Without a colour the closing brace is at 122.
// The creation time has to stay last: the RFC 3339 case cuts off 22 characters, the 20 of the time
// and its two quotes, and puts "yesterday" in their place.
const std::string bot_fields =
    R"("id":"b1","name":"Post","role":"","instructions":"","agent":"claude","status":"idle",)"
    R"("created_at":"2025-03-01T08:15:30Z")";

// Pins wording and position together. A bad scalar is reported at its last character, so -1 in
// `{"run_token_budget":-1}` gives column 22. A missing member or a too short array is reported at
// the closing bracket, as `{"connected":true}` gives 18. A repeated member is reported at the end
// of its second name. The map with two keys is reported at its opening brace, column 1. Adding a
// character before the fault in a case moves its expected column by one.
TEST(RecordErrors, EachMalformedRecordGivesItsOneLineError) {
  const std::string action_head =
      R"({"id":"a1","bot":"b1","tool":"gmail_send","class":"send","payload":null,"status":"pending",)"
      R"("created_at":"2025-03-01T10:00:00Z",)";
  // All records are read while this array is being built, before the first check runs. A crash
  // inside a reader would therefore come without the name of its case. The range cases sit just
  // past the limit: 256 for u8, 4294967296 for u32, and kind 8 or command 6 where the indexes end
  // at 7 and 5. Numbers as a kind are tried both ways, since from text even 0 is refused as a
  // wrong type, while from a parsed value only the range is at fault.
  const Bad cases[] = {
      // The table of the issue.
      bad<VendraStatus>("vendra status without tasks", R"({"connected":true})",
                        "missing field `tasks` at line 1 column 18"),
      bad<Bot>("bot colour 256", "{" + bot_fields + R"(,"color":256})",
               "invalid value: integer `256`, expected u8 at line 1 column 133"),
      bad<Bot>("bot agent codex", R"({"agent":"codex"})",
               "unknown variant `codex`, expected one of `tavik`, `claude`, `grok` at line 1 column 16"),
      bad<ActionStatus>("display name Done as a status", R"("Done")",
                        "unknown variant `Done`, expected one of `pending`, `scheduled`, `simulated`, `executing`, "
                        "`done`, `failed`, `rejected`, `uncertain`, `expired` at line 1 column 6"),
      bad<Proposal>("recipients null", R"({"title":"t","recipients":null})",
                    "invalid type: null, expected a sequence at line 1 column 30"),
      bad<BotPatch>("token budget -1", R"({"run_token_budget":-1})",
                    "invalid value: integer `-1`, expected u64 at line 1 column 22"),
      bad<Trigger>("trigger kind Routine", R"({"kind":"Routine","name":"n","prompt":"p"})",
                   "unknown variant `Routine`, expected one of `message`, `routine`, `vendra`, `task`, `task_reply`, "
                   "`replay`, `workspace`, `other` at line 1 column 17"),
      bad_value<Trigger>("trigger 8 from a parsed value", R"({"kind":8})",
                         "invalid value: integer `8`, expected variant index 0 <= i < 8"),
      bad<Trigger>("trigger number from text", R"({"kind":0})",
                   "invalid type: integer `0`, expected variant identifier at line 1 column 9"),
      bad<Trigger>("trigger number from text in an array", R"([1,"n","p"])",
                   "invalid type: integer `1`, expected variant identifier at line 1 column 2"),
      bad<BrowserCommand>("command Watch", R"({"do":"Watch","on":true})",
                          "unknown variant `Watch`, expected one of `watch`, `control`, `mouse`, `key`, `open`, "
                          "`back` at line 1 column 13"),
      bad_value<BrowserCommand>("command 6 from a parsed value", R"({"do":6})",
                                "invalid value: integer `6`, expected variant index 0 <= i < 6"),
      bad<BrowserCommand>("command 5 from text", R"({"do":5})",
                          "invalid type: integer `5`, expected variant identifier at line 1 column 7"),
      bad<Action>("a member twice inside the nested proposal",
                  action_head + R"("proposal":{"title":"a","body":"","title":"b"}})",
                  "duplicate field `title` at line 1 column 168"),

      // Missing members.
      bad<Bot>("bot without colour", "{" + bot_fields + "}", "missing field `color` at line 1 column 122"),
      bad<Action>("action without payload",
                  R"({"id":"a1","bot":"b1","tool":"t","class":"send","proposal":{"title":"t"},"status":"pending",)"
                  R"("created_at":"2025-03-01T10:00:00Z"})",
                  "missing field `payload` at line 1 column 128"),
      bad<Proposal>("proposal without title", R"({"body":"b"})", "missing field `title` at line 1 column 12"),
      bad<Explanation>("explanation without steps",
                       R"({"action":"a","trigger":{"kind":"message"},"asked":[],"said":[],"decision":"allow",)"
                       R"("reason":{"kind":"default"},"audit_intact":true})",
                       "missing field `steps` at line 1 column 131"),
      bad<ExplainStep>("step without ok", R"({"at":"2025-03-01T10:00:00Z","tool":"t","detail":""})",
                       "missing field `ok` at line 1 column 52"),
      bad<Trigger>("routine without prompt", R"({"kind":"routine","name":"n"})",
                   "missing field `prompt` at line 1 column 29"),
      bad<Trigger>("trigger without kind", R"({"name":"n"})", "missing field `kind` at line 1 column 12"),
      bad<BrowserCommand>("command without do", R"({"on":true})", "missing field `do` at line 1 column 11"),
      bad<BrowserCommand>("watch without on", R"({"do":"watch"})", "missing field `on` at line 1 column 14"),
      bad<BrowserState>("browser state without title", R"({"open":false,"url":"","user_in_control":false})",
                        "missing field `title` at line 1 column 47"),
      bad<Memory>("memory without after_outside_text",
                  R"({"id":"m","bot":"b","text":"t","written_by":"user","updated_at":"2025-03-01T10:00:00Z"})",
                  "missing field `after_outside_text` at line 1 column 87"),
      bad<Skill>("skill without steps",
                 R"({"id":"s","bot":"b","name":"n","updated_at":"2025-03-01T10:00:00Z"})",
                 "missing field `steps` at line 1 column 67"),
      bad<OrgStatus>("organisation without found", R"({"name":"x"})", "missing field `found` at line 1 column 12"),
      bad<AgentInfo>("agent info without detail", R"({"kind":"grok","installed":true,"logged_in":true})",
                     "missing field `detail` at line 1 column 49"),
      bad<Flag>("flag without value", R"({"kind":"outside"})", "missing field `value` at line 1 column 18"),

      // Wrong types, null where a value is needed, out-of-range numbers.
      bad<Bot>("bot as a number", "5", "invalid type: integer `5`, expected struct Bot at line 1 column 1"),
      bad<NewBot>("new bot as a string", R"("x")",
                  "invalid type: string \"x\", expected struct NewBot at line 1 column 3"),
      bad<BotPatch>("patch as true", "true", "invalid type: boolean `true`, expected struct BotPatch at line 1 column 4"),
      bad<AgentStats>("stats as null", "null", "invalid type: null, expected struct AgentStats at line 1 column 4"),
      bad<ModelChoice>("model choice as 1.5", "1.5",
                       "invalid type: floating point `1.5`, expected struct ModelChoice at line 1 column 3"),
      bad<Connection>("connection as a string", R"("c")",
                      "invalid type: string \"c\", expected struct Connection at line 1 column 3"),
      bad<PhoneInfo>("phone as a number", "1", "invalid type: integer `1`, expected struct PhoneInfo at line 1 column 1"),
      bad<Memory>("memory as false", "false", "invalid type: boolean `false`, expected struct Memory at line 1 column 5"),
      bad<Skill>("skill as a number", "2", "invalid type: integer `2`, expected struct Skill at line 1 column 1"),
      bad<VendraStatus>("vendra status as a string", R"("v")",
                        "invalid type: string \"v\", expected struct VendraStatus at line 1 column 3"),
      bad<WaitingTimes>("waiting times as a number", "4",
                        "invalid type: integer `4`, expected struct WaitingTimes at line 1 column 1"),
      bad<OrgStatus>("organisation as a string", R"("o")",
                     "invalid type: string \"o\", expected struct OrgStatus at line 1 column 3"),
      bad<Trigger>("trigger as a string", R"("message")",
                   "invalid type: string \"message\", expected internally tagged enum Trigger at line 1 column 9"),
      bad<BrowserCommand>("command as a number", "3",
                          "invalid type: integer `3`, expected internally tagged enum BrowserCommand at line 1 column 1"),
      bad<RejectReason>("reject reason as a number", "1",
                        "invalid type: integer `1`, expected string or map at line 1 column 1"),
      bad<DecidedVia>("decided via as a map of two", R"({"app":null,"chat":null})",
                      "invalid value: map, expected map with a single key at line 1 column 1"),
      bad<FlagKind>("flag kind as a map with a value", R"({"outside":1})",
                    "invalid type: integer `1`, expected unit at line 1 column 12"),
      bad<Bot>("bot name null", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"),
      bad<Memory>("memory flag as a string", R"({"after_outside_text":"yes"})",
                  "invalid type: string \"yes\", expected a boolean at line 1 column 27"),
      bad<VendraStatus>("tasks negative", R"({"connected":true,"tasks":-1})",
                        "invalid value: integer `-1`, expected u32 at line 1 column 28"),
      bad<VendraStatus>("tasks beyond 32 bits", R"({"connected":true,"tasks":4294967296})",
                        "invalid value: integer `4294967296`, expected u32 at line 1 column 36"),
      bad<WaitingTimes>("hours with a fraction", R"({"remind_hours":1.5})",
                        "invalid type: floating point `1.5`, expected u32 at line 1 column 19"),
      bad<BrowserCommand>("clicks negative", R"({"do":"mouse","kind":"k","x":1,"y":2,"clicks":-1})",
                          "invalid value: integer `-1`, expected u32 at line 1 column 48"),
      bad<BrowserCommand>("x as a string", R"({"do":"mouse","kind":"k","x":"1","y":2})",
                          "invalid type: string \"1\", expected f64 at line 1 column 32"),
      bad<Bot>("time that is not RFC 3339", "{" + bot_fields.substr(0, bot_fields.size() - 22) + R"("yesterday"})",
               "invalid RFC 3339 time: expected a four-digit year at position 1 at line 1 column 110"),
      bad<Connection>("time as a number", R"({"connected_at":5})",
                      "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 17"),
      bad<ExplainStep>("unknown class in a step", R"({"class":"Send"})",
                       "unknown variant `Send`, expected one of `read`, `draft`, `internal`, `send`, `finance`, "
                       "`destructive` at line 1 column 15"),

      // Array forms with too few values.
      bad<Bot>("bot array of eleven values", R"(["b","n","r","i","claude",null,3,"idle",null,0,null])",
               "invalid length 11, expected struct Bot with at least 12 elements at line 1 column 52"),
      bad<NewBot>("new bot array of four values", R"(["n","r","i",null])",
                  "invalid length 4, expected struct NewBot with 5 elements at line 1 column 18"),
      bad<Action>("action array of eleven values", R"(["a","b",null,"t","send",null,["t"],"pending",null,"2025-03-01T10:00:00Z",null])",
                  "invalid length 11, expected struct Action with at least 12 elements at line 1 column 79"),
      bad<Flag>("flag array of one value", R"(["outside"])",
                "invalid length 1, expected struct Flag with at least 2 elements at line 1 column 11"),
      bad<ExplainStep>("step array of five values", R"(["2025-03-01T10:00:00Z","t",null,null,"d"])",
                       "invalid length 5, expected struct ExplainStep with 6 elements at line 1 column 42"),
      bad<OrgStatus>("organisation empty array", "[]",
                     "invalid length 0, expected struct OrgStatus with at least 1 element at line 1 column 2"),

      // Text that is not sound JSON: the parser's own wording.
      bad<Proposal>("invalid UTF-8 in the text", "{\"title\":\"\xC3\x28\"}", any_error),
      bad<Proposal>("unpaired surrogate escape", R"({"title":"\ud800"})", any_error),
      bad<AgentStats>("integer beyond 64 bits", R"({"runs":18446744073709551616})", any_error),
  };
  // The checks in the loop are EXPECT and not ASSERT, so one wrong message does not hide the
  // results of the cases after it.
  for (const auto& c : cases) {
    // The checks share the same source lines for every case, so without the name a failure would
    // not tell which record it came from.
    SCOPED_TRACE(c.name);
    // Needed for the any_error cases, where no exact text is compared. Without it a record that
    // was wrongly accepted would pass, since "(read)" has no line break either.
    EXPECT_NE(c.got, "(read)");
    // Checked for every case, because the any_error ones carry the parser's own wording and
    // nothing else here limits its form.
    EXPECT_EQ(c.got.find('\n'), std::string::npos);
    // True for all but three cases: invalid UTF-8, the unpaired surrogate and the integer beyond
    // 64 bits.
    if (c.want != any_error) {
      EXPECT_EQ(c.got, c.want);
    }
  }
}

// Reading from a parsed value differs from reading text in three ways held here. The error has no
// line and column, a null is called a unit value, and a kind may be given as an index. The
// recipients case shows the second: from text the same record says "invalid type: null".
TEST(RecordErrors, ValueReadersGiveNoPositionAndCallNullAUnitValue) {
  // A negative kind is refused as a wrong type, not as an index out of range, so -1 and 6 give
  // different messages. In `[6]` the first element stands for the `do` member, and 6 is the first
  // number past the six commands, which are 0 to 5.
  const Bad cases[] = {
      bad_value<VendraStatus>("missing tasks", R"({"connected":true})", "missing field `tasks`"),
      bad_value<Proposal>("recipients null", R"({"title":"t","recipients":null})",
                          "invalid type: unit value, expected a sequence"),
      bad_value<Trigger>("kind Routine", R"({"kind":"Routine"})",
                         "unknown variant `Routine`, expected one of `message`, `routine`, `vendra`, `task`, "
                         "`task_reply`, `replay`, `workspace`, `other`"),
      bad_value<Trigger>("negative kind", R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"),
      bad_value<BrowserCommand>("array with position 6", R"([6])",
                                "invalid value: integer `6`, expected variant index 0 <= i < 6"),
  };
  // No separate test for "(read)" or a line break is needed, because each case here has an exact
  // text to match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // Positions from a parsed value still read.
  auto routine = base::json::read_value<Trigger>(json(R"([1,"n","p"])"));
  // Has to stop the test on failure, since the next line takes the value out of the result. The
  // error text is printed to show why the read was refused.
  ASSERT_TRUE(routine.ok()) << routine.error().to_string();
  // Index 1 is the second kind in the list, after message at 0, so the array gives a routine with
  // name "n" and prompt "p". The extra parentheses keep the comma inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(*routine, (Trigger{trigger::Routine{"n", "p"}}));
}

// A reader that recursed without limit could use up the stack and end the whole test program, so
// the depth has to come back as an ordinary error.
TEST(RecordErrors, DeepNestingInAPayloadIsAnErrorNotACrash) {
  // The brackets are balanced, 10000 opening and 10000 closing, so the text is well-formed and its
  // depth is the only thing to object to.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // The rest of the action is complete. A missing member would also give an error, and the test
  // would then pass without showing anything about depth.
  const std::string text = R"({"id":"a1","bot":"b1","tool":"t","class":"send","payload":)" + deep +
                           R"(,"proposal":{"title":"t"},"status":"pending","created_at":"2025-03-01T10:00:00Z"})";
  // Uses the text reader and not json(), which unwraps its result at once and would leave no error
  // to look at.
  auto r = base::json::read<Action>(text);
  // Stops here if the action was read, because there would be no error for the next line to ask
  // for.
  ASSERT_FALSE(r.ok());
  // The wording is left open, and only the one-line form is held.
  EXPECT_EQ(r.error().to_string().find('\n'), std::string::npos);
}

}  // namespace
