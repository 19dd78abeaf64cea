// The agent programs as the engine offers them to clients: model lists, sign-in states, signing
// in, the kept Claude Code token and the on-device model's switch.

#include "orbrand_engine/agent/claude_token.hpp"
#include "orbrand_engine/agent/login.hpp"
#include "orbrand_engine/agent/models.hpp"
#include "orbrand_engine/agent/status.hpp"
#include "orbrand_engine/local_model.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrandd/engine.hpp"

namespace orbrandd {

namespace {

// The sign-in threads outlive the request that started them; they hold the shared state, not
// the engine.
orbrand_engine::EventSink sink_of(const std::shared_ptr<orbrand_engine::Shared>& shared) {
  return [shared](orbrand_ipc::Event event) { shared->emit(event); };
}

}  // namespace

base::Result<std::vector<orbrand_ipc::ModelChoice>> Engine::models(orbrand_ipc::AgentKind agent) {
  return orbrand_engine::models(agent, *model_cache_);
}

std::vector<orbrand_ipc::AgentInfo> Engine::all_agents() {
  return orbrand_engine::all_agents(home_, *shared_->store(), *vault_);
}

base::Result<void> Engine::agent_login(orbrand_ipc::AgentKind agent) {
  return orbrand_engine::agent_login(agent, home_, *shared_->store(), *vault_, sink_of(shared_), *sign_ins_);
}

base::Result<std::vector<orbrand_ipc::AgentInfo>> Engine::set_claude_token(const std::string& pasted) {
  return orbrand_engine::set_claude_token(pasted, home_, *shared_->store(), *vault_, sink_of(shared_),
                                          [this](const std::string& bot) { restart_idle_agent(bot); });
}

base::Result<orbrand_engine::local_model::State> Engine::local_model(std::optional<bool> on) {
  return orbrand_engine::local_model::local_model(*shared_->store(), on);
}

}  // namespace orbrandd
