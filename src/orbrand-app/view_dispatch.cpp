// The daemon's messages applied to the main window's state.

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand::view {

void Orbrand::receive(client::Incoming incoming) {
  if (incoming.is_closed()) {
    link_ = Link::Lost;
    client_.reset();
    notify();
    return;
  }
  // The pages that use the daemon's replies and events take them from here as they come.
  ++messages_;
  const auto& message = *incoming.message();
  if (const auto* reply = std::get_if<orbrand_ipc::Reply>(&message)) {
    log::target("orbrand::view")->trace("reply {}", reply->id);
  } else {
    log::target("orbrand::view")->trace("event {}", std::get<orbrand_ipc::Event>(message).name());
  }
}

}  // namespace orbrand::view
