#pragma once
// The Claude Code session: `claude -p` with stream-json on both pipes and its control protocol
// on the same pipes. Claude Code asks for permission to use its own tools (and puts questions to
// the user) through control requests that wait for our control response; those wait in the
// pending table until an operation answers them.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "tavik_agent_types/question.hpp"
#include "tavik_provider/events.hpp"
#include "tavik_provider/process.hpp"
#include "tavik_provider/session.hpp"

namespace tavik_provider::claude {

// What this client calls itself in CLAUDE_CODE_ENTRYPOINT.
inline constexpr std::string_view entrypoint = "sdk-orbrand";

// The environment variable that carries the first HTTP MCP server's bearer token; later servers
// with a token get "_2", "_3" and so on. The configuration text names the variable, never the
// token, because a command line is readable by every local user.
inline constexpr std::string_view token_variable = "TAVIK_MCP_TOKEN";

// A request of Claude Code that waits for the user's answer.
struct Pending : std::variant<events::PermissionRequest, tavik_agent_types::QuestionRequest> {
  using Variant = std::variant<events::PermissionRequest, tavik_agent_types::QuestionRequest>;
  using Variant::Variant;
  friend bool operator==(const Pending&, const Pending&) = default;
};

// Shared by the output reader, which adds, and the operations, which take out.
class PendingTable {
 public:
  // Replaces an entry with the same id.
  void put(std::string request_id, Pending pending);
  // Removes the entry and hands it over.
  std::optional<Pending> take(const std::string& request_id);
  // A copy of the entry, leaving it in place.
  std::optional<Pending> find(const std::string& request_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> entries_;
};

// The event hook: keeps each Permission and Question event's request under its request id.
void keep_pending(PendingTable& table, const events::ProviderEvent& event);

// Claude Code's own arguments (before the configuration's extra_args) and the environment pairs
// set on it, in order: the entry point, the configuration's env, then one token variable per
// HTTP MCP server that has a token.
struct Invocation {
  std::vector<std::string> args;
  Pairs env;
};
Invocation invocation(const SessionConfig& config);

// The "--mcp-config" text: {"mcpServers":{...}}, one member per server name (a later entry with
// an earlier name replaces it in the earlier place). HTTP tokens appear as "${VARIABLE}"; the
// pairs binding those variables come out in `token_env`, in the servers' order.
std::string mcp_config_text(const std::vector<McpServer>& servers, Pairs* token_env = nullptr);

// Turns Claude Code's output lines into events. Keeps whether a compaction is running, and the
// id of the last model message whose usage it reported: Claude Code writes one "assistant" line
// per content block, each repeating its message's usage, which must be counted once.
class StreamParser {
 public:
  std::vector<events::ProviderEvent> parse(const base::json::Value& line);
  bool in_compaction() const noexcept { return in_compaction_; }

 private:
  bool in_compaction_ = false;
  std::string usage_message_id_;
};

// The question of an "AskUserQuestion" permission request, read from the tool's input.
tavik_agent_types::QuestionRequest question_request(std::string request_id, const base::json::Value& input);

// The slash commands and sub-agents of a successful control response: one entry per object
// element with a string "name", others skipped. Sub-agents have no argument hint.
std::vector<events::SlashCommand> read_commands(const base::json::Value& array);
std::vector<events::SlashCommand> read_agents(const base::json::Value& array);

class ClaudeSession final : public AgentSession {
 public:
  // Starts the child and makes it. Used by `start`; tests hand in their own to get between the
  // spawn and the opening request.
  using Spawner = std::function<base::Result<process::JsonlProcess::Spawned>(process::Spawn)>;

  // Failures: "Claude Code CLI (`claude`) was not found on PATH" when no program is given and
  // none is found; the child's start failing; writing the opening request failing (the child
  // is then killed).
  static base::Result<Started> start(SessionConfig config);
  static base::Result<Started> start(SessionConfig config, const Spawner& spawner);

  ClaudeSession(std::shared_ptr<process::JsonlProcess> process, std::shared_ptr<PendingTable> pending);

  base::Result<void> send(const events::Prompt& prompt) const override;
  base::Result<void> steer(const events::Prompt& prompt) const override;
  base::Result<void> respond_permission(std::string request_id, PermissionReply reply) const override;
  base::Result<void> answer_question(std::string request_id, QuestionAnswer answer) const override;
  base::Result<void> interrupt() const override;
  base::Result<void> set_permission_mode(PermissionMode mode) const override;
  base::Result<void> set_model(std::optional<std::string> model) const override;
  // Claude Code takes its effort only at start: writes nothing and answers false.
  base::Result<bool> set_effort(std::optional<std::string> effort) const override;
  base::Result<void> compact() const override;
  base::Result<void> refresh_usage() const override;
  void shutdown() const override;
  bool ended() const override;

  // A control request with the id "{prefix}_{n}", n counting from 1 over the session's life.
  // Nothing waits for the reply; it arrives as a control_response line.
  base::Result<void> send_control(base::json::Value request, std::string_view prefix) const;
  base::Result<void> write_user_message(const events::Prompt& prompt) const;
  // A control response of subtype "success" to Claude Code's request `request_id`.
  base::Result<void> respond(const std::string& request_id, base::json::Value payload) const;

  const PendingTable& pending() const noexcept { return *pending_; }
  pid_t pid() const noexcept { return process_->pid(); }

 private:
  process::OwnedProcess process_;
  std::shared_ptr<PendingTable> pending_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace tavik_provider::claude
