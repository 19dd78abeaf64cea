#include "orbrand_app/login_item.hpp"

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand::login_item {

void kickstart(bool restart) {
  log::target("orbrand::login_item")->debug("kick-start (restart {}): no service manager link yet", restart);
}

void register_item() {
  log::target("orbrand::login_item")->debug("login item: not registered, no service manager link yet");
}

}  // namespace orbrand::login_item
