#pragma once
// The engine's two broadcast channels to the subscribed clients. Each event is encoded once,
// when it is emitted, and its line is shared by every connection that forwards it: a change
// seen by ten windows costs one encoding and ten writes.

#include <cstddef>
#include <memory>
#include <string>

#include "base/broadcast.hpp"

namespace orbrand_ipc {
struct Event;
}

namespace orbrand_engine {

// One event's line, line feed included, as every subscribed connection writes it.
using EventLine = std::shared_ptr<const std::string>;

struct EventChannels {
  static constexpr std::size_t event_room = 1024;
  static constexpr std::size_t frame_room = 8;

  // Every kind but `frame`.
  base::Broadcast<EventLine> events{event_room};
  // Pictures of the bots' browsers only: large, frequent, and worth dropping for a slow client.
  base::Broadcast<EventLine> frames{frame_room};

  // Encodes the event and sends it on its channel; dropped when nobody is subscribed. Never
  // fails. The number of receivers it reached.
  std::size_t emit(const orbrand_ipc::Event& event);
};

}  // namespace orbrand_engine
