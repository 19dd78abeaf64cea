#pragma once
// The kinds of conversation item that make up a bot's thread: the agent conversation (user,
// assistant, thinking, tool calls and results, approvals, questions, turn summaries) and the
// system's own voice (notices, rule proposals).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_value.hpp"
#include "tavik_agent_types/approval_decision.hpp"
#include "tavik_agent_types/question.hpp"

namespace tavik_core::model {

// A file sent with a user message. `path` holds the bytes of the file system's name, which need
// not be UTF-8; such a path cannot be written.
struct Attachment {
  std::string name{};  // as the user sent it
  std::string path{};  // where the daemon keeps its copy
  std::string media_type{};
  std::uint64_t size = 0;  // bytes
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// What the user did with a suggested rule.
enum class RuleOutcome {
  File,          // never written by this system
  Instructions,  // kept: saved among the bot's memories
  Dismissed,
};

struct User {
  std::string text{};
  std::optional<std::string> checkpoint{};  // carried, never set by the daemon
  std::vector<Attachment> attachments{};
  friend bool operator==(const User&, const User&) = default;
};

struct Assistant {
  std::string text{};
  std::optional<std::string> parent_tool_use_id{};  // the enclosing tool call, when inside one
  friend bool operator==(const Assistant&, const Assistant&) = default;
};

struct Thinking {
  std::string text{};
  friend bool operator==(const Thinking&, const Thinking&) = default;
};

struct ToolUse {
  std::string tool_use_id{};
  std::string name{};
  base::json::Value input{};  // the call's arguments, members in the agent's order
  std::optional<std::string> parent_tool_use_id{};
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};

struct ToolResult {
  std::string tool_use_id{};
  std::string content{};
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// An agent asking to use one of its own tools; `decision` is absent while unanswered.
struct Approval {
  std::string request_id{};
  std::string tool_name{};
  std::optional<std::string> description{};
  base::json::Value input{};
  std::optional<tavik_agent_types::ApprovalDecision> decision{};
  friend bool operator==(const Approval&, const Approval&) = default;
};

// A question put to the user. The daemon never stores an answer here.
struct Question {
  tavik_agent_types::QuestionRequest request{};
  std::optional<tavik_agent_types::QuestionAnswer> answer{};
  friend bool operator==(const Question&, const Question&) = default;
};

// The end of one turn of the agent.
struct TurnSummary {
  std::optional<std::uint64_t> duration_ms{};
  std::optional<double> cost_usd{};  // US dollars; a value that is not finite is written as null
  bool is_error = false;
  std::optional<std::uint64_t> context_tokens{};  // carried, never set by the daemon
  std::optional<std::uint64_t> context_window{};  // carried, never set by the daemon
  std::optional<std::string> after{};             // carried, never set by the daemon
  friend bool operator==(const TurnSummary&, const TurnSummary&) = default;
};

// A line from the system itself, in the user's language.
struct Notice {
  std::string text{};
  bool is_error = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// A rule the system suggests the bot should learn; `outcome` is absent while undecided.
struct RuleProposal {
  std::string rule{};
  std::string reason{};
  std::optional<std::string> paths{};  // carried, never set by the daemon
  std::optional<RuleOutcome> outcome{};
  friend bool operator==(const RuleProposal&, const RuleProposal&) = default;
};

}  // namespace tavik_core::model

// JSON descriptions. The reading defaults follow the writing rules: a member the writer may
// leave out reads back as empty, false or absent.

template <>
inline constexpr auto base::json::describe<tavik_core::model::Attachment> = [] {
  using namespace base::json;
  using T = tavik_core::model::Attachment;
  return record("Attachment", field("name", &T::name), field("path", &T::path), field("media_type", &T::media_type),
                field("size", &T::size))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::RuleOutcome> =
    base::json::enumeration<tavik_core::model::RuleOutcome>("file", "instructions", "dismissed").without_object_form();

template <>
inline constexpr auto base::json::describe<tavik_core::model::User> = [] {
  using namespace base::json;
  using T = tavik_core::model::User;
  return record("User", field("text", &T::text), field("checkpoint", &T::checkpoint, omit_when_absent),
                field("attachments", &T::attachments, omit_when_empty))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Assistant> = [] {
  using namespace base::json;
  using T = tavik_core::model::Assistant;
  return record("Assistant", field("text", &T::text),
                field("parent_tool_use_id", &T::parent_tool_use_id, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Thinking> = [] {
  using namespace base::json;
  using T = tavik_core::model::Thinking;
  return record("Thinking", field("text", &T::text)).without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::ToolUse> = [] {
  using namespace base::json;
  using T = tavik_core::model::ToolUse;
  return record("ToolUse", field("tool_use_id", &T::tool_use_id), field("name", &T::name), field("input", &T::input),
                field("parent_tool_use_id", &T::parent_tool_use_id, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::ToolResult> = [] {
  using namespace base::json;
  using T = tavik_core::model::ToolResult;
  return record("ToolResult", field("tool_use_id", &T::tool_use_id), field("content", &T::content),
                field("is_error", &T::is_error))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Approval> = [] {
  using namespace base::json;
  using T = tavik_core::model::Approval;
  return record("Approval", field("request_id", &T::request_id), field("tool_name", &T::tool_name),
                field("description", &T::description, null_when_absent), field("input", &T::input),
                field("decision", &T::decision, null_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Question> = [] {
  using namespace base::json;
  using T = tavik_core::model::Question;
  return record("Question", field("request", &T::request), field("answer", &T::answer, null_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::TurnSummary> = [] {
  using namespace base::json;
  using T = tavik_core::model::TurnSummary;
  return record("TurnSummary", field("duration_ms", &T::duration_ms, null_when_absent),
                field("cost_usd", &T::cost_usd, null_when_absent), field("is_error", &T::is_error),
                field("context_tokens", &T::context_tokens, omit_when_absent),
                field("context_window", &T::context_window, omit_when_absent),
                field("after", &T::after, omit_when_absent))
      .without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::Notice> = [] {
  using namespace base::json;
  using T = tavik_core::model::Notice;
  return record("Notice", field("text", &T::text), field("is_error", &T::is_error)).without_array_form();
}();

template <>
inline constexpr auto base::json::describe<tavik_core::model::RuleProposal> = [] {
  using namespace base::json;
  using T = tavik_core::model::RuleProposal;
  return record("RuleProposal", field("rule", &T::rule), field("reason", &T::reason, omit_when_empty),
                field("paths", &T::paths, omit_when_absent), field("outcome", &T::outcome, omit_when_absent))
      .without_array_form();
}();
