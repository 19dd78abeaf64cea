#pragma once
// A bot's tool list and the views of it the engine asks for.

#include <memory>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/policy.hpp"

namespace orbrand_gateway {

using Connectors = std::vector<std::shared_ptr<orbrand_connectors::Connector>>;

// One tool of a bot's list, with the connector that offers it.
struct ToolEntry {
  std::shared_ptr<orbrand_connectors::Connector> connector;
  orbrand_connectors::ToolSpec spec;
};

// One tool as the engine compares catalogs, to tell a bot that its tools changed.
struct CatalogEntry {
  std::string name;
  std::vector<std::string> arguments;  // the schema's "properties" names, in byte order
  std::string fingerprint;  // of the description and the schema; not of the class

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// A call shown or compared without running it.
struct CallSummary {
  std::string title;  // the connector's offline title
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Read;  // the tool's own class
  std::string fingerprint;

  friend bool operator==(const CallSummary&, const CallSummary&) = default;
};

// Appended to the description of a tool that waits for the user, so the agent can say so.
inline constexpr std::string_view approval_suffix = " Waits for the user's approval.";

// Whether the tool's calls wait for the user: a class of send or above, or a lower class for
// which the policy holds a rule (for any recipient domain) that proposes.
bool waits_for_approval(orbrand_policy::ActionClass klass, const orbrand_policy::Policy& policy);

// The member names of the schema's "properties" object, sorted byte by byte; none when the
// schema has no such object.
std::vector<std::string> argument_names(const base::json::Value& schema);

// The fingerprint of what the agent reads of a tool: the call fingerprint of its name with
// [description, schema]. Its class is the policy's business, so a change of class alone keeps it.
std::string catalog_fingerprint(const orbrand_connectors::ToolSpec& spec);

// The name under which the agent program knows a tool of the gateway's MCP server.
std::string agent_tool_name(std::string_view tool);

}  // namespace orbrand_gateway
