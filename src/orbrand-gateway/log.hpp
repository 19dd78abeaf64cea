#pragma once
// The gateway's log target: a logger registered as "orbrand_gateway" (a test's, say) when there
// is one, else the default logger.

#include <memory>

#include <spdlog/spdlog.h>

namespace orbrand_gateway::detail {

std::shared_ptr<spdlog::logger> log();

}  // namespace orbrand_gateway::detail
