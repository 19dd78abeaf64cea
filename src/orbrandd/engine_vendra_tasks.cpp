// The daemon link's way into the engine: Vendra tasks become turns of their bots, a cancelled
// task stops its bot's turn, and answers given in Vendra go through the gateway's decisions.

#include <memory>

#include "orbrand_engine/vendra.hpp"
#include "orbrandd/engine.hpp"

namespace orbrandd {

void Engine::link_vendra_tasks() {
  // The link lives inside the engine, and `shutdown` joins its thread before the engine is let go,
  // so no call is under way when the engine goes; a weak reference keeps the two from holding
  // each other.
  const std::weak_ptr<Engine> weak = weak_from_this();
  const auto gone = [] { return base::fail("the daemon is stopping"); };
  orbrand_engine::vendra::EngineCalls calls;
  calls.turn_with = [weak, gone](const std::string& bot, const std::string& prompt,
                                 const std::string& trigger) -> base::Result<void> {
    auto engine = weak.lock();
    if (!engine) return gone();
    return engine->turn_with(bot, prompt, {}, OutsideTexts{{"Vendra", prompt}}, trigger);
  };
  calls.interrupt = [weak, gone](const std::string& bot) -> base::Result<void> {
    auto engine = weak.lock();
    if (!engine) return gone();
    return engine->interrupt(bot);
  };
  calls.decide_by = [weak, gone](const std::string& id, bool approve, const std::string& who,
                                 const std::optional<std::string>& reason) -> base::Result<orbrand_ipc::Action> {
    auto engine = weak.lock();
    if (!engine) return gone();
    return engine->gateway().decide_by(id, approve, orbrand_ipc::DecidedVia::Vendra, who, reason);
  };
  calls.announce_rule_suggestions = [weak](const std::string& bot) {
    if (auto engine = weak.lock()) engine->announce_rule_suggestions(bot);
  };
  vendra_->use_engine(std::move(calls));
}

}  // namespace orbrandd
