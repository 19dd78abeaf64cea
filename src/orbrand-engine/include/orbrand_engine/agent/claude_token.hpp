#pragma once
// A long-lived Claude Code token that the user made with `claude setup-token` and pasted: read
// out of the pasted text, kept in the vault, and handed to every Claude Code session.
//
// The token is the user's secret: it is kept only in the vault and in the environment of the
// Claude Code programs, and no error or log line holds it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_engine/agent/status.hpp"
#include "orbrand_ipc/agent.hpp"
#include "tavik_provider/session.hpp"

namespace orbrand_engine {

// The vault item of the token.
inline constexpr std::string_view claude_token_service = "no.orbrand.claude";
inline constexpr std::string_view claude_token_account = "oauth-token";
// Every token of `claude setup-token` begins so; the not-a-token message ends with it.
inline constexpr std::string_view claude_token_prefix = "sk-ant-oat";
inline constexpr std::size_t claude_token_shortest = 40;
// The variable through which Claude Code takes the token.
inline constexpr std::string_view claude_token_variable = "CLAUDE_CODE_OAUTH_TOKEN";

// Drops a bot's live agent session so that its next turn starts a new one (later, for a bot in a
// run): the engine's restart_idle_agent.
using RestartIdleAgent = std::function<void(const std::string& bot)>;

// The token in a pasted text: from the prefix on the first line that holds it, letters, digits,
// "-" and "_", continued over the following lines while each (trimmed) holds only those (a
// terminal wraps a long token). Fails with daemon.agent.claude_token_bad when there is none or it
// is shorter than 40 characters.
base::Result<std::string> claude_token_from(std::string_view pasted);

// Keeps the pasted token, in order: the vault item, the setting `claude_token_kept` = "1", the
// daemon's Claude Code credentials file removed, `claude` taken out of the refused logins, every
// Claude Code bot's idle agent restarted; then the fresh status list, sent as the `agents` event
// and returned. A failing step returns its error; the steps before it stay done.
base::Result<std::vector<orbrand_ipc::AgentInfo>> set_claude_token(
    std::string_view pasted, const std::filesystem::path& home, orbrand_store::SharedStore& store,
    orbrand_vault::Vault& vault, const EventSink& events, const RestartIdleAgent& restart_idle_agent,
    const ProgramRuns& runs = {});

// For a Claude Code session whose token is kept and in the vault: exactly one
// CLAUDE_CODE_OAUTH_TOKEN pair with it, last in the environment. Anything else (another kind, no
// setting, no vault item, a store or vault error) leaves the configuration as it is.
void with_claude_token(orbrand_ipc::AgentKind kind, tavik_provider::SessionConfig& config,
                       orbrand_store::SharedStore& store, orbrand_vault::Vault& vault);

}  // namespace orbrand_engine
