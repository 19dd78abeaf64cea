/*
 * Finds the library's logger by name, or else uses spdlog's default logger.
 */
#include "log.hpp"

namespace orbrand_browser::detail {

std::shared_ptr<spdlog::logger> log() {
  if (auto registered = spdlog::get("orbrand_browser")) return registered;
  return spdlog::default_logger();
}

}  // namespace orbrand_browser::detail
