// Claude Code's output lines as events, and the records read out of them.

#include <cstdint>
#include <limits>

#include "base/json_nlohmann.hpp"
#include "tavik_provider/claude.hpp"
#include "tavik_provider/text_of.hpp"

namespace tavik_provider::claude {

namespace {

using Json = nlohmann::ordered_json;
using events::ProviderEvent;
using Events = std::vector<ProviderEvent>;

// The member of an object, or nothing (also when `object` is not an object).
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr && found->is_object() ? found : nullptr;
}

const Json* array_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr && found->is_array() ? found : nullptr;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  if (const std::string* text = text_member(object, key)) return *text;
  return std::nullopt;
}

std::string text_or(const Json& object, std::string_view key, std::string_view otherwise = {}) {
  if (const std::string* text = text_member(object, key)) return *text;
  return std::string(otherwise);
}

bool is_text(const Json& object, std::string_view key, std::string_view want) {
  const std::string* text = text_member(object, key);
  return text != nullptr && *text == want;
}

std::optional<std::uint64_t> as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr ? as_unsigned(*found) : std::nullopt;
}

std::uint64_t count_member(const Json& object, std::string_view key) {
  return unsigned_member(object, key).value_or(0);
}

std::optional<std::int64_t> signed_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A copy of the member as a free-form value; null when absent.
base::json::Value copy_of(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr ? base::json::from_raw(*found) : base::json::Value();
}

std::vector<events::SlashCommand> read_list(const Json& array, bool with_hint) {
  std::vector<events::SlashCommand> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    const std::string* name = text_member(element, "name");
    if (name == nullptr) continue;
    out.push_back({*name, text_or(element, "description"), with_hint ? text_or(element, "argumentHint") : std::string()});
  }
  return out;
}

void system_line(const Json& line, bool& in_compaction, Events& out) {
  const std::string* subtype = text_member(line, "subtype");
  if (subtype == nullptr) return;
  if (*subtype == "init") {
    if (const std::string* session = text_member(line, "session_id"))
      out.push_back(ProviderEvent::SessionStarted{*session, optional_text(line, "model")});
  } else if (*subtype == "status") {
    const bool active = is_text(line, "status", "compacting");
    if (active != in_compaction) {
      in_compaction = active;
      out.push_back(ProviderEvent::Compacting{active});
    }
  } else if (*subtype == "compact_boundary") {
    if (in_compaction) {
      in_compaction = false;
      out.push_back(ProviderEvent::Compacting{false});
    }
  }
}

void assistant_line(const Json& line, const std::optional<std::string>& parent, std::string& usage_message_id,
                    Events& out) {
  const Json* message = object_member(line, "message");
  if (message == nullptr) return;
  if (const Json* content = array_member(*message, "content")) {
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      const std::string* type = text_member(block, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        if (const std::string* text = text_member(block, "text")) out.push_back(ProviderEvent::Message{*text, parent});
      } else if (*type == "thinking") {
        // A sub-agent's reasoning is its own business, not the thread's.
        if (!parent) out.push_back(ProviderEvent::Thinking{text_or(block, "thinking")});
      } else if (*type == "tool_use" || *type == "server_tool_use") {
        out.push_back(
            ProviderEvent::ToolUse{text_or(block, "id"), text_or(block, "name", "tool"), parent, copy_of(block, "input")});
      }
    }
  }
  // Usage is reported for the main agent's own model calls only.
  if (parent) return;
  if (const Json* usage = object_member(*message, "usage")) {
    if (const std::string* id = text_member(*message, "id"); id != nullptr && !id->empty()) {
      if (*id == usage_message_id) return;
      usage_message_id = *id;
    }
    ProviderEvent::Usage figures;
    figures.input_tokens = count_member(*usage, "input_tokens");
    figures.output_tokens = count_member(*usage, "output_tokens");
    figures.cache_read_tokens = count_member(*usage, "cache_read_input_tokens");
    figures.cache_write_tokens = count_member(*usage, "cache_creation_input_tokens");
    figures.context_tokens =
        saturating_add(saturating_add(figures.input_tokens, figures.cache_read_tokens), figures.cache_write_tokens);
    out.push_back(std::move(figures));
  }
}

void user_line(const Json& line, Events& out) {
  const Json* message = object_member(line, "message");
  if (message == nullptr) return;
  const Json* content = array_member(*message, "content");
  if (content == nullptr) return;
  for (const auto& block : *content) {
    if (!is_text(block, "type", "tool_result")) continue;
    const Json* is_error = member(block, "is_error");
    out.push_back(ProviderEvent::ToolResult{text_or(block, "tool_use_id"), text_of(copy_of(block, "content")),
                                            is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()});
  }
}

void result_line(const Json& line, Events& out) {
  const Json* is_error = member(line, "is_error");
  const std::string* subtype = text_member(line, "subtype");
  const bool failed = (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
                      (subtype != nullptr && *subtype != "success");
  std::optional<std::string> error;
  if (failed) {
    if (const std::string* result = text_member(line, "result")) {
      error = *result;
    } else if (subtype != nullptr) {
      error = *subtype;
    }
  }

  std::optional<double> cost;
  if (const Json* total = member(line, "total_cost_usd"); total != nullptr && total->is_number())
    cost = total->get<double>();

  std::optional<std::uint64_t> window;
  if (const Json* models = object_member(line, "modelUsage")) {
    for (const auto& [name, usage] : models->items()) {
      if (!usage.is_object()) continue;
      if (auto size = unsigned_member(usage, "contextWindow"); size && (!window || *size > *window)) window = size;
    }
  }

  if (cost || window) {
    ProviderEvent::Usage figures;
    figures.cost_usd = cost;
    figures.context_window = window;
    out.push_back(std::move(figures));
  }
  out.push_back(ProviderEvent::TurnEnded{unsigned_member(line, "duration_ms"), cost, std::move(error), failed});
}

void stream_event_line(const Json& line, Events& out) {
  const Json* event = object_member(line, "event");
  if (event == nullptr || !is_text(*event, "type", "content_block_delta")) return;
  const Json* delta = object_member(*event, "delta");
  if (delta == nullptr) return;
  const std::string* type = text_member(*delta, "type");
  if (type == nullptr) return;
  if (*type == "thinking_delta") {
    if (const std::string* text = text_member(*delta, "thinking")) out.push_back(ProviderEvent::ThinkingDelta{*text});
  } else if (*type == "text_delta") {
    if (const std::string* text = text_member(*delta, "text")) out.push_back(ProviderEvent::TextDelta{*text});
  }
}

void control_request_line(const Json& line, Events& out) {
  const Json* request = object_member(line, "request");
  if (request == nullptr || !is_text(*request, "subtype", "can_use_tool")) return;
  std::string request_id = text_or(line, "request_id");
  std::string tool_name = text_or(*request, "tool_name", "tool");
  base::json::Value input = copy_of(*request, "input");
  if (tool_name == "AskUserQuestion") {
    out.push_back(ProviderEvent::Question{question_request(std::move(request_id), input)});
    return;
  }
  out.push_back(ProviderEvent::Permission{{std::move(request_id), std::move(tool_name),
                                           optional_text(*request, "tool_use_id"),
                                           optional_text(*request, "description"), std::move(input),
                                           copy_of(*request, "permission_suggestions")}});
}

void rate_limit_line(const Json& line, Events& out) {
  const Json* info = object_member(line, "rate_limit_info");
  if (info == nullptr || !is_text(*info, "status", "rejected") || is_text(*info, "overageStatus", "allowed")) return;
  out.push_back(ProviderEvent::RateLimited{signed_member(*info, "resetsAt")});
}

void control_response_line(const Json& line, Events& out) {
  const Json* response = object_member(line, "response");
  if (response == nullptr) return;
  const std::string* subtype = text_member(*response, "subtype");
  if (subtype == nullptr) return;
  if (*subtype == "error") {
    out.push_back(ProviderEvent::Warning{text_or(*response, "error", "control request failed")});
    return;
  }
  if (*subtype != "success") return;
  const Json* inner = object_member(*response, "response");
  if (inner == nullptr) return;
  if (const Json* commands = array_member(*inner, "commands"))
    out.push_back(ProviderEvent::Commands{read_list(*commands, true)});
  if (const Json* agents = array_member(*inner, "agents")) out.push_back(ProviderEvent::Agents{read_list(*agents, false)});
  if (const Json* models = array_member(*inner, "models")) {
    std::vector<events::ModelOption> options = {{"", "Default"}};
    for (const auto& model : *models) {
      const std::string* value = text_member(model, "value");
      if (value == nullptr) continue;
      options.push_back({*value, text_or(model, "displayName", *value)});
    }
    out.push_back(ProviderEvent::Models{std::move(options)});
  }
}

}  // namespace

std::vector<ProviderEvent> StreamParser::parse(const base::json::Value& value) {
  Events out;
  const Json& line = base::json::raw(value);
  const std::string* type = text_member(line, "type");
  if (type == nullptr) return out;
  const std::optional<std::string> parent = optional_text(line, "parent_tool_use_id");

  if (*type == "system") {
    system_line(line, in_compaction_, out);
  } else if (*type == "assistant") {
    assistant_line(line, parent, usage_message_id_, out);
  } else if (*type == "user") {
    user_line(line, out);
  } else if (*type == "result") {
    result_line(line, out);
  } else if (*type == "stream_event") {
    // A sub-agent's live text is not the answer being written.
    if (!parent) stream_event_line(line, out);
  } else if (*type == "control_request") {
    control_request_line(line, out);
  } else if (*type == "rate_limit_event") {
    rate_limit_line(line, out);
  } else if (*type == "control_response") {
    control_response_line(line, out);
  }
  return out;
}

tavik_agent_types::QuestionRequest question_request(std::string request_id, const base::json::Value& input) {
  tavik_agent_types::QuestionRequest request;
  request.request_id = std::move(request_id);
  request.kind = tavik_agent_types::QuestionKind::Choice;
  if (const Json* questions = array_member(base::json::raw(input), "questions")) {
    for (const auto& element : *questions) {
      tavik_agent_types::Question question;
      question.question = text_or(element, "question");
      question.header = text_or(element, "header");
      if (const Json* options = array_member(element, "options")) {
        for (const auto& option : *options)
          question.options.push_back({text_or(option, "label"), text_or(option, "description")});
      }
      const Json* multi = member(element, "multiSelect");
      question.multi_select = multi != nullptr && multi->is_boolean() && multi->get<bool>();
      request.questions.push_back(std::move(question));
    }
  }
  request.input = input;
  return request;
}

std::vector<events::SlashCommand> read_commands(const base::json::Value& array) {
  return read_list(base::json::raw(array), true);
}

std::vector<events::SlashCommand> read_agents(const base::json::Value& array) {
  return read_list(base::json::raw(array), false);
}

}  // namespace tavik_provider::claude
