// Claude Code's command line, environment and MCP configuration text.

#include <algorithm>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "tavik_provider/claude.hpp"

namespace tavik_provider::claude {

namespace {

// Null means that no --permission-mode argument is passed. The return after the switch covers a
// value outside the enumeration.
const char* mode_argument(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask: return nullptr;
    case PermissionMode::AcceptEdits: return "acceptEdits";
    case PermissionMode::Plan: return "plan";
    case PermissionMode::FullAccess: return "bypassPermissions";
  }
  return nullptr;
}

nlohmann::ordered_json string_list(const std::vector<std::string>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The first variable has the bare name and the second ends in "_2": index 0 adds nothing, index 1
// gives "_2", index 2 gives "_3".
std::string token_variable_name(std::size_t index) {
  std::string name(token_variable);
  if (index > 0) name += "_" + std::to_string(index + 1);
  return name;
}

}  // namespace

// The text holds a reference to each token's variable, while the token itself goes into token_env.
// The child needs both, or the reference has nothing to expand to. With a null token_env the text
// is the same and the tokens are not handed out.
std::string mcp_config_text(const std::vector<McpServer>& servers, Pairs* token_env) {
  // A later entry with an earlier name takes the earlier place; only the entries that stay get a
  // token variable, so no server's token reaches the child for nothing.
  std::vector<const McpServer*> kept;
  for (const auto& server : servers) {
    // Servers named a, b, a give the second a followed by b. The kept pointers refer into the
    // caller's vector, which must not change during the call.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const McpServer* k) { return k->name == server.name; });
    if (same != kept.end()) {
      *same = &server;
    } else {
      kept.push_back(&server);
    }
  }

  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  std::size_t tokens = 0;
  for (const McpServer* server : kept) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // A command decides the form: when one is set, the url, token and headers are not written.
    if (server->command) {
      entry["type"] = "stdio";
      // A path may hold bytes that are not UTF-8, which a JSON string cannot carry.
      entry["command"] = base::utf8::repair(server->command->program.string());
      entry["args"] = string_list(server->command->args);
      entry["env"] = base::json::raw(json_map(server->env));
    } else {
      entry["type"] = "http";
      entry["url"] = server->url;
      if (!server->token.empty()) {
        // Claude Code expands "${NAME}" in this text from its own environment.
        const std::string variable = token_variable_name(tokens++);
        // The counter moves for servers with a token alone, so the numbering has no gaps. With a
        // token, Authorization is the one header written; the server's own headers are used in the
        // other branch.
        entry["headers"] = nlohmann::ordered_json::object({{"Authorization", "Bearer ${" + variable + "}"}});
        if (token_env != nullptr) token_env->emplace_back(variable, server->token);
      } else {
        entry["headers"] = base::json::raw(json_map(server->headers));
      }
    }
    entries[server->name] = std::move(entry);
  }
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["mcpServers"] = std::move(entries);
  return base::json::from_raw(std::move(config)).dump();
}

Invocation invocation(const SessionConfig& config) {
  Invocation out;
  auto& args = out.args;
  args = {"-p",        "--input-format",       "stream-json", "--output-format",         "stream-json",
          "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio"};
  // Independent of the permission mode chosen below: it is passed in every mode unless the
  // configuration turns it off.
  if (!config.no_skip_permissions) args.emplace_back("--allow-dangerously-skip-permissions");
  if (config.model && !config.model->empty()) {
    args.emplace_back("--model");
    args.push_back(*config.model);
  }
  if (config.effort && !config.effort->empty()) {
    args.emplace_back("--effort");
    args.push_back(*config.effort);
  }
  if (const char* mode = mode_argument(config.permission_mode)) {
    args.emplace_back("--permission-mode");
    args.emplace_back(mode);
  }
  if (config.resume) {
    args.emplace_back("--resume");
    args.push_back(*config.resume);
    // Forking needs a session to fork from, so the flag is considered just when resuming.
    if (config.fork) args.emplace_back("--fork-session");
  }
  Pairs tokens;
  if (!config.mcp_servers.empty()) {
    args.emplace_back("--mcp-config");
    // Fills tokens as well, which is why the environment is put together after the arguments.
    args.push_back(mcp_config_text(config.mcp_servers, &tokens));
  }
  // Blank instructions are left out; others are passed on untrimmed.
  if (config.instructions && !base::utf8::trim_white_space(*config.instructions).empty()) {
    args.emplace_back("--append-system-prompt");
    args.push_back(*config.instructions);
  }

  out.env.emplace_back("CLAUDE_CODE_ENTRYPOINT", std::string(entrypoint));
  // The order is the entry point, the configured variables, then the tokens. A name that occurs
  // twice stays in the list twice.
  out.env.insert(out.env.end(), config.env.begin(), config.env.end());
  out.env.insert(out.env.end(), tokens.begin(), tokens.end());
  return out;
}

}  // namespace tavik_provider::claude
