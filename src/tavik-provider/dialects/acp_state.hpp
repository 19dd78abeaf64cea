#pragma once
// The Agent Client Protocol session's state and its reader: the frames the client builds, the
// handling of every line the agent writes (its requests, its updates, the answers to our
// requests), the tracking of its tool calls and the buffering of its text.
//
// Heavy (nlohmann): included by the dialect's own sources, its tests and its benchmark only.
//
// Everything here that reads or changes the state takes it locked (`LockedState`). Nothing is
// written to the agent under that lock: the frames a message causes are collected and written
// after it is released.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.hpp"
#include "tavik_provider/acp.hpp"
#include "tavik_provider/events.hpp"
#include "tavik_provider/process.hpp"
#include "tavik_provider/session.hpp"

namespace tavik_provider::acp {

using Json = nlohmann::ordered_json;
using Events = std::vector<events::ProviderEvent>;

// One tool call of the agent, put together from its notifications.
struct ToolState {
  Json raw;            // the call as known so far (an object once anything was merged)
  std::string name;    // chosen when the call was announced
  Json input;          // chosen when the call was announced
  std::string output;  // the last non-empty output text
  bool emitted = false;
  bool finished = false;  // the result was reported; later updates are ignored

  // Takes the update's identifying members over (those present and not null); its content only
  // when that holds a diff, since plain output is streamed rather than kept.
  void merge(const Json& update);
  // Whether enough is known to name the tool and its input. An edit waits for its diff or for
  // the call to run, so that it is announced with what it changes.
  bool ready() const;
  // Announces the call as ToolUse, once.
  void emit(const std::string& tool_call_id, Events& events);
};

// A permission request of the agent that waits for the user.
struct WaitingPermission {
  Json id;       // the agent's JSON-RPC id, as it was
  Json options;  // the offered options (an array)
};

struct State {
  std::optional<std::string> session_id;
  std::vector<Json> queue;  // prompt block arrays sent before there was a session
  std::vector<std::string> modes;
  PermissionMode mode = PermissionMode::Ask;
  std::optional<std::string> model;
  std::optional<std::string> resume;
  std::optional<std::string> instructions;
  std::filesystem::path cwd;
  std::vector<McpServer> mcp_servers;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Pending> pending;
  bool load_session = false;
  bool http_mcp = false;
  bool loading = false;  // a session/load replays the conversation, which is not news
  bool fresh = false;    // the next prompt is the first of a new session
  bool file_access = true;
  std::string message_text;
  std::string thought_text;
  std::optional<Json> last_plan;
  std::unordered_map<std::string, ToolState> tools;
  std::map<std::string, WaitingPermission, std::less<>> permissions;

  // The state a session starts from: what the configuration says, nothing else.
  static State of(const SessionConfig& config);
};

// The state and its one lock (`SharedState`, acp.hpp) are shared by the session's operations and
// its output reader. A function that needs the lock takes the state locked (`LockedState`,
// which only the lock gives).
using LockedState = base::Locked<State>;

// The process the reader writes its replies through: empty until the start has made it, and
// emptied by the session before it lets the process go. It never keeps the process alive (the
// reader runs on the process's own thread, which the process joins).
struct ProcessSlot {
  std::mutex mutex;
  process::JsonlProcess* process = nullptr;
};

// What one message gave: its events, and the frames to write once the state lock is released.
struct Output {
  Events events;
  std::vector<Json> frames;
};

// ---- frames ----

// {"jsonrpc":"2.0","id":N,"method":M,"params":P}; N is taken from next_id and recorded in
// `pending` with its kind before the frame exists.
Json request_frame(LockedState& state, std::string_view method, Json params, Pending kind);
// {"jsonrpc":"2.0","id":I,"result":R}, I as the agent sent it.
Json result_frame(const Json& id, Json result);
// {"jsonrpc":"2.0","id":I,"error":{"code":C,"message":T}}.
Json error_frame(const Json& id, int code, std::string message);
// {"type":"text","text":...}, then one image block per picture.
Json prompt_blocks(const events::Prompt& prompt);
// Clears `fresh`; when it was set and there are instructions, puts them in front.
Json with_instructions(LockedState& state, Json blocks);
// An answer's error text: error.message when a string, else the error as compact JSON.
std::optional<std::string> rpc_error(const Json& answer);
// The id of the option to select among a permission request's options: the first option of the
// first kind, else the first of the second kind, each only when its id is a string.
std::optional<Json> choose_option(const Json& options, std::string_view first, std::string_view second);
// The result answering a permission request: {"outcome":{"outcome":"selected","optionId":I}},
// or {"outcome":{"outcome":"cancelled"}} without an option.
Json permission_outcome(const std::optional<Json>& option_id);
// The entry an agent is given for one server, or nothing when it can use none of its forms.
std::optional<Json> mcp_server_entry(const McpServer& server, bool http_mcp);
// The "mcpServers" of session/new and session/load.
Json mcp_servers(const LockedState& state);

// ---- list readers (a missing or non-array value reads as an empty list) ----

std::vector<events::SlashCommand> available_commands(const Json& list);
// One to-do per entry: {"content":C,"activeForm":C,"status":S}.
Json plan_entries(const Json& list);
std::vector<std::string> available_modes(const Json& list);

// ---- reading ----

// Handles one line under the state lock, then writes the frames it caused through the slot
// (a failed write is logged and dropped) and returns its events.
Events handle_message(const Json& message, SharedState& shared, ProcessSlot& slot);
// The part of handle_message that runs under the lock.
void read_message(const Json& message, LockedState& state, Output& out);
// Reads the answer to one of our requests.
void handle_response(LockedState& state, const Pending& kind, const Json& answer, Output& out);
// The agent's fs/read_text_file and fs/write_text_file: the reply frame.
Json read_text_file(const LockedState& state, const Json& id, const Json& params);
Json write_text_file(const LockedState& state, const Json& id, const Json& params);

// ---- tool calls and text ----

// Reports the buffered reasoning and answer text as Thinking and Message (each when not blank)
// and empties both buffers.
void flush_text(LockedState& state, Events& events);
// The text of one content block, or nothing.
std::optional<std::string> content_text(const Json& block);
// One tool_call or tool_call_update of a tracked call.
void tool_update(LockedState& state, const Json& update, Events& events);
// The tool name and input the engine sees for a call.
std::pair<std::string, Json> tool_use(const Json& call);
// The output line of one entry of a call's content, or nothing.
std::optional<std::string> tool_content_text(const Json& entry);

}  // namespace tavik_provider::acp
