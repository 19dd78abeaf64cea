#include "orbrand_ipc/agent.hpp"

namespace orbrand_ipc {

std::string_view wire_name(AgentKind kind) noexcept { return base::json::wire_name(kind); }

base::Result<AgentKind> agent_kind_from_wire(std::string_view text) {
  return base::json::from_wire_name<AgentKind>(text);
}

}  // namespace orbrand_ipc
