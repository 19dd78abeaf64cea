/*
 * Looks the logger up afresh on each call, so later registration counts.
 */
#include "log.hpp"

namespace orbrand_gateway::detail {

std::shared_ptr<spdlog::logger> log() {
  if (auto registered = spdlog::get("orbrand_gateway")) return registered;
  return spdlog::default_logger();
}

}  // namespace orbrand_gateway::detail
