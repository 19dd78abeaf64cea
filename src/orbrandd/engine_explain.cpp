// The engine's read-only views of a bot's work: explanations, rule previews and the notes that
// tell an agent its tools changed.

#include "orbrand_engine/explain.hpp"
#include "orbrand_engine/preview.hpp"
#include "orbrand_engine/team.hpp"
#include "orbrand_engine/tool_changes.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrandd/engine.hpp"

namespace orbrandd {

base::Result<orbrand_ipc::Explanation> Engine::explain(const std::string& action) {
  // The tool's connector is asked outside the store's lock; a proposal's tool never changes.
  const auto proposed = TRY(with_store([&](orbrand_store::Store& store) { return store.action(action); }));
  const auto connector = gateway_->core()->connector_of(proposed.tool);
  const bool always_asks = connector && connector->always_ask(proposed.tool);
  return with_store([&](orbrand_store::Store& store) {
    return orbrand_engine::explain::explain(store, action, &orbrand_engine::team::bound_of, always_asks);
  });
}

base::Result<orbrand_ipc::RulePreview> Engine::preview_rules(const std::string& bot,
                                                             const orbrand_policy::Policy& policy) {
  return orbrand_engine::preview::rules(*shared_->store(), *gateway_, bot, policy, base::Instant::now());
}

std::optional<std::string> Engine::tool_changes(const std::string& bot) {
  return orbrand_engine::tool_changes::note(*shared_->store(), bot, gateway_->tool_catalog(bot));
}

}  // namespace orbrandd
