// RpcParser: every line the maker's agent or pi writes, turned into events. Whatever the agent
// writes, the parser yields events or nothing; a member of the wrong JSON type counts as
// missing.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "base/json_lenient.hpp"
#include "base/json_nlohmann.hpp"
#include "tavik_provider/tavik.hpp"
#include "tavik_provider/text_of.hpp"

namespace tavik_provider::tavik {

namespace {

using Json = base::json::lenient::Json;
using events::ProviderEvent;
using Events = std::vector<ProviderEvent>;

using namespace base::json::lenient;

base::json::Value value_of(const Json& json) { return base::json::from_raw(json); }

// Reads the answer to a command that TavikSession wrote, choosing by the command's name and not by
// its id. The context window is the parser's own field, passed by reference: get_state and
// set_model update it for later usage events.
Events response(const Json& line, std::optional<std::uint64_t>& context_window) {
  const std::string command = string_or(at(line, "command"), "");
  const Json& data = at(line, "data");
  Events out;
  // Only an explicit false is a failure.
  if (const Json& success = at(line, "success"); success.is_boolean() && !success.get<bool>()) {
    const std::string error = string_or(at(line, "error"), "command failed");
    // A refused prompt is reported as the end of the turn, with the error. Other refused commands
    // leave the turn alone and give a warning such as "compact: command failed".
    if (command == "prompt") {
      out.push_back(ProviderEvent::TurnEnded{std::nullopt, std::nullopt, error, true});
    } else {
      out.push_back(ProviderEvent::Warning{command + ": " + error});
    }
    return out;
  }

  if (command == "compact") {
    if (auto before = unsigned_of(at(data, "tokensBefore")))
      out.push_back(ProviderEvent::Notice{"Compacted the conversation (" + std::to_string(*before) + " tokens before).",
                                          false});
  } else if (command == "get_state") {
    const Json& model = at(data, "model");
    // Assigned even when the member is missing, so a state without a window clears the remembered
    // one. The set_model branch differs: it keeps the old value when the answer has no number.
    context_window = unsigned_of(at(model, "contextWindow"));
    // Without a session file no start is announced, though the window above has been taken over
    // already.
    if (auto session_file = string_of(at(data, "sessionFile"))) {
      std::optional<std::string> model_name;
      auto provider = string_of(at(model, "provider"));
      auto id = string_of(at(model, "id"));
      // Both halves are needed for a name. The "provider/id" form is the one
      // TavikSession::set_model splits again.
      if (provider && id) model_name = *provider + "/" + *id;
      out.push_back(ProviderEvent::SessionStarted{*session_file, std::move(model_name)});
    }
  } else if (command == "set_model") {
    if (auto window = unsigned_of(at(data, "contextWindow"))) context_window = window;
  } else if (command == "get_commands") {
    // A missing or malformed list still yields the event, with no commands in it.
    out.push_back(ProviderEvent::Commands{read_commands(value_of(at(data, "commands")))});
  } else if (command == "get_session_stats") {
    const Json& usage = at(data, "contextUsage");
    ProviderEvent::Usage event;
    event.cost_usd = number_of(at(data, "cost"));
    event.context_tokens = unsigned_of(at(usage, "tokens"));
    event.context_window = unsigned_of(at(usage, "contextWindow"));
    // The window in the answer wins; the one remembered from get_state or set_model only fills the
    // gap.
    if (!event.context_window) event.context_window = context_window;
    out.push_back(std::move(event));
  } else if (command == "get_available_models") {
    // The list starts with an entry whose id is empty, so it is never empty even when the agent
    // names no models. Choosing that id sends nothing, because set_model ignores an id without a
    // slash.
    std::vector<events::ModelOption> models = {{"", "Default"}};
    if (const Json& list = at(data, "models"); list.is_array()) {
      for (const Json& model : list) {
        auto provider = string_of(at(model, "provider"));
        auto id = string_of(at(model, "id"));
        // A model lacking either half of its id could not be selected later, so it is left out. A
        // missing name is replaced by the bare id.
        if (!provider || !id) continue;
        models.push_back({*provider + "/" + *id, string_or(at(model, "name"), *id)});
      }
    }
    out.push_back(ProviderEvent::Models{std::move(models)});
  }
  return out;
}

// Passes on the pieces of text and thinking while a message is being written. The whole blocks
// come again with message_end, so a receiver must not add both together.
Events message_update(const Json& line) {
  const Json& event = at(line, "assistantMessageEvent");
  const std::string type = string_or(at(event, "type"), "");
  Events out;
  if (type == "text_delta") {
    out.push_back(ProviderEvent::TextDelta{string_or(at(event, "delta"), "")});
  } else if (type == "thinking_delta") {
    out.push_back(ProviderEvent::ThinkingDelta{string_or(at(event, "delta"), "")});
  }
  return out;
}

// Turns a request for user input into a Question event with exactly one question. The request id
// kept here is what TavikSession::answer_question must send back. A "notify" request becomes a
// plain notice and expects no answer.
Events question(const Json& line) {
  using tavik_agent_types::QuestionKind;
  const std::string method = string_or(at(line, "method"), "");
  Events out;
  if (method == "notify") {
    out.push_back(ProviderEvent::Notice{string_or(at(line, "message"), ""), at(line, "notifyType") == "error"});
    return out;
  }
  tavik_agent_types::QuestionRequest request;
  request.request_id = string_or(at(line, "id"), "");
  request.title = string_or(at(line, "title"), "");
  tavik_agent_types::Question asked;
  asked.question = request.title;
  if (method == "confirm") {
    request.kind = QuestionKind::Confirm;
    // A confirmation has two texts: the title is the question itself and the message goes into the
    // header.
    asked.header = string_or(at(line, "message"), "");
  } else if (method == "select") {
    request.kind = QuestionKind::Choice;
    // Options that are not strings are dropped. If the list is missing, the question is still
    // asked, without options.
    if (const Json& options = at(line, "options"); options.is_array())
      for (const Json& option : options)
        if (option.is_string()) asked.options.push_back({option.get<std::string>(), ""});
  } else if (method == "editor") {
    request.kind = QuestionKind::Text;
    asked.prefill = string_or(at(line, "prefill"), "");
    asked.multiline = true;
  } else if (method == "input") {
    // Same kind as "editor", but it stays on a single line and its prefill comes from the
    // placeholder.
    request.kind = QuestionKind::Text;
    asked.prefill = string_or(at(line, "placeholder"), "");
  } else {
    return out;  // status lines, widgets, titles: nothing for the thread
  }
  request.questions.push_back(std::move(asked));
  // The whole line travels with the request, so members not read here are still available to the
  // receiver.
  request.input = value_of(line);
  out.push_back(ProviderEvent::Question{std::move(request)});
  return out;
}

}  // namespace

// Entries without a name are skipped, and anything but an array gives an empty list. The last
// field of each command stays empty.
std::vector<events::SlashCommand> read_commands(const base::json::Value& commands) {
  std::vector<events::SlashCommand> out;
  const Json& list = base::json::raw(commands);
  if (!list.is_array()) return out;
  for (const Json& command : list) {
    auto name = string_of(at(command, "name"));
    if (!name) continue;
    out.push_back({*name, string_or(at(command, "description"), ""), ""});
  }
  return out;
}

// Handles one line at a time but keeps the turn's start, its cost and the context window between
// calls. One parser must therefore see all lines of a session in the order they arrive. A line
// without a type, or with an unknown one, yields no events.
std::vector<events::ProviderEvent> RpcParser::parse(const base::json::Value& value) {
  const Json& line = base::json::raw(value);
  Events out;
  auto type_of = string_of(at(line, "type"));
  if (!type_of) return out;
  const std::string& type = *type_of;

  if (type == "response") return response(line, context_window_);
  if (type == "message_update") return message_update(line);
  if (type == "extension_ui_request") return question(line);

  if (type == "agent_start") {
    turn_started_ = std::chrono::steady_clock::now();
    // Without this reset the cost of the previous turn would be counted into the new one.
    turn_cost_ = 0;
  } else if (type == "agent_end") {
    std::string stop_reason = "stop";
    // Points into the line being parsed, which outlives this call's use of it; null means the turn
    // ended without messages.
    const Json* last = nullptr;
    if (const Json& messages = at(line, "messages"); messages.is_array() && !messages.empty()) {
      last = &messages.back();
      stop_reason = string_or(at(*last, "stopReason"), "stop");
    }
    ProviderEvent::TurnEnded ended;
    // An agent_end with no agent_start before it leaves the duration unset. Clearing the start
    // keeps a second agent_end from measuring from the same moment.
    if (turn_started_) {
      const auto elapsed = std::chrono::steady_clock::now() - *turn_started_;
      // A negative span would wrap to a huge number in the unsigned cast, so it becomes 0. Part
      // milliseconds are cut off: 1999.9 ms gives 1999.
      ended.duration_ms = elapsed.count() < 0
                              ? 0
                              : static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      turn_started_.reset();
    }
    // A sum of zero is left unset, since it cannot be told apart from messages that reported no
    // cost.
    if (turn_cost_ > 0) ended.cost_usd = turn_cost_;
    if (stop_reason == "aborted" || stop_reason == "error") {
      ended.is_error = true;
      // The agent's own message comes first and the fixed texts are fallbacks. An aborted turn
      // without errorMessage reads "Interrupted" and still counts as an error.
      const std::string* message = last ? string_of(at(*last, "errorMessage")) : nullptr;
      ended.error = message ? *message : stop_reason == "aborted" ? "Interrupted" : "The agent stopped with an error";
    }
    out.push_back(std::move(ended));
  } else if (type == "message_end") {
    const Json& message = at(line, "message");
    // Messages of other roles give nothing, and their usage is not added to the turn either.
    if (at(message, "role") != "assistant") return out;
    if (const Json& content = at(message, "content"); content.is_array()) {
      for (const Json& block : content) {
        const std::string kind = string_or(at(block, "type"), "");
        if (kind == "thinking") {
          out.push_back(ProviderEvent::Thinking{string_or(at(block, "thinking"), "")});
        } else if (kind == "toolCall") {
          // The id links this call to the later tool_execution_update and tool_execution_end
          // lines, which carry it as toolCallId.
          out.push_back(ProviderEvent::ToolUse{string_or(at(block, "id"), ""), string_or(at(block, "name"), "tool"),
                                               std::nullopt, value_of(at(block, "arguments"))});
        } else if (kind == "text") {
          auto text = string_of(at(block, "text"));
          // Empty text blocks are dropped here, whereas empty thinking blocks are passed on.
          if (text && !text->empty()) out.push_back(ProviderEvent::Message{*text, std::nullopt});
        }
      }
    }
    if (const Json& usage = at(message, "usage"); usage.is_object()) {
      // Adds up over the assistant messages of a turn until agent_end reports the sum: costs of
      // 0.01 and 0.02 give 0.03. A message without a cost adds 0.
      turn_cost_ += number_of(at(at(usage, "cost"), "total")).value_or(0);
      ProviderEvent::Usage event;
      event.input_tokens = unsigned_of(at(usage, "input")).value_or(0);
      event.output_tokens = unsigned_of(at(usage, "output")).value_or(0);
      event.cache_read_tokens = unsigned_of(at(usage, "cacheRead")).value_or(0);
      event.cache_write_tokens = unsigned_of(at(usage, "cacheWrite")).value_or(0);
      // Context is what went into the model, so output is not counted. Input 100, cache read 2000
      // and cache write 50 give 2150.
      event.context_tokens =
          saturating_add(saturating_add(event.input_tokens, event.cache_read_tokens), event.cache_write_tokens);
      event.context_window = context_window_;
      out.push_back(std::move(event));
    }
    // Only "error" gives a notice here; an aborted message is reported by agent_end alone.
    if (at(message, "stopReason") == "error") {
      if (auto error = string_of(at(message, "errorMessage"))) out.push_back(ProviderEvent::Notice{*error, true});
    }
  } else if (type == "tool_execution_update") {
    // An update without text would add nothing to the tool's output, so no event is made for it.
    std::string output = text_of(value_of(at(at(line, "partialResult"), "content")));
    if (!output.empty())
      out.push_back(ProviderEvent::ToolOutputDelta{string_or(at(line, "toolCallId"), ""), std::move(output)});
  } else if (type == "tool_execution_end") {
    const Json& result = at(line, "result");
    // A result that is not an object gives empty output, but the event is still sent so that the
    // tool call is closed. Only a true boolean marks an error.
    out.push_back(ProviderEvent::ToolResult{string_or(at(line, "toolCallId"), ""),
                                            result.is_object() ? text_of(value_of(at(result, "content"))) : "",
                                            at(line, "isError") == true});
  } else if (type == "queue_update") {
    std::vector<std::string> queued;
    // Steering texts come before follow-ups. The event is sent even when both lists are empty,
    // which tells the receiver that nothing is queued any more.
    for (const char* name : {"steering", "followUp"})
      if (const Json& list = at(line, name); list.is_array())
        for (const Json& item : list)
          if (item.is_string()) queued.push_back(item.get<std::string>());
    out.push_back(ProviderEvent::Queue{std::move(queued)});
  } else if (type == "compaction_start") {
    out.push_back(ProviderEvent::Compacting{true});
  } else if (type == "compaction_end") {
    // Sent on failure as well, and before the notice, so the compacting state always ends.
    out.push_back(ProviderEvent::Compacting{false});
    if (auto error = string_of(at(line, "errorMessage")))
      out.push_back(ProviderEvent::Notice{"Compaction failed: " + *error, true});
  } else if (type == "auto_retry_start") {
    // Only the low 32 bits of a count are kept.
    auto count = [&](std::string_view name) {
      auto number = unsigned_of(at(line, name));
      // A missing count reads as 1, not 0. A count of 4294967297 is cut to 1.
      return number ? static_cast<std::uint32_t>(*number) : std::uint32_t{1};
    };
    out.push_back(ProviderEvent::Retrying{string_or(at(line, "errorMessage"), ""), count("attempt"), count("maxAttempts")});
  } else if (type == "auto_retry_end") {
    // Success, or a line that does not say, gives nothing.
    if (at(line, "success") == false)
      out.push_back(ProviderEvent::Notice{string_or(at(line, "finalError"), "Retry failed"), true});
  } else if (type == "extension_error") {
    out.push_back(ProviderEvent::Warning{"Extension error: " + string_or(at(line, "error"), "unknown")});
  }
  return out;
}

}  // namespace tavik_provider::tavik
