#include "orbrand_ipc/agent.hpp"

namespace orbrand_ipc {

std::string_view wire_name(AgentKind kind) noexcept { return base::json::wire_name(kind); }

base::Result<AgentKind> agent_kind_from_wire(std::string_view text) {
  return base::json::from_wire_name<AgentKind>(text);
}

}  // namespace orbrand_ipc

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(orbrand_ipc::AgentInfo);
BASE_JSON_COMPILE(orbrand_ipc::AgentStats);
BASE_JSON_COMPILE(orbrand_ipc::ModelChoice);
