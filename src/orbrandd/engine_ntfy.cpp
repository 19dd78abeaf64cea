// Phone pushes on and off, behind the request "ntfy".

#include "orbrand_engine/notify.hpp"
#include "orbrandd/engine.hpp"

namespace orbrandd {

base::Result<std::optional<orbrand_engine::NtfySettings>> Engine::ntfy(std::optional<bool> enable,
                                                                       const std::optional<std::string>& server) {
  return orbrand_engine::notify::change_ntfy(*shared_->store(), *shared_->notifier(), enable, server);
}

}  // namespace orbrandd
