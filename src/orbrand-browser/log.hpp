#pragma once
// The library's logger, "orbrand_browser". Looked up by name each time, so a logger registered later (a test's capture,
// the daemon's set-up) is the one written to.

#include <spdlog/spdlog.h>

#include <memory>

namespace orbrand_browser::detail {

std::shared_ptr<spdlog::logger> log();

}  // namespace orbrand_browser::detail
