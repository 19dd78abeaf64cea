#include "orbrand_app/ui/startup_slots.hpp"

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand {

bool tray::install() {
  log::target("orbrand::tray")->debug("menu-bar item: not installed yet");
  return false;
}

void tray::spawn_loop() { log::target("orbrand::tray")->debug("menu-bar loop: nothing to follow yet"); }

void watch_pending() { log::target("orbrand")->debug("waiting-count watcher: not started yet"); }

void look_for_update() { log::target("orbrand::updater")->debug("update look: not started yet"); }

void set_menus() { log::target("orbrand")->debug("app menu: not installed yet"); }

}  // namespace orbrand
