// The pieces of a bot's tool list that need no connector: the approval mark, argument names and
// agent-side names.

#include "orbrand_gateway/tool_list.hpp"

#include <algorithm>

#include "base/json_nlohmann.hpp"
#include "orbrand_gateway/fingerprint.hpp"

namespace orbrand_gateway {

bool waits_for_approval(orbrand_policy::ActionClass klass, const orbrand_policy::Policy& policy) {
  if (klass >= orbrand_policy::ActionClass::Send) return true;
  return std::any_of(policy.rules.begin(), policy.rules.end(), [&](const orbrand_policy::Rule& rule) {
    return rule.klass == klass && rule.decision == orbrand_policy::Decision::Propose;
  });
}

std::vector<std::string> argument_names(const base::json::Value& schema) {
  const auto& json = base::json::raw(schema);
  if (!json.is_object()) return {};
  const auto properties = json.find("properties");
  if (properties == json.end() || !properties->is_object()) return {};
  std::vector<std::string> names;
  names.reserve(properties->size());
  for (const auto& member : properties->items()) names.push_back(member.key());
  std::sort(names.begin(), names.end());
  return names;
}

std::string catalog_fingerprint(const orbrand_connectors::ToolSpec& spec) {
  auto described = nlohmann::ordered_json::array({spec.description, base::json::raw(spec.schema)});
  return fingerprint(spec.name, base::json::from_raw(std::move(described)));
}

std::string agent_tool_name(std::string_view tool) {
  // "orbrand" is the name under which the engine registers the gateway with the agent program.
  std::string name = "mcp__orbrand__";
  name += tool;
  return name;
}

}  // namespace orbrand_gateway
