/*
 * Finds the library's logger by name, or clones the default one and registers it, so later calls
 * get the same logger.
 */
#include "log.hpp"

#include <mutex>

namespace tavik_mcp::detail {

std::shared_ptr<spdlog::logger> log() {
  static std::mutex making;
  if (auto existing = spdlog::get("tavik_mcp")) return existing;
  std::lock_guard lock(making);
  // Another thread may have registered it while this one waited.
  if (auto existing = spdlog::get("tavik_mcp")) return existing;
  auto made = spdlog::default_logger()->clone("tavik_mcp");
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime; theirs wins.
    if (auto existing = spdlog::get("tavik_mcp")) return existing;
  }
  return made;
}

}  // namespace tavik_mcp::detail
