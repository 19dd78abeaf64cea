// The RPC dialect's command line, the environment that hands `tavik` its MCP servers, and the
// image payloads of a message.

#include <string>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "tavik_provider/tavik.hpp"

namespace tavik_provider::tavik {

namespace {

using Json = nlohmann::ordered_json;

// An option set to an empty string counts as not given, so --model and --thinking are never passed
// with an empty value.
bool set_and_not_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

Json pairs_object(const Pairs& pairs) { return base::json::raw(json_map(pairs)); }

Json stdio_entry(const McpServer& server) {
  Json args = Json::array();
  for (const auto& arg : server.command->args) args.push_back(arg);
  Json entry = Json::object();
  entry["command"] = server.command->program.string();
  entry["args"] = std::move(args);
  entry["env"] = pairs_object(server.env);
  entry["directTools"] = true;
  return entry;
}

// With a token, the entry names only the variable that holds it, as in "Bearer ${NAME}", so the
// token text stays out of the JSON document. The caller must put that variable into the same
// environment.
Json http_entry(const McpServer& server, const std::string& token_name) {
  Json entry = Json::object();
  entry["type"] = "http";
  entry["url"] = server.url;
  if (server.token.empty()) {
    entry["headers"] = pairs_object(server.headers);
    entry["directTools"] = true;
  } else {
    entry["headers"] = Json::object({{"Authorization", "Bearer ${" + token_name + "}"}});
    entry["directTools"] = true;
    entry["timeout"] = mcp_call_timeout_ms;
  }
  return entry;
}

}  // namespace

std::vector<std::string> arguments(const SessionConfig& config) {
  std::vector<std::string> args = {"--mode", "rpc"};
  if (set_and_not_empty(config.model)) args.insert(args.end(), {"--model", *config.model});
  if (set_and_not_empty(config.effort)) args.insert(args.end(), {"--thinking", *config.effort});
  // The fork flag matters only together with a session to resume; without one neither option is
  // passed.
  if (config.resume) args.insert(args.end(), {config.fork ? "--fork" : "--session", *config.resume});
  // Trimming only decides whether there is anything to pass; the agent gets the instructions with
  // their white space intact.
  if (config.instructions && !base::utf8::trim_white_space(*config.instructions).empty())
    args.insert(args.end(), {"--append-system-prompt", *config.instructions});
  return args;
}

// Returns the JSON document's variable first, then one variable for each token. With no servers
// the result is empty, so the variable is not set at all instead of holding an empty list.
Pairs mcp_environment(const std::vector<McpServer>& servers) {
  if (servers.empty()) return {};
  // Text that is not UTF-8 (a program path, say) is written with U+FFFD by the JSON writer.
  Json members = Json::object();
  Pairs tokens;
  for (const auto& server : servers) {
    if (server.command) {
      // Members are keyed by server name, so a later server of the same name replaces the earlier
      // entry.
      members[server.name] = stdio_entry(server);
    } else {
      std::string token_name(token_variable);
      if (!server.token.empty()) {
        // The number comes from the tokens already stored, so servers without one use up no
        // number. Three tokens get the plain name, then the suffixes "_2" and "_3".
        if (!tokens.empty()) token_name += "_" + std::to_string(tokens.size() + 1);
        tokens.emplace_back(token_name, server.token);
      }
      members[server.name] = http_entry(server, token_name);
    }
  }
  Json document = Json::object();
  document["mcpServers"] = std::move(members);

  Pairs env;
  env.emplace_back(servers_variable, base::json::from_raw(std::move(document)).dump());
  env.insert(env.end(), tokens.begin(), tokens.end());
  return env;
}

base::json::Value images(const std::vector<events::ImageAttachment>& pictures) {
  Json array = Json::array();
  for (const auto& picture : pictures) {
    Json payload = Json::object();
    payload["type"] = "image";
    payload["data"] = picture.data;
    payload["mimeType"] = picture.media_type;
    array.push_back(std::move(payload));
  }
  return base::json::from_raw(std::move(array));
}

}  // namespace tavik_provider::tavik
