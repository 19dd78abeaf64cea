// JSON-RPC dispatch of one message: initialize, ping, tools/list, tools/call.

#include "tavik_mcp/handle.hpp"

#include <string>
#include <utility>
#include <variant>

#include "base/json_nlohmann.hpp"

namespace tavik_mcp {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view default_protocol_version = "2025-06-18";

// The id goes back exactly as the client sent it, number or string, so the client can match answer
// to request; ordered_json keeps the members in the order they are set.
Json success(Json id, Json result) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = std::move(id);
  answer["result"] = std::move(result);
  return answer;
}

Json failure(Json id, int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = std::move(id);
  answer["error"] = std::move(error);
  return answer;
}

Json text_item(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

// Missing params, or a protocolVersion that is not a string, leave version null and the default is
// answered; a string is echoed unchecked, so "abc" comes back as "abc".
Json initialize(Handler& host, const Json& params) {
  const ServerInfo info = host.info();
  Json result = Json::object();
  const Json* version = nullptr;
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) version = &*it;
  }
  // Echoing the client's version keeps clients that refuse an unknown answer talking.
  result["protocolVersion"] = version ? *version : Json(default_protocol_version);
  // A braced list of one name-value pair becomes an object, so this yields
  // {"tools":{"listChanged":false}}.
  result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  Json server = Json::object();
  server["name"] = info.name;
  server["version"] = info.version;
  result["serverInfo"] = std::move(server);
  result["instructions"] = info.instructions;
  return result;
}

Json list_tools(Handler& host, std::string_view identity) {
  Json tools = Json::array();
  // The list is returned by value, so its strings and schemas can be moved out instead of copied.
  for (auto& tool : host.tools(identity)) {
    Json entry = Json::object();
    entry["name"] = std::move(tool.name);
    entry["description"] = std::move(tool.description);
    entry["inputSchema"] = std::move(base::json::raw(tool.input_schema));
    tools.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["tools"] = std::move(tools);
  return result;
}

Json call_result(Json content, bool is_error) {
  Json result = Json::object();
  result["content"] = std::move(content);
  result["isError"] = is_error;
  return result;
}

// The answer of tools/call: a result, or the error for a tool the identity may not use.
Json call_tool(Handler& host, std::string_view identity, const Json& id, const Json& params) {
  // Stays empty when the name is missing or not a string, which then fails the lookup below unless
  // the host lists a tool with an empty name.
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    // Taken as sent, whatever its JSON type: only a missing member becomes {}, while an explicit
    // null or an array reaches the host unchanged.
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  bool listed = false;
  // The host is asked for this identity's list on each call, so a name outside it is refused
  // before host.call runs.
  for (const auto& tool : host.tools(identity)) {
    if (tool.name == name) {
      listed = true;
      break;
    }
  }
  if (!listed) return failure(id, -32602, "unknown tool: " + name);

  auto outcome = host.call(identity, name, base::json::from_raw(std::move(arguments)));
  // A failed run is still a JSON-RPC success whose result has isError true; the error member is
  // kept for a request that could not be dispatched.
  if (!outcome.ok()) return success(id, call_result(Json::array({text_item(outcome.error().to_string())}), true));
  Json content = Json::array();
  std::visit(
      [&](auto& out) {
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, Output::Text>) {
          content.push_back(text_item(std::move(out.text)));
        } else {
          // A picture becomes two content items, the image and then its text, and the text item is
          // added even when empty.
          Json image = Json::object();
          image["type"] = "image";
          image["data"] = std::move(out.data);
          image["mimeType"] = std::move(out.mime_type);
          content.push_back(std::move(image));
          content.push_back(text_item(std::move(out.text)));
        }
      },
      static_cast<Output::Variant&>(outcome.value()));
  return success(id, call_result(std::move(content), false));
}

}  // namespace

std::optional<base::json::Value> handle(Handler& host, std::string_view identity, const base::json::Value& message) {
  const Json& m = base::json::raw(message);
  if (!m.is_object()) return std::nullopt;
  auto id_it = m.find("id");
  // Returning before dispatch means that even a tools/call without an id is not run.
  if (id_it == m.end() || id_it->is_null()) return std::nullopt;
  const Json& id = *id_it;
  // Outlives the call, so params can refer to it when the member is missing; being null, it fails
  // the is_object checks.
  static const Json null_params;
  auto params_it = m.find("params");
  const Json& params = params_it == m.end() ? null_params : *params_it;
  // A missing or non-string method stays empty and ends in the -32601 answer.
  std::string method;
  if (auto it = m.find("method"); it != m.end() && it->is_string()) method = it->get<std::string>();

  Json answer;
  if (method == "initialize") {
    answer = success(id, initialize(host, params));
  } else if (method == "ping") {
    answer = success(id, Json::object());
  } else if (method == "tools/list") {
    answer = success(id, list_tools(host, identity));
  } else if (method == "tools/call") {
    answer = call_tool(host, identity, id, params);
  } else {
    answer = failure(id, -32601, "method not found: " + method);
  }
  return base::json::from_raw(std::move(answer));
}

}  // namespace tavik_mcp
