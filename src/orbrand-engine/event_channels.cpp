#include "orbrand_engine/event_channels.hpp"

#include <variant>

#include "orbrand_ipc/protocol.hpp"

namespace orbrand_engine {

std::size_t EventChannels::emit(const orbrand_ipc::Event& event) {
  auto& channel = std::holds_alternative<orbrand_ipc::Event::Frame>(event) ? frames : events;
  // Nobody subscribed: no line is made for nobody.
  if (channel.receiver_count() == 0) return 0;
  return channel.send(orbrand_ipc::write_event(event));
}

}  // namespace orbrand_engine
