#pragma once
// The RPC session of the maker's agent `tavik` and of pi: both run with "--mode rpc" and read
// commands ({"type":…,…,"id":…}, one JSON object a line) and write responses ("type"
// "response") and events (every other "type"). They differ only in the program looked for and
// in the MCP servers: `tavik` learns of them through its environment, pi gets none.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "tavik_provider/events.hpp"
#include "tavik_provider/process.hpp"
#include "tavik_provider/session.hpp"

namespace tavik_provider::tavik {

inline constexpr std::string_view tavik_not_found =
    "Tavik (`tavik`) was not found on PATH — install with `npm install -g @tavikcode/coding-agent`";
inline constexpr std::string_view pi_not_found =
    "Pi (`pi`) was not found on PATH — install with `npm install -g @mariozechner/pi-coding-agent`";

// The MCP servers, as {"mcpServers":{…}} compact JSON text.
inline constexpr std::string_view servers_variable = "TAVIK_MCP_SERVERS";
// The first HTTP server with a token reads it from this variable; later ones from "_2", "_3"
// and so on, so that no server is ever sent another server's token. The JSON names the
// variable, never the token.
inline constexpr std::string_view token_variable = "TAVIK_MCP_TOKEN";

// How long the agent may wait on one call of a token-bearing server, in milliseconds (61 minutes).
inline constexpr std::uint64_t mcp_call_timeout_ms = 3'660'000;

// The program's own arguments, before the configuration's extra_args: "--mode" "rpc", then
// "--model", "--thinking" (each only when set and not empty), "--fork" or "--session" with the
// resume id (an empty id counts), "--append-system-prompt" (unless blank; passed untrimmed).
// The configuration's `args` are not used.
std::vector<std::string> arguments(const SessionConfig& config);

// The pairs added to `tavik`'s environment after the configuration's own: the servers variable,
// then one token variable per HTTP server with a token, in order. None without servers.
Pairs mcp_environment(const std::vector<McpServer>& servers);

// The image payloads of a message: {"type":"image","data":…,"mimeType":…} per picture, in order.
base::json::Value images(const std::vector<events::ImageAttachment>& pictures);

// The slash commands of a "get_commands" response: one per object element with a string
// "name" (its "description" or empty; no argument hint); anything else gives none.
std::vector<events::SlashCommand> read_commands(const base::json::Value& commands);

// Turns every line the agent writes into events. Owned by the output reader alone.
class RpcParser {
 public:
  std::vector<events::ProviderEvent> parse(const base::json::Value& line);

  // Between "agent_start" and "agent_end".
  bool in_turn() const noexcept { return turn_started_.has_value(); }

 private:
  std::optional<std::uint64_t> context_window_;  // the model's, last reported
  std::optional<std::chrono::steady_clock::time_point> turn_started_;
  double turn_cost_ = 0;  // USD since the running turn began
};

class TavikSession final : public AgentSession {
 public:
  // Starts the child and makes it; tests hand in their own to get between the spawn and the
  // opening commands.
  using Spawner = std::function<base::Result<process::JsonlProcess::Spawned>(process::Spawn)>;

  // The maker's agent: the configured program, else `tavik` found by find_executable. Its MCP
  // servers go into its environment.
  static base::Result<Started> start(SessionConfig config);
  // pi: the configured program, else `pi`. No MCP servers.
  static base::Result<Started> start_pi(SessionConfig config);
  // Spawns the program and writes the three opening commands ("state_1", "commands_2",
  // "models_3"). A failed write kills the child and fails the start with its error.
  static base::Result<Started> start_with(std::filesystem::path program, SessionConfig config);
  static base::Result<Started> start_with(std::filesystem::path program, SessionConfig config,
                                          const Spawner& spawner);

  explicit TavikSession(std::shared_ptr<process::JsonlProcess> process);

  base::Result<void> send(const events::Prompt& prompt) const override;
  // A "steer" command: the text joins the running turn.
  base::Result<void> steer(const events::Prompt& prompt) const override;
  // Writes nothing: these agents ask no permission.
  base::Result<void> respond_permission(std::string request_id, PermissionReply reply) const override;
  // An "extension_ui_response" to the agent's own request id: the first answer text as "value"
  // ("" for none), or "confirmed", or "cancelled" true.
  base::Result<void> answer_question(std::string request_id, QuestionAnswer answer) const override;
  base::Result<void> interrupt() const override;
  // Writes nothing.
  base::Result<void> set_permission_mode(PermissionMode mode) const override;
  // "provider/model" is cut at the first "/"; absent, or a text without "/", writes nothing.
  base::Result<void> set_model(std::optional<std::string> model) const override;
  // Absent or empty writes nothing; true unless the write fails.
  base::Result<bool> set_effort(std::optional<std::string> effort) const override;
  base::Result<void> compact() const override;
  // The figures come back as the "get_session_stats" response's Usage event.
  base::Result<void> refresh_usage() const override;
  void shutdown() const override;
  bool ended() const override;

  // Sets the command's "id" to "{name}_{n}" (in place, or added last), n counting from 1 over
  // the session's life and used up even when the write fails, and writes it as one line.
  base::Result<void> command(base::json::Value frame, std::string_view name) const;

  pid_t pid() const noexcept { return process_->pid(); }

 private:
  base::Result<void> write(const base::json::Value& line) const;

  process::OwnedProcess process_;
  mutable std::atomic<std::uint64_t> next_command_{1};
};

}  // namespace tavik_provider::tavik
