// Codex's notifications: items that start and complete, streamed text, plans, token usage and
// the ends of turns, turned into events.

#include <charconv>
#include <string>
#include <utility>

#include "base/uuid.hpp"
#include "codex_json.hpp"

namespace tavik_provider::codex {

using detail::Json;
using detail::at;
using detail::string_of;
using detail::string_or;

namespace {

std::string item_id_of(const Json& params) { return string_or(at(params, "itemId"), ""); }

// An optional "+" and decimal digits that fit 32 bits.
std::optional<std::uint32_t> count_of(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is taken off here. Just one: "++5" still
  // begins with a plus afterwards and is refused, as is "-1", since the target is unsigned.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed. from_chars stops without an error at the first character that is not a
  // digit, so "5s" would pass as 5 but for the comparison with the end; a number such as
  // 4294967296 overflows and sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "Reconnecting... 2/5": the attempt and the limit from the message's last blank-separated word;
// 1 and 1 when it is not of that form.
std::pair<std::uint32_t, std::uint32_t> attempts_of(std::string_view message) {
  // "Reconnecting... 2/5" leaves the word "2/5", split at its first slash into 2 and 5. A message
  // without a blank is itself the word. "1/2/3" leaves "2/3" as the limit, which count_of refuses,
  // so it falls back to 1 and 1.
  const auto blank = message.rfind(' ');
  const std::string_view word = blank == std::string_view::npos ? message : message.substr(blank + 1);
  const auto slash = word.find('/');
  if (slash != std::string_view::npos) {
    const auto attempt = count_of(word.substr(0, slash));
    const auto limit = count_of(word.substr(slash + 1));
    if (attempt && limit) return {*attempt, *limit};
  }
  return {1, 1};
}

void on_error(const Json& params, std::vector<ProviderEvent>& events) {
  std::string message = string_or(at(at(params, "error"), "message"), "Codex error");
  // Just a JSON true counts as a retry; any other value leads to the Notice below, marked true.
  if (at(params, "willRetry") == true) {
    // The numbers are read out before the message is moved into the event. They are plain
    // integers, not views, so the move does not disturb them.
    const auto [attempt, limit] = attempts_of(message);
    events.push_back(ProviderEvent::Retrying{std::move(message), attempt, limit});
    return;
  }
  events.push_back(ProviderEvent::Notice{std::move(message), true});
}

void on_warning(const Json& params, std::vector<ProviderEvent>& events) {
  auto text = string_of(at(params, "message"));
  // The summary is read when "message" holds no string. With neither, the warning gives no event
  // at all.
  if (!text) text = string_of(at(params, "summary"));
  if (text) events.push_back(ProviderEvent::Warning{std::string(*text)});
}

// The tool a started item stands for, or nothing for items that are not tools.
std::optional<std::pair<std::string, Json>> tool_of(std::string_view type, const Json& item) {
  Json input = Json::object();
  if (type == "webSearch") {
    input["query"] = at(item, "query");
    return std::pair{std::string("WebSearch"), std::move(input)};
  }
  if (type == "fileChange") {
    const Json& changes = at(item, "changes");
    // Without a tool here on_item_started records nothing under the item's id, so the completion
    // of this item finds no entry and gives no ToolResult either.
    if (!changes.is_array() || changes.empty()) return std::nullopt;
    const Json& first = changes.front();
    const bool added = at(at(first, "kind"), "type") == "add";
    // The path and the texts come from the first change alone; the others show up just as a
    // number, so three changes add the description "3 files".
    input["file_path"] = string_or(at(first, "path"), "");
    if (changes.size() > 1) input["description"] = std::to_string(changes.size()) + " files";
    // The diff is a temporary string that lives until this statement ends. That is enough, because
    // split_diff returns strings of its own and no views into it.
    auto [old_text, new_text] = split_diff(string_or(at(first, "diff"), ""));
    if (added) {
      input["content"] = std::move(new_text);
    } else {
      input["old_string"] = std::move(old_text);
      input["new_string"] = std::move(new_text);
    }
    return std::pair{std::string(added ? "Write" : "Edit"), std::move(input)};
  }
  if (type == "mcpToolCall") {
    // Server "docs" with tool "search" gives "mcp__docs__search".
    std::string name =
        "mcp__" + string_or(at(item, "server"), "mcp") + "__" + string_or(at(item, "tool"), "tool");
    return std::pair{std::move(name), at(item, "arguments")};
  }
  if (type == "dynamicToolCall") return std::pair{string_or(at(item, "tool"), "tool"), at(item, "arguments")};
  if (type == "commandExecution") {
    input["command"] = at(item, "command");
    input["cwd"] = at(item, "cwd");
    return std::pair{std::string("Bash"), std::move(input)};
  }
  if (type == "collabAgentToolCall") {
    input["description"] = string_or(at(item, "prompt"), "Subagent");
    return std::pair{std::string("Task"), std::move(input)};
  }
  return std::nullopt;
}

// Announces a tool and remembers it in state.tools under the item's id. on_output_delta and
// on_item_completed find it there by the same id, so an item that is not stored here gets neither
// output nor a result later.
void on_item_started(State& state, const Json& params, std::vector<ProviderEvent>& events) {
  const Json& item = at(params, "item");
  const std::string id = string_or(at(item, "id"), "");
  const std::string type = string_or(at(item, "type"), "");
  if (auto tool = tool_of(type, item)) {
    auto input = detail::value_of(std::move(tool->second));
    // The name and the input are copied into the state before the next line moves them into the
    // event; in the other order the state would keep moved-from values. A second start with the
    // same id replaces the entry and drops the output gathered for it.
    state.tools[id] = ToolState{tool->first, "", input};
    events.push_back(ProviderEvent::ToolUse{id, std::move(tool->first), std::nullopt, std::move(input)});
    return;
  }
  if (type == "contextCompaction") events.push_back(ProviderEvent::Compacting{true});
}

// One sign of failure is enough: the status, a non-zero exit code, a false "success" or an "error"
// that is not null. An item with none of them counts as successful.
bool failed_item(const Json& item) {
  const Json& status = at(item, "status");
  if (status == "declined" || status == "failed") return true;
  const Json& exit_code = at(item, "exitCode");
  // The type check comes first because a JSON null also compares unequal to 0, and a null exit
  // code would otherwise count as a failure.
  if (exit_code.is_number_integer() && exit_code != 0) return true;
  if (at(item, "success") == false) return true;
  return detail::has_member(item, "error") && !at(item, "error").is_null();
}

std::string result_text(std::string_view type, const Json& item, const ToolState& tool) {
  if (type == "fileChange") {
    const Json& status = at(item, "status");
    if (status == "declined") return "Declined";
    if (status == "failed") return "Failed to apply the change";
    // The path comes from the input that tool_of built at the start, not from the completed item,
    // so the result names the same file as the ToolUse event did.
    return "Updated " + string_or(at(detail::raw_of(tool.input), "file_path"), "file");
  }
  if (type == "mcpToolCall") {
    const Json& error = at(item, "error");
    if (error.is_object()) return string_or(at(error, "message"), "Error");
    return mcp_result_text(detail::value_of(at(item, "result")));
  }
  // The item's complete output is preferred; the text that on_output_delta gathered stands in when
  // the item carries none. The types without a branch here, such as webSearch, give an empty
  // result.
  if (type == "commandExecution") return string_or(at(item, "aggregatedOutput"), tool.output);
  return "";
}

// Plans, reasoning, agent messages and compactions are handled by type and return early. Whatever
// remains is taken for a tool and must have an entry from on_item_started.
void on_item_completed(State& state, const Json& params, std::vector<ProviderEvent>& events) {
  const Json& item = at(params, "item");
  const std::string id = string_or(at(item, "id"), "");
  const std::string type = string_or(at(item, "type"), "");
  if (type == "plan") {
    if (auto text = string_of(at(item, "text")); text && !detail::is_blank(*text))
      events.push_back(ProviderEvent::Message{std::string(*text), std::nullopt});
    return;
  }
  if (type == "reasoning") {
    std::string streamed;
    // The streamed text is moved out and its buffer erased even when the summary is used in the
    // end, so finished items leave nothing behind in the map.
    if (auto buffer = state.reasoning.find(id); buffer != state.reasoning.end()) {
      streamed = std::move(buffer->second);
      state.reasoning.erase(buffer);
    }
    std::string summary;
    const Json& parts = at(item, "summary");
    if (parts.is_array()) {
      // A flag rather than a test for an empty summary decides on the separator, so an empty first
      // part still counts as a part. Parts that are not strings are skipped and add no separator.
      bool first = true;
      for (const Json& part : parts) {
        const auto text = string_of(part);
        if (!text) continue;
        if (!first) summary += "\n\n";
        summary += *text;
        first = false;
      }
    }
    // The summary wins unless it is blank: "A" and "B" become two paragraphs, while an empty list
    // falls back to the streamed text. The event is sent even when both are empty.
    events.push_back(ProviderEvent::Thinking{detail::is_blank(summary) ? std::move(streamed) : std::move(summary)});
    return;
  }
  if (type == "agentMessage") {
    // The item's own text is the message; the streamed pieces were only for the live view.
    state.messages.erase(id);
    if (auto text = string_of(at(item, "text")); text && !detail::is_blank(*text))
      events.push_back(ProviderEvent::Message{std::string(*text), std::nullopt});
    return;
  }
  if (type == "contextCompaction") {
    events.push_back(ProviderEvent::Compacting{false});
    return;
  }
  const auto tool = state.tools.find(id);
  // An id can be unknown because tool_of gave no tool for the item, or because its entry was
  // already taken by an earlier completion; a repeated completion therefore gives no second
  // result.
  if (tool == state.tools.end()) return;
  // Moved out before the erase, which destroys the entry, because result_text still needs the
  // tool's input and output.
  ToolState done = std::move(tool->second);
  state.tools.erase(tool);
  const bool is_error = failed_item(item);
  events.push_back(ProviderEvent::ToolResult{id, result_text(type, item, done), is_error});
}

// Ends the turn in the state as well as for the owner: the turn id goes, and so do the text
// buffers of items that never completed. The tools and the last plan stay.
void on_turn_completed(State& state, const Json& params, std::vector<ProviderEvent>& events) {
  const Json& turn = at(params, "turn");
  const bool failed = at(turn, "status") == "failed";
  state.turn_id.reset();
  state.messages.clear();
  state.reasoning.clear();
  std::optional<std::uint64_t> duration = detail::unsigned_of(at(turn, "durationMs"));
  // Codex's own duration comes first; the time since turn_started is used just when it is absent,
  // cut down to whole milliseconds. With neither, the duration stays empty.
  if (!duration && state.turn_started) {
    const auto elapsed = std::chrono::steady_clock::now() - *state.turn_started;
    duration = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  std::optional<std::string> error;
  // The error text and the failed flag are independent: the flag follows the status alone, so a
  // message without the status "failed" does not set it.
  if (auto text = string_of(at(at(turn, "error"), "message"))) error = std::string(*text);
  events.push_back(ProviderEvent::TurnEnded{duration, std::nullopt, std::move(error), failed});
}

void on_plan(State& state, const Json& params, std::vector<ProviderEvent>& events) {
  Json todos = Json::array();
  const Json& plan = at(params, "plan");
  if (plan.is_array()) {
    for (const Json& step : plan) {
      const std::string text = string_or(at(step, "step"), "");
      const Json& status = at(step, "status");
      Json todo = Json::object();
      todo["content"] = text;
      todo["activeForm"] = text;
      // Any status other than "completed" and "inProgress", including a missing one, becomes
      // "pending".
      todo["status"] = status == "completed" ? "completed" : status == "inProgress" ? "in_progress" : "pending";
      todos.push_back(std::move(todo));
    }
  }
  Json input = Json::object();
  input["todos"] = std::move(todos);
  auto value = detail::value_of(std::move(input));
  // An update that yields the same list as the last one reported is dropped. The comparison
  // reaches across turns, since on_turn_completed keeps the plan.
  if (state.plan && *state.plan == value) return;
  state.plan = value;
  // The id is made up here and no entry goes into state.tools, so on_item_completed never sends a
  // result for it.
  events.push_back(ProviderEvent::ToolUse{"plan-" + base::Uuid::v7().to_simple(), "TodoWrite", std::nullopt,
                                          std::move(value)});
}

void on_token_usage(State& state, const Json& params, std::vector<ProviderEvent>& events) {
  const Json& usage = at(params, "tokenUsage");
  // An update without a window size leaves the last known one in place, and the event below
  // carries that one.
  if (auto window = detail::unsigned_of(at(usage, "modelContextWindow"))) state.context_window = window;
  const Json& last = at(usage, "last");
  // A missing count becomes 0, whereas context_tokens below stays empty when there is no total.
  auto count = [&](std::string_view name) { return detail::unsigned_of(at(last, name)).value_or(0); };
  ProviderEvent::Usage event;
  event.input_tokens = count("inputTokens");
  event.output_tokens = count("outputTokens");
  event.cache_read_tokens = count("cachedInputTokens");
  event.cache_write_tokens = count("cacheWriteInputTokens");
  event.context_tokens = detail::unsigned_of(at(last, "totalTokens"));
  event.context_window = state.context_window;
  events.push_back(std::move(event));
}

void on_text_delta(std::unordered_map<std::string, std::string>& buffers, const Json& params, bool reasoning,
                   std::vector<ProviderEvent>& events) {
  std::string delta = string_or(at(params, "delta"), "");
  // Appended before the piece is moved into the event. The first piece for an item creates its
  // buffer.
  buffers[item_id_of(params)] += delta;
  if (reasoning) {
    events.push_back(ProviderEvent::ThinkingDelta{std::move(delta)});
  } else {
    events.push_back(ProviderEvent::TextDelta{std::move(delta)});
  }
}

void on_output_delta(State& state, const Json& params, std::vector<ProviderEvent>& events) {
  const std::string id = item_id_of(params);
  const auto tool = state.tools.find(id);
  if (tool == state.tools.end()) return;
  if (auto delta = string_of(at(params, "delta"))) tool->second.output += *delta;
  // The event carries all the output so far, not just the new piece: "ab" and then "cd" give "ab"
  // and then "abcd".
  events.push_back(ProviderEvent::ToolOutputDelta{id, tool->second.output});
}

}  // namespace

namespace detail {

// Picks the handler by the exact method name; a method that is not listed changes nothing and
// gives no event.
void handle_notification(State& state, std::string_view method, const Json& params, std::vector<ProviderEvent>& events) {
  if (method == "item/agentMessage/delta") {
    on_text_delta(state.messages, params, false, events);
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    // Both kinds of reasoning share one buffer per item, so their pieces are joined in the order
    // they arrive.
    on_text_delta(state.reasoning, params, true, events);
  } else if (method == "item/started") {
    on_item_started(state, params, events);
  } else if (method == "item/completed") {
    on_item_completed(state, params, events);
  } else if (method == "item/commandExecution/outputDelta") {
    on_output_delta(state, params, events);
  } else if (method == "thread/tokenUsage/updated") {
    on_token_usage(state, params, events);
  } else if (method == "turn/started") {
    if (auto id = string_of(at(at(params, "turn"), "id"))) state.turn_id = std::string(*id);
  } else if (method == "turn/completed") {
    on_turn_completed(state, params, events);
  } else if (method == "turn/plan/updated") {
    on_plan(state, params, events);
  } else if (method == "thread/compacted") {
    events.push_back(ProviderEvent::Compacting{false});
  } else if (method == "error") {
    on_error(params, events);
  } else if (method == "warning" || method == "configWarning" || method == "deprecationNotice") {
    on_warning(params, events);
  }
}

}  // namespace detail

// Context lines go to both texts, removed ones to the old, added ones to the new. The lines " a",
// "-b", "+c" give "a", "b" and "a", "c", each pair joined by a line feed and with none at the end.
std::pair<std::string, std::string> split_diff(std::string_view diff) {
  std::string old_text, new_text;
  // Flags rather than tests for empty text, so that a first line that is itself empty counts: "+"
  // and then "+x" give a line feed followed by "x".
  bool old_first = true, new_first = true;
  auto add = [](std::string& text, bool& first, std::string_view line) {
    if (!first) text += '\n';
    text += line;
    first = false;
  };
  while (!diff.empty()) {
    const auto lf = diff.find('\n');
    std::string_view line = diff.substr(0, lf);
    // A last line without a line feed uses up the whole rest. Adding 1 to npos would wrap to 0,
    // remove nothing and keep the loop going for ever.
    diff.remove_prefix(lf == std::string_view::npos ? diff.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // substr(1) below throws on an empty view and front() needs a character, so empty lines must
    // be gone by then.
    if (line.empty()) continue;
    if (line.size() >= 3 && (line.starts_with("---") || line.starts_with("+++"))) continue;
    if (line.size() >= 2 && line.starts_with("@@")) continue;
    const std::string_view rest = line.substr(1);
    switch (line.front()) {
      case ' ':
        add(old_text, old_first, rest);
        add(new_text, new_first, rest);
        break;
      case '+': add(new_text, new_first, rest); break;
      case '-': add(old_text, old_first, rest); break;
      default: break;  // "\ No newline at end of file" and the like
    }
  }
  return {std::move(old_text), std::move(new_text)};
}

std::string mcp_result_text(const base::json::Value& result) {
  const Json& content = at(detail::raw_of(result), "content");
  std::string text;
  if (!content.is_array()) return text;
  // Marks whether a piece was already added, so skipped parts leave no blank line while a part
  // with empty text still takes its place.
  bool first = true;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    const auto piece = string_of(at(part, "text"));
    if (!piece) continue;
    if (!first) text += '\n';
    text += *piece;
    first = false;
  }
  return text;
}

}  // namespace tavik_provider::codex
