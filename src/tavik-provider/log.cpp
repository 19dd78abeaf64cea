/*
 * Looks the logger up by name on each call and creates it under a lock when missing.
 */
#include "log.hpp"

#include <mutex>

namespace tavik_provider::detail {

std::shared_ptr<spdlog::logger> process_log() {
  static constexpr const char* name = "tavik_provider::process";
  static std::mutex making;
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(making);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // The mutex cannot stop other code from registering this name first; that logger is then used.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return made;
}

}  // namespace tavik_provider::detail
