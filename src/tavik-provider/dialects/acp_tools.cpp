// The agent's tool calls, reported piecemeal, become one ToolUse with a recognisable name and
// input, streamed output and one ToolResult; the streamed text becomes whole messages.

#include "acp_json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "acp_state.hpp"

namespace tavik_provider::acp {

using detail::member;
using detail::string_of;
using events::ProviderEvent;

namespace {

// A value that is absent or not a string matches nothing, so the result of a member lookup can be
// passed in unchecked.
bool is_one_of(const Json* value, std::initializer_list<std::string_view> texts) {
  const auto* text = string_of(value);
  if (!text) return false;
  for (const auto candidate : texts)
    if (*text == candidate) return true;
  return false;
}

bool has_diff(const Json& content) {
  if (!content.is_array()) return false;
  for (const auto& entry : content)
    if (is_one_of(member(entry, "type"), {"diff"})) return true;
  return false;
}

bool is_blank(std::string_view text) { return base::utf8::trim_white_space(text).empty(); }

// The text a finished call reports: its streamed output, else its raw output.
std::string result_text(const ToolState& tool, const Json& update) {
  // Output streamed earlier wins even if the final update carries a rawOutput. That member is read
  // from the finishing update alone, because merge does not keep it. A string is returned without
  // quotes, any other value as JSON text.
  if (!tool.output.empty()) return tool.output;
  const Json* raw_output = member(update, "rawOutput");
  if (!raw_output || raw_output->is_null()) return {};
  if (raw_output->is_string()) return raw_output->get<std::string>();
  return base::json::from_raw(*raw_output).dump();
}

}  // namespace

// Null members are skipped, so an update holding just an id and a status leaves the known title,
// kind and input as they were. The call starts as a null value and has to become an object before
// members are set.
void ToolState::merge(const Json& update) {
  if (!raw.is_object()) raw = Json::object();
  for (const std::string_view key : {"toolCallId", "title", "kind", "rawInput", "locations", "status"}) {
    const Json* value = member(update, key);
    if (value && !value->is_null()) raw[std::string(key)] = *value;
  }
  // The list is replaced whole, and a later list without a diff leaves the stored diff in place.
  if (const Json* content = member(update, "content"); content && has_diff(*content)) raw["content"] = *content;
}

bool ToolState::ready() const {
  const Json* status = member(raw, "status");
  const bool running_or_done = is_one_of(status, {"in_progress", "completed", "failed"});
  const Json* content = member(raw, "content");
  const bool content_list = content && content->is_array();
  // An edit with a rawInput of {"path":"a"} and status "pending" is not ready yet. It becomes
  // ready once a diff is merged or the status turns to "in_progress".
  if (is_one_of(member(raw, "kind"), {"edit", "move", "delete"})) return running_or_done || content_list;
  const Json* raw_input = member(raw, "rawInput");
  const Json* locations = member(raw, "locations");
  // An empty input object or location list tells nothing about the call and does not count.
  return (raw_input && raw_input->is_object() && !raw_input->empty()) ||
         (locations && locations->is_array() && !locations->empty()) || content_list || running_or_done;
}

void ToolState::emit(const std::string& tool_call_id, Events& events) {
  // Name and input are fixed by the first announcement. Later merges still change raw, but they
  // neither repeat the event nor rename the call.
  if (emitted) return;
  emitted = true;
  auto [tool_name, tool_input] = tool_use(raw);
  name = std::move(tool_name);
  input = std::move(tool_input);
  events.push_back(ProviderEvent::ToolUse{tool_call_id, name, std::nullopt, base::json::from_raw(input)});
}

// Reasoning goes out before the answer text, whichever arrived first. The exchange empties a
// buffer even when its text is blank, so stray white space is dropped and not carried into the
// next message. Text that is reported keeps its surrounding white space.
void flush_text(LockedState& locked, Events& events) {
  State& state = *locked;
  std::string thought = std::exchange(state.thought_text, {});
  if (!is_blank(thought)) events.push_back(ProviderEvent::Thinking{std::move(thought)});
  std::string message = std::exchange(state.message_text, {});
  if (!is_blank(message)) events.push_back(ProviderEvent::Message{std::move(message), std::nullopt});
}

std::optional<std::string> content_text(const Json& block) {
  const auto* type = string_of(member(block, "type"));
  if (!type) return std::nullopt;
  // Stays null for other block types, such as images, which then give no text.
  const Json* text = nullptr;
  if (*type == "text") {
    text = member(block, "text");
  } else if (*type == "resource") {
    text = detail::path(block, {"resource", "text"});
  } else if (*type == "resource_link") {
    text = member(block, "uri");
  }
  if (const auto* found = string_of(text)) return *found;
  return std::nullopt;
}

std::optional<std::string> tool_content_text(const Json& entry) {
  const auto* type = string_of(member(entry, "type"));
  if (!type) return std::nullopt;
  if (*type == "diff") {
    const auto* path = string_of(member(entry, "path"));
    // A diff adds a short line naming its file to the output; the changed texts travel in the
    // tool's input.
    return "Edited " + (path ? *path : std::string());
  }
  if (*type == "content") return content_text(detail::at(entry, "content"));
  return std::nullopt;
}

// Works in a fixed order: flush earlier text, merge, announce, stream output, report the result.
// Calls are looked up but not created here, so an update with an unknown id changes nothing.
void tool_update(LockedState& locked, const Json& update, Events& events) {
  State& state = *locked;
  const auto* id_text = string_of(member(update, "toolCallId"));
  const std::string id = id_text ? *id_text : std::string();
  const auto found = state.tools.find(id);

  // Text streamed before a call belongs before its announcement.
  if (found != state.tools.end() && !found->second.emitted) {
    // The update is tried on a scratch call before the real merge, because the flush must precede
    // the ToolUse pushed below. An update holding just status "in_progress" is ready by itself, so
    // the buffered text goes out first.
    ToolState alone;
    alone.merge(update);
    if (alone.ready() || found->second.ready()) flush_text(locked, events);
  }
  if (found == state.tools.end()) return;
  ToolState& tool = found->second;
  if (tool.finished) return;

  tool.merge(update);
  if (!tool.emitted) {
    // A completed or failed status makes any call ready, so a result is not reported without its
    // announcement.
    if (!tool.ready()) return;
    tool.emit(id, events);
  }

  if (const Json* content = member(update, "content"); content && content->is_array()) {
    std::string text;
    bool first = true;
    for (const auto& entry : *content) {
      auto line = tool_content_text(entry);
      // Entries without text add no line break either: "a", an image and "b" give "a\nb".
      if (!line) continue;
      if (!first) text += '\n';
      text += *line;
      first = false;
    }
    if (!text.empty()) {
      // Each non-empty text replaces the previous one instead of being appended, and result_text
      // later reports the last. The copy has to be made before text is moved into the event.
      tool.output = text;
      events.push_back(ProviderEvent::ToolOutputDelta{id, std::move(text)});
    }
  }

  // The status comes from this update and not from the merged call.
  const Json* status = member(update, "status");
  if (is_one_of(status, {"completed", "failed"})) {
    tool.finished = true;
    const bool failed = is_one_of(status, {"failed"});
    events.push_back(ProviderEvent::ToolResult{id, result_text(tool, update), failed});
  }
}

std::pair<std::string, Json> tool_use(const Json& call) {
  const auto* title_text = string_of(member(call, "title"));
  const std::string title = title_text ? *title_text : std::string("Tool");

  const Json* raw_input = member(call, "rawInput");
  Json input = raw_input && raw_input->is_object() ? *raw_input : Json::object();
  // The title replaces a description the agent put in its own input.
  input["description"] = title;

  // The first string found wins: the first location's path, then the input's "path", then its
  // "file_path". With location "/a" and input path "/b", the result is "/a".
  std::optional<std::string> path;
  if (const Json* locations = member(call, "locations"); locations && locations->is_array() && !locations->empty())
    if (const auto* first = string_of(member(locations->front(), "path"))) path = *first;
  if (!path)
    if (const auto* input_path = string_of(member(input, "path"))) path = *input_path;
  if (!path)
    if (const auto* file_path = string_of(member(input, "file_path"))) path = *file_path;

  // The first diff in the list shapes the input of an edit.
  const Json* diff = nullptr;
  if (const Json* content = member(call, "content"); content && content->is_array())
    for (const auto& entry : *content)
      if (is_one_of(member(entry, "type"), {"diff"})) {
        diff = &entry;
        break;
      }

  const auto* kind_text = string_of(member(call, "kind"));
  const std::string kind = kind_text ? *kind_text : std::string("other");
  // A member the agent already set in its own input wins over the title.
  auto set_unless_string = [&](const char* key) {
    // A member of another type is replaced too: a command given as the array ["ls"] becomes the
    // title text.
    if (!string_of(member(input, key))) input[key] = title;
  };

  if (kind == "read") {
    if (path) input["file_path"] = *path;
    return {"Read", std::move(input)};
  }
  if (kind == "edit" || kind == "move" || kind == "delete") {
    std::string name = "Edit";
    // The diff names the file actually changed, so its path goes before the one found above.
    if (const auto* diff_path = diff ? string_of(member(*diff, "path")) : nullptr) {
      input["file_path"] = *diff_path;
    } else if (path) {
      input["file_path"] = *path;
    }
    if (diff) {
      const Json& old_text = detail::at(*diff, "oldText");
      const Json& new_text = detail::at(*diff, "newText");
      input["old_string"] = old_text;
      input["new_string"] = new_text;
      // A null old text means there was nothing to replace, so the call is shown as a Write with
      // the new text as its content. The old_string and new_string members stay set beside it.
      if (old_text.is_null()) {
        input["content"] = new_text;
        name = "Write";
      }
    }
    return {std::move(name), std::move(input)};
  }
  if (kind == "search") {
    set_unless_string("pattern");
    return {"Grep", std::move(input)};
  }
  if (kind == "execute") {
    set_unless_string("command");
    return {"Bash", std::move(input)};
  }
  if (kind == "fetch") {
    set_unless_string("url");
    return {"WebFetch", std::move(input)};
  }
  // Other kinds keep the agent's title as the tool name, or "Tool" when it gave none.
  return {title, std::move(input)};
}

}  // namespace tavik_provider::acp
