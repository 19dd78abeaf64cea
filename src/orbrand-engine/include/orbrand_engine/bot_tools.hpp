#pragma once
// The engine's own tool connectors for approvals, memory, instructions and skills, made over
// the shared state for their slots in the connector order.

#include <map>
#include <memory>
#include <string>

#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {

class Shared;

// Puts the four connectors into their slots ("approvals", "memory", "instructions", "skills"),
// leaving alone any slot already given.
void add_bot_tools(const std::shared_ptr<Shared>& shared,
                   std::map<std::string, std::shared_ptr<orbrand_connectors::Connector>>& slots);

}  // namespace orbrand_engine
