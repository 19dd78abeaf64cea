/*
 * Holds the data for asking the user something on an agent's behalf, and its JSON form. A
 * QuestionRequest carries one or more questions with their options, and a QuestionAnswer goes back
 * as exactly one of three alternatives. The descriptions at the end drive both reading and
 * writing: fields marked default_when_missing may be left out of the input, the others are
 * required, and written records contain the fields in the order listed there. Changing a name or
 * an order below therefore changes the format.
 */
#pragma once
// An agent's question to the user, and the user's answer.

#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/json_value.hpp"

namespace tavik_agent_types {

// The order must match the names in the JSON description below, which pairs them with the
// enumerators by position.
enum class QuestionKind {
  Choice,   // pick among the options
  Confirm,  // yes or no
  Text,     // free text
};

struct QuestionOption {
  std::string label{};
  // May be missing in the input and is then empty, but it is always written, as "description":"".
  std::string description{};
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

// One question inside a request.
struct Question {
  std::string question{};
  std::string header{};  // a short heading
  // Empty when the input has none, as for a question answered in free text.
  std::vector<QuestionOption> options{};
  bool multi_select = false;
  std::string prefill{};  // put into the answer field beforehand
  bool multiline = false;
  friend bool operator==(const Question&, const Question&) = default;
};

// The kind applies to the whole request, not to each question. The list of questions must be
// present in the input but may be empty: "questions":[] reads without error.
struct QuestionRequest {
  std::string request_id{};  // the agent's identifier, used to send the answer back
  QuestionKind kind = QuestionKind::Choice;
  std::string title{};
  std::vector<Question> questions{};
  // Kept as a parsed tree, so members this code knows nothing of survive reading and writing in
  // their original order.
  base::json::Value input{};  // the raw input that came with the agent's question; null when none
  friend bool operator==(const QuestionRequest&, const QuestionRequest&) = default;
};

namespace question_answer {
struct Answers {
  // Nothing in this type ties the length to the request; code that pairs answers with questions
  // has to compare the two sizes itself.
  std::vector<std::string> answers{};  // one per question, in the order of the request's questions
  friend bool operator==(const Answers&, const Answers&) = default;
};
struct Confirmed {
  // The default serves only objects built in code. JSON must state the field, so a missing one is
  // an error and is not taken as a refusal.
  bool confirmed = false;
  friend bool operator==(const Confirmed&, const Confirmed&) = default;
};
// The user dismissed the question.
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace question_answer

// Tags, in order: "answers", "confirmed", "cancelled".
struct QuestionAnswer : std::variant<question_answer::Answers, question_answer::Confirmed, question_answer::Cancelled> {
  using Variant = std::variant<question_answer::Answers, question_answer::Confirmed, question_answer::Cancelled>;
  using Answers = question_answer::Answers;
  using Confirmed = question_answer::Confirmed;
  using Cancelled = question_answer::Cancelled;
  using Variant::Variant;
  // Two answers are equal when they hold the same alternative with equal contents, so
  // Confirmed{false} differs from Cancelled.
  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
};

}  // namespace tavik_agent_types

// Only the bare string is accepted; without_object_form refuses {"choice":null}.
template <>
inline constexpr auto base::json::describe<tavik_agent_types::QuestionKind> =
    base::json::enumeration<tavik_agent_types::QuestionKind>("choice", "confirm", "text").without_object_form();

// Only the label is required: {"label":"A"} reads and is written back as
// {"label":"A","description":""}.
template <>
inline constexpr auto base::json::describe<tavik_agent_types::QuestionOption> =
    base::json::record("QuestionOption", base::json::field("label", &tavik_agent_types::QuestionOption::label),
                       base::json::field("description", &tavik_agent_types::QuestionOption::description,
                                         base::json::default_when_missing))
        .without_array_form();

// {"question":"Which?"} is a complete question; the other fields take the member defaults of the
// struct. A new optional field needs default_when_missing too, or input that lacks it stops
// reading.
template <>
inline constexpr auto base::json::describe<tavik_agent_types::Question> =
    base::json::record(
        "Question", base::json::field("question", &tavik_agent_types::Question::question),
        base::json::field("header", &tavik_agent_types::Question::header, base::json::default_when_missing),
        base::json::field("options", &tavik_agent_types::Question::options, base::json::default_when_missing),
        base::json::field("multi_select", &tavik_agent_types::Question::multi_select, base::json::default_when_missing),
        base::json::field("prefill", &tavik_agent_types::Question::prefill, base::json::default_when_missing),
        base::json::field("multiline", &tavik_agent_types::Question::multiline, base::json::default_when_missing))
        .without_array_form();

// The kind is required although the struct has a default for it, so a request without one is
// refused and not read as a choice. A missing title becomes empty and a missing input becomes
// null.
template <>
inline constexpr auto base::json::describe<tavik_agent_types::QuestionRequest> =
    base::json::record(
        "QuestionRequest", base::json::field("request_id", &tavik_agent_types::QuestionRequest::request_id),
        base::json::field("kind", &tavik_agent_types::QuestionRequest::kind),
        base::json::field("title", &tavik_agent_types::QuestionRequest::title, base::json::default_when_missing),
        base::json::field("questions", &tavik_agent_types::QuestionRequest::questions),
        base::json::field("input", &tavik_agent_types::QuestionRequest::input, base::json::default_when_missing))
        .without_array_form();

// without_array_form means the record is read from an object only, not from a bare list of its
// field values.
template <>
inline constexpr auto base::json::describe<tavik_agent_types::question_answer::Answers> =
    base::json::record("Answers", base::json::field("answers", &tavik_agent_types::question_answer::Answers::answers))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<tavik_agent_types::question_answer::Confirmed> =
    base::json::record("Confirmed",
                       base::json::field("confirmed", &tavik_agent_types::question_answer::Confirmed::confirmed))
        .without_array_form();

// The tag sits in "kind" beside the alternative's own fields, as in
// {"kind":"confirmed","confirmed":true}. The tag names are paired with the variant's alternatives
// by position, so both lists must be reordered together. Cancelled has no fields and is written as
// the tag alone.
template <>
inline constexpr auto base::json::describe<tavik_agent_types::QuestionAnswer> =
    base::json::tagged_union<tavik_agent_types::QuestionAnswer>("QuestionAnswer", "kind", "answers", "confirmed",
                                                                "cancelled")
        .without_array_form();
