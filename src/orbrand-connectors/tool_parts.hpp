#pragma once
// What the mail connectors build their tool lists and approval cards from: the small JSON Schema
// pieces, a tool spec from a schema, the user's texts in the daemon's current language, and a
// list of addresses as one line. Private to the connectors library.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_connectors::tool_parts {

using Json = nlohmann::ordered_json;

inline Json string_property() {
  Json out = Json::object();
  out["type"] = "string";
  return out;
}

// An array of strings.
inline Json list_property() {
  Json out = Json::object();
  out["type"] = "array";
  out["items"] = string_property();
  return out;
}

// An object schema with these properties, and `required` when any is.
inline Json object_schema(Json properties, std::vector<std::string> required) {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

inline ToolSpec tool(std::string name, std::string description, Json schema, ActionClass klass) {
  return {std::move(name), std::move(description), base::json::from_raw(std::move(schema)), klass};
}

inline std::string lookup(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }
inline std::string format(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, args);
}

// The parts joined by a comma and a space.
inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// The schema of a tool that takes one message id.
inline Json id_schema() {
  Json properties = Json::object();
  properties["id"] = string_property();
  return object_schema(std::move(properties), {"id"});
}

// "{connector}_read_message": one message in full.
inline ToolSpec read_message_tool(std::string_view connector) {
  return tool(std::string(connector) + "_read_message", "Read one message in full.", id_schema(), ActionClass::Read);
}

// "{connector}_read_attachment": one attachment of a message by the name its read tool lists.
inline ToolSpec read_attachment_tool(std::string_view connector) {
  Json properties = Json::object();
  properties["id"] = string_property();
  properties["name"] = string_property();
  return tool(std::string(connector) + "_read_attachment",
              "Read an attachment of a message, by the name read_message lists: a PDF as its text (a scanned one as a "
              "picture of its first page), a picture as a picture, an Excel sheet (.xlsx) as CSV, an EHF invoice as "
              "what it says, a text file as text. To keep the file itself, use documents_save_attachment.",
              object_schema(std::move(properties), {"id", "name"}), ActionClass::Read);
}

}  // namespace orbrand_connectors::tool_parts
