/*
 * Pins the JSON form of the shared agent types: the spelling of each enumerator, the defaults and
 * order of record fields, and the exact error texts with their positions. The enumerations all go
 * through one helper that checks both directions and the refused forms. Questions and answers use
 * tables of input and expected text, where SCOPED_TRACE names the failing row. Since whole
 * messages are compared, a change of wording or column in the JSON reader fails here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavik_agent_types/approval_decision.hpp"
#include "tavik_agent_types/permission_mode.hpp"
#include "tavik_agent_types/provider_kind.hpp"
#include "tavik_agent_types/question.hpp"

namespace {

using namespace tavik_agent_types;

// Checks one enumeration. The values must not be empty, because the first one is reused below, and
// the list must hold the names in backticks in the order of the description, as the error message
// prints them. A failed ASSERT leaves only this helper, so the calls after it in the test still
// run.
template <class E>
void expect_values(std::initializer_list<std::pair<E, std::string_view>> values, std::string_view list) {
  for (const auto& [value, name] : values) {
    SCOPED_TRACE(name);
    const std::string text = "\"" + std::string(name) + "\"";
    // Written and read back separately, so a name that is wrong in just one direction is still
    // caught.
    EXPECT_EQ(base::json::write(value), text);
    auto back = base::json::read<E>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, value);
  }
  // Exact spelling only, and strings only.
  auto wrong = base::json::read<E>(R"("Nope")");
  ASSERT_FALSE(wrong.ok());
  // Column 6 is the closing quote of "Nope": an unknown name is reported where the string ends.
  EXPECT_EQ(wrong.error().to_string(), "unknown variant `Nope`, expected one of " + std::string(list) +
                                           " at line 1 column 6");
  const std::string first(values.begin()->second);
  // Uses a valid name, for example {"claude":null}, so the refusal can only come from the object
  // form and not from an unknown name.
  auto object_form = base::json::read<E>("{\"" + first + "\":null}");
  ASSERT_FALSE(object_form.ok());
  EXPECT_EQ(object_form.error().to_string(), "invalid type: map, expected a string at line 1 column 1");
  // An enumerator's number is no substitute for its name, even where 0 would be the first one.
  auto number = base::json::read<E>("0");
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().to_string(), "invalid type: integer `0`, expected a string at line 1 column 1");
}

// A new enumerator needs a row here and a place in the backticked list; a missing row alone would
// go unnoticed, while a stale list fails the comparison.
TEST(Vocabulary, Enumerations) {
  expect_values<ProviderKind>({{ProviderKind::Claude, "claude"},
                               {ProviderKind::Tavik, "tavik"},
                               {ProviderKind::Gemini, "gemini"},
                               {ProviderKind::Cursor, "cursor"},
                               {ProviderKind::OpenCode, "open_code"},
                               {ProviderKind::Pi, "pi"},
                               {ProviderKind::CustomAcp, "custom_acp"},
                               {ProviderKind::Codex, "codex"}},
                              "`claude`, `tavik`, `gemini`, `cursor`, `open_code`, `pi`, `custom_acp`, `codex`");
  expect_values<PermissionMode>({{PermissionMode::Ask, "ask"},
                                 {PermissionMode::AcceptEdits, "accept_edits"},
                                 {PermissionMode::Plan, "plan"},
                                 {PermissionMode::FullAccess, "full_access"}},
                                "`ask`, `accept_edits`, `plan`, `full_access`");
  expect_values<ApprovalDecision>({{ApprovalDecision::Allowed, "allowed"},
                                   {ApprovalDecision::AllowedForSession, "allowed_for_session"},
                                   {ApprovalDecision::Denied, "denied"}},
                                  "`allowed`, `allowed_for_session`, `denied`");
  expect_values<QuestionKind>(
      {{QuestionKind::Choice, "choice"}, {QuestionKind::Confirm, "confirm"}, {QuestionKind::Text, "text"}},
      "`choice`, `confirm`, `text`");

  // A near miss such as "approved" must not be taken for "allowed". The string is 10 characters
  // long with its quotes, hence column 10.
  auto approved = base::json::read<ApprovalDecision>(R"("approved")");
  ASSERT_FALSE(approved.ok());
  EXPECT_EQ(approved.error().to_string(),
            "unknown variant `approved`, expected one of `allowed`, `allowed_for_session`, `denied` at line 1 column 10");
}

TEST(Vocabulary, QuestionDefaultsAndTheWrittenForm) {
  auto question = base::json::read<Question>(R"({"question":"Which?"})");
  ASSERT_TRUE(question.ok()) << question.error().to_string();
  // Whole-object comparison, so a wrong default in any of the other fields fails as well.
  EXPECT_EQ(*question, Question{.question = "Which?"});

  // The members are deliberately out of order, with the kind after the questions, to show that
  // reading does not depend on order while the written form below does.
  auto request = base::json::read<QuestionRequest>(
      R"({"questions":[{"question":"Q","options":[{"label":"A"}]}],"kind":"choice","request_id":"r"})");
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  EXPECT_EQ(request->title, "");
  // A missing input reads as null, and the written form then states it as "input":null, so left
  // out and null are the same after one round trip.
  EXPECT_TRUE(request->input.is_null());
  EXPECT_EQ(base::json::write(*request),
            R"({"request_id":"r","kind":"choice","title":"","questions":[{"question":"Q","header":"",)"
            R"("options":[{"label":"A","description":""}],"multi_select":false,"prefill":"","multiline":false}],)"
            R"("input":null})");

  // The raw input keeps its members' order.
  auto with_input = base::json::read<QuestionRequest>(
      R"({"request_id":"r","kind":"text","questions":[],"input":{"z":[1,{"b":2,"a":1}],"a":null}})");
  ASSERT_TRUE(with_input.ok());
  // The nested object has b before a; a tree that sorted its keys would swap them and fail here.
  EXPECT_EQ(with_input->input.dump(), R"({"z":[1,{"b":2,"a":1}],"a":null})");

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  // A missing field is reported at the closing brace of the object that lacks it. In the first row
  // that is the last character, column 32; in the option row it is the brace of the inner {} at
  // column 76, well before the end of the text.
  const Case cases[] = {
      {"request without questions", R"({"request_id":"r","kind":"text"})", "missing field `questions` at line 1 column 32"},
      {"request without kind", R"({"request_id":"r","questions":[]})", "missing field `kind` at line 1 column 33"},
      {"option without label", R"({"request_id":"r","kind":"choice","questions":[{"question":"q","options":[{}]}]})",
       "missing field `label` at line 1 column 76"},
      {"question without question", R"({"request_id":"r","kind":"choice","questions":[{"header":"h"}]})",
       "missing field `question` at line 1 column 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = base::json::read<QuestionRequest>(c.text);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), c.want);
  }
}

TEST(Vocabulary, Answers) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;  // the written form, or the error
  };
  // The first two rows put the tag last, so fields seen before the tag must be kept until the
  // alternative is known; writing puts the tag first again. Members that the chosen alternative
  // does not have are dropped, as with cancelled. An unknown tag is reported at the end of its
  // string, column 17, and not at the closing brace. Strings, numbers, booleans, null and arrays
  // are all refused, even an array holding a valid tag.
  const Case cases[] = {
      {"answers", R"({"answers":["a","b"],"kind":"answers"})", R"({"kind":"answers","answers":["a","b"]})"},
      {"confirmed", R"({"confirmed":true,"kind":"confirmed"})", R"({"kind":"confirmed","confirmed":true})"},
      {"cancelled with extra members", R"({"kind":"cancelled","confirmed":true,"x":1})", R"({"kind":"cancelled"})"},
      {"confirmed without confirmed", R"({"kind":"confirmed"})", "missing field `confirmed` at line 1 column 20"},
      {"answers without answers", R"({"kind":"answers"})", "missing field `answers` at line 1 column 18"},
      {"no kind", R"({"answers":[]})", "missing field `kind` at line 1 column 14"},
      {"unknown kind", R"({"kind":"skipped"})",
       "unknown variant `skipped`, expected one of `answers`, `confirmed`, `cancelled` at line 1 column 17"},
      {"a string", R"("cancelled")", "invalid type: string \"cancelled\", expected internally tagged enum QuestionAnswer at line 1 column 11"},
      {"a number", "2", "invalid type: integer `2`, expected internally tagged enum QuestionAnswer at line 1 column 1"},
      {"a boolean", "true", "invalid type: boolean `true`, expected internally tagged enum QuestionAnswer at line 1 column 4"},
      {"null", "null", "invalid type: null, expected internally tagged enum QuestionAnswer at line 1 column 4"},
      {"an array", R"(["cancelled"])", "invalid type: sequence, expected internally tagged enum QuestionAnswer at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = base::json::read<QuestionAnswer>(c.text);
    // Success and failure are folded into one string, so a row that unexpectedly fails to read
    // shows its error text in the mismatch.
    EXPECT_EQ(answer.ok() ? base::json::write(*answer) : answer.error().to_string(), c.want);
  }

  // Only the nested unions of workspace items take a number as their tag; an answer does not,
  // even from an already parsed value.
  auto value = base::json::Value::parse(R"({"kind":2})");
  ASSERT_TRUE(value.ok());
  auto numbered = base::json::read_value<QuestionAnswer>(*value);
  ASSERT_FALSE(numbered.ok());
  // The message ends without a line and column, because an already parsed value no longer has a
  // position in a text.
  EXPECT_EQ(numbered.error().to_string(), "invalid type: integer `2`, expected variant identifier");
}

}  // namespace
