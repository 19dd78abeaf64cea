#pragma once
// The engine's names for the notifier, which lives in the notify module.

#include "orbrand_engine/notify.hpp"

namespace orbrand_engine {

using Notifier = notify::Notifier;
using Notification = notify::Notification;

}  // namespace orbrand_engine
