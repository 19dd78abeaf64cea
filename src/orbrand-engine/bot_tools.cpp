/*
 * Puts four connectors, all working on the same Shared, into the slots of a bot. try_emplace
 * leaves a taken slot as it is, so a connector already stored under one of these names stays.
 */
#include "orbrand_engine/bot_tools.hpp"

#include "orbrand_engine/approvals.hpp"
#include "orbrand_engine/instructions.hpp"
#include "orbrand_engine/memory.hpp"
#include "orbrand_engine/skills.hpp"

namespace orbrand_engine {

void add_bot_tools(const std::shared_ptr<Shared>& shared,
                   std::map<std::string, std::shared_ptr<orbrand_connectors::Connector>>& slots) {
  slots.try_emplace("approvals", std::make_shared<approvals::Approvals>(shared));
  slots.try_emplace("memory", std::make_shared<memory::Memories>(shared));
  slots.try_emplace("instructions", std::make_shared<instructions::Instructions>(shared));
  slots.try_emplace("skills", std::make_shared<skills::Skills>(shared));
}

}  // namespace orbrand_engine
