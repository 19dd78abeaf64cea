/*
 * Sets up logging to stderr and hands out named loggers. Call `setup` before the first `target`,
 * because each new logger is a clone of the default one and takes over its sink.
 */
#include "orbrand_app/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace orbrand::log {

// The match is exact; an unset variable or any other text means automatic.
Style style_from(std::optional<std::string_view> value) noexcept {
  if (value == "never") return Style::Never;
  if (value == "always") return Style::Always;
  return Style::Automatic;
}

void setup() {
  const char* style_variable = std::getenv("ORBRAND_LOG_STYLE");
  const std::optional<std::string_view> style_text =
      style_variable ? std::optional<std::string_view>(style_variable) : std::nullopt;
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  switch (style_from(style_text)) {
    case Style::Never: mode = spdlog::color_mode::never; break;
    case Style::Always: mode = spdlog::color_mode::always; break;
    case Style::Automatic: break;
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("orbrand", std::move(sink));
  spdlog::set_default_logger(logger);
  // Set before the environment is read, so that SPDLOG_LEVEL overrides it.
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL, also for the targets made later
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  static std::mutex making;
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  std::lock_guard lock(making);
  // Looked up again under the lock, as another thread may have made it since the first look.
  if (auto existing = spdlog::get(key)) return existing;
  auto made = spdlog::default_logger()->clone(key);
  try {
    // Throws when the name is already registered, which code that bypasses `making` can cause; the
    // registered logger is then used.
    spdlog::initialize_logger(made);  // registers it and gives it its SPDLOG_LEVEL entry
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(key)) return existing;
  }
  return made;
}

}  // namespace orbrand::log
