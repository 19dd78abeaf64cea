// The engine's operations on the social-post settings.

#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/social.hpp"
#include "orbrandd/engine.hpp"

namespace orbrandd {

// Passes the store on without locking it here, so any locking is left to the called function.
base::Result<std::optional<std::string>> Engine::mastodon_server(const std::optional<std::string>& server) {
  return orbrand_engine::social::mastodon_server(*shared_->store(), server);
}

// An absent `on` is passed through as it is, not turned into false.
base::Result<bool> Engine::x_premium(std::optional<bool> on) {
  return orbrand_engine::social::x_premium(*shared_->store(), on);
}

}  // namespace orbrandd
