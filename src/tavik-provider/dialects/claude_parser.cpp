// Claude Code's output lines as events, and the records read out of them.

#include <cstdint>
#include <limits>

#include "base/json_lenient.hpp"
#include "base/json_nlohmann.hpp"
#include "tavik_provider/claude.hpp"
#include "tavik_provider/text_of.hpp"

namespace tavik_provider::claude {

namespace {

using Json = base::json::lenient::Json;
using events::ProviderEvent;
using Events = std::vector<ProviderEvent>;

using namespace base::json::lenient;

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  if (const std::string* text = string_of(member(object, key))) return *text;
  return std::nullopt;
}

bool is_text(const Json& object, std::string_view key, std::string_view want) {
  const std::string* text = string_of(member(object, key));
  return text != nullptr && *text == want;
}

// A copy of the member as a free-form value; null when absent.
base::json::Value copy_of(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr ? base::json::from_raw(*found) : base::json::Value();
}

// Reads commands and agents alike. An element without a string name is skipped, and a missing
// description or hint becomes empty text. A value that is not an array gives an empty list.
std::vector<events::SlashCommand> read_list(const Json& array, bool with_hint) {
  std::vector<events::SlashCommand> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    const std::string* name = string_of(member(element, "name"));
    if (name == nullptr) continue;
    out.push_back({*name, string_or(member(element, "description"), ""), with_hint ? string_or(member(element, "argumentHint"), "") : std::string()});
  }
  return out;
}

void system_line(const Json& line, bool& in_compaction, Events& out) {
  const std::string* subtype = string_of(member(line, "subtype"));
  if (subtype == nullptr) return;
  if (*subtype == "init") {
    // Without a session id there is nothing to resume later, so no start is reported; a missing
    // model is allowed.
    if (const std::string* session = string_of(member(line, "session_id")))
      out.push_back(ProviderEvent::SessionStarted{*session, optional_text(line, "model")});
  } else if (*subtype == "status") {
    // Only changes are reported. The statuses "compacting", "compacting" and then null give one
    // Compacting{true} and one Compacting{false}, since anything but "compacting" counts as the
    // end.
    const bool active = is_text(line, "status", "compacting");
    if (active != in_compaction) {
      in_compaction = active;
      out.push_back(ProviderEvent::Compacting{active});
    }
  } else if (*subtype == "compact_boundary") {
    // The boundary also ends a compaction. Clearing the flag here keeps a following status line
    // from reporting the end a second time, and a boundary without a reported start gives no
    // event.
    if (in_compaction) {
      in_compaction = false;
      out.push_back(ProviderEvent::Compacting{false});
    }
  }
}

// Turns the content blocks into events in their order, then adds the usage. The parent is the tool
// call a sub-agent runs under; it is attached to messages and tool calls so that they can be told
// from the main agent's.
void assistant_line(const Json& line, const std::optional<std::string>& parent, std::string& usage_message_id,
                    Events& out) {
  const Json* message = object_member(line, "message");
  if (message == nullptr) return;
  if (const Json* content = array_member(*message, "content")) {
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      const std::string* type = string_of(member(block, "type"));
      if (type == nullptr) continue;
      if (*type == "text") {
        if (const std::string* text = string_of(member(block, "text"))) out.push_back(ProviderEvent::Message{*text, parent});
      } else if (*type == "thinking") {
        // A sub-agent's reasoning is its own business, not the thread's.
        if (!parent) out.push_back(ProviderEvent::Thinking{string_or(member(block, "thinking"), "")});
      } else if (*type == "tool_use" || *type == "server_tool_use") {
        // Tools run by the server are reported like local ones. A missing name becomes "tool", and
        // a missing input stays null.
        out.push_back(
            ProviderEvent::ToolUse{string_or(member(block, "id"), ""), string_or(member(block, "name"), "tool"), parent, copy_of(block, "input")});
      }
    }
  }
  // Usage is reported for the main agent's own model calls only.
  if (parent) return;
  if (const Json* usage = object_member(*message, "usage")) {
    if (const std::string* id = string_of(member(*message, "id")); id != nullptr && !id->empty()) {
      // Several lines can belong to one message and repeat its usage, so a line with the id of the
      // last counted message adds nothing. Just that last id is remembered. A message without an
      // id cannot be compared and is reported each time.
      if (*id == usage_message_id) return;
      usage_message_id = *id;
    }
    ProviderEvent::Usage figures;
    figures.input_tokens = unsigned_of(member(*usage, "input_tokens")).value_or(0);
    figures.output_tokens = unsigned_of(member(*usage, "output_tokens")).value_or(0);
    figures.cache_read_tokens = unsigned_of(member(*usage, "cache_read_input_tokens")).value_or(0);
    figures.cache_write_tokens = unsigned_of(member(*usage, "cache_creation_input_tokens")).value_or(0);
    // The context is everything the model read, cached or not, without its output. Input 10, cache
    // read 2000 and cache write 300 give 2310. The saturating addition stops at the largest value
    // instead of wrapping to a small one.
    figures.context_tokens =
        saturating_add(saturating_add(figures.input_tokens, figures.cache_read_tokens), figures.cache_write_tokens);
    out.push_back(std::move(figures));
  }
}

// Of the user lines, just the tool results matter here; content given as a plain string is
// ignored. No parent is attached, so a result is matched to its call by the tool_use_id.
void user_line(const Json& line, Events& out) {
  const Json* message = object_member(line, "message");
  if (message == nullptr) return;
  const Json* content = array_member(*message, "content");
  if (content == nullptr) return;
  for (const auto& block : *content) {
    if (!is_text(block, "type", "tool_result")) continue;
    const Json* is_error = member(block, "is_error");
    // The result is an error only for a boolean true; a missing flag or one of another type counts
    // as success.
    out.push_back(ProviderEvent::ToolResult{string_or(member(block, "tool_use_id"), ""), text_of(copy_of(block, "content")),
                                            is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()});
  }
}

void result_line(const Json& line, Events& out) {
  const Json* is_error = member(line, "is_error");
  const std::string* subtype = string_of(member(line, "subtype"));
  // Either sign is enough. A subtype of "error_max_turns" with is_error false still fails the
  // turn, while a missing subtype alone does not.
  const bool failed = (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
                      (subtype != nullptr && *subtype != "success");
  std::optional<std::string> error;
  if (failed) {
    // The result text explains a failure best; the subtype stands in when there is none. With
    // neither, the turn is marked failed without an error text.
    if (const std::string* result = string_of(member(line, "result"))) {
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
      // A turn may have used several models, and the largest window is reported: 200000 and
      // 1000000 give 1000000.
      if (auto size = unsigned_of(member(usage, "contextWindow")); size && (!window || *size > *window)) window = size;
    }
  }

  // Sent before TurnEnded, so the figures arrive while the turn is still open. This event sets
  // just cost and window; the token counts come from the assistant lines.
  if (cost || window) {
    ProviderEvent::Usage figures;
    figures.cost_usd = cost;
    figures.context_window = window;
    out.push_back(std::move(figures));
  }
  // Sent for every result line, even one with no readable members, so that a turn does not stay
  // open.
  out.push_back(ProviderEvent::TurnEnded{unsigned_of(member(line, "duration_ms")), cost, std::move(error), failed});
}

// Passes on the live pieces of text and reasoning. The complete blocks come again in the assistant
// lines, so these deltas are previews and not additional content. Other stream events and delta
// types give nothing.
void stream_event_line(const Json& line, Events& out) {
  const Json* event = object_member(line, "event");
  if (event == nullptr || !is_text(*event, "type", "content_block_delta")) return;
  const Json* delta = object_member(*event, "delta");
  if (delta == nullptr) return;
  const std::string* type = string_of(member(*delta, "type"));
  if (type == nullptr) return;
  if (*type == "thinking_delta") {
    if (const std::string* text = string_of(member(*delta, "thinking"))) out.push_back(ProviderEvent::ThinkingDelta{*text});
  } else if (*type == "text_delta") {
    if (const std::string* text = string_of(member(*delta, "text"))) out.push_back(ProviderEvent::TextDelta{*text});
  }
}

// The request id sits on the line itself, while the tool's name and input sit in the nested
// request. The id has to be kept as it came, because the answer is matched by it.
void control_request_line(const Json& line, Events& out) {
  const Json* request = object_member(line, "request");
  if (request == nullptr || !is_text(*request, "subtype", "can_use_tool")) return;
  std::string request_id = string_or(member(line, "request_id"), "");
  std::string tool_name = string_or(member(*request, "tool_name"), "tool");
  base::json::Value input = copy_of(*request, "input");
  // This tool asks the user something instead of seeking permission, so its input is read into
  // questions.
  if (tool_name == "AskUserQuestion") {
    out.push_back(ProviderEvent::Question{question_request(std::move(request_id), input)});
    return;
  }
  // The fields are filled by position, so their order here must follow that of the struct.
  out.push_back(ProviderEvent::Permission{{std::move(request_id), std::move(tool_name),
                                           optional_text(*request, "tool_use_id"),
                                           optional_text(*request, "description"), std::move(input),
                                           copy_of(*request, "permission_suggestions")}});
}

void rate_limit_line(const Json& line, Events& out) {
  const Json* info = object_member(line, "rate_limit_info");
  // A rejected limit is no obstacle while overage is allowed, so the event is sent just when
  // neither lets the agent go on.
  if (info == nullptr || !is_text(*info, "status", "rejected") || is_text(*info, "overageStatus", "allowed")) return;
  out.push_back(ProviderEvent::RateLimited{signed_of(member(*info, "resetsAt"))});
}

// Reads the answers to our own control requests. An error becomes a Warning and does not end the
// turn.
void control_response_line(const Json& line, Events& out) {
  const Json* response = object_member(line, "response");
  if (response == nullptr) return;
  const std::string* subtype = string_of(member(*response, "subtype"));
  if (subtype == nullptr) return;
  if (*subtype == "error") {
    out.push_back(ProviderEvent::Warning{string_or(member(*response, "error"), "control request failed")});
    return;
  }
  if (*subtype != "success") return;
  // The payload is nested in a second "response" member. Each list in it is optional: a missing
  // one gives no event, while an empty one gives an event with an empty list, or for models with
  // the default entry alone.
  const Json* inner = object_member(*response, "response");
  if (inner == nullptr) return;
  if (const Json* commands = array_member(*inner, "commands"))
    out.push_back(ProviderEvent::Commands{read_list(*commands, true)});
  if (const Json* agents = array_member(*inner, "agents")) out.push_back(ProviderEvent::Agents{read_list(*agents, false)});
  if (const Json* models = array_member(*inner, "models")) {
    // The default choice comes first, before whatever the agent lists.
    std::vector<events::ModelOption> options = {{"", "Default"}};
    for (const auto& model : *models) {
      const std::string* value = string_of(member(model, "value"));
      if (value == nullptr) continue;
      // The value doubles as the label when no display name is given.
      options.push_back({*value, string_or(member(model, "displayName"), *value)});
    }
    out.push_back(ProviderEvent::Models{std::move(options)});
  }
}

}  // namespace

// Lines must be passed in the order they were written, to one parser per stream: the compaction
// flag and the last counted message id carry over between calls. A line without a string type, or
// with an unlisted one, gives no events.
std::vector<ProviderEvent> StreamParser::parse(const base::json::Value& value) {
  Events out;
  const Json& line = base::json::raw(value);
  const std::string* type = string_of(member(line, "type"));
  if (type == nullptr) return out;
  // Present when the line comes from a sub-agent.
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

// Missing texts become empty and no question or option is dropped, so positions match those in the
// input. An input without a "questions" array gives a request with no questions.
tavik_agent_types::QuestionRequest question_request(std::string request_id, const base::json::Value& input) {
  tavik_agent_types::QuestionRequest request;
  request.request_id = std::move(request_id);
  request.kind = tavik_agent_types::QuestionKind::Choice;
  if (const Json* questions = array_member(base::json::raw(input), "questions")) {
    for (const auto& element : *questions) {
      tavik_agent_types::Question question;
      question.question = string_or(member(element, "question"), "");
      question.header = string_or(member(element, "header"), "");
      if (const Json* options = array_member(element, "options")) {
        for (const auto& option : *options)
          question.options.push_back({string_or(member(option, "label"), ""), string_or(member(option, "description"), "")});
      }
      const Json* multi = member(element, "multiSelect");
      // Several answers are allowed only for a boolean true.
      question.multi_select = multi != nullptr && multi->is_boolean() && multi->get<bool>();
      request.questions.push_back(std::move(question));
    }
  }
  // The whole input is kept beside the parsed questions, including members not read here.
  request.input = input;
  return request;
}

// Gives callers outside the parser the same reading as the control response, argument hints
// included.
std::vector<events::SlashCommand> read_commands(const base::json::Value& array) {
  return read_list(base::json::raw(array), true);
}

// Agents take no arguments, so their hint stays empty even if the element has one.
std::vector<events::SlashCommand> read_agents(const base::json::Value& array) {
  return read_list(base::json::raw(array), false);
}

}  // namespace tavik_provider::claude
