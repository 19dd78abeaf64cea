// The engine's routine operations behind the apps' requests and recipe import.

#include "orbrand_engine/routines.hpp"
#include "orbrandd/engine.hpp"

namespace orbrandd {

base::Result<orbrand_ipc::Routine> Engine::create_routine(const std::string& bot, const std::string& name,
                                                          const std::string& prompt,
                                                          const tavik_core::orchestration::Schedule& schedule,
                                                          const std::optional<orbrand_ipc::Condition>& condition) {
  const auto restart = [this](const std::string& owner) { restart_idle_agent(owner); };
  return orbrand_engine::routines::create(*shared_, bot, name, prompt, schedule, condition, restart);
}

base::Result<std::vector<orbrand_ipc::Routine>> Engine::routines(const std::optional<std::string>& bot) {
  // A bot that matches no bot has no routines: the list is empty, not an error.
  return orbrand_engine::routines::list(*shared_, bot);
}

base::Result<orbrand_ipc::Routine> Engine::set_routine_enabled(const std::string& id, bool enabled) {
  return orbrand_engine::routines::set_enabled(*shared_, id, enabled);
}

base::Result<void> Engine::delete_routine(const std::string& id) {
  TRY(orbrand_engine::routines::remove(*shared_, id));
  return {};
}

}  // namespace orbrandd
