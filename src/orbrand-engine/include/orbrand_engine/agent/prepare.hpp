#pragma once
// Turning a bot into one ready-to-start confined run of its agent program: the bot's folders, the
// agent's private files, the program, its environment, arguments and model, the confinement and
// the sandbox launcher, and the label of the model provider whose hosts the agent may reach.
//
// Each call reads the daemon's environment and the disk afresh, writes the bot's files and keeps
// nothing in memory. No secret goes into an argument: the engine hands the gateway's token to the
// agent through its environment after the call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_engine/agent/known.hpp"
#include "orbrand_engine/agent/prepared.hpp"
#include "orbrand_ipc/bot.hpp"

namespace orbrand_engine::agent {

// Grok Build's settings, written whole to `home`/agents/grok/config.toml at every launch.
extern const std::string_view grok_config;

// Prepares the bot's run for the daemon's home folder `home`: `session` is the bot's stored agent
// session id to resume, `proxy` the egress proxy URL naming the bot, `tools` the bot's gateway
// tool names, `ports` the host loopback ports the agent reaches (proxy first), which go into the
// launcher only. Failures carry the text shown to the user: the not-installed message (looked for
// first, for every family), "creating " and a path, the sandbox's unavailable message, or one of
// prepare_tavik's.
base::Result<Prepared> prepare(const std::filesystem::path& home, const orbrand_ipc::Bot& bot,
                               std::optional<std::string> session, const std::optional<std::string>& proxy,
                               const std::vector<std::string>& tools, const Known& known,
                               std::span<const std::uint16_t> ports);

// The tavik part of `prepare` (everything but the program's lookup and the launcher): the bot's
// folders, its settings.json, the links to the user's sign-in files, instructions.md, and the run
// of `program`.
base::Result<Prepared> prepare_tavik(const std::filesystem::path& home, const orbrand_ipc::Bot& bot,
                                     const std::filesystem::path& program, std::optional<std::string> session, const std::optional<std::string>& proxy,
                                     const std::vector<std::string>& tools, const Known& known);

// The tavik MCP extension installed with the program at `program` (its resolved path):
// ../node_modules/@tavikcode/mcp/extensions/index.ts, else ../../mcp/extensions/index.ts, the
// first that is a regular file; none otherwise.
std::optional<std::filesystem::path> tavik_mcp_extension(const std::filesystem::path& program);

}  // namespace orbrand_engine::agent
