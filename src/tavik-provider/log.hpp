#pragma once
// The library's log target. A logger registered under "tavik_provider::process" before first use
// (a test's, say) is used as it is; otherwise one is made from the default logger's sinks.

#include <memory>

#include <spdlog/spdlog.h>

namespace tavik_provider::detail {

std::shared_ptr<spdlog::logger> process_log();

}  // namespace tavik_provider::detail
