#pragma once
// What a session delivers, in the agent's order, and the small records that travel with it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_value.hpp"
#include "tavik_agent_types/question.hpp"

namespace tavik_provider::events {

struct ImageAttachment {
  std::string media_type;
  std::string data;  // the picture's bytes as Base64 text
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

// A user message handed to a session; operations borrow it.
struct Prompt {
  std::string text;
  std::vector<ImageAttachment> images;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// An agent's request to use one of its own tools.
struct PermissionRequest {
  std::string request_id;
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> description;
  base::json::Value input;                   // the tool's arguments
  base::json::Value permission_suggestions;  // as the agent sent it; null when absent
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

struct SlashCommand {
  std::string name;
  std::string description;
  std::string argument_hint;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

struct ModelOption {
  std::string value;
  std::string display_name;
  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

namespace provider_event {

// The agent reported its (resumable) session id and, when known, its model.
struct SessionStarted {
  std::string session_id;
  std::optional<std::string> model;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ThinkingDelta {
  std::string text;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
// A finished piece of answer text; the id is set when a sub-agent produced it.
struct Message {
  std::string text;
  std::optional<std::string> parent_tool_use_id;
  friend bool operator==(const Message&, const Message&) = default;
};
struct Thinking {
  std::string text;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  std::optional<std::string> parent_tool_use_id;
  base::json::Value input;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
// The whole output of a running tool so far, not only the newest piece.
struct ToolOutputDelta {
  std::string tool_use_id;
  std::string output;
  friend bool operator==(const ToolOutputDelta&, const ToolOutputDelta&) = default;
};
struct ToolResult {
  std::string tool_use_id;
  std::string text;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
// Waits for respond_permission.
struct Permission {
  PermissionRequest request;
  friend bool operator==(const Permission&, const Permission&) = default;
};
// Waits for answer_question.
struct Question {
  tavik_agent_types::QuestionRequest request;
  friend bool operator==(const Question&, const Question&) = default;
};
// Counts that the agent did not report are 0.
struct Usage {
  std::optional<double> cost_usd;
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::uint64_t> context_window;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct TurnEnded {
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> cost_usd;
  std::optional<std::string> error;
  bool is_error = false;
  friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};
struct Commands {
  std::vector<SlashCommand> commands;
  friend bool operator==(const Commands&, const Commands&) = default;
};
// The agent's sub-agents.
struct Agents {
  std::vector<SlashCommand> agents;
  friend bool operator==(const Agents&, const Agents&) = default;
};
struct Models {
  std::vector<ModelOption> models;
  friend bool operator==(const Models&, const Models&) = default;
};
// Messages waiting in the agent's own queue.
struct Queue {
  std::vector<std::string> messages;
  friend bool operator==(const Queue&, const Queue&) = default;
};
struct Compacting {
  bool active = false;
  friend bool operator==(const Compacting&, const Compacting&) = default;
};
struct Retrying {
  std::string message;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  friend bool operator==(const Retrying&, const Retrying&) = default;
};
struct RateLimited {
  std::optional<std::int64_t> resets_at;  // as the agent gave it
  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct Notice {
  std::string text;
  bool is_error = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};
struct Warning {
  std::string text;
  friend bool operator==(const Warning&, const Warning&) = default;
};
// The session is over; the last event. No text when the child exited with status 0.
struct Exited {
  std::optional<std::string> text;
  // For a child that exited with status 0: its name, that status and its last error lines. Its
  // own end was no failure, but a turn it left unfinished was, and this is all that tells why.
  std::optional<std::string> quietly = std::nullopt;
  friend bool operator==(const Exited&, const Exited&) = default;
};

}  // namespace provider_event

struct ProviderEvent
    : std::variant<provider_event::SessionStarted, provider_event::TextDelta, provider_event::ThinkingDelta,
                   provider_event::Message, provider_event::Thinking, provider_event::ToolUse,
                   provider_event::ToolOutputDelta, provider_event::ToolResult, provider_event::Permission,
                   provider_event::Question, provider_event::Usage, provider_event::TurnEnded, provider_event::Commands,
                   provider_event::Agents, provider_event::Models, provider_event::Queue, provider_event::Compacting,
                   provider_event::Retrying, provider_event::RateLimited, provider_event::Notice,
                   provider_event::Warning, provider_event::Exited> {
  using Variant =
      std::variant<provider_event::SessionStarted, provider_event::TextDelta, provider_event::ThinkingDelta,
                   provider_event::Message, provider_event::Thinking, provider_event::ToolUse,
                   provider_event::ToolOutputDelta, provider_event::ToolResult, provider_event::Permission,
                   provider_event::Question, provider_event::Usage, provider_event::TurnEnded, provider_event::Commands,
                   provider_event::Agents, provider_event::Models, provider_event::Queue, provider_event::Compacting,
                   provider_event::Retrying, provider_event::RateLimited, provider_event::Notice,
                   provider_event::Warning, provider_event::Exited>;
  using SessionStarted = provider_event::SessionStarted;
  using TextDelta = provider_event::TextDelta;
  using ThinkingDelta = provider_event::ThinkingDelta;
  using Message = provider_event::Message;
  using Thinking = provider_event::Thinking;
  using ToolUse = provider_event::ToolUse;
  using ToolOutputDelta = provider_event::ToolOutputDelta;
  using ToolResult = provider_event::ToolResult;
  using Permission = provider_event::Permission;
  using Question = provider_event::Question;
  using Usage = provider_event::Usage;
  using TurnEnded = provider_event::TurnEnded;
  using Commands = provider_event::Commands;
  using Agents = provider_event::Agents;
  using Models = provider_event::Models;
  using Queue = provider_event::Queue;
  using Compacting = provider_event::Compacting;
  using Retrying = provider_event::Retrying;
  using RateLimited = provider_event::RateLimited;
  using Notice = provider_event::Notice;
  using Warning = provider_event::Warning;
  using Exited = provider_event::Exited;
  using Variant::Variant;

  const Variant& variant() const noexcept { return *this; }
  Variant& variant() noexcept { return *this; }
  friend bool operator==(const ProviderEvent&, const ProviderEvent&) = default;
};

}  // namespace tavik_provider::events
