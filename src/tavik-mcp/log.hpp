#pragma once
// The library's log target. A logger registered under "tavik_mcp" before first use (a test's,
// say) is used as it is; otherwise one is made from the default logger's sinks and level.

#include <memory>

#include <spdlog/spdlog.h>

namespace tavik_mcp::detail {

std::shared_ptr<spdlog::logger> log();

}  // namespace tavik_mcp::detail
