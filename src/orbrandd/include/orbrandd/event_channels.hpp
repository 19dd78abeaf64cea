#pragma once
// The engine's two broadcast channels to the subscribed clients, as the connections name them.

#include "orbrand_engine/event_channels.hpp"

namespace orbrandd {

using EventLine = orbrand_engine::EventLine;
using EventChannels = orbrand_engine::EventChannels;

}  // namespace orbrandd
