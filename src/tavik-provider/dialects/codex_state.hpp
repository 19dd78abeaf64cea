#pragma once
// The Codex dialect's own part: the session state and its lock, the command line, the frames, and
// what Codex sends turned into events and frames. Private to the library, its tests and its
// benchmark.
//
// Everything that decides is a plain function over the state, which it takes locked
// (`LockedState`, which only the session state's lock gives), and returns the frames to write;
// the session and the output reader write those frames only after the lock is released, so no
// write to the child ever happens under it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "tavik_provider/codex.hpp"
#include "tavik_provider/events.hpp"
#include "tavik_provider/session.hpp"

namespace tavik_provider::codex {

using events::ProviderEvent;

// What an unanswered request of ours waits for.
enum class Pending : std::uint8_t {
  Initialize,  // "initialize"
  Thread,      // "thread/start", "thread/resume", "thread/fork"
  Turn,        // "turn/start"
  ModelList,   // "model/list"
  Other,       // "turn/steer", "thread/compact/start", "turn/interrupt"
};

namespace waiting {
// A command or file-change approval; `id` is Codex's request id as it came.
struct Approval {
  base::json::Value id;
};
// A user-input request and its question ids, in the order of its questions.
struct Question {
  base::json::Value id;
  std::vector<std::string> question_ids;
};
}  // namespace waiting

// One of Codex's own requests that waits for the user's answer.
using Waiting = std::variant<waiting::Approval, waiting::Question>;

// A tool item between its start and its completion.
struct ToolState {
  std::string name;
  std::string output;  // command output streamed so far
  base::json::Value input;
};

// The session state shared by the operations and the output reader.
struct State {
  std::optional<std::uint64_t> context_window;  // as last reported with token usage
  std::vector<base::json::Value> queued;        // inputs sent before the thread existed
  std::filesystem::path cwd;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;  // the running turn
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> resume;  // taken when the resume fails
  std::optional<std::string> instructions;
  std::optional<base::json::Value> plan;  // the last plan reported as a tool use
  std::optional<std::chrono::steady_clock::time_point> turn_started;
  std::map<std::uint64_t, Pending> pending;
  std::map<std::string, Waiting> waiting;
  std::unordered_map<std::string, std::string> messages;   // agent-message text per item
  std::unordered_map<std::string, std::string> reasoning;  // reasoning text per item
  std::unordered_map<std::string, ToolState> tools;
  std::uint64_t next_id = 1;
  bool fork = false;
  PermissionMode permission_mode = PermissionMode::Ask;

  // The start's values: an empty model or effort counts as none, instructions only of white
  // space as none (others kept untrimmed), an empty resume id stays set.
  static State of(const SessionConfig& config);
};

// The state's lock (`SessionState`, codex.hpp) is shared by the operations and the output
// reader; a function that decides takes the state locked.
using LockedState = base::Locked<State>;

// Writes one frame to the child.
using FrameWriter = std::function<base::Result<void>(const base::json::Value& frame)>;

// Where the output reader writes its frames: empty until the child runs, and emptied by the
// session before it lets the child go.
struct ProcessSlot {
  std::mutex mutex;
  FrameWriter write;
};

// What one message from Codex, or one operation, asks for: the owner's events and the frames to
// write, each in order.
struct Handled {
  std::vector<ProviderEvent> events;
  std::vector<base::json::Value> frames;
};

// ---- The command line ----------------------------------------------------------------------

// A name as a TOML key: bare when it is non-empty and only ASCII letters, digits, "-" and "_";
// otherwise a basic string.
std::string toml_key(std::string_view key);
// A TOML basic string: \" \\ \b \t \n \f \r, other control characters and DEL as \u00XX, the rest
// as UTF-8 (invalid bytes become U+FFFD).
std::string toml_string(std::string_view text);
// An inline table, pairs in order: "{A = \"1\", \"b c\" = \"2\"}"; none gives "{}". A later pair
// with an earlier pair's name replaces its value in the earlier place, since Codex refuses a
// table that names a key twice.
std::string toml_table(const Pairs& pairs);

// The arguments after the program (before the configuration's extra_args, which the launch adds)
// and the environment pairs, in order.
struct Invocation {
  std::vector<std::string> args;
  Pairs env;
};
Invocation invocation(const SessionConfig& config);

// The environment variable that carries the bearer token of the n-th MCP entry with a token
// (n from 1): TAVIK_MCP_TOKEN, then TAVIK_MCP_TOKEN_2, TAVIK_MCP_TOKEN_3, ...
std::string token_variable(std::size_t n);

// ---- Frames --------------------------------------------------------------------------------

// {"id","method","params"} with the next request id, which is recorded as pending.
base::json::Value request_frame(LockedState& state, std::string_view method, base::json::Value params, Pending kind);
// The "initialize" request of the start.
base::json::Value initialize_frame(LockedState& state);
// [{"type":"text","text","text_elements":[]}, then {"type":"image","url":"data:..."} per picture].
base::json::Value user_input(const events::Prompt& prompt);
// A turn/start request for the input, or nothing while there is no thread.
std::optional<base::json::Value> turn_frame(LockedState& state, base::json::Value input);

// ---- What Codex sends ----------------------------------------------------------------------

// Decides what one message means.
Handled decide(LockedState& state, const base::json::Value& message);

// The output reader's handler: decides under the state lock, then writes the frames through the
// slot (a failed write is logged as a warning, "codex write: ...", and the next one is still
// written) and returns the events.
std::vector<ProviderEvent> handle_message(const base::json::Value& message, SessionState& state, ProcessSlot& slot);

// The old and the new text of a unified diff.
std::pair<std::string, std::string> split_diff(std::string_view diff);
// The string "text" parts of an MCP tool result's "content", joined by line feeds.
std::string mcp_result_text(const base::json::Value& result);

// ---- The operations' decisions -------------------------------------------------------------

// A turn, or the input queued while there is no thread.
std::vector<base::json::Value> send_frames(LockedState& state, const events::Prompt& prompt);
// turn/steer into the running turn; without one, what send does.
std::vector<base::json::Value> steer_frames(LockedState& state, const events::Prompt& prompt);
// The reply to a waiting approval; nothing for an unknown key or a question (which is dropped).
std::vector<base::json::Value> permission_frames(LockedState& state, const std::string& key, const PermissionReply& reply);
// The reply to a waiting question; nothing for an unknown key or an approval (which is dropped).
std::vector<base::json::Value> answer_frames(LockedState& state, const std::string& key, const QuestionAnswer& answer);
// Takes every waiting request and gives the reply that cancels each.
std::vector<base::json::Value> cancel_waiting_frames(LockedState& state);
// turn/interrupt for the running turn, when there is one.
std::vector<base::json::Value> interrupt_frames(LockedState& state);
// thread/compact/start, when there is a thread.
std::vector<base::json::Value> compact_frames(LockedState& state);

}  // namespace tavik_provider::codex
