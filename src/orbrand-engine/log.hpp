#pragma once
// The logger of the engine's shared state: "orbrand_engine" when one is registered (a test's),
// else the default one.

#include <memory>

#include <spdlog/spdlog.h>

namespace orbrand_engine::detail {

inline std::shared_ptr<spdlog::logger> log() {
  if (auto registered = spdlog::get("orbrand_engine")) return registered;
  return spdlog::default_logger();
}

}  // namespace orbrand_engine::detail
