#pragma once
// What a bot knows from earlier runs, as its agent's preparation and system prompt take it.

#include <vector>

#include "orbrand_ipc/memory.hpp"

namespace orbrand_engine::agent {

struct Known {
  std::vector<orbrand_ipc::Memory> memories;  // oldest first
  std::vector<orbrand_ipc::Skill> skills;     // oldest first
};

}  // namespace orbrand_engine::agent
