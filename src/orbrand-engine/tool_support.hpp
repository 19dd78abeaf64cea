#pragma once
// What the engine's own tool connectors (approvals, memory, skills, instructions) share: the
// JSON Schema pieces of their tool lists, readers of single members of a call's arguments and
// the texts of the current language. Private to the engine library; it includes nlohmann.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::tool_support {

using Json = nlohmann::ordered_json;

// {"type": kind}, then the extra members in the order given.
inline Json property(std::string_view kind, std::initializer_list<std::pair<std::string, Json>> extra = {}) {
  Json out = Json::object();
  out["type"] = kind;
  for (const auto& [key, value] : extra) out[key] = value;
  return out;
}

// {"type": "object", "properties": …, "required": …}; no "required" when none is given.
inline Json object_schema(std::initializer_list<std::pair<std::string, Json>> properties,
                          std::vector<std::string> required = {}) {
  Json props = Json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(props);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

inline orbrand_connectors::ToolSpec tool(std::string name, std::string description, Json schema,
                                         orbrand_connectors::ActionClass klass) {
  return {std::move(name), std::move(description), base::json::from_raw(std::move(schema)), klass};
}

// The member when the arguments are an object holding it.
inline const Json* member(const base::json::Value& args, std::string_view name) {
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return nullptr;
  const auto found = json.find(name);
  return found == json.end() ? nullptr : &*found;
}

// The member's text when it is a string; none for any other shape or no member.
inline std::optional<std::string> string_member(const base::json::Value& args, std::string_view name) {
  const Json* found = member(args, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The member's text trimmed, empty when it is absent or not a string.
inline std::string trimmed_member(const base::json::Value& args, std::string_view name) {
  const auto text = string_member(args, name);
  return text ? std::string(base::utf8::trim_white_space(*text)) : std::string();
}

inline std::string lookup(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }
inline std::string format(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, args);
}

inline base::Result<orbrand_connectors::Outcome> text_outcome(std::string text) {
  return orbrand_connectors::Outcome(orbrand_connectors::Outcome::Text{std::move(text)});
}

// A connector whose every call is proposed runs `execute` when called directly: its text as a
// `Text` outcome, or its error.
inline base::Result<orbrand_connectors::Outcome> as_outcome(base::Result<std::string> text) {
  if (!text) return std::move(text).error();
  return text_outcome(std::move(text).value());
}

}  // namespace orbrand_engine::tool_support
