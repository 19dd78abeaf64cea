// The frames the Agent Client Protocol client builds, the programs of its kinds, the mode choice
// and the readers of the lists the agent sends.

#include <algorithm>
#include <array>
#include <span>

#include "base/utf8.hpp"

#include "acp_json.hpp"
#include "acp_state.hpp"

namespace tavik_provider::acp {

using detail::member;
using detail::string_of;

// Turns the client's state into JSON-RPC objects, and the lists an agent sends into the types the
// events carry. request_frame numbers a frame and records what its answer will mean, so its caller
// must hold the state lock; result_frame and error_frame only echo the agent's own id and touch no
// state. The list readers skip or default a malformed entry instead of failing. Nothing here
// writes to the process: callers get the objects back and send them.
KindProgram kind_program(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Gemini:
      return {"gemini", "--experimental-acp", "Gemini CLI", "npm install -g @google/gemini-cli"};
    case ProviderKind::Cursor:
      return {"cursor-agent", "acp", "Cursor Agent", "curl https://cursor.com/install -fsS | bash"};
    case ProviderKind::OpenCode: return {"opencode", "acp", "OpenCode", "npm install -g opencode-ai"};
    default: return {"", "", "Custom agent (ACP)", ""};
  }
}

namespace {

// Folds A to Z only, byte by byte, so "AcceptEdits" equals "acceptEdits" while other bytes must
// match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Each array is in order of preference, and mode_for takes the earliest name the agent offers. The
// arrays are static, so the returned span stays valid after the call.
std::span<const std::string_view> candidates(PermissionMode mode) {
  static constexpr std::array<std::string_view, 4> ask{"default", "ask", "normal", "build"};
  static constexpr std::array<std::string_view, 5> accept_edits{"acceptEdits", "accept_edits", "auto_edit",
                                                                "autoEdit", "edit"};
  static constexpr std::array<std::string_view, 1> plan{"plan"};
  static constexpr std::array<std::string_view, 5> full_access{"bypassPermissions", "yolo", "full", "auto",
                                                               "full-access"};
  switch (mode) {
    case PermissionMode::Ask: return ask;
    case PermissionMode::AcceptEdits: return accept_edits;
    case PermissionMode::Plan: return plan;
    case PermissionMode::FullAccess: return full_access;
  }
  // Reached only by a value outside the enum; the empty span makes mode_for find nothing.
  return {};
}

Json pairs_json(const Pairs& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json{{"name", name}, {"value", value}});
  return out;
}

Json stdio_entry(const std::string& name, const CommandLine& command, const Pairs& env) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["command"] = command.program.string();
  entry["args"] = command.args;
  entry["env"] = pairs_json(env);
  return entry;
}

}  // namespace

// The candidates form the outer loop, so our preference beats the agent's order: for Ask, an agent
// offering "build" then "default" gets "default". The agent's own spelling is returned, because
// that is the id it must receive back.
std::optional<std::string> mode_for(std::span<const std::string> modes, PermissionMode mode) {
  if (modes.empty()) return std::nullopt;
  for (const auto candidate : candidates(mode))
    for (const auto& offered : modes)
      if (equal_ignoring_ascii_case(offered, candidate)) return offered;
  return std::nullopt;
}

State State::of(const SessionConfig& config) {
  State state;
  state.cwd = config.cwd;
  state.mcp_servers = config.mcp_servers;
  // An empty model counts as none, so session_opened sends no session/set_model for it.
  if (config.model && !config.model->empty()) state.model = config.model;
  state.resume = config.resume;
  // Blank instructions would only put an empty block in front of the first prompt.
  if (config.instructions && !base::utf8::trim_white_space(*config.instructions).empty())
    state.instructions = config.instructions;
  state.mode = config.permission_mode;
  state.file_access = !config.no_client_files;
  return state;
}

// The id and its pending entry are made together under the caller's lock, before the frame is
// written, so even an immediate answer finds its entry. With next_id at 7, the frame carries 7 and
// the next request gets 8.
Json request_frame(LockedState& locked, std::string_view method, Json params, Pending kind) {
  State& state = *locked;
  const std::uint64_t id = state.next_id++;
  state.pending.insert_or_assign(id, std::move(kind));
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["method"] = std::string(method);
  frame["params"] = std::move(params);
  return frame;
}

// The id goes back exactly as the agent sent it, number or string, so that the agent can match the
// answer.
Json result_frame(const Json& id, Json result) {
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["result"] = std::move(result);
  return frame;
}

Json error_frame(const Json& id, int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["error"] = std::move(error);
  return frame;
}

Json prompt_blocks(const events::Prompt& prompt) {
  Json blocks = Json::array();
  blocks.push_back(Json{{"type", "text"}, {"text", prompt.text}});
  for (const auto& image : prompt.images)
    blocks.push_back(Json{{"type", "image"}, {"data", image.data}, {"mimeType", image.media_type}});
  return blocks;
}

// Puts the instructions in front of the first prompt of a newly created session only. The flag is
// cleared whether or not there are instructions, and session_opened sets it again: true after
// session/new, false after a load.
Json with_instructions(LockedState& locked, Json blocks) {
  State& state = *locked;
  const bool fresh = std::exchange(state.fresh, false);
  if (fresh && blocks.is_array() && state.instructions) {
    const std::string text = "<system-instructions>\n" + *state.instructions + "\n</system-instructions>";
    blocks.insert(blocks.begin(), Json{{"type", "text"}, {"text", text}});
  }
  return blocks;
}

std::optional<std::string> rpc_error(const Json& answer) {
  const Json* error = member(answer, "error");
  if (!error) return std::nullopt;
  if (const auto* message = string_of(member(*error, "message"))) return *message;
  // An error without a string message is returned as its whole JSON text, so the caller still has
  // something to show.
  return error->dump();
}

// Tries one kind over the whole list, then the other. With first "allow_once" and second
// "allow_always", a list holding only an "allow_always" option yields that option's id on the
// second pass.
std::optional<Json> choose_option(const Json& options, std::string_view first, std::string_view second) {
  if (!options.is_array()) return std::nullopt;
  for (const auto kind : {first, second}) {
    for (const auto& option : options) {
      const auto* option_kind = string_of(member(option, "kind"));
      if (!option_kind || *option_kind != kind) continue;
      // Only the first option of a kind counts; an id that is not a string is never selected.
      const Json* id = member(option, "optionId");
      if (id && id->is_string()) return *id;
      // Leaves only the inner loop, so the search goes on with the second kind.
      break;
    }
  }
  return std::nullopt;
}

// The word "outcome" is nested twice: the result holds an object whose own "outcome" is "selected"
// or "cancelled". Having no option to choose is reported as cancelled.
Json permission_outcome(const std::optional<Json>& option_id) {
  Json outcome = Json::object();
  if (option_id) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = *option_id;
  } else {
    outcome["outcome"] = "cancelled";
  }
  Json result = Json::object();
  result["outcome"] = std::move(outcome);
  return result;
}

// A server with its own command is started over stdio whatever the agent supports. Otherwise HTTP
// is used if the agent announced it, then the stdio fallback with an empty environment. With none
// of these the result is empty and mcp_servers leaves the server out.
std::optional<Json> mcp_server_entry(const McpServer& server, bool http_mcp) {
  if (server.command) return stdio_entry(server.name, *server.command, server.env);
  if (http_mcp) {
    Json entry = Json::object();
    entry["type"] = "http";
    entry["name"] = server.name;
    entry["url"] = server.url;
    entry["headers"] = pairs_json(server.http_headers());
    return entry;
  }
  if (server.stdio_fallback) return stdio_entry(server.name, *server.stdio_fallback, {});
  return std::nullopt;
}

// Depends on http_mcp, which is read from the answer to initialize, so the list is meant to be
// built after that answer.
Json mcp_servers(const LockedState& locked) {
  const State& state = *locked;
  Json list = Json::array();
  for (const auto& server : state.mcp_servers)
    if (auto entry = mcp_server_entry(server, state.http_mcp)) list.push_back(std::move(*entry));
  return list;
}

std::vector<events::SlashCommand> available_commands(const Json& list) {
  std::vector<events::SlashCommand> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    const auto* name = string_of(member(entry, "name"));
    if (!name) continue;
    events::SlashCommand command;
    // Strips leading slashes, so "/plan" becomes "plan". For a name made only of slashes the
    // search gives npos; the min turns that into the size, which yields an empty name where substr
    // would otherwise throw.
    command.name = name->substr(std::min(name->find_first_not_of('/'), name->size()));
    if (const auto* description = string_of(member(entry, "description"))) command.description = *description;
    if (const auto* hint = string_of(detail::path(entry, {"input", "hint"}))) command.argument_hint = *hint;
    out.push_back(std::move(command));
  }
  return out;
}

Json plan_entries(const Json& list) {
  Json todos = Json::array();
  if (!list.is_array()) return todos;
  for (const auto& entry : list) {
    const auto* content = string_of(member(entry, "content"));
    const auto* status = string_of(member(entry, "status"));
    Json todo = Json::object();
    todo["content"] = content ? *content : std::string();
    todo["activeForm"] = content ? *content : std::string();
    todo["status"] = status ? *status : std::string("pending");
    todos.push_back(std::move(todo));
  }
  return todos;
}

std::vector<std::string> available_modes(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    if (const auto* id = string_of(member(entry, "id"))) out.push_back(*id);
  return out;
}

}  // namespace tavik_provider::acp
