/*
 * Answers a call to look for an update with one debug log line.
 */
#include "orbrand_app/ui/startup_slots.hpp"

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand {

void look_for_update() { log::target("orbrand::updater")->debug("update look: not started yet"); }

}  // namespace orbrand
